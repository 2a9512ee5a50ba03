// SPDX-License-Identifier: Apache-2.0
// The public helpers beside the calls: the key sizes the library takes, and Wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

// kKeySizes and IsKeySize say what the calls take: the three AES key sizes, smallest first,
// and nothing else; a command that offers them offers what the library accepts.
TEST(KeySizes, AreWhatTheCallsTake) {
  EXPECT_EQ(std::vector<std::size_t>(kKeySizes.begin(), kKeySizes.end()),
            (std::vector<std::size_t>{16, 24, 32}));
  for (std::size_t n = 0; n <= 64; ++n) {
    const bool listed = std::find(kKeySizes.begin(), kKeySizes.end(), n) != kKeySizes.end();
    EXPECT_EQ(IsKeySize(n), listed) << n;
    std::vector<std::uint8_t> key(n, 7);
    EXPECT_EQ(!GenerateKey(key), listed) << n;
    EXPECT_EQ(Sealer::New(test::MakeKey(n)).ok(), listed) << n;
  }
  static_assert(IsKeySize(kKeySize128) && IsKeySize(kKeySize192) && IsKeySize(kKeySize256));
}

TEST(Wipe, ZeroesExactlyTheBytesItIsGiven) {
  std::array<std::uint8_t, 64> bytes;
  bytes.fill(0xa5);
  Wipe(std::span<std::uint8_t>(bytes).subspan(8, 40));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], i >= 8 && i < 48 ? 0 : 0xa5) << i;
  }
  std::string text = "key text, then more";
  Wipe(std::span<char>(text).first(8));
  EXPECT_EQ(text, std::string(8, '\0') + ", then more");
  std::vector<std::uint8_t> key = test::MakeKey(32);
  Wipe(key);
  EXPECT_EQ(key, std::vector<std::uint8_t>(32, 0));
  Wipe(std::span<std::uint8_t>());  // nothing to do, and no fault
  Wipe(std::span<char>());
}

}  // namespace
}  // namespace noltcrypt
