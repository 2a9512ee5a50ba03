// SPDX-License-Identifier: Apache-2.0
// OpenWithAny: a text sealed under any of several keys opens, and says which key it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::MakeKey;

using test::RandomText;

// Newest key first, as the rotation rule has it; sizes differ to catch a mixed-up index.
std::vector<Sealer> ThreeSealers() {
  std::vector<Sealer> sealers;
  // The second MakeKey argument is taken before each push, so it runs 1, 2, 3. That keeps the
  // first and last keys distinct although both are 256 bits long. Other tests rebuild one of these
  // keys from the same pair of arguments.
  for (std::size_t size : {kKeySize256, kKeySize128, kKeySize256}) {
    sealers.push_back(
        Sealer::New(MakeKey(size, static_cast<std::uint8_t>(sealers.size() + 1))).value);
  }
  return sealers;
}

TEST(OpenWithAny, OpensWithTheKeyItWasSealedUnderAndNamesIt) {
  const std::vector<Sealer> sealers = ThreeSealers();
  for (const std::string& ad : {std::string(), std::string("tenant 7")}) {
    // The nonce and tag add 28 bytes, so the lengths cover each base64 ending: the empty text
    // gives 28 bytes (two padding characters), 16 gives 44 (one) and 29 gives 57 (none).
    for (const std::string& text :
         {std::string(), std::string("hello"), RandomText(16, 5), RandomText(29, 6),
          RandomText(40'000, 1), RandomText(1 << 20, 2)}) {
      for (std::size_t i = 0; i < sealers.size(); ++i) {
        SCOPED_TRACE(testing::Message()
                     << "key " << i << ", text " << text.size() << ", ad " << ad.size());
        auto [opened, err] = OpenWithAny(sealers, sealers[i].Seal(text, ad).value, ad);
        ASSERT_FALSE(err) << err;
        EXPECT_EQ(opened.text, text);
        EXPECT_EQ(opened.keyIndex, i);
      }
    }
  }
  // Texts of the one-shot calls open as well.
  auto [opened, err] = OpenWithAny(sealers, Encrypt("one-shot", MakeKey(kKeySize128, 2)).value);
  // The key was rebuilt with size 128 and argument 2, the pair that ThreeSealers uses for its
  // second entry, hence index 1.
  EXPECT_EQ(opened.text, "one-shot");
  EXPECT_EQ(opened.keyIndex, 1u);
}

TEST(OpenWithAny, ATextUnderNoneOfTheKeysFails) {
  const std::vector<Sealer> sealers = ThreeSealers();
  const std::string text = RandomText(50'000, 3);
  const Sealer other = Sealer::New(MakeKey(kKeySize256, 9)).value;
  // The first two are sealed under a key outside the set, one long and one short. The third uses a
  // key from the set but different associated data, and must fail with the very same error.
  const std::string cases[] = {other.Seal(text).value, other.Seal("short").value,
                               sealers[2].Seal(text, "right ad").value};
  for (const std::string& sealed : cases) {
    auto [opened, err] = OpenWithAny(sealers, sealed, "wrong ad");
    EXPECT_EQ(err.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_EQ(err.message(), "gcm: message authentication failed");
    EXPECT_TRUE(opened.text.empty());
    // Zero is also the index of the first key, so keyIndex means something only once the error has
    // been checked.
    EXPECT_EQ(opened.keyIndex, 0u);
  }
}

TEST(OpenWithAny, ErrorsComeInTheirOrder) {
  const std::vector<Sealer> sealers = ThreeSealers();
  std::vector<Sealer> withEmpty = ThreeSealers();
  // The empty Sealer sits behind sealers[0], which could open the text. Expecting a key size error
  // shows that one unusable entry refuses the whole call.
  withEmpty[1] = Sealer();
  const std::string sealed = sealers[0].Seal("text").value;
  struct Case {
    const char* what;
    // The span doesn't own its Sealers, so both vectors must outlive the table and must not be
    // resized while it is in use.
    std::span<const Sealer> sealers;
    std::string text;
    ErrorCode code;
    std::string message;
  };
  // Offsets count from zero, so a '!' appended to the text is reported at sealed.size(). "AAAA"
  // decodes to 3 bytes, less than the 12-byte nonce. Twenty-four 'A's decode to 18, which leaves 6
  // after the nonce, short of a 16-byte tag.
  const Case cases[] = {
      // Not base64 comes before any key, even with no usable key at all.
      {"bad base64", sealers, sealed + "!", ErrorCode::kInvalidBase64,
       "illegal base64 data at input byte " + std::to_string(sealed.size())},
      {"bad base64, no keys",
       {},
       "ab*",
       ErrorCode::kInvalidBase64,
       "illegal base64 data at input byte 2"},
      {"bad base64, an empty Sealer", withEmpty, "*", ErrorCode::kInvalidBase64,
       "illegal base64 data at input byte 0"},
      {"no keys", {}, sealed, ErrorCode::kInvalidKeySize, "aes: invalid key size 0"},
      {"an empty Sealer", withEmpty, sealed, ErrorCode::kInvalidKeySize, "aes: invalid key size 0"},
      {"too short", sealers, "AAAA", ErrorCode::kTooShort,
       "gcm: sealed text too short to hold a nonce"},
      {"nonce but no tag", sealers, std::string(24, 'A'), ErrorCode::kAuthenticationFailed,
       "gcm: message authentication failed"},
  };
  for (const Case& c : cases) {
    auto [opened, err] = OpenWithAny(c.sealers, c.text);
    EXPECT_EQ(err.code(), c.code) << c.what;
    EXPECT_EQ(err.message(), c.message) << c.what;
    EXPECT_TRUE(opened.text.empty()) << c.what;
  }
}

TEST(OpenWithAny, LineBrokenTextsOpen) {
  const std::vector<Sealer> sealers = ThreeSealers();
  const std::string text = RandomText(5000, 4);
  const std::string sealed = sealers[2].Seal(text).value;
  std::string broken;
  // 5000 bytes seal to 5028, or 6704 characters: 104 full lines and a last one of 48, where substr
  // stops at the end. That last line gets a line break too.
  for (std::size_t i = 0; i < sealed.size(); i += 64) broken += sealed.substr(i, 64) + "\r\n";
  auto [opened, err] = OpenWithAny(sealers, broken);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(opened.text, text);
  EXPECT_EQ(opened.keyIndex, 2u);
}

// The rotation pattern of the README, run once.
TEST(OpenWithAny, ResealingMovesATextToTheNewestKey) {
  std::vector<Sealer> sealers = ThreeSealers();
  std::string stored = sealers[2].Seal("payload", "row 1").value;
  auto [opened, err] = OpenWithAny(sealers, stored, "row 1");
  ASSERT_FALSE(err);
  // The text was sealed under index 2, so it is resealed here under index 0 with the same
  // associated data. This must happen before pop_back, which removes the only key that opens the
  // old form.
  if (opened.keyIndex != 0) stored = sealers[0].Seal(opened.text, "row 1").value;
  // Retired: the oldest key is dropped, and the text still opens.
  sealers.pop_back();
  auto [again, err2] = OpenWithAny(sealers, stored, "row 1");
  ASSERT_FALSE(err2) << err2;
  EXPECT_EQ(again.text, "payload");
  EXPECT_EQ(again.keyIndex, 0u);
}

}  // namespace
}  // namespace noltcrypt
