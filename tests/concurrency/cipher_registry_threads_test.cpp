// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>
#include <thread>

#include "ciphers.hpp"

namespace noltcrypt::ciphers {
namespace {

// Threads get cipher objects of their own (so that they do not share a reference count),
// each from the provider that the default context chose, and keep them.
TEST(CipherRegistry, ThreadsGetTheirOwnObjectsFromTheSameProvider) {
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
