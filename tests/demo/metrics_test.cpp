// SPDX-License-Identifier: Apache-2.0
#include "demo/metrics.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cpu_list.hpp"

namespace noltcrypt::demo {
namespace {

// Each test runs in its own process under CTest, so the cap starts untouched here.
TEST(ThreadCap, StartsAtProcessorCountSetsFromOneAndOnlyReadsBelow) {
  // The value returned is the cap in force before the call, so each step checks what the earlier
  // ones left behind and their order matters.
  struct Step {
    int argument;
    int returned;
  };
  const int start = ProcessorCount();
  // {4, start} sets 4 but still returns the old cap; the 4 first shows in the next step. Zero and
  // negatives, down to INT_MIN, change nothing, and INT_MAX is stored without being clamped to the
  // processor count.
  const std::vector<Step> steps = {
      {0, start}, {4, start},   {0, 4},       {-1, 4},      {INT_MIN, 4}, {1, 4},
      {0, 1},     {INT_MAX, 1}, {0, INT_MAX}, {4, INT_MAX}, {4, 4},       {-7, 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(ThreadCap(steps[i].argument), steps[i].returned)
        << "step " << i << ": ThreadCap(" << steps[i].argument << ")";
  }
}

TEST(ProcessorCount, MatchesTheAllowedCpuListAndIgnoresLaterChanges) {
  // Counted from the kernel's text list, a separate route to the same number. A malformed or
  // absent list gives 0, which the assertion below stops on.
  const int allowed = static_cast<int>(test::AllowedCpus().size());
  ASSERT_GE(allowed, 1);
  EXPECT_EQ(QueryAffinityCpuCount(), allowed);
  EXPECT_EQ(ProcessorCount(), allowed);

  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Picks the lowest CPU already in the mask, because CPU 0 may not be allowed here.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Both values are read while the mask is narrow and checked only after it is restored, so a
  // failed check cannot leave the process pinned.
  const int narrowed = QueryAffinityCpuCount();
  const int reported = ProcessorCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);

  EXPECT_EQ(narrowed, 1);
  EXPECT_EQ(reported, allowed) << "the count is read once, at program start";
}

// Returns the last count seen, even after the five seconds run out, so a failed comparison prints
// the real number.
int WaitForTaskCount(int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int count = TaskCount();
  // A joined thread can stay counted for a moment while the kernel finishes its exit.
  while (count != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = TaskCount();
  }
  return count;
}

TEST(TaskCount, CountsLiveThreads) {
  EXPECT_EQ(TaskCount(), 1);

  std::mutex mutex;
  std::condition_variable released;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      std::unique_lock lock(mutex);
      // The predicate lets a thread that arrives after the notification pass straight through, and
      // sends one woken spuriously back to waiting.
      released.wait(lock, [&] { return go; });
    });
  }
  // The main thread plus two that cannot finish until go is set.
  EXPECT_EQ(TaskCount(), 3);
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  released.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(WaitForTaskCount(1), 1);
}

// Zero stands for a field that is absent, has no number or exceeds INT_MAX: 2147483647 is
// returned, 2147483648 gives 0. A match in the middle of a line is passed over, so the Name line
// holding "Threads:\t9" does not hide the real 3.
TEST(ParseStatusThreads, FindsTheFieldAtALineStart) {
  struct Case {
    const char* status;
    int threads;
  };
  const std::vector<Case> cases = {
      {"Name:\tx\nThreads:\t7\nSigQ:\t0/1\n", 7},
      {"Threads:\t1\n", 1},
      {"Threads:  12", 12},
      {"Threads:\t2147483647\n", INT_MAX},
      {"Threads:\t2147483648\n", 0},
      {"Name:\tThreads:\t9\nThreads:\t3\n", 3},
      {"NotThreads:\t9\n", 0},
      {"Threads:\t\n", 0},
      {"Threads:\tx\n", 0},
      {"Name:\tx\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseStatusThreads(c.status), c.threads) << c.status;
  }
}

}  // namespace
}  // namespace noltcrypt::demo
