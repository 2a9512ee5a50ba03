// SPDX-License-Identifier: Apache-2.0
// The decoder fed in pieces, as OpeningStream feeds it: the same bytes, or the same error at
// the same offset, as the whole text through Decoder (as Decrypt decodes it), wherever the
// text is cut, through any output window, with every kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"

namespace noltcrypt::base64 {
namespace {

struct Outcome {
  std::optional<std::string> bytes;  // nothing on failure
  std::uint64_t errorOffset = 0;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o) {
  if (!o.bytes) return "error at " + std::to_string(o.errorOffset);
  return std::to_string(o.bytes->size()) + " bytes";
}

Outcome Whole(std::string_view text, const Kernel& kernel, std::size_t window) {
  Decoder decoder(text, kernel);
  std::string out;
  std::vector<std::uint8_t> buf(window);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  if (decoder.failed()) return {std::nullopt, decoder.error_offset()};
  return {out, 0};
}

// Each piece from an exactly sized copy of its own, so that a sanitizer catches any read
// past a piece's end.
Outcome InPieces(std::string_view text, const std::vector<std::size_t>& cuts, const Kernel& kernel,
                 std::size_t window) {
  StreamDecoder decoder(kernel);
  std::string out;
  std::vector<std::uint8_t> buf(window);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !decoder.failed(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::vector<char> piece(text.begin() + static_cast<std::ptrdiff_t>(from),
                                  text.begin() + static_cast<std::ptrdiff_t>(to));
    std::string_view rest(piece.data(), piece.size());
    while (!rest.empty() && !decoder.failed()) {
      const std::size_t n = decoder.Decode(rest, buf);
      out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    from = to;
  }
  decoder.Finish();
  if (decoder.failed()) return {std::nullopt, decoder.error_offset()};
  return {out, 0};
}

std::string EncodeText(std::string_view bytes) {
  std::string out(EncodedSize(bytes.size()), '\0');
  Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string RandomBytes(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

struct Case {
  std::string text;
  Outcome expected;
};

// Each rule where a piece boundary can fall inside what it looks at: a group, the padding,
// a run of line breaks between them, and the offsets that count from the first piece.
std::vector<Case> Cases() {
  std::mt19937 rng(21);
  const std::string bytes = RandomBytes(400, rng);
  const std::string text = EncodeText(bytes);  // 536 characters: more than one block
  const std::string lf(700, '\n');
  std::string ragged;
  for (std::size_t i = 0; i < text.size(); ++i) {
    ragged += text[i];
    if (rng() % 3 == 0) ragged += rng() % 2 ? "\r\n" : "\n";
  }
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  const auto fails = [](std::size_t at) { return Outcome{std::nullopt, at}; };
  const auto gives = [](std::string b) { return Outcome{std::move(b), 0}; };
  return {
      {"", gives("")},
      {"\r\n\n\r", gives("")},
      {"QUJD", gives("ABC")},
      {"Q\nU\r\nJ\nD", gives("ABC")},
      {"QQ=\n\r\n=\n", gives("A")},
      {"QUI=\r\n", gives("AB")},
      {"QR==", gives("A")},  // spare low bits are not checked
      {text, gives(bytes)},
      {ragged, gives(bytes)},
      {wrapped, gives(bytes)},
      {lf + text + lf, gives(bytes)},
      {"QU!D", fails(2)},
      {"QU\n\r\nJ\x80", fails(6)},
      {"QUJDQ\nQ", fails(5)},       // ends inside a group: length less its characters
      {"QUJD\r\nQUJ\n", fails(7)},  // the same, a line break after it
      {"\n=", fails(1)},            // padding first in a group
      {"Q\n=", fails(2)},           // padding second
      {"QQ=", fails(3)},            // one padding character short: the length
      {"QQ=\r\n\n", fails(6)},
      {"QQ=\r\n\nA", fails(5)},  // "xx=" then another: the offset before it
      {"QQ==\n\nA", fails(6)},   // anything after complete padding: its own offset
      {"QQ==\r\n=", fails(6)},
      {text + lf + "A", fails(text.size() + lf.size())},
      {text.substr(0, text.size() - 2) + "=" + lf, fails(text.size() - 1 + lf.size())},
      {text.substr(0, text.size() - 2) + "=" + lf + "x", fails(text.size() - 2 + lf.size())},
      {lf + text.substr(0, 201), fails(lf.size() + 200)},
      {ragged.substr(0, 300) + "*" + ragged.substr(300), fails(300)},
      {wrapped.substr(0, 455) + "-" + wrapped.substr(455), fails(455)},
  };
}

// Two pieces, cut at every point; every kernel; room for one group, and plenty.
TEST(Base64Stream, TwoPiecesCutAnywhereGiveWhatTheWholeTextGives) {
  for (const Case& c : Cases()) {
    for (const Kernel* kernel : AvailableKernels()) {
      for (const std::size_t window : {std::size_t{3}, std::size_t{4096}}) {
        const Outcome whole = Whole(c.text, *kernel, window);
        ASSERT_TRUE(whole == c.expected)
            << kernel->name << ", window " << window << ": " << Describe(whole) << ", expected "
            << Describe(c.expected) << ", input " << testing::PrintToString(c.text);
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
          const Outcome got = InPieces(c.text, {cut}, *kernel, window);
          ASSERT_TRUE(got == whole) << kernel->name << ", window " << window << ", cut at " << cut
                                    << ": " << Describe(got) << ", whole " << Describe(whole)
                                    << ", input " << testing::PrintToString(c.text);
        }
      }
    }
  }
}

// Three pieces, cut at every pair of points, for the short cases; and one character a time.
TEST(Base64Stream, ManyPiecesGiveWhatTheWholeTextGives) {
  for (const Case& c : Cases()) {
    for (const Kernel* kernel : AvailableKernels()) {
      if (c.text.size() <= 20) {
        for (std::size_t a = 0; a <= c.text.size(); ++a) {
          for (std::size_t b = a; b <= c.text.size(); ++b) {
            const Outcome got = InPieces(c.text, {a, b}, *kernel, 5);
            ASSERT_TRUE(got == c.expected)
                << kernel->name << ", cuts at " << a << " and " << b << ": " << Describe(got)
                << ", input " << testing::PrintToString(c.text);
          }
        }
      }
      std::vector<std::size_t> everyCharacter;
      for (std::size_t i = 1; i < c.text.size(); ++i) everyCharacter.push_back(i);
      const Outcome got = InPieces(c.text, everyCharacter, *kernel, 7);
      ASSERT_TRUE(got == c.expected) << kernel->name << ", one character a piece: " << Describe(got)
                                     << ", input " << testing::PrintToString(c.text);
    }
  }
}

// Random texts, random damage, random pieces and windows: pieces never change the outcome.
TEST(Base64Stream, RandomPiecesOfDamagedTextsGiveWhatTheWholeTextGives) {
  std::mt19937 rng(22);
  const std::string_view likely = "AZaz09+/==\n\n\r\r\n*\x80";
  for (int round = 0; round < 2000; ++round) {
    std::string text = EncodeText(RandomBytes(rng() % 1500, rng));
    for (unsigned e = rng() % 5; e > 0 && !text.empty(); --e) {
      const std::size_t pos = rng() % text.size();
      if (rng() % 3 == 0) {
        text.insert(pos, std::string(rng() % 600, '\n'));
      } else {
        text.insert(pos, 1, likely[rng() % likely.size()]);
      }
    }
    std::vector<std::size_t> cuts;
    for (unsigned k = rng() % 6; k > 0; --k) cuts.push_back(rng() % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    const std::size_t window = 3 + rng() % 700;
    for (const Kernel* kernel : AvailableKernels()) {
      const Outcome whole = Whole(text, ScalarKernel(), 4096);
      const Outcome got = InPieces(text, cuts, *kernel, window);
      ASSERT_TRUE(got == whole) << kernel->name << ", round " << round << ": " << Describe(got)
                                << ", whole " << Describe(whole);
    }
  }
}

}  // namespace
}  // namespace noltcrypt::base64
