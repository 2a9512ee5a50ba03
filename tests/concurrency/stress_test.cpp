// SPDX-License-Identifier: Apache-2.0
// Many threads sealing and opening each other's texts at once. Run under ThreadSanitizer
// by the tsan preset, which also shortens it through NOLTCRYPT_STRESS_SECONDS.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration StressTime() {
  double seconds = 3;
  if (const char* env = std::getenv("NOLTCRYPT_STRESS_SECONDS")) {
    const double parsed = std::strtod(env, nullptr);
    if (parsed > 0 && parsed <= 60) seconds = parsed;
  }
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// What one thread last sealed, for the others to open.
struct Board {
  std::mutex mutex;
  std::string plaintext;
  std::string sealed;
};

TEST(Stress, SixteenThreadsSealAndOpenEachOthersTexts) {
  constexpr std::size_t kThreads = 16;
  const std::array<std::vector<std::uint8_t>, 3> keys = {
      test::MakeKey(kKeySize128, 3), test::MakeKey(kKeySize192, 4), test::MakeKey(kKeySize256, 5)};
  const auto keyOf = [&](std::size_t thread) -> const std::vector<std::uint8_t>& {
    return keys[thread % keys.size()];
  };

  std::array<Board, kThreads> boards;
  std::atomic<int> failures{0};
  std::array<long, kThreads> opensOfOthers{};  // each thread writes only its own
  std::mutex firstFailureMutex;
  std::string firstFailure;
  const auto fail = [&](std::string what) {
    if (failures++ == 0) {
      const std::lock_guard lock(firstFailureMutex);
      firstFailure = std::move(what);
    }
  };

  std::barrier start(static_cast<std::ptrdiff_t>(kThreads));
  const Clock::duration runFor = StressTime();
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        start.arrive_and_wait();
        const Clock::time_point end = Clock::now() + runFor;
        for (std::size_t round = 0; Clock::now() < end; ++round) {
          // Mostly short texts, now and then one longer than the cipher's 16 KiB window.
          const std::size_t size = round % 16 == 15 ? 20'000 + rng() % 20'000 : rng() % 300;
          std::string text(size, '\0');
          for (auto& c : text) c = static_cast<char>(rng());

          auto [sealed, err] = Encrypt(text, keyOf(t));
          if (err) {
            fail("seal: " + err.message());
            continue;
          }
          {
            const std::lock_guard lock(boards[t].mutex);
            boards[t].plaintext = text;
            boards[t].sealed = sealed;
          }

          const std::size_t other = (t + 1 + round % (kThreads - 1)) % kThreads;
          std::string theirText, theirSealed;
          {
            const std::lock_guard lock(boards[other].mutex);
            theirText = boards[other].plaintext;
            theirSealed = boards[other].sealed;
          }
          if (theirSealed.empty()) continue;  // that thread has not sealed anything yet
          auto [opened, err2] = Decrypt(theirSealed, keyOf(other));
          if (err2 || opened != theirText) {
            fail("open of thread " + std::to_string(other) + "'s text: " + err2.message());
          }
          ++opensOfOthers[t];
          // Under another thread's key of another size, it is simply the wrong key.
          auto [wrong, err3] = Decrypt(theirSealed, keyOf(other + 1));
          if (err3.code() != ErrorCode::kAuthenticationFailed || !wrong.empty()) {
            fail("open under the wrong key gave: " + err3.message());
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_GT(opensOfOthers[t], 0) << "thread " << t << " never opened another's text";
  }
}

}  // namespace
}  // namespace noltcrypt
