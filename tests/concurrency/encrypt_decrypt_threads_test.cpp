// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::MakeKey;

// Two phases share one key: first each thread seals and opens its own texts, then each opens those
// a neighbour sealed.
TEST(EncryptDecrypt, ThreadsSealAndOpenEachOthersTexts) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  const auto key = MakeKey(32);
  // Sized before any thread starts; each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<std::string>> sealed(kThreads);
  std::atomic<int> failures{0};
  {
    // The jthreads join when this block ends, so every text is stored before the second phase
    // reads it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          const std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i);
          auto [s, err] = Encrypt(text, key);
          if (err || Decrypt(s, key).value != text) ++failures;
          // Stored even after a failure, so that index i exists for the reader below.
          sealed[static_cast<std::size_t>(t)].push_back(std::move(s));
        }
      });
    }
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The modulo wraps round: thread 7 opens what thread 0 sealed.
        const auto& theirs = sealed[static_cast<std::size_t>((t + 1) % kThreads)];
        for (int i = 0; i < kRounds; ++i) {
          const std::string text =
              "thread " + std::to_string((t + 1) % kThreads) + " round " + std::to_string(i);
          if (Decrypt(theirs[static_cast<std::size_t>(i)], key).value != text) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace noltcrypt
