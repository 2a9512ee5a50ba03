// SPDX-License-Identifier: Apache-2.0
// Runs the built noltcrypt-demo as a child process with a controlled environment and checks
// what it writes, on both output streams, and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"
#include "cpu_list.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

constexpr const char* kDemo = NOLTCRYPT_DEMO_BINARY;

const std::string kKey128 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey192 = kKey128 + "1011121314151617";
const std::string kKey256 = kKey192 + "18191a1b1c1d1e1f";

enum class Stdout {
  kPipe,               // read to the end
  kReaderGone,         // a pipe whose read end is closed before the child starts
  kReaderLeavesEarly,  // a pipe whose reader leaves after the first line
  kClosed,             // fd 1 not open at all
  kFull,               // /dev/full: every write fails with ENOSPC
  kFullPipe,           // a pipe already full, so the child's first write waits (see whileBlocked)
};

struct Child {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment
  std::vector<int> cpus;          // affinity set; empty keeps the test's own
  Stdout out = Stdout::kPipe;
  // With kFullPipe: runs while the child waits in its first write to fd 1; then the pipe is
  // read as with kPipe, and the filler is not part of the outcome.
  std::function<void(pid_t)> whileBlocked;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // as from waitpid
};

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes to the pipe until it holds all it can; returns how many bytes that took.
std::size_t FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'f');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The flag belongs to the open pipe, which the child shares: its write must wait.
  fcntl(fd, F_SETFL, flags);
  return filled;
}

// True once the process is inside write(1, ...), as /proc/PID/syscall shows it ("1 0x1 ...").
// False if it ends first.
bool WaitUntilWritingToStdout(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  for (int tries = 0; tries < 20000; ++tries) {
    std::ifstream file(path);
    std::string call;
    std::string fd;
    if (file >> call >> fd && call == "1" && fd == "0x1") return true;
    siginfo_t ended = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// fork+exec rather than posix_spawn: the child's affinity set is chosen between the two.
Outcome RunChild(Child child) {
  Outcome outcome;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return outcome;
  }
  int childOut = outPipe[1];
  if (child.out == Stdout::kFull) childOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (child.out == Stdout::kReaderGone) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  std::size_t filler = 0;
  if (child.out == Stdout::kFullPipe) filler = FillPipe(outPipe[1]);

  std::vector<char*> argv = CStrings(child.argv);
  std::vector<char*> envp = CStrings(child.env);
  cpu_set_t* cpuSet = nullptr;
  std::size_t cpuSetSize = 0;
  if (!child.cpus.empty()) {
    int highest = 0;
    for (int cpu : child.cpus) highest = std::max(highest, cpu);
    cpuSet = CPU_ALLOC(highest + 1);
    cpuSetSize = CPU_ALLOC_SIZE(highest + 1);
    CPU_ZERO_S(cpuSetSize, cpuSet);
    for (int cpu : child.cpus) CPU_SET_S(cpu, cpuSetSize, cpuSet);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;

  const pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only. SIGPIPE back to its default, so the child's own
    // handling of a gone reader is what is tested, not a disposition inherited from here.
    sigaction(SIGPIPE, &defaultAction, nullptr);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    if (cpuSet != nullptr && sched_setaffinity(0, cpuSetSize, cpuSet) != 0) _exit(126);
    if (child.out == Stdout::kClosed) {
      close(STDOUT_FILENO);
    } else if (dup2(childOut, STDOUT_FILENO) < 0) {
      _exit(125);
    }
    if (dup2(errPipe[1], STDERR_FILENO) < 0) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (cpuSet != nullptr) CPU_FREE(cpuSet);
  close(outPipe[1]);
  close(errPipe[1]);
  if (child.out == Stdout::kFull) close(childOut);
  const bool readsOut = child.out == Stdout::kPipe || child.out == Stdout::kReaderLeavesEarly ||
                        child.out == Stdout::kFullPipe;
  if (!readsOut && outPipe[0] >= 0) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return outcome;
  }

  struct Stream {
    int fd;
    std::string* text;
  };
  if (child.out == Stdout::kFullPipe) {
    if (WaitUntilWritingToStdout(pid)) {
      child.whileBlocked(pid);
    } else {
      ADD_FAILURE() << "the child never waited in a write to its standard output";
    }
  }
  std::vector<Stream> open = {{errPipe[0], &outcome.err}};
  if (outPipe[0] >= 0) open.push_back({outPipe[0], &outcome.out});
  while (!open.empty()) {
    std::vector<pollfd> fds;
    for (const Stream& s : open) fds.push_back({s.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) open[i].text->append(buffer, static_cast<std::size_t>(n));
      const bool leaveEarly = child.out == Stdout::kReaderLeavesEarly &&
                              open[i].text == &outcome.out &&
                              outcome.out.find('\n') != std::string::npos;
      if (n <= 0 || leaveEarly) {
        close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  if (filler > 0) {
    EXPECT_TRUE(outcome.out.compare(0, filler, std::string(filler, 'f')) == 0)
        << "the filler came back changed";
    outcome.out.erase(0, filler);
  }
  return outcome;
}

Child Demo(std::vector<std::string> env, std::vector<std::string> args = {}) {
  Child child;
  child.argv = {kDemo};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = std::move(env);
  return child;
}

std::vector<std::string> KeyEnv(const std::string& key) { return {"NOLTCRYPT_KEY=" + key}; }

// `text` with the characters from `at` on overwritten by `with`.
std::string Overwritten(std::string text, std::size_t at, const std::string& with) {
  return text.replace(at, with.size(), with);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  return lines;
}

bool ExitedZero(const Outcome& outcome) {
  return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0;
}

std::string Report(int cpus) {
  return "Operating system is: linux\n"
         "The program is using 1 go routines\n"
         "The program is configured to 4 max threads - the host has " +
         std::to_string(cpus) + " cpus";
}

// Checks a whole successful run and returns its sealed text ("" if the run was wrong).
std::string ExpectSuccess(const Outcome& outcome, const std::vector<std::uint8_t>& key, int cpus) {
  EXPECT_TRUE(ExitedZero(outcome)) << "wait status " << outcome.status;
  EXPECT_EQ(outcome.err, "");
  const std::vector<std::string> lines = Split(outcome.out);
  if (lines.size() != 6) {
    ADD_FAILURE() << "expected 5 lines and an unterminated one:\n" << outcome.out;
    return "";
  }
  const std::string kSealedPrefix = "Encrypted: ";
  EXPECT_EQ(lines[0].substr(0, kSealedPrefix.size()), kSealedPrefix);
  const std::string sealed = lines[0].substr(kSealedPrefix.size());
  EXPECT_EQ(sealed.size(), 56u) << sealed;
  EXPECT_TRUE(sealed.ends_with("=") && !sealed.ends_with("==")) << sealed;
  const auto opened = Decrypt(sealed, key);
  EXPECT_FALSE(opened.error) << opened.error.message();
  EXPECT_EQ(opened.value, "hello, world!");

  EXPECT_EQ(lines[1], "Decrypted: hello, world!");

  // A positive elapsed time in any of its forms, fractions trimmed.
  static const std::regex kGenerated(
      "Generated in ("
      "[1-9][0-9]{0,2}ns|"
      "[1-9][0-9]{0,2}(\\.[0-9]{0,2}[1-9])?\xC2\xB5s|"
      "[1-9][0-9]{0,2}(\\.[0-9]{0,5}[1-9])?ms|"
      "([1-9][0-9]*h[0-9]{1,2}m|[1-9][0-9]?m)?[0-9]{1,2}(\\.[0-9]{0,8}[1-9])?s)");
  EXPECT_TRUE(std::regex_match(lines[2], kGenerated)) << lines[2];

  const std::string report = lines[3] + "\n" + lines[4] + "\n" + lines[5];
  EXPECT_EQ(report, Report(cpus));
  return sealed;
}

constexpr std::size_t kLongestKey = 128 * 1024 - sizeof("NOLTCRYPT_KEY=");

// Every byte value an environment string can hold that is not a hexadecimal digit.
std::string NonHexBytes() {
  std::string bytes;
  for (int c = 1; c < 256; ++c) {
    if (!std::isxdigit(c)) bytes += static_cast<char>(c);
  }
  return bytes;
}

int InheritedCpuCount() { return static_cast<int>(test::AllowedCpus().size()); }

TEST(DemoRun, SealsAndOpensUnderEveryKeySize) {
  struct Case {
    const char* name;
    std::string keySetting;
    std::string keyHex;  // the bytes the run must have used
  };
  const std::vector<Case> cases = {
      {"32 digits", kKey128, kKey128},
      {"48 digits", kKey192, kKey192},
      {"64 digits", kKey256, kKey256},
      {"64 upper-case digits", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       kKey256},
      {"mixed case", "aBcDeF0123456789AbCdEf0123456789", "abcdef0123456789abcdef0123456789"},
      {"non-hex at position 64 of 65", kKey256 + "x", kKey256},
      {"lone 65th digit", kKey256 + "f", kKey256},
      {"every non-hex byte after 64 digits", kKey256 + NonHexBytes(), kKey256},
  };
  const int cpus = InheritedCpuCount();
  ASSERT_GE(cpus, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSuccess(RunChild(Demo(KeyEnv(c.keySetting))), test::FromHex(c.keyHex), cpus);
  }
}

TEST(DemoRun, ReportsTheCpusOfItsAffinitySet) {
  const std::vector<int> allowed = test::AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  std::vector<std::vector<int>> sets = {{allowed.front()}, {allowed.back()}};
  if (allowed.size() >= 3) sets.push_back({allowed[0], allowed[1], allowed[2]});
  for (const auto& set : sets) {
    Child child = Demo(KeyEnv(kKey256));
    child.cpus = set;
    SCOPED_TRACE(testing::Message() << set.size() << " cpus from " << set.front());
    ExpectSuccess(RunChild(child), test::FromHex(kKey256), static_cast<int>(set.size()));
  }
}

TEST(DemoRun, KeyOfAWrongSizeEndsWithOneErrorLine) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int decodedSize;
  };
  const std::vector<Case> cases = {
      {"unset", {}, 0},
      {"unset, other variables present", {"HOME=/", "NOLTCRYPT_KEYS=" + kKey256}, 0},
      {"empty", KeyEnv(""), 0},
      {"not hex", KeyEnv(Overwritten(kKey256, 0, "g")), 0},
      {"0x prefix", KeyEnv(Overwritten(kKey256, 0, "0x")), 0},
      {"non-hex at position 10", KeyEnv(Overwritten(kKey256, 10, "-")), 5},
      {"10 digits", KeyEnv(kKey256.substr(0, 10)), 5},
      {"31 digits", KeyEnv(kKey128.substr(0, 31)), 15},
      {"63 digits", KeyEnv(kKey256.substr(0, 63)), 31},
      {"66 digits", KeyEnv(kKey256 + "20"), 33},
      {"space inside", KeyEnv("0001020304050607 08090a0b0c0d0e0f"), 8},
      // The largest value Linux passes in an environment (128 KiB a string, the name and
      // the terminating NUL included); execve refuses anything longer.
      {"the longest key the kernel passes", KeyEnv(std::string(kLongestKey, 'a')),
       static_cast<int>(kLongestKey / 2)},
      {"every byte that is not a hex digit", KeyEnv(NonHexBytes()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunChild(Demo(c.env));
    EXPECT_TRUE(ExitedZero(outcome)) << "wait status " << outcome.status;
    EXPECT_EQ(outcome.out,
              "Error encrypting: aes: invalid key size " + std::to_string(c.decodedSize) + "\n");
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(DemoRun, IgnoresCommandLineArguments) {
  const std::vector<std::string> args = {"--key", kKey128, "-h", "--help", "NOLTCRYPT_KEY=00", ""};
  ExpectSuccess(RunChild(Demo(KeyEnv(kKey256), args)), test::FromHex(kKey256), InheritedCpuCount());

  // A key on the command line is not taken.
  const Outcome outcome = RunChild(Demo({}, {kKey256, "NOLTCRYPT_KEY=" + kKey256}));
  EXPECT_TRUE(ExitedZero(outcome));
  EXPECT_EQ(outcome.out, "Error encrypting: aes: invalid key size 0\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(DemoRun, EveryRunSealsAfresh) {
  const auto key = test::FromHex(kKey256);
  const int cpus = InheritedCpuCount();
  const std::string first = ExpectSuccess(RunChild(Demo(KeyEnv(kKey256))), key, cpus);
  const std::string second = ExpectSuccess(RunChild(Demo(KeyEnv(kKey256))), key, cpus);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // Each opens here, in another process than the one that sealed it.
  EXPECT_EQ(Decrypt(first, key).value, "hello, world!");
  EXPECT_EQ(Decrypt(second, key).value, "hello, world!");
}

// /proc/PID/environ shows the block the process started with, whatever it does later to its
// environ array: the key text must be overwritten there once it is decoded. The child is
// looked at while it waits in its first write, which comes after the decoding.
TEST(DemoRun, KeyTextLeavesTheEnvironmentOnceDecoded) {
  struct Case {
    const char* name;
    std::string key;
    std::string firstLine;  // "" for a successful run
  };
  const std::vector<Case> cases = {
      {"a good key", kKey256, ""},
      {"a key of the wrong size", kKey256.substr(0, 10),
       "Error encrypting: aes: invalid key size 5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    Child child = Demo({"HOME=/", "NOLTCRYPT_KEY=" + c.key, "LANG=C"});
    child.out = Stdout::kFullPipe;
    child.whileBlocked = [&seen](pid_t pid) {
      std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
      std::stringstream text;
      text << file.rdbuf();
      seen = text.str();
    };
    const Outcome outcome = RunChild(child);
    if (c.firstLine.empty()) {
      ExpectSuccess(outcome, test::FromHex(c.key), InheritedCpuCount());
    } else {
      EXPECT_EQ(outcome.out, c.firstLine);
    }
    EXPECT_NE(seen.find("HOME=/"), std::string::npos) << seen;
    EXPECT_NE(seen.find("LANG=C"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(c.key), std::string::npos) << seen;
    EXPECT_EQ(seen.find("NOLTCRYPT_KEY"), std::string::npos) << seen;
  }
}

TEST(DemoRun, ExitsZeroWhenNobodyReadsItsOutput) {
  struct Case {
    const char* name;
    Stdout out;
  };
  const std::vector<Case> cases = {
      {"reader gone before start", Stdout::kReaderGone},
      {"reader leaves after the first line", Stdout::kReaderLeavesEarly},
      {"standard output closed", Stdout::kClosed},
      {"standard output full", Stdout::kFull},
  };
  for (const Case& c : cases) {
    for (const std::string& key : {kKey256, std::string()}) {
      SCOPED_TRACE(testing::Message() << c.name << (key.empty() ? ", error path" : ""));
      Child child = Demo(KeyEnv(key));
      child.out = c.out;
      const Outcome outcome = RunChild(child);
      EXPECT_TRUE(ExitedZero(outcome))
          << "wait status " << outcome.status
          << (WIFSIGNALED(outcome.status) ? ", killed by a signal" : "");
      EXPECT_EQ(outcome.err, "");
      if (c.out == Stdout::kReaderLeavesEarly) {
        EXPECT_TRUE(outcome.out.starts_with(key.empty() ? "Error encrypting: " : "Encrypted: "))
            << outcome.out;
      }
    }
  }
}

// The bytes of each write(2) to fd 1, from an `strace -xx` log.
std::vector<std::string> WritesToStdout(const std::string& log) {
  static const std::regex kWrite(R"re(^write\(1, "((?:\\x[0-9a-f]{2})*)", \d+\) = \d+$)re");
  std::vector<std::string> writes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kWrite)) continue;
    const std::string hex = match[1];
    std::string bytes;
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
      bytes += static_cast<char>(std::stoi(hex.substr(i + 2, 2), nullptr, 16));
    }
    writes.push_back(bytes);
  }
  return writes;
}

TEST(DemoRun, WritesEachLineAndReportPieceAsOneWrite) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "needs " << strace;
  char logPath[] = "/tmp/noltcrypt-demo-strace-XXXXXX";
  const int logFd = mkstemp(logPath);
  ASSERT_GE(logFd, 0);
  close(logFd);

  // Standard output is a pipe here, which stdio would buffer fully.
  Child child;
  child.argv = {strace, "-qq", "-xx", "-s", "4096", "-e", "trace=write", "-o", logPath, kDemo};
  child.env = KeyEnv(kKey256);
  const Outcome outcome = RunChild(child);
  std::ifstream logFile(logPath);
  std::stringstream log;
  log << logFile.rdbuf();
  std::remove(logPath);
  if (!ExitedZero(outcome) && outcome.out.empty()) {
    GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
  }

  const std::vector<std::string> writes = WritesToStdout(log.str());
  ASSERT_EQ(writes.size(), 7u) << log.str();
  EXPECT_TRUE(writes[0].starts_with("Encrypted: ") && writes[0].ends_with("\n")) << writes[0];
  EXPECT_EQ(writes[0].size(), 68u);
  EXPECT_EQ(writes[1], "Decrypted: hello, world!\n");
  EXPECT_TRUE(writes[2].starts_with("Generated in ") && writes[2].ends_with("\n")) << writes[2];
  EXPECT_EQ(writes[3], "Operating system is: linux\n");
  EXPECT_EQ(writes[4], "The program is using 1 go routines\n");
  EXPECT_EQ(writes[5], "The program is configured to 4 max threads ");
  EXPECT_EQ(writes[6], "- the host has " + std::to_string(InheritedCpuCount()) + " cpus");
  std::string all;
  for (const auto& w : writes) all += w;
  EXPECT_EQ(all, outcome.out);
}

}  // namespace
}  // namespace noltcrypt
