// SPDX-License-Identifier: Apache-2.0
// pthread_cancel of a thread that draws nonces through the system call: the cancellation
// must wait for a cancellation point of the caller's, never unwind through the library.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "random.hpp"
#include "test_util.hpp"

namespace noltcrypt::random {
namespace {

std::atomic<long> gRounds{0};

// Deferred cancellation (the default): the thread's only cancellation point of its own is
// pthread_testcancel, and a system call inside FillBySystemCall must not be one.
void* DrawForEver(void* /*unused*/) {
  std::array<std::uint8_t, 12> nonce{};
  for (;;) {
    if (FillBySystemCall(nonce)) return nullptr;
    gRounds.fetch_add(1, std::memory_order_relaxed);
    pthread_testcancel();
  }
}

TEST(Cancel, ThreadsCancelledWhileDrawingNoncesEndAndTheProcessGoesOn) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr int kThreads = 20;
    int cancelled = 0;
    for (int t = 0; t < kThreads; ++t) {
      pthread_t thread{};
      if (pthread_create(&thread, nullptr, DrawForEver, nullptr) != 0) _exit(3);
      const long from = gRounds.load();
      while (gRounds.load() < from + 200) std::this_thread::yield();
      pthread_cancel(thread);
      void* result = nullptr;
      if (pthread_join(thread, &result) != 0) _exit(4);
      cancelled += result == PTHREAD_CANCELED;
    }
    _exit(cancelled == kThreads ? 0 : 1);
  }
  const auto status = test::WaitFor(pid, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "hung";
  EXPECT_EQ(*status, 0) << "exit status, or 128 + the signal (6: terminate called)";
}

}  // namespace
}  // namespace noltcrypt::random
