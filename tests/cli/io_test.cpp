// SPDX-License-Identifier: Apache-2.0
#include "cli/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace noltcrypt::cli {
namespace {

std::string Pattern(std::size_t n) {
  std::string text(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1103515245U + 12345U;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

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
  const std::string data = Pattern(3 * 1024 * 1024 + 17);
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
  const std::string data = Pattern(8 * 1024 * 1024 + 5);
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
    const std::string data = Pattern(c.size);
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

}  // namespace
}  // namespace noltcrypt::cli
