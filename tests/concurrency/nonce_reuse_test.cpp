// SPDX-License-Identifier: Apache-2.0
// Nonces never repeat: not when a thread seals while it ends, not across many short-lived
// threads, not across fork.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::Census;
using test::Nonce;
using test::NonceOf;

constexpr auto kKey = test::ConstantKey<kKeySize256>(9);

// Appends the nonces of `n` seals; a failed seal is counted, not recorded.
void SealInto(std::vector<Nonce>& out, int n, std::atomic<int>& failures) {
  for (int i = 0; i < n; ++i) {
    auto [sealed, err] = Encrypt("", kKey);
    if (err) {
      ++failures;
      continue;
    }
    out.push_back(NonceOf(sealed));
  }
}

constexpr int kExitSeals = 100'000 / test::kSlowdown;

struct ExitSeals {
  std::atomic<bool> exiting{false};
  std::atomic<int> failures{0};
  std::vector<Nonce> fromThreadLocal;
  std::vector<Nonce> fromKeyDestructor;
};

// A per-thread object made before its thread's first seal (a logger that seals what it holds
// when its thread ends, say): its destructor runs after the library's own per-thread cleanup.
struct SealsWhenThreadEnds {
  ExitSeals* seals = nullptr;
  SealsWhenThreadEnds() = default;
  SealsWhenThreadEnds(const SealsWhenThreadEnds&) = delete;
  SealsWhenThreadEnds& operator=(const SealsWhenThreadEnds&) = delete;
  ~SealsWhenThreadEnds() {
    if (seals == nullptr) return;
    seals->exiting = true;
    SealInto(seals->fromThreadLocal, kExitSeals, seals->failures);
  }
};

// Thread-specific data destructors run after every thread_local destructor.
void SealFromKeyDestructor(void* p) {
  auto* seals = static_cast<ExitSeals*>(p);
  SealInto(seals->fromKeyDestructor, kExitSeals, seals->failures);
}

TEST(Nonces, ThreadSealingWhileItEndsSharesNoNonceWithANewThread) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, SealFromKeyDestructor), 0);
  ExitSeals seals;
  std::vector<Nonce> first, other;
  std::atomic<int> otherFailures{0};
  std::thread ending([&] {
    thread_local SealsWhenThreadEnds late;
    late.seals = &seals;
    pthread_setspecific(key, &seals);
    SealInto(first, 1, seals.failures);
  });
  // The other thread's first seal comes while the first thread is ending, so it takes what
  // the ending thread's cleanup gave back.
  std::thread starting([&] {
    while (!seals.exiting) std::this_thread::yield();
    SealInto(other, kExitSeals, otherFailures);
  });
  ending.join();
  starting.join();
  pthread_key_delete(key);

  EXPECT_EQ(seals.failures.load(), 0);
  EXPECT_EQ(otherFailures.load(), 0);
  EXPECT_EQ(seals.fromThreadLocal.size(), std::size_t{kExitSeals});
  EXPECT_EQ(seals.fromKeyDestructor.size(), std::size_t{kExitSeals});
  std::vector<Nonce> all = first;
  all.insert(all.end(), seals.fromThreadLocal.begin(), seals.fromThreadLocal.end());
  all.insert(all.end(), seals.fromKeyDestructor.begin(), seals.fromKeyDestructor.end());
  all.insert(all.end(), other.begin(), other.end());
  const auto census = Census(std::move(all));
  EXPECT_EQ(census.total, std::size_t{1 + 3 * kExitSeals});
  EXPECT_EQ(census.repeats, 0u);
  EXPECT_EQ(census.allZero, 0u);
}

// Per-thread generator state is reused by later threads and wiped in forked children; no
// nonce may come out twice either way.
TEST(Nonces, DistinctAcrossShortLivedThreadsAndForks) {
  constexpr int kSpawners = 4;
  constexpr int kThreadsEach = 1500 / test::kSlowdown;
  constexpr int kSealsPerThread = 400;
  constexpr int kChildren = test::kThreadsAfterForkWork ? 40 : 0;
  constexpr int kSealsPerChildThread = 5000;

  std::atomic<int> failures{0};
  std::vector<std::vector<Nonce>> spawned(kSpawners);
  std::vector<test::ChildResult> children;
  test::ForkGate gate;
  std::atomic<int> running{0};
  // The process's first call initialises OpenSSL, whose own locks no fork handler guards;
  // after it, even the first seal under another key size is safe to fork beside.
  ASSERT_FALSE(Encrypt("", test::ConstantKey<kKeySize128>(1)).error);
  {
    std::vector<std::jthread> spawners;
    for (int s = 0; s < kSpawners; ++s) {
      spawners.emplace_back([&, s] {
        auto& mine = spawned[static_cast<std::size_t>(s)];
        ++running;
        for (int t = 0; t < kThreadsEach; ++t) {
          gate.Enter();
          {
            std::vector<Nonce> local;
            std::thread([&] { SealInto(local, kSealsPerThread, failures); }).join();
            mine.insert(mine.end(), local.begin(), local.end());
          }
          gate.Leave();
        }
      });
    }
    // Every spawner is past its own start-up, which the gate does not cover.
    while (running < kSpawners) std::this_thread::yield();
    for (int c = 0; c < kChildren; ++c) {
      children.push_back(test::InChild(
          [](std::vector<Nonce>& nonces) {
            std::atomic<int> childFailures{0};
            SealInto(nonces, kSealsPerChildThread, childFailures);
            std::vector<Nonce> fromThread;
            std::thread([&] { SealInto(fromThread, kSealsPerChildThread, childFailures); }).join();
            nonces.insert(nonces.end(), fromThread.begin(), fromThread.end());
            return childFailures == 0;
          },
          std::chrono::seconds(30), &gate));
    }
  }

  EXPECT_EQ(failures.load(), 0);
  std::vector<Nonce> all;
  for (const auto& v : spawned) all.insert(all.end(), v.begin(), v.end());
  int failedChildren = 0;
  for (const auto& child : children) {
    failedChildren += !child.ok;
    all.insert(all.end(), child.nonces.begin(), child.nonces.end());
  }
  EXPECT_EQ(failedChildren, 0);
  const auto census = Census(std::move(all));
  EXPECT_EQ(census.total, std::size_t{kSpawners} * kThreadsEach * kSealsPerThread +
                              std::size_t{kChildren} * 2 * kSealsPerChildThread);
  EXPECT_EQ(census.repeats, 0u);
  EXPECT_EQ(census.allZero, 0u);
}

}  // namespace
}  // namespace noltcrypt
