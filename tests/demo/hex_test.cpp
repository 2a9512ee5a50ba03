// SPDX-License-Identifier: Apache-2.0
#include "demo/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/environment.hpp"

namespace noltcrypt::demo {
namespace {

using common::WipeFromEnvironment;

// The text is a std::string because its length counts: a C string would end at the embedded NUL
// and hide what follows it.
struct HexCase {
  const char* name;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

// A bad pair is not an error: decoding stops there and returns the bytes before it. In
// "0001020304x506070809" the sixth pair is "x5", so five bytes come back and the valid digits
// after it are ignored. A last digit without a partner is dropped the same way, so "abc" gives
// only 0xab.
TEST(DecodeHexPrefix, DecodesPairsUpToTheFirstBadPair) {
  const std::vector<HexCase> cases = {
      {"empty", "", {}},
      {"one pair", "00", {0x00}},
      {"high nibble first", "1f", {0x1f}},
      {"every digit",
       "0123456789abcdefABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
      {"upper equals lower", "FFfF", {0xff, 0xff}},
      {"lone last digit dropped", "abc", {0xab}},
      {"lone single digit", "a", {}},
      {"bad first char of a pair", "00g0", {0x00}},
      {"bad second char of a pair", "000g", {0x00}},
      {"bad first pair", "zz00", {}},
      {"no 0x prefix", "0x12", {}},
      {"no sign", "+1ff", {}},
      {"no leading space", " 1ff", {}},
      {"stops, does not skip", "00 11", {0x00}},
      {"embedded NUL",
       std::string("12\0"
                   "34",
                   5),
       {0x12}},
      // Neighbours of the digit ranges in ASCII.
      {"slash", "0/", {}},
      {"colon", "0:", {}},
      {"at sign", "@0", {}},
      {"G", "G0", {}},
      {"backtick", "`0", {}},
      {"g", "g0", {}},
      {"high-bit byte", "\xc2\xb5", {}},
      {"non-hex at 64 of 65", std::string(64, 'a') + "x", std::vector<std::uint8_t>(32, 0xaa)},
      {"non-hex at 10", "0001020304x506070809", {0x00, 0x01, 0x02, 0x03, 0x04}},
      {"63 digits", std::string(63, '7'), std::vector<std::uint8_t>(31, 0x77)},
  };
  for (const HexCase& c : cases) {
    EXPECT_EQ(DecodeHexPrefix(c.text), c.bytes) << c.name;
  }
}

TEST(DecodeHexPrefix, AllocatesOnceAtTheFinalSize) {
  // A grown vector would leave earlier, freed copies of the key behind.
  const auto bytes = DecodeHexPrefix(std::string(64, 'c') + "zz");
  EXPECT_EQ(bytes.size(), 32u);
  // The text has 33 pairs, of which 32 are valid. A capacity of 32 shows that the valid prefix was
  // measured before allocating, since sizing by the text length would give 33.
  EXPECT_EQ(bytes.capacity(), 32u);
}

// The decoder classifies characters with arithmetic masks; check every byte value, in both
// places of a pair, against the C library's idea of a hexadecimal digit.
TEST(DecodeHexPrefix, EveryByteValueInEitherPlaceOfAPair) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Takes the int b, not c: where char is signed, bytes from 0x80 up would be negative, which
    // isxdigit does not accept.
    const bool isDigit = std::isxdigit(b) != 0;
    // std::stoi throws when it finds no digit, so it runs only for characters already known to be
    // hexadecimal.
    const int value = isDigit ? std::stoi(std::string(1, c), nullptr, 16) : 0;
    SCOPED_TRACE(testing::Message() << "byte " << b);
    // The braces build the string from single characters, so a zero byte is kept as a character.
    // With 'a' the two texts are "a567" and "5a67", decoding to a5 67 and 5a 67. With a bad byte
    // both are empty, although "67" is a valid pair.
    const auto first = DecodeHexPrefix(std::string{c, '5', '6', '7'});
    const auto second = DecodeHexPrefix(std::string{'5', c, '6', '7'});
    if (isDigit) {
      EXPECT_EQ(first,
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(value << 4 | 5), 0x67}));
      EXPECT_EQ(second, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x50 | value), 0x67}));
    } else {
      EXPECT_TRUE(first.empty());
      EXPECT_TRUE(second.empty());
    }
  }
}

// Entries are whole NAME=value texts, and kept lists the survivors in their original order.
struct EnvCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> kept;
};

TEST(WipeFromEnvironment, RemovesTheVariableAndZeroesItsText) {
  const std::string key = "NOLTCRYPT_KEY=00112233445566778899aabbccddeeff";
  const std::vector<EnvCase> cases = {
      {"empty", {}, {}},
      {"alone", {key}, {}},
      {"first", {key, "A=1", "B=2"}, {"A=1", "B=2"}},
      {"middle", {"A=1", key, "B=2"}, {"A=1", "B=2"}},
      {"last", {"A=1", "B=2", key}, {"A=1", "B=2"}},
      {"twice", {key, "A=1", "NOLTCRYPT_KEY=2"}, {"A=1"}},
      {"empty value", {"NOLTCRYPT_KEY=", "A=1"}, {"A=1"}},
      {"only names that share a prefix",
       {"NOLTCRYPT_KEYS=1", "NOLTCRYPT_KE=2", "XNOLTCRYPT_KEY=3", "NOLTCRYPT_KEY",
        "noltcrypt_key=4"},
       {"NOLTCRYPT_KEYS=1", "NOLTCRYPT_KE=2", "XNOLTCRYPT_KEY=3", "NOLTCRYPT_KEY",
        "noltcrypt_key=4"}},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The strings own the text that env points into, so the test can still inspect an entry after
    // its pointer has left the array. Storage must not grow or be reassigned once the pointers are
    // taken.
    std::vector<std::string> storage = c.env;
    std::vector<char*> env;
    for (std::string& entry : storage) env.push_back(entry.data());
    // The array ends with a null pointer, as environ does, because no length is passed.
    env.push_back(nullptr);

    const std::size_t removed = WipeFromEnvironment(env.data(), "NOLTCRYPT_KEY");

    EXPECT_EQ(removed, c.env.size() - c.kept.size());
    std::vector<std::string> left;
    // Walking to the first null pointer also proves that the survivors were moved up without gaps.
    for (char** entry = env.data(); *entry != nullptr; ++entry) left.emplace_back(*entry);
    EXPECT_EQ(left, c.kept);
    for (std::size_t i = 0; i < storage.size(); ++i) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), c.env[i]) != c.kept.end();
      // The whole entry must become zeros, name and equals sign included: "NOLTCRYPT_KEY=2" turns
      // into 15 zero bytes. std::string compares by length, so a single zero at the front would
      // not pass.
      const std::string wiped(c.env[i].size(), '\0');
      EXPECT_EQ(storage[i], kept ? c.env[i] : wiped) << c.env[i];
    }
  }
}

}  // namespace
}  // namespace noltcrypt::demo
