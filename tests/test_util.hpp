// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the library tests.
#ifndef NOLTCRYPT_TESTS_TEST_UTIL_HPP
#define NOLTCRYPT_TESTS_TEST_UTIL_HPP

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Defined in builds under a sanitizer, whose runtimes move locals and need bigger stacks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NOLTCRYPT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NOLTCRYPT_SANITIZED 1
#endif
#endif

namespace noltcrypt::test {

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string AsText(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// A key of n bytes that differs from other lengths' and seeds' keys.
inline std::vector<std::uint8_t> MakeKey(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return key;
}

// Independent of the library's codec: OpenSSL's own base64.
inline std::string OpenSslBase64(const std::vector<std::uint8_t>& bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::vector<std::uint8_t> OpenSslUnbase64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("not base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// n bytes of any value, the same for the same seed.
inline std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// n bytes from a fixed generator: what a script's `gen NAME N SEED` writes, byte for byte.
inline std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string text(n, '\0');
  std::uint32_t x = seed;
  for (char& c : text) {
    x = x * 1664525U + 1013904223U;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

// Every byte value three times over, between runs of NUL: `gen NAME allbytes`.
inline std::string AllByteValues() {
  std::string bytes;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return std::string(5, '\0') + bytes + std::string(5, '\0');
}

// For a death-test body: runs run(&work) on a thread of `stackSize` bytes, then exits 0 if
// work.ok is set, 1 if not, 2 or 3 if the thread could not be made.
template <typename Work>
[[noreturn]] void ExitAfterSmallStackRun(void* (*run)(void*), Work& work, std::size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, stackSize) != 0) _exit(2);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run, &work) != 0) _exit(3);
  pthread_join(thread, nullptr);
  _exit(work.ok ? 0 : 1);
}

// Waits up to `limit` for the child; kills it if it is still running. Nothing when it hung.
inline std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_TEST_UTIL_HPP
