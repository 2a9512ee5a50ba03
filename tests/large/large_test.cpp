// SPDX-License-Identifier: Apache-2.0
// A text past 2 GiB: OpenSSL's update calls take an int length, so this proves the
// library feeds them in pieces. Needs about 9 GiB of memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

TEST(Large, RoundTripPastTwoGiB) {
  const std::size_t n = (std::size_t{1} << 31) + 17;
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; i += 4096) text[i] = static_cast<char>(i >> 12);
  text[n - 1] = 'z';
  std::vector<std::uint8_t> key(32, 0x42);

  auto [sealed, err] = Encrypt(text, key);
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(sealed.size(), SealedTextSize(n));
  auto [opened, err2] = Decrypt(sealed, key);
  ASSERT_FALSE(err2) << err2;
  EXPECT_TRUE(opened == text);

  sealed[sealed.size() / 2] ^= 1;  // still base64, no longer authentic
  auto [bad, err3] = Decrypt(sealed, key);
  EXPECT_TRUE(err3.code() == ErrorCode::kAuthenticationFailed ||
              err3.code() == ErrorCode::kInvalidBase64);
  EXPECT_TRUE(bad.empty());
}

}  // namespace
}  // namespace noltcrypt
