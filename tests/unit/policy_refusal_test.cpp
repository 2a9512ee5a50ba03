// SPDX-License-Identifier: Apache-2.0
// A crypto policy that stops giving the cipher refuses every call that would use it, in
// words that say so: the one-shot calls, a Sealer and both streams, made before the change.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <span>
#include <string>
#include <thread>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

constexpr const char* kRefused = "openssl: the crypto policy refuses AES-256-GCM";

// Without a FIPS provider (as on most machines) FIPS mode gives no cipher at all; where one
// is installed it gives AES-GCM, and nothing is refused.
bool FipsModeGivesNoCipher() {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_free(c);
  return c == nullptr;
}

void ExpectRefused(const Error& error, const char* what) {
  EXPECT_EQ(error.code(), ErrorCode::kInternal) << what;
  EXPECT_EQ(error.message().rfind(kRefused, 0), 0U) << what << ": " << error.message();
}

TEST(PolicyRefusal, EveryCallSaysThePolicyRefusesTheCipher) {
  const auto key = test::MakeKey(kKeySize256);
  auto made = Sealer::New(key);
  ASSERT_FALSE(made.error);
  const Sealer& sealer = made.value;
  const std::span<const Sealer> one(&sealer, 1);
  const std::string sealed = sealer.Seal("before").value;
  std::string out;
  auto sealing = SealingStream::New(sealer);
  ASSERT_FALSE(sealing.error);
  ASSERT_FALSE(sealing.value.Update("part", out));
  auto opening = OpeningStream::New(one);
  ASSERT_FALSE(opening.error);
  std::string spool;
  // Verified before the change, released after it.
  auto verified = OpeningStream::New(one);
  ASSERT_FALSE(verified.error);
  std::string verifiedSpool;
  ASSERT_FALSE(verified.value.Update(sealed, verifiedSpool));
  ASSERT_FALSE(verified.value.Verify(verifiedSpool));

  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  if (!FipsModeGivesNoCipher()) {
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    GTEST_SKIP() << "a FIPS provider gives AES-GCM here";
  }
  // A new thread reads the policy at once (the others within a tick of the coarse clock).
  std::thread([&] {
    ExpectRefused(Encrypt("x", key).error, "Encrypt");
    ExpectRefused(Decrypt(sealed, key).error, "Decrypt");
    ExpectRefused(sealer.Seal("x").error, "Sealer::Seal");
    ExpectRefused(sealer.Open(sealed).error, "Sealer::Open");
    ExpectRefused(OpenWithAny(one, sealed).error, "OpenWithAny");
    ExpectRefused(sealing.value.Update("more", out), "SealingStream::Update");
    // The nonce arms every key: the first piece that holds it is refused.
    ExpectRefused(opening.value.Update(sealed, spool), "OpeningStream::Update");
    ExpectRefused(SealingStream::New(sealer).error, "SealingStream::New");
    std::string released;
    ExpectRefused(verified.value.Release(verifiedSpool, released), "OpeningStream::Release");
    EXPECT_TRUE(released.empty());
  }).join();

  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  std::thread([&] { EXPECT_EQ(sealer.Open(sealed).value, "before"); }).join();
}

}  // namespace
}  // namespace noltcrypt
