// SPDX-License-Identifier: Apache-2.0
// One Sealer shared by many threads; a Sealer that dies while the threads that used it
// live on; children forked while other threads are inside Seal and Open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

#if defined(__SANITIZE_THREAD__)
#define NOLTCRYPT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NOLTCRYPT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NOLTCRYPT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOLTCRYPT_ASAN 1
#endif
#endif

namespace noltcrypt {
namespace {

using test::MakeKey;

std::string TextOf(int thread, int round) {
  // Lengths from 0 to past a window, so that slots see small and windowed calls alike.
  std::string text(static_cast<std::size_t>((thread * 977 + round * 131) % 20'000), 'a');
  text += std::to_string(thread);
  text += '/';
  text += std::to_string(round);
  return text;
}

TEST(SealerThreads, SixteenThreadsSealAndOpenEachOthersTexts) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  const auto key = MakeKey(kKeySize256);
  const Sealer sealer = Sealer::New(key).value;
  std::vector<std::vector<std::string>> sealed(kThreads);
  std::atomic<int> failures{0};
  std::barrier sync(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto& mine = sealed[static_cast<std::size_t>(t)];
        for (int i = 0; i < kRounds; ++i) {
          const std::string ad = "thread " + std::to_string(t);
          // Every other text from the one-shot call: both kinds open with the Sealer.
          auto [s, err] =
              i % 2 == 0 ? sealer.Seal(TextOf(t, i), ad) : Encrypt(TextOf(t, i), key, ad);
          if (err) ++failures;
          mine.push_back(std::move(s));
        }
        sync.arrive_and_wait();
        const int other = (t + 1) % kThreads;
        const std::string ad = "thread " + std::to_string(other);
        const auto& theirs = sealed[static_cast<std::size_t>(other)];
        for (int i = 0; i < kRounds; ++i) {
          if (sealer.Open(theirs[static_cast<std::size_t>(i)], ad).value != TextOf(other, i)) {
            ++failures;
          }
          if (sealer.Open(theirs[static_cast<std::size_t>(i)], "not " + ad).value.size() != 0) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// More calls at once than the pool keeps contexts for: the rest make their own.
// SealInto and OpenInto on one Sealer from 16 threads, each with strings of its own that
// grow and shrink from call to call; every text also opens with Open.
TEST(SealerThreads, SixteenThreadsSealAndOpenIntoTheirOwnStrings) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 150;
  const Sealer sealer = Sealer::New(MakeKey(kKeySize192)).value;
  std::atomic<int> failures{0};
  std::barrier sync(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string sealed;
        std::string opened;
        sync.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          const std::string text = TextOf(t, round);
          const std::string ad = std::to_string(t);
          if (sealer.SealInto(text, ad, sealed) || sealer.OpenInto(sealed, ad, opened) ||
              opened != text || sealer.Open(sealed, ad).value != text ||
              !sealer.OpenInto(sealed, "other", opened) || !opened.empty()) {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(SealerThreads, MoreThreadsThanPooledContexts) {
  constexpr int kThreads = 48;
  const Sealer sealer = Sealer::New(MakeKey(kKeySize192)).value;
  std::atomic<int> failures{0};
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; ++i) {
          const std::string text = TextOf(t, i);
          if (sealer.Open(sealer.Seal(text).value).value != text) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// Nothing of a Sealer may stay behind in the threads that used it: after it is gone they
// go on with new Sealers (made where the old one was, as likely as not) and the one-shot
// calls. Under ASan a pointer kept into the old one is a use after free.
TEST(SealerThreads, ThreadsOutliveTheSealerTheyUsed) {
  constexpr int kThreads = 8;
  const auto key = MakeKey(kKeySize128);
  auto sealer = std::make_unique<Sealer>(Sealer::New(key).value);
  std::atomic<int> failures{0};
  std::barrier used(kThreads + 1);
  std::barrier destroyed(kThreads + 1);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (sealer->Open(sealer->Seal(TextOf(t, i)).value).value != TextOf(t, i)) ++failures;
        }
        used.arrive_and_wait();
        destroyed.arrive_and_wait();
        for (int round = 0; round < 3; ++round) {
          const Sealer mine = Sealer::New(MakeKey(kKeySize256, static_cast<std::uint8_t>(t))).value;
          for (int i = 0; i < 50; ++i) {
            if (mine.Open(mine.Seal(TextOf(t, i)).value).value != TextOf(t, i)) ++failures;
            if (Decrypt(Encrypt(TextOf(t, i), key).value, key).value != TextOf(t, i)) ++failures;
          }
        }
      });
    }
    used.arrive_and_wait();
    sealer.reset();
    destroyed.arrive_and_wait();
  }
  EXPECT_EQ(failures.load(), 0);
}

using test::WaitFor;

bool RoundTrip(const Sealer& sealer, const std::string& text) {
  return sealer.Open(sealer.Seal(text, "fork").value, "fork").value == text;
}

// Other threads hold pool slots at the moment of fork; in the child those threads do not
// exist, and their slots must not be waited for.
TEST(SealerThreads, ForkedChildrenSealAndOpenWhileParentThreadsWereMidCall) {
#if defined(NOLTCRYPT_ASAN) || defined(NOLTCRYPT_TSAN)
  // Seen here: with ASan 2 to 4 children in 200, with TSan about 1 in 2,500, hang inside the
  // sanitizer's own malloc, whose lock a parent thread held at the fork, before the child
  // reaches the library at all.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe with other threads running";
#endif
  constexpr int kWorkers = 6;
  constexpr int kForks = 200;
  const Sealer sealer = Sealer::New(MakeKey(kKeySize256)).value;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> workers;
  std::barrier started(kWorkers + 1);
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      // Each worker takes its first nonce before the forking starts.
      if (!RoundTrip(sealer, TextOf(t, 0))) ++failures;
      started.arrive_and_wait();
      for (int i = 1; !stop.load(std::memory_order_relaxed); ++i) {
        if (!RoundTrip(sealer, TextOf(t, i % 50))) ++failures;
      }
    });
  }
  started.arrive_and_wait();
  int hung = 0, failed = 0;
  for (int f = 0; f < kForks; ++f) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 40 && ok; ++i) ok = RoundTrip(sealer, TextOf(99, i));
      std::thread other([&] {
        for (int i = 0; i < 40 && ok; ++i) ok = RoundTrip(sealer, TextOf(98, i));
      });
      other.join();
      _exit(ok ? 0 : 1);
    }
    const auto status = WaitFor(pid, std::chrono::seconds(10));
    if (!status) {
      ++hung;
    } else if (*status != 0) {
      ++failed;
    }
  }
  stop = true;
  workers.clear();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace noltcrypt
