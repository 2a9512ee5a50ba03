// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "random.hpp"
#include "sealed_nonces.hpp"

namespace noltcrypt::random {
namespace {

using Nonce = std::array<std::uint8_t, 12>;

// Threads must never share generator state: that would hand out the same nonces twice.
TEST(Random, ThreadsNeverRepeatANonce) {
  constexpr int kThreads = 8, kEach = 2000;
  std::mutex mutex;
  std::set<Nonce> seen;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<Nonce> mine(kEach);
      for (auto& n : mine) ASSERT_FALSE(Fill(n));
      const std::lock_guard lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  threads.clear();
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

// A thread's first seal may come in the last round of its key destructors, where a value
// set for the library's key is never destroyed: its state must still come back once the
// thread has ended, so the table never fills up with the states of ended threads.
struct LateRound {
  pthread_key_t key{};
  std::atomic<int> withState{0};
};
LateRound gLate;

void SealInTheLastRound(void* value) {
  const auto round = reinterpret_cast<std::uintptr_t>(value);
  if (round < PTHREAD_DESTRUCTOR_ITERATIONS) {
    // Set again, so that this destructor runs in the next round too.
    (void)pthread_setspecific(gLate.key, reinterpret_cast<void*>(round + 1));
    return;
  }
  Nonce nonce{};
  if (!Fill(nonce) && ThisThreadHasState()) ++gLate.withState;
}

TEST(Random, StatesOfThreadsWhoseFirstSealIsInTheLastDestructorRoundComeBack) {
  if (!HaveVdsoGenerator()) GTEST_SKIP() << "no vDSO generator on this system";
  // Its runtime ends a thread's own records in the last round of key destructors: code that
  // runs later in that round crashes it.
  if (test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot run code in the last round";
  ASSERT_EQ(pthread_key_create(&gLate.key, SealInTheLastRound), 0);
  Nonce warm{};
  ASSERT_FALSE(Fill(warm));  // main holds one state throughout
  const std::size_t before = StatesTaken();
  constexpr int kThreads = 5000 / test::kSlowdown, kAtOnce = 10;
  std::size_t most = 0;
  for (int done = 0; done < kThreads; done += kAtOnce) {
    std::vector<std::jthread> batch;
    for (int t = 0; t < kAtOnce; ++t) {
      batch.emplace_back([] { (void)pthread_setspecific(gLate.key, reinterpret_cast<void*>(1)); });
    }
    batch.clear();
    most = std::max(most, StatesTaken());
  }
  // Every late thread had a state, and ended; at most the last few batches' states, whose
  // threads the kernel may not have let go of yet, are still taken.
  EXPECT_EQ(gLate.withState.load(), kThreads);
  EXPECT_LE(most, before + 3 * kAtOnce) << "states taken at most, of " << kThreads << " threads";
  bool fresh = false;
  std::thread([&] {
    Nonce n{};
    fresh = !Fill(n) && ThisThreadHasState();
  }).join();
  EXPECT_TRUE(fresh) << "a new thread got no state";
  pthread_key_delete(gLate.key);
}

// Forking servers fork from children: each generation's threads hold states when it forks.
// A child takes back every state but its own thread's, generation after generation.
TEST(Random, ChildrenTakeBackTheStatesOfTheirParentsOtherThreads) {
  if (!HaveVdsoGenerator()) GTEST_SKIP() << "no vDSO generator on this system";
  if (!test::kThreadsAfterForkWork) GTEST_SKIP() << "no threads in a forked child here";
  constexpr int kGenerations = 30, kThreads = 8;
  Nonce warm{};
  ASSERT_FALSE(Fill(warm));
  // Each generation: threads that hold a state while the process forks, then a child that
  // checks the table and becomes the next generation. Exit statuses come back up the line.
  for (int generation = 0; generation < kGenerations; ++generation) {
    std::atomic<int> filled{0};
    std::atomic<bool> release{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Nonce n{};
        (void)Fill(n);
        ++filled;
        while (!release) std::this_thread::yield();
      });
    }
    while (filled < kThreads) std::this_thread::yield();
    const pid_t pid = fork();
    if (pid != 0) {
      release = true;
      threads.clear();
      ASSERT_GT(pid, 0);
      const auto status = test::WaitFor(pid, std::chrono::seconds(60));
      if (generation > 0) _exit(status.value_or(99));
      ASSERT_TRUE(status.has_value());
      // 100 + the generation that found more states taken than its one thread holds.
      EXPECT_EQ(*status, 0);
      return;
    }
    // In the child those threads do not exist: forget them, never join them.
    (void)new std::vector<std::jthread>(std::move(threads));
    if (StatesTaken() != 1 || !ThisThreadHasState()) _exit(100 + generation);
  }
  Nonce n{};
  bool fresh = false;
  std::thread([&] { fresh = !Fill(n) && ThisThreadHasState(); }).join();
  _exit(fresh && StatesTaken() == 1 ? 0 : 98);
}

}  // namespace
}  // namespace noltcrypt::random
