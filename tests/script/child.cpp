// SPDX-License-Identifier: Apache-2.0
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace noltcrypt::test {
namespace {

// Starts a program with fork and execve over three pipes, feeds its standard input and drains its
// outputs until it ends. RunChild prepares descriptors, argument vectors and the CPU set before
// the fork, because the new process may only make simple system calls. The parent then goes
// through fixed stages: an optional ptrace stage up to the first pread, an optional wait for a
// blocked read or write, the poll loop, and waitpid last. Trouble with the child is reported in
// Outcome::problem.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes to the pipe until it holds all it can; returns how many bytes that took.
std::size_t FillPipe(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  // Nobody reads this pipe yet, so a blocking write would hang once it is full; non-blocking, it
  // fails and ends the loop. A default 64 KiB pipe takes 16 chunks, 65536 bytes.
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

// The -1 left behind marks the descriptor as closed for the later `>= 0` tests, and keeps a second
// call from closing a number that has since been reused.
void CloseIf(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Follows the traced child from its exec to its first pread of `path`, runs `change` there,
// and lets it go on untraced. Returns "" or why that did not happen.
std::string TraceToFirstPread(pid_t pid, const std::string& path,
                              const std::function<void()>& change) {
  // A child that blocks before its pread (its output is not read while it is traced) is
  // killed after a while, so that the run ends and says so.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  // The kill makes the waitpid in the loop below return, so the tracing ends with a reason instead
  // of hanging. Returns go through `stop`, because destroying a thread that was not joined
  // terminates the process.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; })) {
      kill(pid, SIGKILL);
    }
  });
  const auto stop = [&](std::string why) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      finished = true;
    }
    done.notify_one();
    watchdog.join();
    return why;
  };
  std::error_code ignored;
  // The links under /proc/PID/fd show resolved absolute paths, so the wanted path is resolved too
  // before the two are compared as text.
  const std::string want = std::filesystem::weakly_canonical(path, ignored).string();
  int status = 0;
  // After PTRACE_TRACEME a successful execve stops the child with SIGTRAP; an exit seen here
  // instead means that setup or exec failed.
  if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
    return stop("the traced child never ran");
  // TRACESYSGOOD sets bit 0x80 in the stop signal of system calls, which tells them from a real
  // SIGTRAP. EXITKILL takes the child down if this process dies.
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  int pass = 0;  // a signal to hand on
  for (;;) {
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, pass) != 0) return stop("ptrace failed");
    pass = 0;
    if (waitpid(pid, &status, 0) != pid) return stop("waitpid failed");
    if (WIFEXITED(status) || WIFSIGNALED(status))
      return stop("the child ended before reading " + path);
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      // A plain SIGTRAP is dropped; another signal is delivered when the child is next resumed, as
      // it would be without tracing.
      pass = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info = {};
    // Each call stops the child on entry and again on exit. Only the entry counts, since at the
    // exit the data would already have been read.
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY || info.entry.nr != SYS_pread64) {
      continue;
    }
    const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" +
                           std::to_string(static_cast<int>(info.entry.args[0]));
    if (std::filesystem::read_symlink(fd, ignored).string() != want) continue;
    // The child is held at the entry of its pread, so that very read already sees the change.
    change();
    ptrace(PTRACE_DETACH, pid, nullptr, 0);
    return stop("");
  }
}

}  // namespace

// A child killed by SIGKILL (9) gives 137. A status still at its initial -1 is neither an exit nor
// a signal, so it gives -1.
int Outcome::Code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool WaitUntilInCall(pid_t pid, int call, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  std::ostringstream wantFd;
  // The file shows the call number in decimal but its arguments in hex: a read of fd 0 starts "0
  // 0x0", and fd 10 would be "0xa".
  wantFd << "0x" << std::hex << fd;
  for (int tries = 0; tries < 20000; ++tries) {
    std::ifstream file(path);
    std::string seenCall;
    std::string seenFd;
    if (file >> seenCall >> seenFd && seenCall == std::to_string(call) && seenFd == wantFd.str()) {
      return true;
    }
    siginfo_t ended = {};
    // WNOWAIT leaves an ended child to be reaped, so RunChild's waitpid still gets its status.
    // With WNOHANG the call also returns 0 when nothing has ended, hence the check of si_pid.
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// fork+exec rather than posix_spawn: the child's affinity set and directory are chosen
// between the two.
Outcome RunChild(Child child) {
  Outcome outcome;
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Close-on-exec keeps the child from holding the write end of its own standard input, which
  // would stop it from ever seeing the end of input.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    outcome.problem = "pipe2 failed";
    return outcome;
  }
  int childIn = inPipe[0];
  if (child.in == Stdin::kFile) {
    childIn = memfd_create("stdin", MFD_CLOEXEC);
    // The write moves the file offset, which the child's copy of the descriptor shares, so it must
    // go back to 0 before the child reads.
    if (write(childIn, child.input.data(), child.input.size()) !=
            static_cast<ssize_t>(child.input.size()) ||
        lseek(childIn, 0, SEEK_SET) != 0) {
      outcome.problem = "could not fill the input file";
    }
  }
  if (child.in == Stdin::kPath) {
    childIn = open(child.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (childIn < 0) outcome.problem = "cannot open " + child.inputPath;
  }
  int childOut = outPipe[1];
  if (child.out == Stdout::kFull) childOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (child.out == Stdout::kReaderGone) CloseIf(outPipe[0]);
  std::size_t filler = 0;
  if (child.out == Stdout::kFullPipe) filler = FillPipe(outPipe[1]);

  // These pointers borrow from `child`, whose strings must stay unchanged until the exec.
  std::vector<char*> argv = CStrings(child.argv);
  std::vector<char*> envp = CStrings(child.env);
  cpu_set_t* cpuSet = nullptr;
  std::size_t cpuSetSize = 0;
  if (!child.cpus.empty()) {
    const int highest = *std::max_element(child.cpus.begin(), child.cpus.end());
    // The set is sized by the highest CPU number, so numbers beyond the fixed cpu_set_t fit as
    // well.
    cpuSet = CPU_ALLOC(highest + 1);
    cpuSetSize = CPU_ALLOC_SIZE(highest + 1);
    CPU_ZERO_S(cpuSetSize, cpuSet);
    for (int cpu : child.cpus) CPU_SET_S(cpu, cpuSetSize, cpuSet);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  const char* dir = child.dir.empty() ? nullptr : child.dir.c_str();

  const bool traced = !child.preadPath.empty();
  const pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only. SIGPIPE back to its default, so the child's own
    // handling of a gone reader is what is tested, not a disposition inherited from here.
    sigaction(SIGPIPE, &defaultAction, nullptr);
    // The signal mask survives execve, so one blocked here would stay blocked in the program.
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    // The exit status tells which step failed: 126 affinity or directory, 125 descriptors, 124
    // tracing, 127 exec.
    if (cpuSet != nullptr && sched_setaffinity(0, cpuSetSize, cpuSet) != 0) _exit(126);
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    if (child.in == Stdin::kClosed) {
      close(STDIN_FILENO);
    } else if (dup2(childIn, STDIN_FILENO) < 0) {
      _exit(125);
    }
    if (child.out == Stdout::kClosed) {
      close(STDOUT_FILENO);
    } else if (dup2(childOut, STDOUT_FILENO) < 0) {
      _exit(125);
    }
    // dup2 clears close-on-exec on the copy, so the copy survives the exec while the original
    // closes.
    if (dup2(errPipe[1], STDERR_FILENO) < 0) _exit(125);
    if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(124);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (cpuSet != nullptr) CPU_FREE(cpuSet);
  // The parent must drop the child's ends: an output pipe reports its end only when no write end
  // is left open.
  close(inPipe[0]);
  if (childIn != inPipe[0]) close(childIn);
  close(outPipe[1]);
  if (childOut != outPipe[1]) close(childOut);
  close(errPipe[1]);
  const bool readsOut = child.out == Stdout::kPipe || child.out == Stdout::kReaderLeavesEarly ||
                        child.out == Stdout::kFullPipe;
  if (!readsOut) CloseIf(outPipe[0]);
  int inFd = inPipe[1];
  const bool feeds = child.in == Stdin::kPipe || child.in == Stdin::kHeldOpen;
  // With nothing to feed, closing now gives the child an immediate end of input; kHeldOpen needs
  // the pipe open even when empty.
  if (!feeds || (child.input.empty() && child.in != Stdin::kHeldOpen)) CloseIf(inFd);
  if (pid < 0) {
    outcome.problem = "fork failed";
    return outcome;
  }

  if (traced) {
    if (std::string why = TraceToFirstPread(pid, child.preadPath, child.beforeFirstPread);
        !why.empty()) {
      outcome.problem = why;
    }
  }
  if (child.in == Stdin::kHeldOpen) {
    if (write(inFd, child.input.data(), child.input.size()) !=
        static_cast<ssize_t>(child.input.size())) {
      outcome.problem = "could not feed standard input";
    }
    // A read blocks only on an empty pipe, so seeing the child wait there shows that it has taken
    // all the input.
    if (WaitUntilInCall(pid, 0, 0)) {
      // What the child wrote before its input ended.
      if (outPipe[0] >= 0) {
        // Non-blocking, so draining stops when the pipe is empty instead of waiting on a child
        // that is itself waiting.
        fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
        char buffer[65536];
        for (ssize_t n; (n = read(outPipe[0], buffer, sizeof buffer)) > 0;) {
          outcome.out.append(buffer, static_cast<std::size_t>(n));
        }
        fcntl(outPipe[0], F_SETFL, 0);
      }
      outcome.outWhileBlocked = outcome.out;
      child.whileBlocked(pid);
    } else {
      outcome.problem = "the child never waited in a read of its standard input";
    }
    CloseIf(inFd);
  }
  if (child.out == Stdout::kFullPipe) {
    // This comes before the poll loop, whose reading would make room and release the blocked
    // write.
    if (WaitUntilInCall(pid, 1, 1)) {
      child.whileBlocked(pid);
    } else {
      outcome.problem = "the child never waited in a write to its standard output";
    }
  }

  // Feed standard input while reading both outputs, so that no pipe fills up and stalls.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  std::vector<std::pair<int, std::string*>> reads = {{errPipe[0], &outcome.err}};
  if (outPipe[0] >= 0) reads.emplace_back(outPipe[0], &outcome.out);
  struct sigaction ignore = {};
  struct sigaction oldPipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);  // the child may stop reading early
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(child.timeoutSeconds);
  while (!reads.empty() || inFd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      outcome.problem = "killed after " + std::to_string(child.timeoutSeconds) + " s";
      for (auto& r : reads) close(r.first);
      reads.clear();
      CloseIf(inFd);
      break;
    }
    std::vector<pollfd> fds;
    for (const auto& r : reads) fds.push_back({r.first, POLLIN, 0});
    // Standard input goes last, so that fds[i] still matches reads[i] and fds.back() is the input.
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), 500) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && fds.back().revents != 0) {
      const ssize_t n = write(inFd, child.input.data() + fed,
                              std::min<std::size_t>(child.input.size() - fed, 1 << 16));
      if (n > 0) fed += static_cast<std::size_t>(n);
      // If the child has closed its input, the write fails with EPIPE; the rest counts as fed so
      // that the pipe is closed.
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = child.input.size();
      if (fed == child.input.size()) CloseIf(inFd);
    }
    // Going backwards, an erase leaves the indexes still to be visited valid.
    for (std::size_t i = reads.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) reads[i].second->append(buffer, static_cast<std::size_t>(n));
      // The whole piece just read is kept, so the output may hold more than the first line.
      const bool leaveEarly = child.out == Stdout::kReaderLeavesEarly &&
                              reads[i].second == &outcome.out &&
                              outcome.out.find('\n') != std::string::npos;
      if (n <= 0 || leaveEarly) {
        close(reads[i].first);
        reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  sigaction(SIGPIPE, &oldPipe, nullptr);
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  if (filler > 0) {
    // The filler was written first, so it must come back ahead of the child's own output before it
    // is cut off.
    if (outcome.out.compare(0, filler, std::string(filler, 'f')) != 0) {
      outcome.problem = "the filler came back changed";
    }
    outcome.out.erase(0, std::min(filler, outcome.out.size()));
  }
  return outcome;
}

}  // namespace noltcrypt::test
