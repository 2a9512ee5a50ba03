// SPDX-License-Identifier: Apache-2.0
#include "demo/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace noltcrypt::demo {
namespace {

struct HexCase {
  const char* name;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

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
  EXPECT_EQ(bytes.capacity(), 32u);
}

}  // namespace
}  // namespace noltcrypt::demo
