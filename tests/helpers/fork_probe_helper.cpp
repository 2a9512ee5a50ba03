// SPDX-License-Identifier: Apache-2.0
// Forks a fresh process while its other threads make the library's first calls, for the
// tests in fork_fence_test.cpp. Each mode drives one kind of call that takes OpenSSL's
// locks; a child inherits a lock held unless the library's fork fence kept the fork out.
//
//   fork_probe_helper conf-wait      a thread's first call reads OPENSSL_CONF (a FIFO the
//                                     test feeds late); main forks once a byte arrives on
//                                     stdin and prints the fork's wall and CPU time in µs
//   fork_probe_helper MODE FORKS     forks FORKS times while threads make first calls;
//                                     prints the children that hung and that failed
//     MODE: first-calls (library start-up, cipher fetches and policy reads),
//           error-queue (errors drained from OpenSSL's queue),
//           rand-fallback (OpenSSL's generator, where the system call is missing)
// Exit status 0 when every child sealed, opened and exited in time.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "random.hpp"

namespace {

// Constant, so that no initialisation guard can be held when a fork comes.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

bool RoundTrip(std::size_t keySize) {
  const std::span<const std::uint8_t> key(kKey.data(), keySize);
  auto [sealed, err] = noltcrypt::Encrypt("probe", key);
  return !err && noltcrypt::Decrypt(sealed, key).value == "probe";
}

enum class Mode { kFirstCalls, kErrorQueue, kRandFallback };

// One call of the kind the mode is about, on a thread that has made none before.
bool FirstCall(Mode mode, std::size_t n) {
  switch (mode) {
    case Mode::kFirstCalls:
      return RoundTrip(16 + 8 * (n % 3));
    case Mode::kRandFallback: {
      std::array<std::uint8_t, noltcrypt::kNonceSize> nonce{};
      return !noltcrypt::random::FillByOpenSsl(nonce);
    }
    case Mode::kErrorQueue: {
      // Nothing queued first: raising an error would set up the thread's queue outside
      // the library's fence. The drain sets it up, and the text look-up reads the error
      // tables, each inside.
      const noltcrypt::Status drained = noltcrypt::engine::Failed(noltcrypt::Step::kCipherInit);
      std::array<char, 256> text{};
      noltcrypt::engine::ReasonText(drained.reason(), text);
      return noltcrypt::ToError(drained).code() == noltcrypt::ErrorCode::kInternal;
    }
  }
  return false;
}

// Exit status of `pid`, or -1 when it did not end within `limit` (it is killed then).
int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return 126;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::int64_t Micros(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int ConfWait() {
  std::atomic<bool> firstOk{false};
  std::thread first([&] { firstOk = RoundTrip(32); });
  char go = 0;
  if (read(STDIN_FILENO, &go, 1) != 1) return 3;
  const std::int64_t wall0 = Micros(CLOCK_MONOTONIC);
  const std::int64_t cpu0 = Micros(CLOCK_THREAD_CPUTIME_ID);
  const pid_t pid = fork();
  if (pid == 0) _exit(RoundTrip(16) ? 0 : 1);
  const std::int64_t wall = Micros(CLOCK_MONOTONIC) - wall0;
  const std::int64_t cpu = Micros(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  std::printf("%lld %lld\n", static_cast<long long>(wall), static_cast<long long>(cpu));
  std::fflush(stdout);
  if (pid < 0) return 4;
  const int status = WaitChild(pid, std::chrono::seconds(10));
  first.join();
  return status == 0 && firstOk ? 0 : 1;
}

int Race(Mode mode, int forks) {
  // Threads that make calls of the mode's kind from the process's first moments on, first
  // calls of their own among them, and do not end (OpenSSL takes its locks again as a
  // thread that used its error queue or generator ends, outside any call of ours) until
  // the forks are done.
  constexpr int kThreads = 8;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = static_cast<std::size_t>(t); !done; n += kThreads) {
        if (!FirstCall(mode, n)) ++failures;
      }
    });
  }
  int hung = 0, failed = 0, firstBad = -1;  // -1: none
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child's main thread has made no call before either.
      bool ok = FirstCall(mode, 0) && RoundTrip(32);
      std::thread([&] { ok = FirstCall(mode, 1) && RoundTrip(24) && ok; }).join();
      std::exit(ok ? 0 : 1);  // through the exit handlers, OpenSSL's clean-up among them
    }
    if (pid < 0) return 4;
    const int status = WaitChild(pid, std::chrono::seconds(2));
    hung += status == -1;
    failed += status != -1 && status != 0;
    if (status != 0) {  // one is enough to tell
      firstBad = i;
      break;
    }
  }
  done = true;
  for (auto& thread : threads) thread.join();
  std::printf("hung %d failed %d of %d forks (stopped at %d); %d failed calls in the parent\n",
              hung, failed, forks, firstBad, failures.load());
  return hung == 0 && failed == 0 && failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "conf-wait") return ConfWait();
  const int forks = argc > 2 ? std::atoi(argv[2]) : 0;
  if (forks <= 0) return 2;
  if (mode == "first-calls") return Race(Mode::kFirstCalls, forks);
  if (mode == "error-queue") return Race(Mode::kErrorQueue, forks);
  if (mode == "rand-fallback") return Race(Mode::kRandFallback, forks);
  return 2;
}
