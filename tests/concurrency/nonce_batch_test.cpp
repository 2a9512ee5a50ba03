// SPDX-License-Identifier: Apache-2.0
// Nonces handed out from a thread's batch, drawn ahead from its generator state: never one
// twice, never zero, none from a batch that was wiped, none of a batch's bytes by another
// thread, and none of the parent's batch in a child, however the child was made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "random.hpp"
#include "sealed_nonces.hpp"

namespace noltcrypt::random {
namespace {

using test::ForkKind;
using test::Nonce;

Nonce Draw() {
  Nonce nonce{};
  EXPECT_FALSE(FillNonce(nonce));
  return nonce;
}

bool IsZero(const Nonce& nonce) {
  return std::all_of(nonce.begin(), nonce.end(), [](std::uint8_t b) { return b == 0; });
}

// The batch's memory, or a skip where the thread has no vDSO state (and so no batch).
std::span<std::uint8_t> BatchOrSkip() {
  (void)Draw();
  return BatchOfThisThread();
}

TEST(NonceBatch, NeverHandsOutANonceTwiceOrZero) {
  std::set<Nonce> seen;
  for (int i = 0; i < 20'000; ++i) {
    const Nonce nonce = Draw();
    EXPECT_FALSE(IsZero(nonce)) << i;
    EXPECT_TRUE(seen.insert(nonce).second) << "repeated at " << i;
  }
}

// The kernel gives a child the batch's memory zeroed, and memory it drops comes back zeroed:
// a batch found so, at any point of it, is drawn anew. Were it read as it stands, the next
// nonces would be its zeros.
TEST(NonceBatch, AWipedBatchIsDrawnAnew) {
  const std::span<std::uint8_t> batch = BatchOrSkip();
  if (batch.empty()) GTEST_SKIP() << "no vDSO generator state here, so no batch";
  std::set<Nonce> seen;
  for (const int drawnFirst : {0, 1, 7, 19, 20, 21}) {
    for (int i = 0; i < drawnFirst; ++i) ASSERT_TRUE(seen.insert(Draw()).second);
    std::memset(batch.data(), 0, batch.size());
    for (int i = 0; i < 45; ++i) {
      const Nonce nonce = Draw();
      EXPECT_FALSE(IsZero(nonce)) << "after " << drawnFirst << ", nonce " << i;
      EXPECT_TRUE(seen.insert(nonce).second) << "after " << drawnFirst << ", nonce " << i;
    }
  }
}

// A thread that ends gives its state back; the next thread to take that state must draw
// its own batch, not hand out what the first drew.
TEST(NonceBatch, AThreadNeverHandsOutAnotherThreadsBatch) {
  if (!HaveVdsoGenerator()) GTEST_SKIP() << "no vDSO generator on this system";
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint8_t> leftOver;
    std::thread([&] {
      const std::span<std::uint8_t> batch = BatchOrSkip();
      leftOver.assign(batch.begin(), batch.end());
    }).join();
    std::vector<Nonce> next;
    std::thread([&] {
      for (int i = 0; i < 25; ++i) next.push_back(Draw());
    }).join();
    if (leftOver.empty()) GTEST_SKIP() << "no batch on new threads here";
    for (const Nonce& nonce : next) {
      const auto at = std::search(leftOver.begin(), leftOver.end(), nonce.begin(), nonce.end());
      EXPECT_EQ(at, leftOver.end()) << "round " << round << ": a nonce of the ended thread's batch";
    }
  }
}

// A signal handler on the same thread may draw a nonce while the thread is part way through
// taking one from the batch: the two must still differ, and neither come out zero.
constexpr int kInHandler = 50'000;
std::array<Nonce, kInHandler> gFromHandler;
std::atomic<int> gHandled{0};
std::atomic<int> gHandlerFailed{0};

void DrawInHandler(int /*signal*/) {
  const int i = gHandled.load(std::memory_order_relaxed);
  if (i >= kInHandler) return;
  if (FillNonce(gFromHandler[static_cast<std::size_t>(i)])) {
    gHandlerFailed.fetch_add(1, std::memory_order_relaxed);
  }
  gHandled.store(i + 1, std::memory_order_relaxed);
}

TEST(NonceBatch, ASignalHandlerDrawingMidTakeGetsADifferentNonce) {
  std::vector<Nonce> drawn;
  drawn.reserve(8'000'000);
  // The first call sets the thread's generator up, which no handler may interrupt.
  (void)Draw();
  struct sigaction action = {};
  action.sa_handler = DrawInHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
  // A timer that signals this thread alone, every few microseconds.
  sigevent event = {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGUSR1;
  event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer{};
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
  // Far enough apart that each lands at a random point of the loop, not on the last return.
  const itimerspec every = {{0, 20'000}, {0, 20'000}};
  ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gHandled.load(std::memory_order_relaxed) < kInHandler && drawn.size() < 8'000'000 &&
         std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) {
      Nonce nonce{};
      ASSERT_FALSE(FillNonce(nonce));
      drawn.push_back(nonce);
    }
  }
  timer_delete(timer);
  sigaction(SIGUSR1, &before, nullptr);
  const int handled = gHandled.load();
  EXPECT_EQ(gHandlerFailed.load(), 0);
  ASSERT_GT(handled, 1'000) << "too few signals arrived to test anything";
  drawn.insert(drawn.end(), gFromHandler.begin(), gFromHandler.begin() + handled);
  const auto census = test::Census(std::move(drawn));
  EXPECT_EQ(census.repeats, 0u) << handled << " nonces drawn in the handler";
  EXPECT_EQ(census.allZero, 0u) << handled << " nonces drawn in the handler";
}

class NonceBatchInChild : public testing::TestWithParam<ForkKind> {};

// The parent's batch holds nonces it has not handed out yet when it forks; after the fork
// the parent hands them out, and the child, made by any means, must not.
TEST_P(NonceBatchInChild, ChildDrawsNoneOfTheParentsBatch) {
  constexpr int kEach = 45;  // more than a batch holds
  for (int run = 0; run < 5; ++run) {
    (void)Draw();  // the batch holds nonces not handed out yet
    auto child = test::InChild(
        [](std::vector<Nonce>& nonces) {
          for (int i = 0; i < kEach; ++i) {
            Nonce nonce{};
            if (FillNonce(nonce)) return false;
            nonces.push_back(nonce);
          }
          return true;
        },
        std::chrono::seconds(10), nullptr, GetParam());
    ASSERT_TRUE(child.ok) << "run " << run;
    std::vector<Nonce> all = std::move(child.nonces);
    for (int i = 0; i < kEach; ++i) all.push_back(Draw());
    const auto census = test::Census(std::move(all));
    EXPECT_EQ(census.repeats, 0u) << "run " << run;
    EXPECT_EQ(census.allZero, 0u) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(All, NonceBatchInChild, test::AllForkKinds(), test::ForkKindTestName);

}  // namespace
}  // namespace noltcrypt::random
