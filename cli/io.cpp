// SPDX-License-Identifier: Apache-2.0
#include "cli/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <span>

#include "noltcrypt/noltcrypt.hpp"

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

// The temporary a signal must remove: a fixed buffer, since the handler may not allocate.
std::array<char, 4096> gTemporary{};
volatile std::sig_atomic_t gHasTemporary = 0;

void RemoveAndReraise(int signal) {
  if (gHasTemporary != 0) ::unlink(gTemporary.data());
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  (void)::raise(signal);
}

std::string SystemReason() { return std::strerror(errno); }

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

void Wipe(std::string& text) noexcept { noltcrypt::Wipe(std::span<char>(text)); }

LineReader::LineReader(int fd, std::size_t longest)
    : fd_(fd), longest_(longest), buffer_(longest + kFirstBuffer + 1, '\0') {}

LineReader::~LineReader() { Wipe(buffer_); }

LineReader::Status LineReader::Next(std::string_view& line, std::string& problem) {
  for (;;) {
    const char* from = buffer_.data() + begin_ + scanned_;
    const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_));
    if (feed != nullptr) {
      const auto size = static_cast<std::size_t>(feed - (buffer_.data() + begin_));
      if (size > longest_) return Status::kTooLong;
      line = std::string_view(buffer_.data() + begin_, size);
      begin_ += size + 1;
      scanned_ = 0;
      return Status::kLine;
    }
    scanned_ = end_ - begin_;
    if (scanned_ > longest_) return Status::kTooLong;
    if (atEnd_) {
      if (begin_ == end_) return Status::kEnd;
      line = std::string_view(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return Status::kLine;
    }
    if (begin_ > 0) {
      // Move what is left of the last read to the front, and wipe where it was.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      noltcrypt::Wipe(std::span<char>(buffer_.data() + (end_ - begin_), begin_));
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = SystemReason();
      return Status::kFailed;
    }
    if (n == 0) atEnd_ = true;
    end_ += static_cast<std::size_t>(n);
  }
}

std::string FileBeside::Begin(const std::string& target) {
  Abandon();
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = dir + "." + name + ".noltcrypt-XXXXXX";
  if (temporary.size() >= gTemporary.size()) return std::strerror(ENAMETOOLONG);
  // No interruption between making the file and telling the handler its name.
  sigset_t signals;
  sigset_t before;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, &before);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  const int error = errno;
  if (fd >= 0) {
    std::memcpy(gTemporary.data(), temporary.c_str(), temporary.size() + 1);
    gHasTemporary = 1;
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) return std::strerror(error);
  fd_ = fd;
  target_ = target;
  temporary_ = std::move(temporary);
  return "";
}

std::string FileBeside::Commit() {
  std::string problem;
  if (::fsync(fd_) != 0) problem = SystemReason();
  if (::close(fd_) != 0 && problem.empty()) problem = SystemReason();
  fd_ = -1;
  if (problem.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    problem = SystemReason();
  }
  if (!problem.empty()) {
    Abandon();
    return problem;
  }
  gHasTemporary = 0;
  temporary_.clear();
  // The rename itself lasts once the directory is on the disk; a failure here changes
  // nothing the caller could act on.
  const std::size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return "";
}

void FileBeside::Abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    gHasTemporary = 0;
    temporary_.clear();
  }
}

void RemoveOnSignal() noexcept {
  struct sigaction action = {};
  action.sa_handler = RemoveAndReraise;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

std::string CreatePrivateFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return SystemReason();
  std::string problem = WriteAll(fd, text);
  if (problem.empty() && ::fsync(fd) != 0) problem = SystemReason();
  if (::close(fd) != 0 && problem.empty()) problem = SystemReason();
  if (!problem.empty()) ::unlink(path.c_str());
  return problem;
}

}  // namespace noltcrypt::cli
