// SPDX-License-Identifier: Apache-2.0
// Every way of opening (Decrypt, Sealer::Open, OpenWithAny) against inputs built to break
// it: every outcome must be the one error the rules name, with no plaintext, and never a
// success.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::MakeKey;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Message(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// Checks one failed Decrypt: no text, and the expected code (and message, if given).
void ExpectFailure(const Result<std::string>& result, ErrorCode code, const std::string& message,
                   const std::string& what) {
  EXPECT_EQ(result.error.code(), code) << what << ": " << result.error;
  if (!message.empty()) {
    EXPECT_EQ(result.error.message(), message) << what;
  }
  EXPECT_TRUE(result.value.empty()) << what;
}

enum class Opener { kDecrypt, kSealer, kAnyOfThree };

// An invalid key size becomes an empty Sealer, which fails as a bad key does.
class HostileInput : public testing::TestWithParam<Opener> {
 protected:
  static Result<std::string> Open(std::string_view text, const std::vector<std::uint8_t>& key) {
    if (GetParam() == Opener::kDecrypt) return Decrypt(text, key);
    Sealer sealer = Sealer::New(key).value;
    if (GetParam() == Opener::kSealer) return sealer.Open(text);
    // The right key last: every other key is tried first.
    std::vector<Sealer> sealers;
    sealers.push_back(Sealer::New(MakeKey(kKeySize256, 9)).value);
    sealers.push_back(Sealer::New(MakeKey(kKeySize128, 9)).value);
    sealers.push_back(std::move(sealer));
    auto [opened, err] = OpenWithAny(sealers, text);
    return {std::move(opened.text), std::move(err)};
  }
};

INSTANTIATE_TEST_SUITE_P(Openers, HostileInput,
                         testing::Values(Opener::kDecrypt, Opener::kSealer, Opener::kAnyOfThree),
                         [](const testing::TestParamInfo<Opener>& info) -> std::string {
                           switch (info.param) {
                             case Opener::kDecrypt:
                               return "Decrypt";
                             case Opener::kSealer:
                               return "Sealer";
                             case Opener::kAnyOfThree:
                               return "OpenWithAny";
                           }
                           return "";
                         });

TEST_P(HostileInput, EverySingleByte) {
  const auto key = MakeKey(kKeySize256);
  const auto badKey = MakeKey(7);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string text(1, c);
    const std::string what = "byte " + std::to_string(b);
    if (c == '\n' || c == '\r') {
      // Skipped, leaving an empty text.
      ExpectFailure(Open(text, key), ErrorCode::kTooShort, "", what);
      ExpectFailure(Open(text, badKey), ErrorCode::kInvalidKeySize, "", what);
    } else {
      // An alphabet character ends inside a group, '=' opens one, anything else is no
      // base64 at all: each is an error at offset 0, whatever the key.
      ExpectFailure(Open(text, key), ErrorCode::kInvalidBase64, Base64Message(0), what);
      ExpectFailure(Open(text, badKey), ErrorCode::kInvalidBase64, Base64Message(0), what);
    }
  }
}

TEST_P(HostileInput, OnlyLineBreaks) {
  const auto key = MakeKey(kKeySize128);
  // Long enough to pass many times through the decoder's windows.
  for (std::size_t n : {1, 2, 3, 4, 5, 1000, 100'000}) {
    for (const std::string& unit :
         {std::string("\n"), std::string("\r"), std::string("\r\n"), std::string("\n\n\r")}) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += unit;
      const std::string what = std::to_string(n) + " x " + testing::PrintToString(unit);
      ExpectFailure(Open(text, key), ErrorCode::kTooShort,
                    "gcm: sealed text too short to hold a nonce", what);
      ExpectFailure(Open(text, MakeKey(0)), ErrorCode::kInvalidKeySize, "aes: invalid key size 0",
                    what);
    }
  }
}

TEST_P(HostileInput, OnlyPadding) {
  const auto key = MakeKey(kKeySize192);
  for (std::size_t n : {1, 2, 3, 4, 5, 8, 100'000}) {
    const std::string pads(n, '=');
    ExpectFailure(Open(pads, key), ErrorCode::kInvalidBase64, Base64Message(0),
                  std::to_string(n) + " '='");
    // Line breaks first: the error names the first '='.
    ExpectFailure(Open("\r\n\n" + pads, key), ErrorCode::kInvalidBase64, Base64Message(3),
                  "line breaks then " + std::to_string(n) + " '='");
    // Padding interleaved with line breaks.
    std::string mixed;
    for (std::size_t i = 0; i < n; ++i) mixed += "=\n";
    ExpectFailure(Open(mixed, key), ErrorCode::kInvalidBase64, Base64Message(0),
                  std::to_string(n) + " '=' with line breaks");
  }
}

// A long run of alphabet characters, then one character that does not belong there. The
// run lengths straddle the boundaries of Decrypt's decoding windows.
TEST_P(HostileInput, LongValidRunThenOneBadCharacter) {
  const auto key = MakeKey(kKeySize256);
  std::string run;
  for (std::size_t i = 0; run.size() < 120'000; ++i) run += kAlphabet[(i * 37) % 64];
  const std::string bad[] = {"*", "-", "_", " ", "\t", std::string(1, '\0'), "\x80", "\xff", "."};
  for (std::size_t base : {0, 4, 21'872, 21'876, 21'880, 43'760, 100'000}) {
    for (std::size_t mod = 0; mod < 4; ++mod) {
      const std::size_t at = base + mod;
      const std::string prefix = run.substr(0, at);
      for (const std::string& b : bad) {
        const std::string what = "bad byte " + std::to_string(static_cast<std::uint8_t>(b[0])) +
                                 " at " + std::to_string(at);
        // The bad character is reported even when valid text follows it.
        ExpectFailure(Open(prefix + b, key), ErrorCode::kInvalidBase64, Base64Message(at), what);
        ExpectFailure(Open(prefix + b + run.substr(0, 64), key), ErrorCode::kInvalidBase64,
                      Base64Message(at), what + ", then more text");
        ExpectFailure(Open(prefix + b, MakeKey(3)), ErrorCode::kInvalidBase64, Base64Message(at),
                      what + ", bad key");
      }
      // '=' is bad only where padding cannot stand.
      const std::string what = "'=' at " + std::to_string(at);
      const auto padded = Open(prefix + "=", key);
      switch (mod) {
        case 0:
        case 1:  // the first or second character of a group
          ExpectFailure(padded, ErrorCode::kInvalidBase64, Base64Message(at), what);
          break;
        case 2:  // one '=' short: the error is at the end of the input
          ExpectFailure(padded, ErrorCode::kInvalidBase64, Base64Message(at + 1), what);
          break;
        default:  // complete padding: well-formed, so it comes down to the tag
          ExpectFailure(
              padded,
              at / 4 * 3 + 2 < kNonceSize ? ErrorCode::kTooShort : ErrorCode::kAuthenticationFailed,
              "", what);
          break;
      }
    }
  }
}

// Every prefix of a real sealed text, with and without line breaks.
TEST_P(HostileInput, EveryTruncationOfASealedText) {
  const auto key = MakeKey(kKeySize128);
  // Sealed sizes 28, 29, 30 and 41 bytes: padding "==", "=", none and "=".
  for (std::size_t plainSize : {0, 1, 2, 13, 200}) {
    const std::string plaintext(plainSize, 'p');
    const std::string sealed = Encrypt(plaintext, key).value;
    ASSERT_EQ(sealed.size(), SealedTextSize(plainSize));
    for (std::size_t n = 0; n <= sealed.size(); ++n) {
      const std::string cut = sealed.substr(0, n);
      const std::string what =
          "size " + std::to_string(plainSize) + ", first " + std::to_string(n) + " characters";
      const auto result = Open(cut, key);
      if (n == sealed.size()) {
        EXPECT_FALSE(result.error) << what << ": " << result.error;
        EXPECT_EQ(result.value, plaintext) << what;
      } else if (n % 4 != 0) {
        // Inside a group: one '=' of two is an error at the end; otherwise the group is
        // missing its padding and the error is at its start.
        const std::size_t at = cut.back() == '=' ? n : n - n % 4;
        ExpectFailure(result, ErrorCode::kInvalidBase64, Base64Message(at), what);
      } else {
        // Whole groups: well-formed base64 of a sealed text's first bytes.
        ExpectFailure(
            result,
            n / 4 * 3 < kNonceSize ? ErrorCode::kTooShort : ErrorCode::kAuthenticationFailed, "",
            what);
      }
    }

    // Line-broken, only the kind of error: where a break falls moves the offsets.
    std::string broken;
    for (std::size_t i = 0; i < sealed.size(); i += 10) broken += sealed.substr(i, 10) + "\r\n";
    for (std::size_t n = 0; n < broken.size(); ++n) {
      const std::string cut = broken.substr(0, n);
      std::size_t chars = 0;
      for (char c : cut) chars += c != '\r' && c != '\n';
      const std::string what = "broken size " + std::to_string(plainSize) + ", first " +
                               std::to_string(n) + " characters";
      const auto result = Open(cut, key);
      if (chars == sealed.size()) {
        EXPECT_EQ(result.value, plaintext) << what << ": " << result.error;
      } else if (chars % 4 != 0) {
        const auto at = base64::FindError(cut);
        ASSERT_TRUE(at.has_value()) << what;
        ExpectFailure(result, ErrorCode::kInvalidBase64, Base64Message(*at), what);
      } else {
        ExpectFailure(
            result,
            chars / 4 * 3 < kNonceSize ? ErrorCode::kTooShort : ErrorCode::kAuthenticationFailed,
            "", what);
      }
    }
  }
}

}  // namespace
}  // namespace noltcrypt
