// SPDX-License-Identifier: Apache-2.0
// Forking while other threads are in the middle of the library: no child may inherit a
// lock held, and no child may reuse a generator state that a parent thread still owns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

#if defined(__SANITIZE_ADDRESS__) || NOLTCRYPT_TEST_HAS_FEATURE(address_sanitizer)
// Each fork copies the page tables of the whole heap, and these tests fork thousands of
// times: a smaller quarantine than the default 256 MiB keeps that affordable.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace noltcrypt {
namespace {

using test::Nonce;
using test::NonceOf;

// Seals and opens `rounds` texts, recording the nonces; false on any failure.
bool SealAndOpen(std::vector<Nonce>& nonces, int rounds) {
  static constexpr auto key = test::ConstantKey<kKeySize128>(7);
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = "round " + std::to_string(i);
    auto [sealed, err] = Encrypt(text, key);
    if (err) {
      ok = false;
      continue;
    }
    nonces.push_back(NonceOf(sealed));
    ok = ok && Decrypt(sealed, key).value == text;
  }
  return ok;
}

TEST(Fork, ChildrenOfABusyProcessSealAndOpenOnEveryThread) {
  if (!test::kThreadsAfterForkWork) GTEST_SKIP() << "no threads in a forked child here";
  constexpr int kForks = 2000;
  constexpr int kChurners = 6;
  std::atomic<bool> stop{false};
  std::atomic<int> churnFailures{0};
  std::vector<std::vector<Nonce>> churned(kChurners);
  std::vector<Nonce> fromChildren;
  int hung = 0, failed = 0;
  test::ForkGate gate;
  std::atomic<int> running{0};  // churners that have been round once
  // A first call in main; fork_failed_open_test.cpp also forks without one.
  ASSERT_TRUE(SealAndOpen(fromChildren, 1));
  {
    // Threads that keep starting and ending threads, so that some thread is always taking
    // or handing back its per-thread state when the fork comes.
    std::vector<std::jthread> churners;
    for (int c = 0; c < kChurners; ++c) {
      churners.emplace_back([&, c] {
        auto& mine = churned[static_cast<std::size_t>(c)];
        bool first = true;
        while (!stop) {
          gate.Enter();
          {
            std::vector<Nonce> local;
            bool ok = false;
            std::thread([&] { ok = SealAndOpen(local, 1); }).join();
            if (!ok) ++churnFailures;
            mine.insert(mine.end(), local.begin(), local.end());
          }
          gate.Leave();
          if (first) ++running;
          first = false;
        }
      });
    }
    // Every churner is past its own start-up, which the gate does not cover.
    while (running < kChurners) std::this_thread::yield();
    for (int i = 0; i < kForks; ++i) {
      auto child = test::InChild(
          [](std::vector<Nonce>& nonces) {
            bool ok = SealAndOpen(nonces, 1);
            std::vector<Nonce> fromThread;
            std::thread([&] { ok = SealAndOpen(fromThread, 1) && ok; }).join();
            nonces.insert(nonces.end(), fromThread.begin(), fromThread.end());
            return ok;
          },
          std::chrono::seconds(1), &gate);
      hung += child.hung;
      failed += !child.hung && !child.ok;
      fromChildren.insert(fromChildren.end(), child.nonces.begin(), child.nonces.end());
    }
    stop = true;
  }
  EXPECT_EQ(hung, 0) << "of " << kForks << " children";
  EXPECT_EQ(failed, 0) << "of " << kForks << " children";
  EXPECT_EQ(churnFailures.load(), 0);

  std::vector<Nonce> all = fromChildren;
  for (const auto& v : churned) all.insert(all.end(), v.begin(), v.end());
  const auto census = test::Census(std::move(all));
  EXPECT_GE(fromChildren.size(), std::size_t{2} * (kForks - hung - failed));
  EXPECT_EQ(census.repeats, 0u);
  EXPECT_EQ(census.allZero, 0u);
}

}  // namespace
}  // namespace noltcrypt
