// SPDX-License-Identifier: Apache-2.0
// The shell command's cases that need more than a script (testdata/*.txt): loops over sizes
// and widths, and looks at the running process from outside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "child.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

using test::AllByteValues;
using test::Child;
using test::Outcome;
using test::Pattern;

constexpr const char* kCli = NOLTCRYPT_CLI_BINARY;

// The scripts' `gen` default, so that the texts here are the ones they make.
constexpr std::uint32_t kSeed = 99;

const std::string kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Outcome RunCli(std::vector<std::string> args, const std::string& input, Child child = {}) {
  child.argv = {kCli};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  if (child.env.empty()) child.env = {"NOLTCRYPT_KEY=" + kKey256};
  child.input = input;
  Outcome outcome = test::RunChild(child);
  EXPECT_EQ(outcome.problem, "");
  EXPECT_EQ(outcome.out.find(kKey256), std::string::npos) << "the key is on standard output";
  EXPECT_EQ(outcome.err.find(kKey256), std::string::npos) << "the key is on standard error";
  return outcome;
}

void ExpectSuccess(const Outcome& outcome) {
  EXPECT_EQ(outcome.Code(), 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Short texts live inside the string object itself, longer ones on the heap: every length
// across that border and the first blocks of the cipher.
TEST(CliRoundTrip, EveryShortLength) {
  for (std::size_t n = 0; n <= 48; ++n) {
    SCOPED_TRACE(testing::Message() << n << " bytes");
    const std::string input = Pattern(n, kSeed);
    const Outcome sealed = RunCli({"seal"}, input);
    ExpectSuccess(sealed);
    const Outcome opened = RunCli({"open"}, sealed.out);
    ExpectSuccess(opened);
    EXPECT_EQ(opened.out.size(), n);
    EXPECT_TRUE(opened.out == input);
  }
}

// A short text and one long enough to go out in several writes.
TEST(CliSeal, WritesOneLineOrLinesOfTheAskedWidth) {
  for (const std::string& input : {AllByteValues(), Pattern(100000, kSeed)}) {
    const std::size_t size = SealedTextSize(input.size());
    for (const std::size_t wrap : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{76},
                                   size - 1, size, size + 1}) {
      SCOPED_TRACE(testing::Message() << input.size() << " bytes, wrap " << wrap);
      std::vector<std::string> args = {"seal"};
      if (wrap != 0) args.insert(args.end(), {"--wrap", std::to_string(wrap)});
      args.emplace_back("--associated-data=row 7");
      const Outcome outcome = RunCli(args, input);
      ExpectSuccess(outcome);
      // Every line but the last is `wrap` long; all end in a line feed.
      std::string joined;
      std::size_t at = 0;
      while (at < outcome.out.size()) {
        const std::size_t end = outcome.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
        const std::size_t width = end - at;
        if (end + 1 < outcome.out.size()) {
          EXPECT_EQ(width, wrap);
        }
        if (wrap != 0) {
          EXPECT_LE(width, wrap);
        }
        joined += outcome.out.substr(at, width);
        at = end + 1;
      }
      EXPECT_EQ(joined.size(), size);
      // The library opens it, wrapped as it is.
      const auto opened = Decrypt(outcome.out, test::FromHex(kKey256), "row 7");
      EXPECT_FALSE(opened.error) << opened.error.message();
      EXPECT_TRUE(opened.value == input);
    }
  }
}

// While the command waits for its input, it has read the key: the text is gone from the
// block /proc/PID/environ shows, and no core file may be written.
TEST(CliKeyHygiene, TheKeyLeavesTheEnvironmentAndNoCoreIsWritten) {
  for (const char* command : {"seal", "open", "reseal"}) {
    SCOPED_TRACE(command);
    std::string environ;
    std::string limits;
    Child child;
    child.env = {"HOME=/", "NOLTCRYPT_KEY=" + kKey256, "LANG=C"};
    child.in = test::Stdin::kHeldOpen;
    child.whileBlocked = [&](pid_t pid) {
      environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
      limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
    };
    const Outcome outcome = RunCli({command}, "", child);
    EXPECT_NE(environ.find("HOME=/"), std::string::npos) << environ;
    EXPECT_NE(environ.find("LANG=C"), std::string::npos) << environ;
    EXPECT_EQ(environ.find(kKey256), std::string::npos) << environ;
    EXPECT_EQ(environ.find("NOLTCRYPT_KEY"), std::string::npos) << environ;
    std::istringstream lines(limits);
    std::string coreLine;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Max core file size")) coreLine = line;
    }
    std::istringstream fields(coreLine.substr(std::string("Max core file size").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << coreLine;
    EXPECT_EQ(hard, "0") << coreLine;
    // The run itself goes on as usual once the input ends.
    EXPECT_EQ(outcome.Code(), std::string(command) == "seal" ? 0 : 1) << outcome.err;
  }
}

// Ended by any signal while it writes, SIGKILL included, the command leaves the target as
// it was and nothing beside it: its new file has no name until it is complete. While it
// runs, that file is open, unnamed, with mode 0600.
TEST(CliOutputFile, ARunEndedByASignalLeavesNoTemporaryAndTheTargetAsItWas) {
  char pattern[] = "/tmp/noltcrypt-cli-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string target = dir + "/target";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL, SIGQUIT, SIGUSR1, SIGALRM, SIGXFSZ}) {
    for (const char* command : {"seal", "open"}) {
      SCOPED_TRACE(testing::Message() << command << ", signal " << signal);
      {
        std::ofstream out(target);
        out << "the old content\n";
      }
      std::vector<std::string> during;
      std::vector<mode_t> unnamedModes;
      Child child;
      child.in = test::Stdin::kHeldOpen;
      child.whileBlocked = [&](pid_t pid) {
        during = Entries(dir);
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const std::string& fd : Entries(fds)) {
          std::error_code ignored;
          const std::string to = std::filesystem::read_symlink(fds + "/" + fd, ignored).string();
          struct stat info = {};
          if (to.starts_with(dir + "/") && to.ends_with(" (deleted)") &&
              stat((fds + "/" + fd).c_str(), &info) == 0) {
            unnamedModes.push_back(info.st_mode & 07777);
          }
        }
        kill(pid, signal);
      };
      const Outcome outcome = RunCli({command, "-o", target}, "", child);
      EXPECT_EQ(outcome.Code(), 128 + signal) << outcome.err;
      EXPECT_EQ(during, std::vector<std::string>{"target"}) << "nothing named beside it";
      EXPECT_EQ(unnamedModes, std::vector<mode_t>{0600}) << "one unnamed file of mode 0600";
      EXPECT_EQ(Entries(dir), std::vector<std::string>{"target"});
      EXPECT_EQ(ReadFile(target), "the old content\n");
    }
  }
  std::remove(target.c_str());
  rmdir(dir.c_str());
}

// --lines writes each output line as soon as it is made: before its input has ended.
TEST(CliLines, WritesEachLineBeforeTheInputEnds) {
  const std::string input = "first\nsecond\n";
  for (const char* command : {"seal", "reseal", "open"}) {
    SCOPED_TRACE(command);
    std::string fed = input;
    if (std::string(command) != "seal") {
      fed = Encrypt("first", test::FromHex(kKey256)).value + "\n" +
            Encrypt("second", test::FromHex(kKey256)).value + "\r\n";
    }
    Child child;
    child.in = test::Stdin::kHeldOpen;
    child.whileBlocked = [](pid_t) {};
    const Outcome outcome = RunCli({command, "--lines"}, fed, child);
    ExpectSuccess(outcome);
    EXPECT_EQ(outcome.outWhileBlocked, outcome.out);
    std::istringstream lines(outcome.out);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 2u) << outcome.out;
    if (std::string(command) == "open") {
      EXPECT_EQ(outcome.out, input);
    } else {
      EXPECT_EQ(Decrypt(got[0], test::FromHex(kKey256)).value, "first");
      EXPECT_EQ(Decrypt(got[1], test::FromHex(kKey256)).value, "second");
    }
  }
}

}  // namespace
}  // namespace noltcrypt
