// SPDX-License-Identifier: Apache-2.0
// Whole-stream reads and writes on file descriptors.
#ifndef NOLTCRYPT_CLI_IO_HPP
#define NOLTCRYPT_CLI_IO_HPP

#include <sys/types.h>

#include <cstdint>
#include <memory>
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

// When `fd` is a pipe or FIFO, asks for its buffer to be as big as the system lets a user
// make it (/proc/sys/fs/pipe-max-size), so that the program on the other side and this one
// work at the same time instead of taking turns on 64 KiB. A refusal is ignored.
void RaisePipeBuffer(int fd) noexcept;

// Reserves the disk blocks for `bytes` more of a regular file where its next write goes,
// without changing its size: on ext4 here, writing into blocks reserved
// at once cost a third of writing with the file system's delayed allocation, page by page.
// When the object goes, blocks still reserved past the file's end (a run that failed, or an
// input that shrank) are given back. Nothing is done for other kinds of file, for a file
// opened to append to, for fewer than kPreallocateFrom bytes, or where the file system
// cannot; the writes go on as they would.
class Preallocation {
 public:
  static constexpr std::uint64_t kPreallocateFrom = std::uint64_t{1} << 20;
  Preallocation(int fd, std::uint64_t bytes) noexcept;
  Preallocation(const Preallocation&) = delete;
  Preallocation& operator=(const Preallocation&) = delete;
  ~Preallocation();

  // Whether blocks were reserved.
  [[nodiscard]] bool reserved() const { return reserved_; }

 private:
  int fd_;
  bool reserved_ = false;
  off_t end_ = 0;  // where what may be reserved ends; 0: nothing
};

// Overwrites the bytes of `text` that it holds now.
void Wipe(std::string& text) noexcept;

// Reads `fd` one line at a time, each ended by a line feed; a last line without one is a line
// too. The buffer is allocated once, `longest` bytes and a read's worth more, and what reads
// filled of it is wiped when the reader goes: memory stays bounded whatever the input.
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
  std::size_t size_;
  std::unique_ptr<char[]> buffer_;
  std::size_t touched_ = 0;  // how much of buffer_ reads have filled: what is wiped
  std::size_t begin_ = 0;    // the unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  bool atEnd_ = false;
};

// Where -o FILE writes. A regular file (or none yet) is written as a new file beside it,
// with mode 0600, and put in its place only when Commit succeeds, so that a failed run
// leaves an existing file as it was. The new file has no name until then (O_TMPFILE): no
// signal, SIGKILL included, can leave it behind. Commit flushes it to the disk, links it
// under a fresh name and renames that onto the target, so a name exists only for that
// instant. Where the file system has no unnamed files, it gets a name at once (O_EXCL,
// ".FILE.noltcrypt-XXXXXX"), removed when the object goes without Commit and on the
// terminating signals that can be caught (see RemoveOnSignal); only SIGKILL can leave that
// one behind. Through a symbolic link, the file it leads to is replaced and the link kept.
// Anything else (a device, a FIFO) is written in place, as it is.
class FileBeside {
 public:
  // How the new file is made; kNamed is the fallback, chosen here only by tests.
  enum class Way { kUnnamedIfPossible, kNamed };

  FileBeside() = default;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside() { Abandon(); }

  // Opens what is written to; "" or the problem.
  std::string Begin(const std::string& target, Way way = Way::kUnnamedIfPossible);
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Whether the new file has had a name from the start (the fallback).
  [[nodiscard]] bool named() const noexcept { return !temporary_.empty(); }
  // Flushes the new file to the disk and puts it in the target's place (or, written in
  // place, closes it); "" or the problem (and then the new file is gone).
  std::string Commit();
  // Closes and removes the new file, if there is one.
  void Abandon() noexcept;

 private:
  int fd_ = -1;
  bool inPlace_ = false;
  std::string target_;     // the file replaced: the end of the target's links
  std::string temporary_;  // the fallback's name, while it has one
};

// Installs the handlers that remove the fallback's named file when the run is ended by a
// terminating signal that can be caught, then end the process by the same signal.
void RemoveOnSignal() noexcept;

// Creates `path` anew with mode 0600 (O_EXCL: an existing file, or a link, is never
// followed or overwritten), writes `text` and flushes it to the disk; "" or the problem,
// and then no file is left behind.
std::string CreatePrivateFile(const std::string& path, std::string_view text);

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_IO_HPP
