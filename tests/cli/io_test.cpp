// SPDX-License-Identifier: Apache-2.0
#include "cli/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"

namespace noltcrypt::cli {
namespace {

std::atomic<int> interruptions{0};
void CountInterruption(int /*signal*/) { interruptions.fetch_add(1); }

// SIGUSR1 with a handler and without SA_RESTART: a blocked read or write returns EINTR, or
// the part it has moved so far.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction action = {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &old_);
    interruptions = 0;
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;
  ~Interrupter() { sigaction(SIGUSR1, &old_, nullptr); }

  // Signals `target` every `gap` until `done`.
  static void Pester(pthread_t target, const std::atomic<bool>& done) {
    while (!done) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  struct sigaction old_ = {};
};

// As the command does: a write to a gone reader fails with EPIPE instead of killing.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ = {};
};

std::vector<int> Pipe() {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(ReadAll, TakesShortReadsAndInterruptionsUntilTheEnd) {
  const Interrupter interrupter;
  const IgnoreSigpipe ignoreSigpipe;  // the feeder must not hang or die if the read stops early
  const std::string data = test::RandomText(3 * 1024 * 1024 + 17, 12345);
  const std::vector<int> fds = Pipe();
  std::atomic<bool> done{false};
  const pthread_t reader = pthread_self();
  // Uneven pieces with pauses, so the reader waits in read() while it is signalled.
  std::thread feeder([&] {
    std::size_t at = 0;
    for (std::size_t piece = 1; at < data.size(); piece = piece * 7 % 100003 + 1) {
      const std::size_t n = std::min(piece, data.size() - at);
      if (write(fds[1], data.data() + at, n) != static_cast<ssize_t>(n)) break;
      at += n;
      if (piece % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    close(fds[1]);
  });
  std::thread pester(Interrupter::Pester, reader, std::cref(done));
  std::string out = "old";
  const std::string problem = ReadAll(fds[0], UINT64_MAX, out);
  done = true;
  close(fds[0]);
  feeder.join();
  pester.join();
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(out == data) << "read " << out.size() << " of " << data.size() << " bytes";
  EXPECT_GT(interruptions.load(), 0);
}

TEST(WriteAll, CarriesOnAfterShortWritesAndInterruptions) {
  const Interrupter interrupter;
  const std::string data = test::RandomText(8 * 1024 * 1024 + 5, 12345);
  const std::vector<int> fds = Pipe();
  std::atomic<bool> done{false};
  std::string got;
  // A slow reader: the writer waits for room in the pipe, over and over.
  std::thread drain([&] {
    char buffer[3000];
    for (int reads = 0;; ++reads) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread pester(Interrupter::Pester, pthread_self(), std::cref(done));
  const std::string problem = WriteAll(fds[1], data);
  done = true;
  pester.join();
  close(fds[1]);
  drain.join();
  close(fds[0]);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
  EXPECT_GT(interruptions.load(), 0);
}

// A pipe written by a thread, or a file that knows its size; both at and just past the limit.
TEST(ReadAll, StopsPastTheLimit) {
  const IgnoreSigpipe ignoreSigpipe;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t limit;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, true},
      {"one byte, limit 0", 1, 0, false},
      {"at the limit", 100000, 100000, true},
      {"one past the limit", 100001, 100000, false},
      {"far past the limit", 1000000, 70000, false},
      {"past the first buffer, no limit", 1000000, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    const std::string data = test::RandomText(c.size, 12345);
    for (const bool file : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (file ? ", file" : ", pipe"));
      int readFd = -1;
      std::thread feeder;
      if (file) {
        readFd = memfd_create("input", MFD_CLOEXEC);
        ASSERT_EQ(write(readFd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(lseek(readFd, 0, SEEK_SET), 0);
      } else {
        const std::vector<int> fds = Pipe();
        readFd = fds[0];
        feeder = std::thread([&data, writeFd = fds[1]] {
          // The reader may stop early; the write then fails, which is fine here.
          (void)!write(writeFd, data.data(), data.size());
          close(writeFd);
        });
      }
      std::string out = "old";
      const std::string problem = ReadAll(readFd, c.limit, out);
      close(readFd);
      if (feeder.joinable()) feeder.join();
      if (c.fits) {
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(out == data);
      } else {
        EXPECT_EQ(problem, "longer than " + std::to_string(c.limit) + " bytes");
        EXPECT_EQ(out, "old");
      }
    }
  }
}

TEST(ReadAllAndWriteAll, NameTheSystemsReason) {
  const std::vector<int> fds = Pipe();
  close(fds[0]);
  close(fds[1]);
  std::string out;
  EXPECT_EQ(ReadAll(fds[0], UINT64_MAX, out), "Bad file descriptor");
  EXPECT_EQ(WriteAll(fds[1], "x"), "Bad file descriptor");

  const std::vector<int> gone = Pipe();
  close(gone[0]);
  {
    const IgnoreSigpipe ignoreSigpipe;
    EXPECT_EQ(WriteAll(gone[1], "x"), "Broken pipe");
  }
  close(gone[1]);

  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(WriteAll(full, "x"), "No space left on device");
  close(full);
  EXPECT_EQ(WriteAll(-1, ""), "");  // nothing to write, nothing tried
}

// Run in a child process: the test's own descriptors 0-2 must stay as they are.
TEST(HoldStandardDescriptors, AClosedOneStaysUnusableAndIsNotReused) {
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(testing::Message() << "descriptor " << fd << " closed");
    EXPECT_EXIT(
        {
          close(fd);
          HoldStandardDescriptors();
          const int opened = open("/dev/zero", O_RDONLY | O_CLOEXEC);
          char byte = 0;
          const bool readFails = read(fd, &byte, 1) < 0 && errno == EBADF;
          const bool writeFails = write(fd, "x", 1) < 0 && errno == EBADF;
          _exit(opened > 2 && readFails && writeFails ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
  // Open ones are left alone.
  EXPECT_EXIT(
      {
        const int before = fcntl(1, F_GETFL);
        HoldStandardDescriptors();
        _exit(fcntl(1, F_GETFL) == before && write(1, "", 0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// An unnamed file holding `text`, at its start.
int FileHolding(const std::string& text) {
  const int fd = memfd_create("lines", MFD_CLOEXEC);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  return fd;
}

// Every line and how the reader ended, "|" after each line.
std::string AllLines(const std::string& text, std::size_t longest) {
  const int fd = FileHolding(text);
  LineReader reader(fd, longest);
  std::string seen;
  for (;;) {
    std::string_view line;
    std::string problem;
    const LineReader::Status status = reader.Next(line, problem);
    if (status == LineReader::Status::kLine) {
      seen.append(line);
      seen += '|';
      continue;
    }
    seen += status == LineReader::Status::kEnd ? "end" : "too long";
    break;
  }
  close(fd);
  return seen;
}

TEST(LineReader, SplitsAtLineFeedsAndCountsALastLineWithoutOne) {
  const std::string big(200000, 'x');  // past the first read of 64 KiB
  struct Case {
    const char* name;
    std::string text;
    std::size_t longest;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"empty", "", 10, "end"},
      {"one empty line", "\n", 10, "|end"},
      {"two lines", "ab\ncd\n", 10, "ab|cd|end"},
      {"a last line without a line feed", "ab\ncd", 10, "ab|cd|end"},
      {"CR is kept", "a\r\n\r\n", 10, "a\r|\r|end"},
      {"empty lines between", "a\n\n\nb\n", 10, "a|||b|end"},
      {"NUL bytes", std::string("a\0b\n", 4), 10, std::string("a\0b|end", 7)},
      {"exactly the longest", "abcd\nef\n", 4, "abcd|ef|end"},
      {"one byte too long", "abcde\n", 4, "too long"},
      {"too long without a line feed", "abcde", 4, "too long"},
      {"the lines before a long one come first", "ab\nabcde\n", 4, "ab|too long"},
      {"lines across reads", big + "\n" + big, big.size(), big + "|" + big + "|end"},
      {"a long line found across reads", big + "x\n", big.size(), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AllLines(c.text, c.longest), c.seen);
  }
}

TEST(LineReader, NamesTheSystemsReason) {
  LineReader reader(-1, 10);
  std::string_view line;
  std::string problem;
  EXPECT_EQ(reader.Next(line, problem), LineReader::Status::kFailed);
  EXPECT_EQ(problem, "Bad file descriptor");
}

mode_t GetUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

class FileBesideTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/noltcrypt-beside-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  [[nodiscard]] std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_;
};

TEST_F(FileBesideTest, RenamesOntoTheTargetOnlyOnCommit) {
  const std::string target = dir_ + "/out";
  for (const FileBeside::Way way : {FileBeside::Way::kUnnamedIfPossible, FileBeside::Way::kNamed}) {
    for (const bool commit : {false, true}) {
      const bool unnamed = way == FileBeside::Way::kUnnamedIfPossible;
      SCOPED_TRACE(std::string(commit ? "committed" : "abandoned") + (unnamed ? "" : ", named"));
      std::remove(target.c_str());
      {
        std::ofstream old(target);
        old << "old";
      }
      FileBeside file;
      ASSERT_EQ(file.Begin(target, way), "");
      EXPECT_EQ(file.named(), !unnamed);
      ASSERT_EQ(WriteAll(file.fd(), "new"), "");
      struct stat info = {};
      ASSERT_EQ(fstat(file.fd(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      const std::vector<std::string> during = Names();
      if (unnamed) {
        EXPECT_EQ(during, std::vector<std::string>{"out"}) << "no name until Commit";
        EXPECT_EQ(info.st_nlink, 0u);
      } else {
        ASSERT_EQ(during.size(), 2u);
        EXPECT_TRUE(during[0].starts_with(".out.noltcrypt-")) << during[0];
      }
      EXPECT_EQ(Read("out"), "old");
      if (commit) {
        EXPECT_EQ(file.Commit(), "");
      }
      file.Abandon();
      EXPECT_EQ(Names(), std::vector<std::string>{"out"});
      EXPECT_EQ(Read("out"), commit ? "new" : "old");
      ASSERT_EQ(stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, commit ? 0600u : 0666u & ~GetUmask());
    }
  }
}

TEST_F(FileBesideTest, AFailedCommitOrBeginLeavesNoTemporary) {
  // A directory is refused at once; a missing one cannot hold the new file.
  ASSERT_EQ(mkdir((dir_ + "/out").c_str(), 0700), 0);
  FileBeside file;
  EXPECT_EQ(file.Begin(dir_ + "/out"), "Is a directory");
  EXPECT_EQ(file.Begin(dir_ + "/missing/out"), "No such file or directory");
  EXPECT_EQ(file.Begin(dir_ + "/missing/out", FileBeside::Way::kNamed),
            "No such file or directory");
  // The target turned into a directory while it ran: the rename fails, nothing is left.
  for (const FileBeside::Way way : {FileBeside::Way::kUnnamedIfPossible, FileBeside::Way::kNamed}) {
    ASSERT_EQ(file.Begin(dir_ + "/later", way), "");
    ASSERT_EQ(mkdir((dir_ + "/later").c_str(), 0700), 0);
    EXPECT_EQ(file.Commit(), "Is a directory");
    EXPECT_EQ(Names(), (std::vector<std::string>{"later", "out"}));
    ASSERT_EQ(rmdir((dir_ + "/later").c_str()), 0);
  }
}

// Through links, the file at their end is replaced and the links are kept; what is not a
// regular file is written in place.
TEST_F(FileBesideTest, ThroughALinkTheFileItLeadsToAndInPlaceWhatIsNoFile) {
  {
    std::ofstream old(dir_ + "/real");
    old << "old";
  }
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("../real", (dir_ + "/sub/relative").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/sub/relative").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nothing-yet", (dir_ + "/dangling").c_str()), 0);
  for (const std::string through : {"link", "dangling"}) {
    SCOPED_TRACE(through);
    FileBeside file;
    ASSERT_EQ(file.Begin(dir_ + "/" + through), "");
    ASSERT_EQ(WriteAll(file.fd(), "new " + through), "");
    ASSERT_EQ(file.Commit(), "");
    struct stat info = {};
    ASSERT_EQ(lstat((dir_ + "/" + through).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is kept";
    EXPECT_EQ(Read(through), "new " + through);
  }
  EXPECT_EQ(Read("real"), "new link");
  EXPECT_EQ(Read("nothing-yet"), "new dangling");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dangling", "link", "nothing-yet", "real", "sub"}));

  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  std::string fromFifo;
  std::thread reader([&] { fromFifo = Read("fifo"); });
  FileBeside toFifo;
  ASSERT_EQ(toFifo.Begin(dir_ + "/fifo"), "");
  ASSERT_EQ(WriteAll(toFifo.fd(), "through the fifo"), "");
  ASSERT_EQ(toFifo.Commit(), "");
  reader.join();
  EXPECT_EQ(fromFifo, "through the fifo");
  struct stat info = {};
  ASSERT_EQ(lstat((dir_ + "/fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // Devices of its own where it may make them, so that a fault harms none of the system's.
  std::string null = dir_ + "/null";
  std::string full = dir_ + "/full";
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    null = "/dev/null";
    full = "/dev/full";
  }
  FileBeside toNull;
  ASSERT_EQ(toNull.Begin(null), "");
  ASSERT_EQ(WriteAll(toNull.fd(), "gone"), "");
  ASSERT_EQ(toNull.Commit(), "");
  ASSERT_EQ(lstat(null.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << "still the device";
  FileBeside toFull;
  ASSERT_EQ(toFull.Begin(full), "");
  EXPECT_EQ(WriteAll(toFull.fd(), "x"), "No space left on device");
  ASSERT_EQ(lstat(full.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(FileBesideTest, CreatePrivateFileNeverOverwrites) {
  const std::string path = dir_ + "/key";
  EXPECT_EQ(CreatePrivateFile(path, "first\n"), "");
  struct stat info = {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(CreatePrivateFile(path, "second\n"), "File exists");
  EXPECT_EQ(Read("key"), "first\n");
  // Nor through a link to somewhere else.
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(CreatePrivateFile(dir_ + "/link", "x"), "File exists");
  EXPECT_EQ(Names(), (std::vector<std::string>{"key", "link"}));
  EXPECT_EQ(CreatePrivateFile("/dev/full", "x"), "File exists");
}

// Bytes of disk that `fd`'s file holds, and its size.
std::pair<std::uint64_t, std::uint64_t> DiskAndSize(int fd) {
  struct stat info = {};
  EXPECT_EQ(fstat(fd, &info), 0);
  return {static_cast<std::uint64_t>(info.st_blocks) * 512,
          static_cast<std::uint64_t>(info.st_size)};
}

// The blocks come at once, the size only with the writes; what a run left unwritten past the
// end is given back when the object goes; appends are reserved at the end; small sizes, pipes
// and a file of no room are left alone.
TEST_F(FileBesideTest, PreallocationReservesWithoutGrowingAndGivesBackTheRest) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::string chunk(kMiB, 'x');
  const int fd = open((dir_ + "/out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    const Preallocation room(fd, 4 * kMiB);
    if (!room.reserved()) GTEST_SKIP() << "this file system cannot reserve blocks";
    EXPECT_GE(DiskAndSize(fd).first, 4 * kMiB);
    EXPECT_EQ(DiskAndSize(fd).second, 0U);
    EXPECT_EQ(WriteAll(fd, chunk), "");  // a run that stops after a quarter
  }
  EXPECT_EQ(DiskAndSize(fd).second, kMiB);
  EXPECT_LT(DiskAndSize(fd).first, 2 * kMiB) << "the reservation past the end stayed";
  EXPECT_EQ(Read("out"), chunk);

  // Written in full: every reserved block is the file's, and its bytes are the ones written.
  {
    const Preallocation room(fd, 2 * kMiB);
    EXPECT_TRUE(room.reserved());
    EXPECT_GE(DiskAndSize(fd).first, 3 * kMiB);
    EXPECT_EQ(WriteAll(fd, chunk), "");
    EXPECT_EQ(WriteAll(fd, chunk), "");
  }
  EXPECT_EQ(DiskAndSize(fd).second, 3 * kMiB);
  EXPECT_EQ(Read("out"), chunk + chunk + chunk);
  close(fd);

  // A file opened to append to may have other writers: nothing is reserved, so nothing is
  // given back past an end another writer moves. One writes while the reservation lives.
  const int append = open((dir_ + "/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const int other = open((dir_ + "/out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(append, 0);
  ASSERT_GE(other, 0);
  {
    const Preallocation room(append, 2 * kMiB);
    EXPECT_FALSE(room.reserved());
    EXPECT_EQ(WriteAll(other, chunk), "");
  }
  EXPECT_EQ(DiskAndSize(append).second, 4 * kMiB);
  close(append);
  close(other);
  EXPECT_EQ(Read("out"), chunk + chunk + chunk + chunk);

  const int small = open((dir_ + "/small").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(small, 0);
  EXPECT_FALSE(Preallocation(small, Preallocation::kPreallocateFrom - 1).reserved());
  EXPECT_EQ(DiskAndSize(small).first, 0U);
  close(small);
  const std::vector<int> pipe = Pipe();
  EXPECT_FALSE(Preallocation(pipe[1], 4 * kMiB).reserved());
  close(pipe[0]);
  close(pipe[1]);
}

}  // namespace
}  // namespace noltcrypt::cli
