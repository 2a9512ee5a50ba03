// SPDX-License-Identifier: Apache-2.0
// The demo's cases that need more than a script (testdata/*.txt): the process looked at while
// it waits in a write, and its writes as strace sees them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "child.hpp"
#include "cpu_list.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

constexpr const char* kDemo = NOLTCRYPT_DEMO_BINARY;

const std::string kKey128 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey192 = kKey128 + "1011121314151617";
const std::string kKey256 = kKey192 + "18191a1b1c1d1e1f";

using test::Child;
using test::Outcome;
using test::RunChild;
using test::Stdout;

Child Demo(std::vector<std::string> env, std::vector<std::string> args = {}) {
  Child child;
  child.argv = {kDemo};
  child.argv.insert(child.argv.end(), args.begin(), args.end());
  child.env = std::move(env);
  return child;
}

std::vector<std::string> KeyEnv(const std::string& key) { return {"NOLTCRYPT_KEY=" + key}; }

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

int InheritedCpuCount() { return static_cast<int>(test::AllowedCpus().size()); }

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
