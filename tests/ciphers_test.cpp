// SPDX-License-Identifier: Apache-2.0
#include "ciphers.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <thread>

namespace noltcrypt::ciphers {
namespace {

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

// Threads get cipher objects of their own (so that they do not share a reference count),
// each from the provider that the default context chose, and keep them.
TEST(Ciphers, ThreadsGetTheirOwnObjectsFromTheSameProvider) {
  const EVP_CIPHER* mine = ForKeySize(32);
  EXPECT_EQ(ForKeySize(32), mine);
  const EVP_CIPHER* theirs = nullptr;
  const EVP_CIPHER* theirsAgain = nullptr;
  std::thread([&] {
    theirs = ForKeySize(32);
    theirsAgain = ForKeySize(32);
  }).join();
  EXPECT_EQ(theirs, theirsAgain);
  EVP_CIPHER* reference = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  ASSERT_NE(reference, nullptr);
  const std::string provider = OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(reference));
  EXPECT_EQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(theirs)), provider);
  if (provider == "default") {
    EXPECT_NE(theirs, mine);
  }
  EVP_CIPHER_free(reference);
}

}  // namespace
}  // namespace noltcrypt::ciphers
