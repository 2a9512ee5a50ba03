// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

struct HelperRun {
  int status = -1;
  std::string out;
};

HelperRun RunHelper(const char* helper = NOLTCRYPT_EXIT_HELPER) {
  HelperRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(helper, helper, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[512];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) {
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  }
  return run;
}

// After OpenSSL's exit cleanup, a call that reached OpenSSL would abort the process; it
// must fail with an error instead, from an atexit handler and from a static destructor.
TEST(ProcessExit, CallsDuringExitFailWithAnError) {
  const HelperRun run = RunHelper();
  ASSERT_TRUE(WIFEXITED(run.status)) << "helper died, output:\n" << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  std::string expected;
  for (const char* where : {"atexit", "destructor"}) {
    expected.append(where).append(" ");
    expected.append(std::to_string(static_cast<int>(ErrorCode::kInternal)));
    expected.append(" process is exiting\n");
  }
  EXPECT_EQ(run.out, expected);
}

// Every public entry, from a handler that runs after OpenSSL's cleanup, on objects made
// before exit and new ones alike: each call that would reach OpenSSL fails with the same
// error (a stream part way through included), kept strings are left empty, the calls that
// reach no OpenSSL answer as always, and what was made before exit is destroyed cleanly.
TEST(ProcessExit, EveryEntryAfterOpenSslsCleanupFailsWithAnError) {
  const HelperRun run = RunHelper(NOLTCRYPT_EXIT_ENTRIES_HELPER);
  ASSERT_TRUE(WIFEXITED(run.status)) << "helper died, output:\n" << run.out;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
  std::string exiting = " ";
  exiting.append(std::to_string(static_cast<int>(ErrorCode::kInternal)));
  exiting.append(" process is exiting\n");
  std::string expected;
  for (const char* entry : {"Encrypt", "Encrypt+ad", "Decrypt", "Decrypt+ad", "GenerateKey",
                            "Sealer::New", "Sealer::Seal", "Sealer::Open", "Sealer::SealInto"}) {
    expected.append(entry).append(exiting);
  }
  expected.append("  out.size() = 0\nSealer::OpenInto").append(exiting);
  expected.append("  out.size() = 0\n");
  // The seal in main and the stream made there.
  expected += "Sealer::SealCount = 2\n";
  for (const char* entry :
       {"OpenWithAny", "SealingStream::New", "SealingStream::Update", "SealingStream::Finish"}) {
    expected.append(entry).append(exiting);
  }
  expected += "  out.size() = 0\n";
  for (const char* entry :
       {"OpeningStream::New", "OpeningStream::Update", "OpeningStream::Verify"}) {
    expected.append(entry).append(exiting);
  }
  expected.append(
      "  spool.size() = 0\n"
      "OpeningStream::keyIndex = 0\n"
      "OpeningStream::plaintextSize = 5\n"
      "OpeningStream::NextRecordSize = 21\n"
      "OpeningStream::Release");
  expected.append(exiting);
  expected.append(
      "  plaintext.size() = 0\n"
      "Wipe = 0\n"
      "SealedTextSize = 44\n"
      "IsKeySize = 1\n"
      "operator<< shown\n"
      "destroyed\n");
  EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace noltcrypt
