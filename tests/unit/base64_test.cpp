// SPDX-License-Identifier: Apache-2.0
#include "base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base64_bytes.hpp"

namespace noltcrypt::base64 {
namespace {

std::string EncodeString(std::string_view bytes) {
  std::string out(EncodedSize(bytes.size()), '\0');
  char* end = Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data());
  EXPECT_EQ(end, out.data() + out.size());
  return out;
}

struct Decoded {
  std::optional<std::string> bytes;  // nothing on failure
  std::size_t errorOffset = 0;
};

// Decodes through windows of `window` bytes, as the cipher code does.
Decoded DecodeString(std::string_view text, std::size_t window = 1024) {
  Decoder decoder(text);
  std::string out;
  std::vector<std::uint8_t> buf(window);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  if (decoder.failed()) return {std::nullopt, decoder.error_offset()};
  return {out, 0};
}

// The scalar loops read and write 8 bytes as one number with the first byte on top, on hosts
// of either byte order; the expectations are built a byte at a time.
TEST(Base64, WideLoadsAndStoresAreBigEndianOnEveryHost) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 100; ++round) {
    std::array<std::uint8_t, 8> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::uint64_t expected = 0;
    for (const std::uint8_t b : bytes) expected = expected << 8 | b;
    ASSERT_EQ(LoadBigEndian64(bytes.data()), expected);

    const std::uint64_t w = rng();
    for (std::size_t size = 0; size <= 8; ++size) {
      std::array<std::uint8_t, 9> out{};
      out.fill(0xa5);
      StoreBigEndian64(out.data(), w, size);
      for (std::size_t k = 0; k < out.size(); ++k) {
        const auto want = k < size ? static_cast<std::uint8_t>(w >> (56 - 8 * k)) : 0xa5;
        ASSERT_EQ(out[k], want) << "size " << size << ", byte " << k;
      }
    }
  }
  EXPECT_EQ(LoadBigEndian64(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}.data()),
            0x0102030405060708U);
}

// The bound is what the text decodes to when it has no line breaks, and never less when it
// has some: every length, every padding, breaks before and after the padding.
TEST(Base64, DecodedSizeBoundIsExactWithoutLineBreaks) {
  std::mt19937 rng(12);
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::string text(EncodedSize(n), '\0');
    text.resize(static_cast<std::size_t>(Encode(bytes.data(), n, text.data()) - text.data()));
    EXPECT_EQ(DecodedSizeBound(text), n) << n;
    EXPECT_EQ(DecodedSize(text), n) << n;
    for (const std::size_t at :
         {std::size_t{0}, text.size() / 2, text.size() ? text.size() - 1 : 0, text.size()}) {
      std::string broken = text;
      broken.insert(at, "\r\n");
      EXPECT_GE(DecodedSizeBound(broken), n) << n << " broken at " << at;
      EXPECT_EQ(DecodedSize(broken), n) << n << " broken at " << at;
    }
  }
}

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(EncodeString(plain), encoded) << plain;
    EXPECT_EQ(DecodeString(encoded).bytes, std::string(plain)) << encoded;
  }
}

// OpenSSL's encoder is an independent oracle for every length and every byte value.
TEST(Base64, EncodingMatchesOpenSslAndRoundTrips) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 600; ++len) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    std::string expected(EncodedSize(len) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(len));
    expected.resize(static_cast<std::size_t>(n));
    const std::string encoded = EncodeString(bytes);
    ASSERT_EQ(encoded, expected) << "length " << len;
    ASSERT_EQ(DecodeString(encoded).bytes, bytes) << "length " << len;
  }
}

TEST(Base64, DecodingIsTheSameThroughAnyWindowAndWithLineBreaks) {
  std::mt19937 rng(11);
  for (std::size_t len : {0, 1, 2, 3, 4, 47, 48, 57, 100, 1000, 5000}) {
    std::string bytes(len, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const std::string encoded = EncodeString(bytes);
    std::string lf, crlf, ragged;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (i > 0 && i % 76 == 0) lf += '\n', crlf += "\r\n";
      if (i % 7 == 3) ragged += "\n\r\n";
      lf += encoded[i], crlf += encoded[i], ragged += encoded[i];
    }
    for (const std::string& text : {encoded, lf, crlf, ragged, encoded + "\r\n"}) {
      for (std::size_t window : {3, 4, 5, 7, 64, 4096}) {
        ASSERT_EQ(DecodeString(text, window).bytes, bytes)
            << "length " << len << ", window " << window;
      }
    }
  }
}

TEST(Base64, AcceptsValidOddities) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\r\n\n\r", ""},  // line breaks alone decode to nothing
      {"QQ==", "A"},
      {"QR==", "A"},  // spare low bits of a padded group are not checked
      {"QUJ=", "AB"},
      {"QUI=", "AB"},
      {"QQ=\n=", "A"},  // a line break between the two padding characters
      {"QQ\r\n==\r\n", "A"},
      {"Q\nU\rJ\nD", "ABC"},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(DecodeString(text).bytes, std::string(bytes)) << testing::PrintToString(text);
  }
}

struct ErrorCase {
  std::string_view text;
  std::size_t offset;
  const char* rule;
};

TEST(Base64, ReportsEachErrorAtItsOffset) {
  const ErrorCase cases[] = {
      // A character neither in the alphabet nor '=': its own offset.
      {"!", 0, "bad character"},
      {"QU!D", 2, "bad character"},
      {"QUJD!", 4, "bad character"},
      {"QUJD-_", 4, "URL-safe alphabet is not this one"},
      {"QU\nJ\x80", 4, "bad character after a line break"},
      {std::string_view("QU\0D", 4), 2, "NUL"},
      {"QUJD QUJD", 4, "space"},
      // Input that ends inside a group without '=': length less the group's characters.
      {"Q", 0, "one character"},
      {"QUJDQ", 4, "ends after one"},
      {"QUJDQQ", 4, "ends after two: padding removed"},
      {"QUJDQUJ", 4, "ends after three: padding removed"},
      {"QUJDQ\nQ", 5, "line break inside the last group"},
      {"QUJDQQ\n", 5, "line break after the last group"},
      {"QUJD\r\nQUJ", 6, "line break before the last group"},
      // '=' as the first or second character of a group: its offset.
      {"=", 0, "padding first"},
      {"\n=", 1, "padding first after a line break"},
      {"QUJD=", 4, "padding first in second group"},
      {"QUJDQ=", 5, "padding second"},
      {"Q\n=", 2, "padding second after a line break"},
      // Two characters and a single '=' at the very end: the input's length.
      {"QQ=", 3, "one padding character short"},
      {"QQ=\n", 4, "one short, then a line break"},
      {"QQ=\r\n", 5, "one short, then CR LF"},
      // Two characters, '=' and then something other than '=': the offset before it.
      {"QQ=A", 2, "other character after single padding"},
      {"QQ=\nA", 3, "same, with a line break between"},
      {"QQ=!", 2, "bad character after single padding"},
      // Anything after complete padding: that character's offset.
      {"QQ==A", 4, "trailing character"},
      {"QUI=QUJD", 4, "a group after padding"},
      {"QUI==", 4, "a third padding character"},
      {"QQ===", 4, "padding after complete padding"},
      {"QQ==\n=", 5, "padding after a line break"},
      {"QQ==\r\nQQ==", 6, "concatenated texts"},
  };
  for (const auto& c : cases) {
    const Decoded decoded = DecodeString(c.text);
    EXPECT_FALSE(decoded.bytes.has_value()) << c.rule;
    EXPECT_EQ(decoded.errorOffset, c.offset) << c.rule << ": " << testing::PrintToString(c.text);
    EXPECT_EQ(FindError(c.text), c.offset) << c.rule;
  }
  EXPECT_EQ(ErrorMessage(17), "illegal base64 data at input byte 17");
}

// The error must not depend on where a window boundary falls.
TEST(Base64, ErrorOffsetsDoNotDependOnTheWindow) {
  std::string text(4000, 'A');
  for (std::size_t bad = 3990; bad < 4000; ++bad) {
    std::string t = text;
    t[bad] = '*';
    for (std::size_t window : {3, 6, 7, 1024}) {
      EXPECT_EQ(DecodeString(t, window).errorOffset, bad) << window;
    }
  }
}

}  // namespace
}  // namespace noltcrypt::base64
