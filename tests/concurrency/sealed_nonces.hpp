// SPDX-License-Identifier: Apache-2.0
// Nonces read back out of sealed texts, and the checks the nonce tests make on them.
#ifndef NOLTCRYPT_TESTS_SEALED_NONCES_HPP
#define NOLTCRYPT_TESTS_SEALED_NONCES_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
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

struct NonceCensus {
  std::size_t total = 0;
  std::size_t repeats = 0;  // nonces equal to an earlier one
  std::size_t allZero = 0;
};

inline NonceCensus Census(std::vector<Nonce> nonces) {
  NonceCensus c;
  c.total = nonces.size();
  c.allZero = static_cast<std::size_t>(
      std::count(nonces.begin(), nonces.end(), Nonce{}));
  std::sort(nonces.begin(), nonces.end());
  c.repeats = c.total - static_cast<std::size_t>(std::distance(
                            nonces.begin(), std::unique(nonces.begin(), nonces.end())));
  return c;
}

// ThreadSanitizer runs each seal far slower; its tests run fewer.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 10;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

struct ChildResult {
  bool hung = false;  // killed after the time limit
  bool ok = false;    // finished, reported success, and sent whole nonces
  std::vector<Nonce> nonces;
};

// Runs `body(nonces)` in a forked child, which sends back the nonces it collected and exits
// with whether `body` returned true. A child still running after `limit` is killed.
template <typename Body>
ChildResult InChild(Body&& body, std::chrono::milliseconds limit) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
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
  std::memcpy(result.nonces.data(), bytes.data(), result.nonces.size() * sizeof(Nonce));
  return result;
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_SEALED_NONCES_HPP
