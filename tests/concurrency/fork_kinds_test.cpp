// SPDX-License-Identifier: Apache-2.0
// Children made without fork handlers (_Fork, a raw fork or clone system call) inherit the
// forking thread's generator state as it stood. Their threads must still never share one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::ForkKind;
using test::Nonce;
using test::NonceOf;

constexpr auto kKey = test::ConstantKey<kKeySize256>(21);
constexpr int kThreads = 4;  // the child's main thread and three new ones
constexpr int kSealsEach = 200'000;
constexpr int kRuns = 5;

// Seals `n` empty texts, recording their nonces; false on any failure.
bool SealMany(const Sealer& sealer, std::vector<Nonce>& out, int n) {
  out.reserve(out.size() + static_cast<std::size_t>(n));
  std::string sealed;
  for (int i = 0; i < n; ++i) {
    if (sealer.SealInto({}, {}, sealed)) return false;
    out.push_back(NonceOf(sealed));
  }
  return true;
}

class ForkKinds : public testing::TestWithParam<ForkKind> {};

// The parent is single-threaded and has sealed once, so its one thread holds a generator
// state when it forks; in the child that thread goes on sealing while new threads start.
TEST_P(ForkKinds, ChildThreadsNeverShareANonce) {
  if (!test::kThreadsAfterForkWork) GTEST_SKIP() << "no threads in a forked child here";
  auto made = Sealer::New(kKey);
  ASSERT_TRUE(made.ok());
  const Sealer sealer = std::move(made.value);
  for (int run = 0; run < kRuns; ++run) {
    std::vector<Nonce> parent;
    ASSERT_TRUE(SealMany(sealer, parent, 1));
    auto child = test::InChild(
        [&sealer](std::vector<Nonce>& nonces) {
          std::vector<std::vector<Nonce>> each(kThreads);
          std::atomic<int> started{0};
          std::atomic<bool> ok{true};
          const auto work = [&](std::size_t t) {
            ++started;
            while (started < kThreads) {
            }
            if (!SealMany(sealer, each[t], kSealsEach)) ok = false;
          };
          std::vector<std::thread> threads;
          for (std::size_t t = 1; t < kThreads; ++t) threads.emplace_back(work, t);
          work(0);
          for (auto& thread : threads) thread.join();
          for (const auto& v : each) nonces.insert(nonces.end(), v.begin(), v.end());
          return ok.load();
        },
        std::chrono::seconds(60), nullptr, GetParam());
    ASSERT_TRUE(child.ok) << "run " << run << (child.hung ? ": the child hung" : "");
    std::vector<Nonce> all = std::move(child.nonces);
    ASSERT_EQ(all.size(), std::size_t{kThreads} * kSealsEach);
    all.insert(all.end(), parent.begin(), parent.end());
    const auto census = test::Census(std::move(all));
    EXPECT_EQ(census.repeats, 0u) << "run " << run;
    EXPECT_EQ(census.allZero, 0u) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(All, ForkKinds, test::AllForkKinds(), test::ForkKindTestName);

}  // namespace
}  // namespace noltcrypt
