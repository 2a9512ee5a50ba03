// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <barrier>
#include <chrono>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ciphers.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt::ciphers {
namespace {

TEST(CipherRegistry, OnlyTheThreeAesKeySizes) {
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

std::string ProviderOf(const EVP_CIPHER* cipher) {
  return cipher == nullptr ? "(none)" : OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cipher));
}

// What the default context gives now for AES-256-GCM: the answer the registry must follow.
std::string DefaultContextsAnswer() {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  std::string provider = ProviderOf(c);
  EVP_CIPHER_free(c);
  return provider;
}

// Threads read the policy again once the coarse clock has ticked; waiting two of its
// periods makes sure it has.
void WaitForTheClockToTick() {
  timespec res{};
  ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &res), 0);
  std::this_thread::sleep_for(
      2 * (std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec)));
}

struct PolicyChange {
  const char* name;
  std::function<int()> apply;
};

// A program may turn FIPS mode on after the library has handed out ciphers: from then on,
// on new threads at once, and within a tick of the coarse clock on the thread that first
// used it and on threads that already have ciphers of their own, the registry gives what
// the default context gives. Without a FIPS
// provider (as on most test machines) that is nothing at all, and sealing fails.
TEST(CipherRegistry, FollowFipsModeTurnedOnLater) {
  const auto key = test::MakeKey(32);
  const PolicyChange changes[] = {
      {"EVP_default_properties_enable_fips",
       [] { return EVP_default_properties_enable_fips(nullptr, 1); }},
      {"fips=yes", [] { return EVP_set_default_properties(nullptr, "fips=yes"); }},
      {"provider=default,fips=yes",
       [] { return EVP_set_default_properties(nullptr, "provider=default,fips=yes"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // Threads that got their ciphers before the change answer before, during and after it.
    constexpr std::size_t kOld = 20;
    std::vector<std::array<std::string, 3>> answers(kOld);
    std::barrier step(kOld + 1);
    std::vector<std::jthread> old;
    for (std::size_t t = 0; t < kOld; ++t) {
      old.emplace_back([&, t] {
        for (auto& answer : answers[t]) {
          answer = ProviderOf(ForKeySize(32));
          step.arrive_and_wait();  // the main thread changes the policy
          step.arrive_and_wait();
        }
      });
    }
    step.arrive_and_wait();
    EXPECT_EQ(ProviderOf(ForKeySize(32)), "default");
    EXPECT_FALSE(Encrypt("before", key).error);

    ASSERT_EQ(change.apply(), 1);
    const std::string expected = DefaultContextsAnswer();
    EXPECT_NE(expected, "default");
    // A new thread follows at once, every other thread within a tick of the clock.
    std::string fresh;
    std::thread([&] { fresh = ProviderOf(ForKeySize(32)); }).join();
    EXPECT_EQ(fresh, expected);
    WaitForTheClockToTick();
    step.arrive_and_wait();
    step.arrive_and_wait();
    EXPECT_EQ(ProviderOf(ForKeySize(32)), expected);
    if (expected == "(none)") {
      EXPECT_EQ(Encrypt("during", key).error.code(), ErrorCode::kInternal);
    }

    // Turned off again, everyone is back on the default provider.
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    ASSERT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    WaitForTheClockToTick();
    step.arrive_and_wait();
    step.arrive_and_wait();
    step.arrive_and_wait();
    old.clear();
    EXPECT_EQ(ProviderOf(ForKeySize(32)), "default");
    EXPECT_FALSE(Encrypt("after", key).error);
    for (const auto& a : answers) {
      EXPECT_EQ(a[0], "default");
      EXPECT_EQ(a[1], expected);
      EXPECT_EQ(a[2], "default");
    }
  }
}

// A Sealer keyed before FIPS mode was turned on follows the policy as Encrypt does: on new
// threads at once, and within a tick on threads that used it before, its Seal, Open and
// OpenWithAny fail with kInternal as long as the policy does not give its cipher; turned
// off again, the same Sealer works again.
TEST(CipherRegistry, SealersMadeBeforeFollowFipsModeTurnedOnLater) {
  const auto key = test::MakeKey(32);
  // Named results, not bindings: lambdas below capture them.
  auto made = Sealer::New(key);
  ASSERT_FALSE(made.error);
  const Sealer& sealer = made.value;
  auto first = sealer.Seal("before");
  ASSERT_FALSE(first.error);
  const std::string& sealed = first.value;
  const std::span<const Sealer> one(&sealer, 1);
  // A thread that used the Sealer before the change, and uses it again a tick after.
  std::barrier step(2);
  std::array<ErrorCode, 3> old{};
  std::jthread user([&] {
    old[0] = sealer.Seal("x").error.code();
    step.arrive_and_wait();  // the policy changes
    step.arrive_and_wait();
    old[1] = sealer.Seal("x").error.code();
    old[2] = OpenWithAny(one, sealed).error.code();
    step.arrive_and_wait();
  });
  step.arrive_and_wait();

  ASSERT_EQ(EVP_default_properties_enable_fips(nullptr, 1), 1);
  std::array<ErrorCode, 3> fresh{};
  std::thread([&] {
    fresh[0] = sealer.Seal("x").error.code();
    fresh[1] = sealer.Open(sealed).error.code();
    fresh[2] = OpenWithAny(one, sealed).error.code();
  }).join();
  WaitForTheClockToTick();
  step.arrive_and_wait();
  step.arrive_and_wait();
  const ErrorCode here = sealer.Open(sealed).error.code();

  ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
  WaitForTheClockToTick();
  auto [again, err3] = sealer.Open(sealed);
  EXPECT_FALSE(err3);
  EXPECT_EQ(again, "before");
  EXPECT_FALSE(sealer.Seal("after").error);

  EXPECT_EQ(old[0], ErrorCode::kOk);
  for (const ErrorCode code : {fresh[0], fresh[1], fresh[2], old[1], old[2], here}) {
    EXPECT_EQ(code, ErrorCode::kInternal);
  }
}

}  // namespace
}  // namespace noltcrypt::ciphers
