// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "random.hpp"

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

}  // namespace
}  // namespace noltcrypt::random
