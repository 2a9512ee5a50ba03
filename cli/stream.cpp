// SPDX-License-Identifier: Apache-2.0
#include "cli/stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "cli/io.hpp"

namespace noltcrypt::cli {
namespace {

constexpr int kFailed = 1;
// Sealed text read at a time while spooling: about one and a half records, small enough
// that it, the records made from it and the reads of the spool stay in cache.
constexpr std::size_t kSpoolPiece = std::size_t{512} << 10;

int Report(const StreamOptions& options, const std::string& what, const std::string& why) {
  if (options.report) options.report(what, why);
  return kFailed;
}

// What failed in an open, with the hint of what to check when the text did not verify.
std::string OpenFailure(const Error& error) {
  if (error.code() != ErrorCode::kAuthenticationFailed) return error.message();
  return error.message() + " " + std::string(kOpenHint);
}

// The kernel copies between a file's pages and a buffer several times faster when both sit
// at the same place within a cache line: reads land where their file offset says.
constexpr std::uintptr_t kLine = 64;
char* Aligned(char* base, std::uint64_t fileOffset) {
  return base + ((fileOffset - reinterpret_cast<std::uintptr_t>(base)) & (kLine - 1));
}

// Empties `s` but for the filler that puts what is appended next at `fileOffset`'s place in
// a cache line; returns the filler's size.
std::size_t LineUp(std::string& s, std::uint64_t fileOffset) {
  s.clear();
  const auto pad = static_cast<std::size_t>(Aligned(s.data(), fileOffset) - s.data());
  s.assign(pad, '\0');
  return pad;
}

// Wipes what `s` holds and what it held past that, up to `most` bytes of its buffer.
void WipeUpTo(std::string& s, std::size_t most) {
  if (s.size() < most) s.resize(most);  // writes over the bytes past its end
  Wipe(s);
}

// Uninitialised on purpose: only the bytes read into it are used, and the pages that are
// never touched never count toward the process's memory.
std::unique_ptr<char[]> Buffer(std::size_t n) { return std::unique_ptr<char[]>(new char[n]); }

// Reads until `n` bytes or the end; returns the bytes read, or -1 with errno set.
ssize_t ReadFull(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// One read: what the input has now, at most `n` bytes, so that work starts on what came.
ssize_t ReadSome(int fd, char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, p, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t PreadFull(int fd, char* p, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// What is left to read of a regular file.
std::optional<std::uint64_t> InputSize(int fd, const StreamOptions& options) {
  if (options.inputSize) return options.inputSize;
  struct stat info = {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at > info.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size - at);
}

// One line on a terminal's standard error, redrawn in place at most every 200 ms.
class Progress {
 public:
  explicit Progress(const StreamOptions& options)
      : on_(options.progress && ::isatty(STDERR_FILENO) == 1) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { End(); }

  void Phase(const char* verb, std::optional<std::uint64_t> total) {
    verb_ = verb;
    total_ = total;
    done_ = 0;
    start_ = last_ = Clock::now();
  }
  void Add(std::uint64_t n) {
    done_ += n;
    if (!on_) return;
    const bool big = total_ ? *total_ > kProgressFrom : done_ > kProgressFrom;
    const auto now = Clock::now();
    if (!big || (drawn_ && now - last_ < std::chrono::milliseconds(200))) return;
    last_ = now;
    Draw(now);
  }
  // Ends the line, if one was drawn.
  void End() {
    if (!drawn_) return;
    Draw(Clock::now());
    (void)WriteAll(STDERR_FILENO, "\n");
    drawn_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr double kMiB = 1024.0 * 1024.0;

  void Draw(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(done_) / kMiB / seconds : 0;
    std::array<char, 160> text{};
    int n = 0;
    if (total_ && *total_ > 0) {
      n = std::snprintf(
          text.data(), text.size(), "\rnoltcrypt: %s %3u%% %.1f of %.1f MiB, %.1f MiB/s", verb_,
          static_cast<unsigned>(done_ * 100 / *total_), static_cast<double>(done_) / kMiB,
          static_cast<double>(*total_) / kMiB, rate);
    } else {
      n = std::snprintf(text.data(), text.size(), "\rnoltcrypt: %s %.1f MiB, %.1f MiB/s", verb_,
                        static_cast<double>(done_) / kMiB, rate);
    }
    if (n <= 0) return;
    std::string line(text.data(), std::min(static_cast<std::size_t>(n), text.size() - 1));
    // Blanks over what a longer line before left behind.
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    width_ = line.size();
    (void)WriteAll(STDERR_FILENO, line);
    drawn_ = true;
  }

  bool on_;
  bool drawn_ = false;
  const char* verb_ = "";
  std::optional<std::uint64_t> total_;
  std::uint64_t done_ = 0;
  std::size_t width_ = 0;
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

// Writes sealed text in lines of `wrap` characters (0: one line), each ending in a line feed.
class SealedWriter {
 public:
  SealedWriter(int fd, std::size_t wrap) : fd_(fd), wrap_(wrap) {}

  // Returns "" or the write's problem.
  std::string Put(std::string_view sealed, bool end) {
    pending_.clear();
    if (wrap_ == 0) {
      if (!end) return WriteAll(fd_, sealed);
      pending_.append(sealed);
    } else {
      while (!sealed.empty()) {
        const std::size_t take = std::min(wrap_ - column_, sealed.size());
        pending_.append(sealed.substr(0, take));
        sealed.remove_prefix(take);
        column_ += take;
        if (column_ == wrap_) {
          pending_ += '\n';
          column_ = 0;
        }
      }
    }
    if (end && (wrap_ == 0 || column_ != 0)) pending_ += '\n';
    return WriteAll(fd_, pending_);
  }

 private:
  int fd_;
  std::size_t wrap_;
  std::size_t column_ = 0;
  std::string pending_;
};

// What a seal of `size` bytes writes: the sealed text and its line feeds.
std::uint64_t OutputSize(std::uint64_t size, std::size_t wrap) {
  if (size > kMaxPlaintextSize) return 0;
  const std::uint64_t sealed = SealedTextSize(static_cast<std::size_t>(size));
  return sealed + (wrap == 0 ? 1 : (sealed + wrap - 1) / wrap);
}

// A private file with no name: O_TMPFILE in `dir`, else a named one unlinked at once.
int OpenSpool(const StreamOptions& options, std::string& problem) {
  std::string dir = options.spoolDirectory;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    problem = dir + ": " + std::strerror(errno);
    return -1;
  }
  std::string path = dir + "/.noltcrypt-spool-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    problem = dir + ": " + std::strerror(errno);
    return -1;
  }
  (void)::unlink(path.c_str());
  return fd;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Where opened plaintext goes: returns "" or the problem, with what failed in `what`.
using Sink = std::function<std::string(std::string_view plaintext, std::string& what)>;
// Told the whole plaintext's size once it verified, before the sink's first call.
using Sized = std::function<void(std::uint64_t plaintextSize)>;

// Pass 2 of a sealed text in a regular file, read again from it: each record is checked
// against what pass 1 verified before its plaintext goes to `sink`.
int OpenFromFile(OpeningStream& stream, int inFd, off_t start, char* buf, std::size_t room,
                 const StreamOptions& options, const Sized& sized, const Sink& sink,
                 Progress& progress) {
  progress.Phase("writing", stream.plaintextSize());
  sized(stream.plaintextSize());
  std::string plaintext;
  plaintext.reserve(kSourceWindow + kLine);
  std::uint64_t written = 0;
  std::size_t filler = LineUp(plaintext, written);
  std::size_t most = 0;  // the most the buffer has held
  std::string what;
  int status = 0;
  while (status == 0) {
    const OpeningStream::Place next = stream.NextRecord();
    if (next.size == 0) break;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(next.size, room - kLine));
    const auto at = start + static_cast<off_t>(next.offset);
    char* record = Aligned(buf, static_cast<std::uint64_t>(at));
    const ssize_t r = PreadFull(inFd, record, want, at);
    if (r < 0) {
      status = Report(options, "reading " + options.inputName, std::strerror(errno));
      break;
    }
    // Cut short, or not what pass 1 verified: nothing of it goes out.
    const Error error = static_cast<std::size_t>(r) < want
                            ? Error(ErrorCode::kAuthenticationFailed, "")
                            : stream.Release({record, static_cast<std::size_t>(r)}, plaintext);
    if (error) {
      const bool changed = error.code() == ErrorCode::kAuthenticationFailed;
      status = Report(options, "opening", changed ? std::string(kInputChanged) : error.message());
      break;
    }
    if (plaintext.size() == filler) continue;  // the record goes on
    const std::string_view opened = std::string_view(plaintext).substr(filler);
    if (const std::string problem = sink(opened, what); !problem.empty()) {
      status = Report(options, what, problem);
      break;
    }
    written += opened.size();
    progress.Add(opened.size());
    // The next record overwrites this one; the buffer is wiped once, at the end.
    most = std::max(most, plaintext.size());
    filler = LineUp(plaintext, written);
  }
  WipeUpTo(plaintext, most);
  if (status == 0) progress.End();
  return status;
}

// Opens `inFd` and hands the plaintext to `sink` only once all of it verified.
int OpenInto(std::span<const Sealer> sealers, std::string_view ad, int inFd,
             const StreamOptions& options, const Sized& sized, const Sink& sink) {
  Progress progress(options);
  const std::optional<std::uint64_t> size = InputSize(inFd, options);
  progress.Phase("verifying", size);
  const off_t start = ::lseek(inFd, 0, SEEK_CUR);  // -1 for a pipe, where nothing lines up
  std::uint64_t offset = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  // A text that fits is opened in memory; the buffer's untouched pages cost nothing.
  std::unique_ptr<char[]> buf = Buffer(kInMemoryOpen + 1 + kLine);
  // A regular file too big for that is read twice, and needs no spool.
  struct stat info = {};
  const bool seekable = start >= 0 && ::fstat(inFd, &info) == 0 && S_ISREG(info.st_mode);
  const bool fromFile = seekable && size && *size > kInMemoryOpen;
  char* const head = Aligned(buf.get(), offset);
  std::size_t n = 0;
  if (!fromFile) {
    const ssize_t first = ReadFull(inFd, head, kInMemoryOpen + 1);
    if (first < 0) return Report(options, "reading " + options.inputName, std::strerror(errno));
    n = static_cast<std::size_t>(first);
    progress.Add(n);
  }
  std::string what;
  if (!fromFile && n <= kInMemoryOpen) {
    Result<Opened> opened = OpenWithAny(sealers, std::string_view(head, n), ad);
    if (opened.error) return Report(options, "opening", OpenFailure(opened.error));
    progress.End();
    sized(opened.value.text.size());
    const std::string problem = sink(opened.value.text, what);
    Wipe(opened.value.text);
    return problem.empty() ? 0 : Report(options, what, problem);
  }

  std::string problem;
  const Descriptor spool(fromFile ? -1 : OpenSpool(options, problem));
  if (!fromFile && spool.get() < 0) return Report(options, "making a spool file", problem);
  Result<OpeningStream> stream = OpeningStream::New(sealers, ad);
  if (stream.error) return Report(options, "opening", stream.error.message());

  // Pass 1, in slices small enough that what is read, decoded and written stays in cache.
  std::string records;
  if (!fromFile) records.reserve(2 * kStreamRecordSize + kLine);  // the most one piece makes
  std::uint64_t spooled = 0;
  // Writes the records after their filler.
  const auto spoolRecords = [&](std::size_t pad) {
    const std::string_view made = std::string_view(records).substr(pad);
    spooled += made.size();
    return WriteAll(spool.get(), made);
  };
  offset += n;
  const char* data = head;
  for (;;) {
    for (std::size_t at = 0; at < n; at += kSpoolPiece) {
      const std::string_view piece(data + at, std::min(kSpoolPiece, n - at));
      if (fromFile) {
        if (const Error error = stream.value.Update(piece)) {
          return Report(options, "opening", OpenFailure(error));
        }
        continue;
      }
      const std::size_t pad = LineUp(records, spooled);
      if (const Error error = stream.value.Update(piece, records)) {
        return Report(options, "opening", OpenFailure(error));
      }
      if (problem = spoolRecords(pad); !problem.empty()) {
        return Report(options, "writing the spool file", problem);
      }
    }
    char* piece = Aligned(buf.get(), offset);
    // From a file, whole slices; from a pipe, what each read brings.
    const ssize_t r =
        fromFile ? ReadFull(inFd, piece, kSpoolPiece) : ReadSome(inFd, piece, kSpoolPiece);
    if (r < 0) return Report(options, "reading " + options.inputName, std::strerror(errno));
    if (r == 0) break;
    n = static_cast<std::size_t>(r);
    offset += n;
    data = piece;
    progress.Add(n);
  }
  if (fromFile) {
    if (const Error error = stream.value.Verify()) {
      return Report(options, "opening", OpenFailure(error));
    }
    return OpenFromFile(stream.value, inFd, start, buf.get(), kInMemoryOpen + 1 + kLine, options,
                        sized, sink, progress);
  }
  const std::size_t pad = LineUp(records, spooled);
  if (const Error error = stream.value.Verify(records)) {
    return Report(options, "opening", OpenFailure(error));
  }
  if (problem = spoolRecords(pad); !problem.empty()) {
    return Report(options, "writing the spool file", problem);
  }

  // Pass 2: every record read back is checked by the stream before its plaintext comes out.
  progress.Phase("writing", stream.value.plaintextSize());
  sized(stream.value.plaintextSize());
  std::string plaintext;
  plaintext.reserve(kStreamWindow + kLine);
  std::uint64_t written = 0;
  std::size_t most = 0;  // the most the buffer has held: the next record overwrites it
  off_t at = 0;
  int status = 0;
  while (const std::size_t recordSize = stream.value.NextRecordSize()) {
    char* record = Aligned(buf.get(), static_cast<std::uint64_t>(at));
    const std::size_t filler = LineUp(plaintext, written);
    const ssize_t r = PreadFull(spool.get(), record, recordSize, at);
    if (r < 0) {
      status = Report(options, "reading the spool file", std::strerror(errno));
      break;
    }
    if (const Error error =
            stream.value.Release({record, static_cast<std::size_t>(r)}, plaintext)) {
      status = Report(options, "opening the spool file", error.message());
      break;
    }
    // Records released are not needed again: their pages go back to the system at once,
    // so the spool and the output never both hold the whole text. Where the file system
    // cannot do that, they stay until the end.
    (void)::fallocate(spool.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, r);
    at += r;
    const std::string_view opened = std::string_view(plaintext).substr(filler);
    if (problem = sink(opened, what); !problem.empty()) {
      status = Report(options, what, problem);
      break;
    }
    written += opened.size();
    progress.Add(opened.size());
    most = std::max(most, plaintext.size());
  }
  WipeUpTo(plaintext, most);
  if (status == 0) progress.End();
  return status;
}

}  // namespace

int SealStream(const Sealer& sealer, std::string_view associatedData, int inFd, int outFd,
               const StreamOptions& options) {
  Result<SealingStream> stream = SealingStream::New(sealer, associatedData);
  if (stream.error) return Report(options, "sealing", stream.error.message());
  Progress progress(options);
  const std::optional<std::uint64_t> size = InputSize(inFd, options);
  progress.Phase("sealing", size);
  const Preallocation room(outFd, size ? OutputSize(*size, options.wrap) : 0);
  SealedWriter writer(outFd, options.wrap);
  // Reads and writes line up with their file offsets within a cache line, as the open's do.
  const off_t inStart = ::lseek(inFd, 0, SEEK_CUR);
  const off_t outStart = ::lseek(outFd, 0, SEEK_CUR);
  std::uint64_t inAt = inStart > 0 ? static_cast<std::uint64_t>(inStart) : 0;
  std::uint64_t outAt = outStart > 0 ? static_cast<std::uint64_t>(outStart) : 0;
  const std::unique_ptr<char[]> buf = Buffer(kReadPiece + kLine);
  std::string sealed;
  sealed.reserve(kReadPiece / 3 * 4 + 64 + kLine);
  int status = 0;
  std::size_t most = 0;  // how much of the buffer the text has filled
  for (;;) {
    char* const piece = Aligned(buf.get(), inAt);
    const ssize_t n = ReadSome(inFd, piece, kReadPiece);
    if (n < 0) {
      status = Report(options, "reading " + options.inputName, std::strerror(errno));
      break;
    }
    inAt += static_cast<std::uint64_t>(n);
    most = std::max(most, static_cast<std::size_t>(piece - buf.get() + n));
    // Wrapped lines are made in a string of the writer's own.
    const std::size_t pad = options.wrap == 0 ? LineUp(sealed, outAt) : 0;
    if (options.wrap != 0) sealed.clear();
    const Error error = n > 0 ? stream.value.Update({piece, static_cast<std::size_t>(n)}, sealed)
                              : stream.value.Finish(sealed);
    if (error) {
      status = Report(options, "sealing", error.message());
      break;
    }
    const std::string_view made = std::string_view(sealed).substr(pad);
    outAt += made.size();
    if (const std::string problem = writer.Put(made, n == 0); !problem.empty()) {
      status = Report(options, "writing " + options.outputName, problem);
      break;
    }
    if (n == 0) break;
    progress.Add(static_cast<std::uint64_t>(n));
  }
  if (most > 0) noltcrypt::Wipe(std::span<char>(buf.get(), most));
  if (status == 0) progress.End();
  return status;
}

int OpenStream(std::span<const Sealer> sealers, std::string_view associatedData, int inFd,
               int outFd, const StreamOptions& options) {
  std::optional<Preallocation> room;
  return OpenInto(
      sealers, associatedData, inFd, options,
      [&](std::uint64_t size) { room.emplace(outFd, size); },
      [&](std::string_view plaintext, std::string& what) {
        what = "writing " + options.outputName;
        return WriteAll(outFd, plaintext);
      });
}

int ResealStream(std::span<const Sealer> sealers, std::string_view associatedData, int inFd,
                 int outFd, const StreamOptions& options) {
  if (sealers.empty()) return Report(options, "sealing", "no key");
  Result<SealingStream> stream = SealingStream::New(sealers.front(), associatedData);
  if (stream.error) return Report(options, "sealing", stream.error.message());
  SealedWriter writer(outFd, options.wrap);
  std::string sealed;
  std::optional<Preallocation> room;
  const int status = OpenInto(
      sealers, associatedData, inFd, options,
      [&](std::uint64_t size) { room.emplace(outFd, OutputSize(size, options.wrap)); },
      [&](std::string_view plaintext, std::string& what) {
        // In slices: a text opened in memory may be 12 MiB.
        std::string problem;
        while (problem.empty() && !plaintext.empty()) {
          const std::string_view slice = plaintext.substr(0, kReadPiece);
          plaintext.remove_prefix(slice.size());
          sealed.clear();
          if (const Error error = stream.value.Update(slice, sealed)) {
            what = "sealing";
            return error.message();
          }
          what = "writing " + options.outputName;
          problem = writer.Put(sealed, false);
        }
        return problem;
      });
  if (status != 0) return status;
  sealed.clear();
  if (const Error error = stream.value.Finish(sealed)) {
    return Report(options, "sealing", error.message());
  }
  const std::string problem = writer.Put(sealed, true);
  return problem.empty() ? 0 : Report(options, "writing " + options.outputName, problem);
}

}  // namespace noltcrypt::cli
