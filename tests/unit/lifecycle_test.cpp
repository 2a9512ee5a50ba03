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

HelperRun RunHelper() {
  HelperRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(NOLTCRYPT_EXIT_HELPER, NOLTCRYPT_EXIT_HELPER, static_cast<char*>(nullptr));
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

}  // namespace
}  // namespace noltcrypt
