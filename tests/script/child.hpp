// SPDX-License-Identifier: Apache-2.0
// Runs a built command as a child process with a chosen environment, standard input and
// standard output, and collects both output streams and how it ended. The one way every
// command-line test starts a command: the script runner and the few tests in C++.
#ifndef NOLTCRYPT_TESTS_SCRIPT_CHILD_HPP
#define NOLTCRYPT_TESTS_SCRIPT_CHILD_HPP

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace noltcrypt::test {

enum class Stdin {
  kPipe,      // `input` fed through a pipe, in pieces, while the outputs are read
  kFile,      // `input` in an unnamed regular file
  kClosed,    // fd 0 not open at all
  kHeldOpen,  // a pipe fed `input` and left open until whileBlocked has run
  kPath,      // the file at `inputPath`, opened for reading
};

enum class Stdout {
  kPipe,               // read to the end
  kReaderGone,         // a pipe whose read end is closed before the child starts
  kReaderLeavesEarly,  // a pipe whose reader leaves after the first line
  kClosed,             // fd 1 not open at all
  kFull,               // /dev/full: every write fails with ENOSPC
  kFullPipe,           // a pipe already full, so the child's first write waits
};

struct Child {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // the whole environment
  std::string dir;                // working directory; empty keeps the test's own
  std::vector<int> cpus;          // affinity set; empty keeps the test's own
  std::string input;
  std::string inputPath;
  Stdin in = Stdin::kPipe;
  Stdout out = Stdout::kPipe;
  // With Stdin::kHeldOpen: runs while the child waits in a read of fd 0, having taken all of
  // `input` (at most a pipe's worth), before standard input ends. With
  // Stdout::kFullPipe: runs while the child waits in its first write to fd 1, after which the
  // pipe is read as with kPipe and the filler is not part of the outcome.
  std::function<void(pid_t)> whileBlocked;
  // When set: runs once, as the child first calls pread on a descriptor of the file at
  // `preadPath` (before the call reads), e.g. to change the file between two passes over it.
  // The child is traced until then, and runs untraced after.
  std::string preadPath;
  std::function<void()> beforeFirstPread;
  // A child still running after this is killed, and the outcome says so.
  int timeoutSeconds = 60;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;      // as from waitpid
  std::string problem;  // why the child could not be run or watched; "" when it was
  // With Stdin::kHeldOpen: what was on standard output when whileBlocked ran.
  std::string outWhileBlocked;

  // The exit code, or 128 + the signal that ended it.
  [[nodiscard]] int Code() const;
};

Outcome RunChild(Child child);

// True once `pid` is inside the system call `call` (0 read, 1 write) on `fd`, as
// /proc/PID/syscall shows it; false if it ends first or takes more than about 20 s.
bool WaitUntilInCall(pid_t pid, int call, int fd);

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_SCRIPT_CHILD_HPP
