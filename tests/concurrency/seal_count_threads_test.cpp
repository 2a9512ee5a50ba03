// SPDX-License-Identifier: Apache-2.0
// SealCount under threads and across fork: exact once the seals have returned, never more
// than have been made while they run; a forked child goes on from the parent's count.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

TEST(SealCountThreads, SixteenThreadsOnOneSealer) {
  constexpr int kThreads = 16;
  constexpr int kSeals = 300 / test::kSlowdown;
  const Sealer sealer = Sealer::New(test::MakeKey(kKeySize128, 7)).value;
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::barrier sync(kThreads + 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      std::string sealed;
      std::string opened;
      for (int i = 0; i < kSeals; ++i) {
        const std::string text(static_cast<std::size_t>((t * 31 + i * 17) % 3000), 'c');
        // Every other seal into a kept string; every seal opened again, which counts nothing.
        const bool ok = i % 2 ? !sealer.SealInto(text, "", sealed)
                              : !(sealed = sealer.Seal(text).value).empty();
        if (!ok || sealer.OpenInto(sealed, "", opened) || opened != text) ++failures;
      }
      done.fetch_add(1, std::memory_order_release);
    });
  }
  sync.arrive_and_wait();
  // While they run the count only grows, and never past what may have been sealed.
  std::uint64_t last = 0;
  while (done.load(std::memory_order_acquire) < kThreads) {
    const std::uint64_t now = sealer.SealCount();
    EXPECT_GE(now, last);
    EXPECT_LE(now, std::uint64_t{kThreads} * kSeals);
    last = now;
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sealer.SealCount(), std::uint64_t{kThreads} * kSeals);
}

// The child has a copy of the Sealer: it counts on from what the parent had sealed at the
// fork, adding its own seals, on its main thread and a new one; the parent's count does not
// see the child's.
TEST(SealCountThreads, ForkedChildCountsOnFromTheParent) {
  const Sealer sealer = Sealer::New(test::MakeKey(kKeySize256, 8)).value;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) (void)sealer.Seal("before");
      });
    }
  }
  ASSERT_EQ(sealer.SealCount(), 100u);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = sealer.SealCount() == 100;
    for (int i = 0; i < 10; ++i) ok = ok && !sealer.Seal("child").error;
    ok = ok && sealer.SealCount() == 110;
    if (test::kThreadsAfterForkWork) {
      std::thread other([&] {
        for (int i = 0; i < 5; ++i) ok = ok && !sealer.Seal("child thread").error;
      });
      other.join();
      ok = ok && sealer.SealCount() == 115;
    }
    _exit(ok ? 0 : 1);
  }
  const auto status = test::WaitFor(pid, std::chrono::seconds(20));
  ASSERT_TRUE(status) << "child hung";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(sealer.SealCount(), 100u);
  ASSERT_FALSE(sealer.Seal("after").error);
  EXPECT_EQ(sealer.SealCount(), 101u);
}

}  // namespace
}  // namespace noltcrypt
