// SPDX-License-Identifier: Apache-2.0
#include "ciphers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <thread>

namespace noltcrypt::ciphers {
namespace {

// Walks the sizes 0 to 64 through ForKeySize and expects an AES-GCM cipher with a key length equal
// to the size for 16, 24 and 32, and a null pointer otherwise.
TEST(Ciphers, OnlyTheThreeAesKeySizes) {
  for (std::size_t n = 0; n <= 64; ++n) {
    const EVP_CIPHER* c = ForKeySize(n);
    if (n == 16 || n == 24 || n == 32) {
      ASSERT_NE(c, nullptr) << n;
      EXPECT_EQ(static_cast<std::size_t>(EVP_CIPHER_get_key_length(c)), n);
      EXPECT_EQ(EVP_CIPHER_get_mode(c), EVP_CIPH_GCM_MODE);
    } else {
      EXPECT_EQ(c, nullptr) << n;
    }
  }
}

}  // namespace
}  // namespace noltcrypt::ciphers
