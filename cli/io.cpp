// SPDX-License-Identifier: Apache-2.0
#include "cli/io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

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

Preallocation::Preallocation(int fd, std::uint64_t bytes) noexcept : fd_(fd) {
  struct stat info = {};
  if (bytes < kPreallocateFrom || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  // A file opened to append to (`>>`) is often written by others too: giving blocks back past
  // an end that another writer has moved meanwhile could cut its bytes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - at)) return;
  const auto length = static_cast<off_t>(bytes);
  reserved_ = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, at, length) == 0;
  // A file system that ran out of room may have kept part of the reservation.
  if (reserved_ || errno == ENOSPC) end_ = at + length;
}

Preallocation::~Preallocation() {
  struct stat info = {};
  if (end_ == 0 || ::fstat(fd_, &info) != 0 || info.st_size >= end_) return;
  // Past the end there is nothing of the file's to lose. ext4 punches no hole there but
  // drops blocks past the end on any truncate, to the same size too; tmpfs does the opposite.
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, info.st_size,
                    end_ - info.st_size);
  if (::ftruncate(fd_, info.st_size) != 0) return;  // the blocks stay; no byte is lost
}

void RaisePipeBuffer(int fd) noexcept {
  struct stat info = {};
  if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  const int limits = ::open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
  if (limits < 0) return;
  std::array<char, 32> text{};
  const ssize_t n = ::read(limits, text.data(), text.size() - 1);
  ::close(limits);
  if (n <= 0) return;
  const long most = std::strtol(text.data(), nullptr, 10);
  if (most <= 0 || most > (1L << 30)) return;
  if (::fcntl(fd, F_GETPIPE_SZ) >= most) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(most));
}

void Wipe(std::string& text) noexcept { noltcrypt::Wipe(std::span<char>(text)); }

LineReader::LineReader(int fd, std::size_t longest)
    : fd_(fd),
      longest_(longest),
      size_(longest + kFirstBuffer + 1),
      // Not zero-filled: only what reads filled is used, and wiped.
      buffer_(new char[size_]) {}

LineReader::~LineReader() {
  if (touched_ > 0) noltcrypt::Wipe(std::span<char>(buffer_.get(), touched_));
}

LineReader::Status LineReader::Next(std::string_view& line, std::string& problem) {
  for (;;) {
    const char* from = buffer_.get() + begin_ + scanned_;
    const auto* feed = static_cast<const char*>(std::memchr(from, '\n', end_ - begin_ - scanned_));
    if (feed != nullptr) {
      const auto size = static_cast<std::size_t>(feed - (buffer_.get() + begin_));
      if (size > longest_) return Status::kTooLong;
      line = std::string_view(buffer_.get() + begin_, size);
      begin_ += size + 1;
      scanned_ = 0;
      return Status::kLine;
    }
    scanned_ = end_ - begin_;
    if (scanned_ > longest_) return Status::kTooLong;
    if (atEnd_) {
      if (begin_ == end_) return Status::kEnd;
      line = std::string_view(buffer_.get() + begin_, end_ - begin_);
      begin_ = end_;
      scanned_ = 0;
      return Status::kLine;
    }
    if (begin_ > 0) {
      // Move what is left of the last read to the front, and wipe where it was.
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      noltcrypt::Wipe(std::span<char>(buffer_.get() + (end_ - begin_), begin_));
      end_ -= begin_;
      begin_ = 0;
    }
    const ssize_t n = ::read(fd_, buffer_.get() + end_, size_ - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = SystemReason();
      return Status::kFailed;
    }
    if (n == 0) atEnd_ = true;
    end_ += static_cast<std::size_t>(n);
    touched_ = std::max(touched_, end_);
  }
}

namespace {

// The terminating signals a handler can catch (SIGPIPE is ignored by the command).
constexpr std::array<int, 11> kEnding = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
                                         SIGALRM, SIGXFSZ, SIGVTALRM, SIGPROF, SIGXCPU};

sigset_t EndingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : kEnding) sigaddset(&signals, signal);
  return signals;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that `path` leads to through any symbolic links (which need not exist), or ""
// with errno set.
std::string EndOfLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::array<char, 4096> link{};
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
    if (n < 0) return "";
    const std::string to(link.data(), static_cast<std::size_t>(n));
    if (to.starts_with('/')) {
      path = to;
    } else {
      path = DirectoryOf(path);
      path += '/';
      path += to;
    }
  }
  errno = ELOOP;
  return "";
}

// A fresh name beside `target` for the new file: ".NAME.noltcrypt-XXXXXX".
std::string FreshName(const std::string& target) {
  const std::string dir = DirectoryOf(target);
  return (dir == "." && target.find('/') == std::string::npos ? "" : dir + "/") + "." +
         NameOf(target) + ".noltcrypt-";
}

// Six characters of a file name, at random, as mkstemp would choose them.
std::string RandomSuffix() {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    bytes.fill(static_cast<unsigned char>(::getpid()));
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix += kLetters[b % kLetters.size()];
  return suffix;
}

}  // namespace

std::string FileBeside::Begin(const std::string& target, Way way) {
  Abandon();
  const std::string end = EndOfLinks(target);
  if (end.empty()) return SystemReason();
  struct stat info = {};
  if (::stat(end.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    // A device, a FIFO or a socket: written to as it is, in place.
    const int fd = ::open(end.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return SystemReason();
    fd_ = fd;
    inPlace_ = true;
    target_ = end;
    return "";
  }
  if (way == Way::kUnnamedIfPossible) {
    const int fd = ::open(DirectoryOf(end).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      target_ = end;
      return "";
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return SystemReason();
  }
  std::string temporary = FreshName(end) + "XXXXXX";
  if (temporary.size() >= gTemporary.size()) return std::strerror(ENAMETOOLONG);
  // No interruption between making the file and telling the handler its name.
  const sigset_t signals = EndingSignals();
  sigset_t before;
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
  target_ = end;
  temporary_ = std::move(temporary);
  return "";
}

std::string FileBeside::Commit() {
  std::string problem;
  if (inPlace_) {
    // A device or FIFO: nothing to flush to a disk of ours, nothing to rename.
    if (::close(fd_) != 0) problem = SystemReason();
    fd_ = -1;
    inPlace_ = false;
    return problem;
  }
  if (::fsync(fd_) != 0) problem = SystemReason();
  // The signals that could end the run are held while the new file has a name it must not
  // keep: only SIGKILL can stop it between the link and the rename.
  const sigset_t signals = EndingSignals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &signals, &before);
  std::string named = temporary_;
  if (problem.empty() && named.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const std::string prefix = FreshName(target_);
    for (int tries = 0; problem.empty() && named.empty(); ++tries) {
      const std::string name = prefix + RandomSuffix();
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        named = name;
      } else if (errno != EEXIST || tries > 100) {
        problem = SystemReason();
      }
    }
  }
  if (::close(fd_) != 0 && problem.empty()) problem = SystemReason();
  fd_ = -1;
  if (problem.empty() && ::rename(named.c_str(), target_.c_str()) != 0) problem = SystemReason();
  if (!problem.empty() && !named.empty()) ::unlink(named.c_str());
  gHasTemporary = 0;
  temporary_.clear();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (!problem.empty()) return problem;
  // The rename itself lasts once the directory is on the disk; a failure here changes
  // nothing the caller could act on.
  const int dirFd = ::open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return "";
}

void FileBeside::Abandon() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inPlace_ = false;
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
  for (const int signal : kEnding) {
    // A signal ignored when the command started stays ignored, as the shell meant.
    struct sigaction was = {};
    if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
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
