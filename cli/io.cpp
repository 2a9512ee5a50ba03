// SPDX-License-Identifier: Apache-2.0
#include "cli/io.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace noltcrypt::cli {
namespace {

constexpr std::size_t kFirstBuffer = std::size_t{64} * 1024;
// Linux moves at most this much in one read or write call.
constexpr std::size_t kMostPerCall = 0x7ffff000;

// A buffer of `capacity` bytes holding the first `used` bytes of `buffer`; the old one is
// wiped.
void Grow(std::string& buffer, std::size_t used, std::size_t capacity) {
  std::string bigger(capacity, '\0');
  std::memcpy(bigger.data(), buffer.data(), used);
  Wipe(buffer);
  buffer.swap(bigger);
}

}  // namespace

void HoldStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // O_PATH: a descriptor that names a file without being open for reading or writing.
    const int standIn = ::open("/dev/null", O_PATH);
    if (standIn >= 0 && standIn != fd) {
      ::dup2(standIn, fd);
      ::close(standIn);
    }
  }
}

std::string ReadAll(int fd, std::uint64_t limit, std::string& out) {
  const std::size_t most = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max() - 1));
  // A regular file says how big it is: one buffer of that size, plus a byte to see the end.
  std::size_t capacity = kFirstBuffer;
  struct stat info = {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    capacity = static_cast<std::size_t>(
                   std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), most)) +
               1;
  }
  std::string buffer;
  Grow(buffer, 0, capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (used > most) break;
      Grow(buffer, used, used <= most / 2 ? 2 * used : most + 1);
    }
    const std::size_t want = std::min(buffer.size() - used, kMostPerCall);
    const ssize_t n = ::read(fd, buffer.data() + used, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      Wipe(buffer);
      return std::strerror(error);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > most) {
    Wipe(buffer);
    return "longer than " + std::to_string(most) + " bytes";
  }
  buffer.resize(used);  // shrinking keeps the same storage
  Wipe(out);
  out.swap(buffer);
  return "";
}

std::string WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), std::min(text.size(), kMostPerCall));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return "";
}

void Wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace noltcrypt::cli
