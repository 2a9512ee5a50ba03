// SPDX-License-Identifier: Apache-2.0
// Nonces read back out of sealed texts, and the checks the nonce tests make on them.
#ifndef NOLTCRYPT_TESTS_SEALED_NONCES_HPP
#define NOLTCRYPT_TESTS_SEALED_NONCES_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt::test {

using Nonce = std::array<std::uint8_t, kNonceSize>;

// The first 16 base64 characters of a sealed text are exactly its 12 nonce bytes.
inline Nonce NonceOf(const std::string& sealed) {
  Nonce nonce{};
  const auto bytes = OpenSslUnbase64(sealed.substr(0, 16));
  if (bytes.size() == nonce.size()) std::memcpy(nonce.data(), bytes.data(), nonce.size());
  return nonce;
}

// A constant key: a function-local static one could have its initialisation guard held by
// another thread when a test forks, and the child would wait on it for ever.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> ConstantKey(std::uint8_t seed) {
  std::array<std::uint8_t, N> key{};
  for (std::size_t i = 0; i < N; ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

struct NonceCensus {
  std::size_t total = 0;
  std::size_t repeats = 0;  // nonces equal to an earlier one
  std::size_t allZero = 0;
};

inline NonceCensus Census(std::vector<Nonce> nonces) {
  NonceCensus c;
  c.total = nonces.size();
  c.allZero = static_cast<std::size_t>(std::count(nonces.begin(), nonces.end(), Nonce{}));
  std::sort(nonces.begin(), nonces.end());
  c.repeats = c.total - static_cast<std::size_t>(std::distance(
                            nonces.begin(), std::unique(nonces.begin(), nonces.end())));
  return c;
}

#if defined(__has_feature)
#define NOLTCRYPT_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define NOLTCRYPT_TEST_HAS_FEATURE(x) 0
#endif

// ThreadSanitizer runs each seal far slower, so its tests run fewer; and it does not support
// starting threads in the child of a multi-threaded fork.
#if defined(__SANITIZE_THREAD__) || NOLTCRYPT_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr int kSlowdown = 10;
inline constexpr bool kThreadsAfterForkWork = false;
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr int kSlowdown = 1;
inline constexpr bool kThreadsAfterForkWork = true;
inline constexpr bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__) || NOLTCRYPT_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kForkUnsafeAllocator = true;
#else
inline constexpr bool kForkUnsafeAllocator = false;
#endif

// AddressSanitizer's allocator (in the clang this project uses) has no fork handler: a child
// forked while another thread is inside malloc can block in it for good. Under it, the
// threads that run while a test forks hold a pass between Enter and Leave, and a fork waits
// until no pass is out; elsewhere the gate does nothing and forks land anywhere.
class ForkGate {
 public:
  void Enter() {
    if constexpr (kForkUnsafeAllocator) {
      for (;;) {
        while (forking_.load()) std::this_thread::yield();
        ++passes_;
        if (!forking_.load()) return;
        --passes_;
      }
    }
  }
  void Leave() {
    if constexpr (kForkUnsafeAllocator) --passes_;
  }
  template <typename Fork>
  auto Around(Fork&& fork) {
    if constexpr (kForkUnsafeAllocator) {
      forking_ = true;
      while (passes_.load() != 0) std::this_thread::yield();
      auto result = fork();
      forking_ = false;
      return result;
    } else {
      return fork();
    }
  }

 private:
  std::atomic<bool> forking_{false};
  std::atomic<int> passes_{0};
};

// The ways a process can make a child. Only fork() runs the pthread_atfork handlers; the
// others give a child whose memory is the parent's as it stood, with no handler run.
enum class ForkKind { kFork, kUnderscoreFork, kForkSystemCall, kCloneSystemCall };

inline const char* Name(ForkKind kind) {
  switch (kind) {
    case ForkKind::kFork:
      return "fork";
    case ForkKind::kUnderscoreFork:
      return "_Fork";
    case ForkKind::kForkSystemCall:
      return "SYS_fork";
    case ForkKind::kCloneSystemCall:
      return "SYS_clone";
  }
  return "?";
}

// Every kind, for a test run once per kind; and a test name for each (no underscores).
inline auto AllForkKinds() {
  return testing::Values(ForkKind::kFork, ForkKind::kUnderscoreFork, ForkKind::kForkSystemCall,
                         ForkKind::kCloneSystemCall);
}
inline std::string ForkKindTestName(const testing::TestParamInfo<ForkKind>& info) {
  std::string name = Name(info.param);
  std::erase(name, '_');
  return name;
}

inline pid_t ForkBy(ForkKind kind) {
  switch (kind) {
    case ForkKind::kFork:
      return fork();
    case ForkKind::kUnderscoreFork:
      return _Fork();
    case ForkKind::kForkSystemCall:
      return static_cast<pid_t>(syscall(SYS_fork));
    case ForkKind::kCloneSystemCall:  // no CLONE_VM: a copy of the memory, as fork makes
      return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
  }
  return -1;
}

struct ChildResult {
  bool hung = false;  // killed after the time limit
  bool ok = false;    // finished, reported success, and sent whole nonces
  std::vector<Nonce> nonces;
};

// Runs `body(nonces)` in a child made by `kind`, which sends back the nonces it collected and
// exits with whether `body` returned true. A child still running after `limit` is killed.
template <typename Body>
ChildResult InChild(Body&& body, std::chrono::milliseconds limit, ForkGate* gate = nullptr,
                    ForkKind kind = ForkKind::kFork) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = gate != nullptr ? gate->Around([kind] { return ForkBy(kind); }) : ForkBy(kind);
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    close(fds[0]);
    std::vector<Nonce> nonces;
    const bool ok = body(nonces);
    const auto* p = reinterpret_cast<const char*>(nonces.data());
    std::size_t left = nonces.size() * sizeof(Nonce);
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(2);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      kill(pid, SIGKILL);
      result.hung = true;
      break;
    }
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ok = !result.hung && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              bytes.size() % sizeof(Nonce) == 0;
  result.nonces.resize(bytes.size() / sizeof(Nonce));
  if (!result.nonces.empty()) {
    std::memcpy(result.nonces.data(), bytes.data(), result.nonces.size() * sizeof(Nonce));
  }
  return result;
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_SEALED_NONCES_HPP
