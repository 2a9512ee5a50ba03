// SPDX-License-Identifier: Apache-2.0
// Whole-stream reads and writes on file descriptors.
#ifndef NOLTCRYPT_CLI_IO_HPP
#define NOLTCRYPT_CLI_IO_HPP

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace noltcrypt::cli {

// Gives each of descriptors 0, 1 and 2 that is closed a stand-in, so that no file opened later
// takes its number (a key file read as standard input would be sealed). Reads and writes on
// the stand-in fail with EBADF, as they would on the closed descriptor.
void HoldStandardDescriptors() noexcept;

// Reads `fd` to its end into `out`, retrying after EINTR and taking short reads as they come.
// Returns "" or the problem; past `limit` bytes it stops and says so. The buffer grows by
// doubling, and each one outgrown is wiped before it is freed: the input may be a secret.
std::string ReadAll(int fd, std::uint64_t limit, std::string& out);

// Writes all of `text` to `fd`, across short writes and EINTR. Returns "" or the problem.
std::string WriteAll(int fd, std::string_view text);

// Overwrites the bytes of `text` that it holds now.
void Wipe(std::string& text) noexcept;

// Reads `fd` one line at a time, each ended by a line feed; a last line without one is a line
// too. The buffer is allocated once, `longest` bytes and a read's worth more, and wiped when
// the reader goes: memory stays bounded whatever the input.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kTooLong, kFailed };

  LineReader(int fd, std::size_t longest);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // The next line, without its line feed, valid until the next call. kTooLong when a line
  // has more than `longest` bytes; kFailed with the system's reason in `problem`.
  Status Next(std::string_view& line, std::string& problem);

 private:
  int fd_;
  std::size_t longest_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  bool atEnd_ = false;
};

// A file written under a temporary name beside `target` and renamed onto it only when
// Commit succeeds, so that a failed run leaves an existing file as it was. The temporary is
// made with O_EXCL and mode 0600; it is removed when the object goes without Commit, and on
// SIGINT, SIGTERM or SIGHUP while it exists (see RemoveOnSignal).
class FileBeside {
 public:
  FileBeside() = default;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside() { Abandon(); }

  // Makes the temporary; "" or the problem.
  std::string Begin(const std::string& target);
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Flushes the temporary to the disk and renames it onto the target; "" or the problem
  // (and then the temporary is gone).
  std::string Commit();
  // Closes and removes the temporary, if there is one.
  void Abandon() noexcept;

 private:
  int fd_ = -1;
  std::string target_;
  std::string temporary_;
};

// Installs the handlers that remove the current FileBeside temporary when the run is
// interrupted, then end the process by the same signal.
void RemoveOnSignal() noexcept;

// Creates `path` anew with mode 0600 (O_EXCL: an existing file, or a link, is never
// followed or overwritten), writes `text` and flushes it to the disk; "" or the problem,
// and then no file is left behind.
std::string CreatePrivateFile(const std::string& path, std::string_view text);

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_IO_HPP
