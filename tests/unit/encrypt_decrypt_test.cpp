// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_util.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::AsText;
using test::MakeKey;
using test::OpenSslBase64;
using test::OpenSslUnbase64;

using test::RandomText;

// Exercises Encrypt and Decrypt as a caller would: round trips, the exact error for refused input,
// and no text from a failed call. A sealed text is base64 of a 12-byte nonce, the ciphertext and a
// 16-byte tag, so tests that inspect or alter those bytes go through OpenSslUnbase64 and
// OpenSslBase64. Where the nonce matters, SealWithSource or SealWithNonce stands in for Encrypt
// and lets the test choose it. MakeKey must give the same key for the same arguments, since some
// tests build the key again to open what they sealed.
bool IsStandardBase64Line(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string::npos;
}

TEST(EncryptDecrypt, RoundTripsAnyBytesUnderEveryKeySize) {
  // The explicit length 6 keeps the zero bytes: a std::string built from the bare literal would
  // stop at the first of them and be empty.
  const std::string texts[] = {
      "",
      "hello, world!",
      std::string("\0\0nul\0", 6),
      std::string("\x80\xff\xfe\xc3\x28 not UTF-8"),
      RandomText(1000, 1),
      RandomText(16 * 1024 - 1, 2),  // around the cipher's window
      RandomText(16 * 1024, 3),
      RandomText(16 * 1024 + 1, 4),
      RandomText(100'003, 5),
  };
  for (std::size_t keySize : {kKeySize128, kKeySize192, kKeySize256}) {
    const auto key = MakeKey(keySize);
    for (const std::string& text : texts) {
      auto [sealed, err] = Encrypt(text, key);
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(sealed.size(), SealedTextSize(text.size()));
      EXPECT_TRUE(IsStandardBase64Line(sealed));
      // The format is plain base64 of nonce || ciphertext || tag.
      EXPECT_EQ(OpenSslUnbase64(sealed).size(), text.size() + kOverhead);
      auto [opened, err2] = Decrypt(sealed, key);
      ASSERT_FALSE(err2) << err2;
      EXPECT_EQ(opened, text) << "key size " << keySize << ", text size " << text.size();
    }
  }
}

// Sealing adds 28 bytes, then base64 turns each 3 bytes into 4 characters. An empty text gives 28
// bytes, nine groups and one byte over: 40 characters ending in two '='. The 13-byte text gives 41
// bytes, thirteen groups and two bytes over: 56 characters ending in one '='.
TEST(EncryptDecrypt, SealedTextLengths) {
  const auto key = MakeKey(32);
  auto [empty, e1] = Encrypt("", key);
  ASSERT_FALSE(e1);
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_EQ(empty.substr(38), "==");

  auto [hello, e2] = Encrypt("hello, world!", key);
  ASSERT_FALSE(e2);
  EXPECT_EQ(hello.size(), 56u);
  EXPECT_EQ(hello.back(), '=');
  // Index 54 is the last but one of 56 characters, so this rules out a second '='.
  EXPECT_NE(hello[54], '=');
  EXPECT_EQ(OpenSslUnbase64(hello).size(), 41u);
}

TEST(EncryptDecrypt, EverySealUsesAFreshNonce) {
  const auto key = MakeKey(32);
  auto [a, e1] = Encrypt("same text", key);
  auto [b, e2] = Encrypt("same text", key);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  // GCM is deterministic for a given key, nonce and text, so equal results here would mean a
  // repeated nonce.
  EXPECT_NE(a, b);
  const auto na = OpenSslUnbase64(a), nb = OpenSslUnbase64(b);
  EXPECT_NE(std::vector<std::uint8_t>(na.begin(), na.begin() + 12),
            std::vector<std::uint8_t>(nb.begin(), nb.begin() + 12));
  // Both open with the key alone, because the nonce travels inside the sealed text.
  EXPECT_EQ(Decrypt(a, key).value, "same text");
  EXPECT_EQ(Decrypt(b, key).value, "same text");
}

TEST(EncryptDecrypt, OnlySixteenTwentyFourAndThirtyTwoByteKeysWork) {
  // Must be well-formed base64: Decrypt reports a base64 error ahead of a bad key size, which
  // would hide the key errors expected below.
  const std::string sealed = Encrypt("x", MakeKey(16)).value;
  for (std::size_t n = 0; n <= 64; ++n) {
    const auto key = MakeKey(n);
    const bool valid = n == 16 || n == 24 || n == 32;
    auto [s, err] = Encrypt("x", key);
    auto [o, err2] = Decrypt(sealed, key);
    if (valid) {
      EXPECT_FALSE(err) << n;
      EXPECT_EQ(Decrypt(s, key).value, "x");
      // Another key of a valid size is simply the wrong key.
      if (n != 16) {
        EXPECT_EQ(err2.code(), ErrorCode::kAuthenticationFailed) << n;
      }
      continue;
    }
    const std::string expected = "aes: invalid key size " + std::to_string(n);
    EXPECT_EQ(err.code(), ErrorCode::kInvalidKeySize);
    EXPECT_EQ(err.message(), expected);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(err2.code(), ErrorCode::kInvalidKeySize);
    EXPECT_EQ(err2.message(), expected);
    EXPECT_TRUE(o.empty());
  }
}

TEST(EncryptDecrypt, AnyFlippedBitFailsAuthentication) {
  const auto key = MakeKey(32);
  // The 41 bytes are 12 of nonce, 13 of ciphertext and 16 of tag, so the loop's 328 flips reach
  // all three parts.
  const auto bytes = OpenSslUnbase64(Encrypt("hello, world!", key).value);
  ASSERT_EQ(bytes.size(), 41u);
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    auto altered = bytes;
    // Bit 100, for example, is bit 4 of byte 12, the first ciphertext byte, flipped with the mask
    // 0x10.
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    // Encoding the altered bytes anew keeps the base64 valid, so the failure has to come from the
    // tag and not from the decoder.
    auto [opened, err] = Decrypt(OpenSslBase64(altered), key);
    ASSERT_EQ(err.code(), ErrorCode::kAuthenticationFailed) << "bit " << bit;
    EXPECT_EQ(err.message(), "gcm: message authentication failed");
    EXPECT_TRUE(opened.empty());
  }
}

TEST(EncryptDecrypt, WrongKeyFailsAuthenticationAndReturnsNoText) {
  const std::string big = RandomText(200'000, 9);  // deciphered in windows before the tag check
  for (const std::string& text : {std::string("hello, world!"), big}) {
    const std::string sealed = Encrypt(text, MakeKey(32, 1)).value;
    auto [opened, err] = Decrypt(sealed, MakeKey(32, 2));
    EXPECT_EQ(err.code(), ErrorCode::kAuthenticationFailed);
    // Holds for the big text too: what was deciphered before the tag check must not reach a caller
    // who overlooks the error.
    EXPECT_TRUE(opened.empty());
  }
}

TEST(EncryptDecrypt, ErrorsComeInTheirOrder) {
  const std::string sealed = Encrypt("hello, world!", MakeKey(32)).value;
  const auto bad = MakeKey(5);
  // Not base64 beats a bad key.
  auto r1 = Decrypt("not base64!", bad);
  EXPECT_EQ(r1.error.code(), ErrorCode::kInvalidBase64);
  // Offset 3 is the space after "not"; the '!' further on is not the one reported, as the first
  // bad character counts.
  EXPECT_EQ(r1.error.message(), "illegal base64 data at input byte 3");
  // A bad key beats a text too short to hold a nonce.
  auto r2 = Decrypt("", bad);
  // The empty text is valid base64 of zero bytes, so it gets past the decoder and the key size is
  // the next thing to fail.
  EXPECT_EQ(r2.error.message(), "aes: invalid key size 5");
  auto r3 = Decrypt(sealed, bad);
  EXPECT_EQ(r3.error.message(), "aes: invalid key size 5");
  auto r4 = Encrypt("x", {});
  EXPECT_EQ(r4.error.message(), "aes: invalid key size 0");
  // A base64 error late in a long text, after windows have been deciphered already.
  std::string longText = Encrypt(RandomText(100'000, 3), MakeKey(32)).value;
  longText += "!";
  auto r5 = Decrypt(longText, MakeKey(32));
  EXPECT_EQ(r5.error.code(), ErrorCode::kInvalidBase64);
  EXPECT_EQ(r5.error.message(),
            "illegal base64 data at input byte " + std::to_string(longText.size() - 1));
  EXPECT_TRUE(r5.value.empty());
}

TEST(EncryptDecrypt, ShortTexts) {
  const auto key = MakeKey(16);
  // Lengths 0 to 11 cannot hold the nonce. From 12 to 27 the nonce is there but the tag is missing
  // or cut off, which is reported as failed authentication, not as too short.
  for (std::size_t n = 0; n < kOverhead; ++n) {
    const std::string text = OpenSslBase64(std::vector<std::uint8_t>(n, 0x5a));
    auto [opened, err] = Decrypt(text, key);
    EXPECT_TRUE(opened.empty());
    if (n < kNonceSize) {
      EXPECT_EQ(err.code(), ErrorCode::kTooShort) << n;
      EXPECT_EQ(err.message(), "gcm: sealed text too short to hold a nonce");
    } else {
      EXPECT_EQ(err.code(), ErrorCode::kAuthenticationFailed) << n;
      EXPECT_EQ(err.message(), "gcm: message authentication failed");
    }
  }
}

TEST(EncryptDecrypt, LineBrokenSealedTextsOpen) {
  const auto key = MakeKey(24);
  const std::string text = RandomText(5000, 4);
  const std::string sealed = Encrypt(text, key).value;
  for (const char* br : {"\n", "\r\n"}) {
    std::string broken;
    // The 5028 sealed bytes make 6704 characters: 88 lines of 76 and a last one of 16, for which
    // substr stops at the end. A break follows the last line as well.
    for (std::size_t i = 0; i < sealed.size(); i += 76) broken += sealed.substr(i, 76) + br;
    auto [opened, err] = Decrypt(broken, key);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(opened, text);
  }
}

TEST(EncryptDecrypt, SealedTextWithoutPaddingFailsAtItsLastGroup) {
  const auto key = MakeKey(32);
  std::string sealed = Encrypt("hello, world!", key).value;  // ends in one '='
  sealed.pop_back();
  // Taking one character off 56 leaves 55, and the last, incomplete group starts at 52. The error
  // names the start of that group, not the end of the text.
  EXPECT_EQ(Decrypt(sealed, key).error.message(), "illegal base64 data at input byte 52");
  std::string empty = Encrypt("", key).value;  // ends in "=="
  empty.resize(empty.size() - 2);
  // Here 38 of 40 characters remain, so the incomplete group starts at 36.
  EXPECT_EQ(Decrypt(empty, key).error.message(), "illegal base64 data at input byte 36");
}

// One byte past the GCM bound for a 96-bit nonce. The text is a real, readable range of
// address space (a read-only mapping takes no memory), refused before any of it is read.
TEST(EncryptDecrypt, RefusesPlaintextPastTheGcmLimit) {
  const std::size_t n = static_cast<std::size_t>(kMaxPlaintextSize) + 1;
  void* text = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (text == MAP_FAILED) GTEST_SKIP() << "no room for a 64 GiB mapping";
  int calls = 0;
  const auto counting = [&](std::span<std::uint8_t> nonce) {
    ++calls;
    // A zero nonce would fail the seal with kRandomSource, so the kMessageTooLong expected below
    // can only come from the length check.
    std::fill(nonce.begin(), nonce.end(), 0);
    return Status();
  };
  auto [sealed, err] = test::SealWithSource(std::string_view(static_cast<const char*>(text), n),
                                            MakeKey(32), counting);
  munmap(text, n);
  EXPECT_EQ(err.code(), ErrorCode::kMessageTooLong);
  EXPECT_EQ(err.message(), "gcm: plaintext longer than 68719476704 bytes");
  EXPECT_TRUE(sealed.empty());
  // The length is checked before a nonce is drawn.
  EXPECT_EQ(calls, 0);
}

TEST(EncryptDecrypt, NonceSourceFailureIsPassedOnUnchanged) {
  int calls = 0;
  const auto failing = [&](std::span<std::uint8_t> nonce) {
    ++calls;
    EXPECT_EQ(nonce.size(), kNonceSize);
    return Status::Failed(Status::Fault::kRandom, Step::kGetrandom, EIO);
  };
  auto [sealed, err] = test::SealWithSource("x", MakeKey(32), failing);
  // One call only: a failed source is not asked again.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sealed.empty());
  EXPECT_EQ(err.code(), ErrorCode::kRandomSource);
  EXPECT_EQ(err.message(), "random: getrandom failed: Input/output error");

  // The key is checked before the source is read.
  auto [s2, err2] = test::SealWithSource("x", MakeKey(5), failing);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err2.message(), "aes: invalid key size 5");
}

// Twelve zero bytes are refused as a nonce: a sound source gives them once in 2^96 draws, a
// broken one often, and every process that drew them would share them under one key. One
// set bit anywhere is a nonce like any other.
TEST(EncryptDecrypt, AnAllZeroNonceFailsTheSeal) {
  struct Case {
    int setByte;  // -1: none
    bool sealed;
  };
  // Bytes 0 and 11 are the ends of the nonce, and 7 and 8 lie on either side of an eight-byte
  // boundary. A check that looked at the first eight bytes alone would refuse the cases 8 and 11.
  for (const Case c :
       {Case{-1, false}, Case{0, true}, Case{7, true}, Case{8, true}, Case{11, true}}) {
    int calls = 0;
    const auto source = [&](std::span<std::uint8_t> nonce) {
      ++calls;
      std::fill(nonce.begin(), nonce.end(), 0);
      if (c.setByte >= 0) nonce[static_cast<std::size_t>(c.setByte)] = 0x80;
      return Status();
    };
    auto [sealed, err] = test::SealWithSource("x", MakeKey(32), source);
    // A zero nonce ends the seal at once; no second one is drawn in its place.
    EXPECT_EQ(calls, 1);
    if (c.sealed) {
      EXPECT_FALSE(err) << "byte " << c.setByte << ": " << err;
      EXPECT_EQ(Decrypt(sealed, MakeKey(32)).value, "x");
    } else {
      EXPECT_EQ(err.code(), ErrorCode::kRandomSource);
      EXPECT_EQ(err.message(), "random: the source gave an all-zero nonce");
      EXPECT_TRUE(sealed.empty());
    }
  }
}

TEST(EncryptDecrypt, TheNonceLeadsTheSealedBytes) {
  const std::vector<std::uint8_t> nonce = test::FromHex("00112233445566778899aabb");
  const auto key = MakeKey(32);
  // A fixed nonce with twelve different bytes makes a wrong position or order show up in the
  // comparison below.
  auto [sealed, err] = test::SealWithNonce("abc", key, test::MakeNonce(nonce));
  ASSERT_FALSE(err);
  const auto bytes = OpenSslUnbase64(sealed);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 12), nonce);
  EXPECT_EQ(Decrypt(sealed, key).value, "abc");
}

TEST(EncryptDecrypt, ErrorValues) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.code(), ErrorCode::kOk);
  std::ostringstream os;
  // A default Error prints nothing, so the expected string starts with the '|'. The 16-byte key is
  // valid, which leaves the missing nonce as the error of the empty text.
  os << ok << '|' << Decrypt("", MakeKey(16)).error;
  EXPECT_EQ(os.str(), "|gcm: sealed text too short to hold a nonce");
}

}  // namespace
}  // namespace noltcrypt
