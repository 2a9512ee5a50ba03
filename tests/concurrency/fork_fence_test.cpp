// SPDX-License-Identifier: Apache-2.0
// The fork fence: a fork waits, asleep, for other threads' fenced calls, never for its own
// thread's, whatever point of a fence's door or exit a signal handler forks from; and each
// fenced kind of call keeps children of a busy fresh process from inheriting a lock held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "sealed_nonces.hpp"
#include "test_util.hpp"

extern char** environ;

namespace noltcrypt {
namespace {

using lifecycle::ForkFence;
using test::Nonce;

// Runs `body` in a child and says whether it returned true in time: a fork that waits for
// ever fails the test instead of hanging it.
template <typename Body>
bool FinishesInChild(Body&& body, std::chrono::seconds limit) {
  auto child = test::InChild([&](std::vector<Nonce>&) { return body(); }, limit);
  return child.ok;
}

bool ForkAndReap() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  if (pid < 0) return false;
  return test::WaitFor(pid, std::chrono::seconds(5)) == 0;
}

class ForkInsideFences : public testing::TestWithParam<int> {};

TEST_P(ForkInsideFences, ForkDoesNotWaitForItsOwnThread) {
  const int depth = GetParam();
  EXPECT_TRUE(FinishesInChild(
      [depth] {
        std::vector<std::unique_ptr<ForkFence>> fences;
        for (int i = 0; i < depth; ++i) fences.push_back(std::make_unique<ForkFence>());
        const bool forked = ForkAndReap();
        fences.clear();
        // Left whole: a later fork from outside any fence goes through as well.
        return forked && ForkAndReap();
      },
      std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Depths, ForkInsideFences, testing::Values(1, 2, 3));

// A thread that does nothing but go in and out of fences, one and two deep, gets signals at
// random moments; its handler forks. Most land at the door or on the way out.
std::atomic<int> gHandled{0};
std::atomic<int> gForkFailures{0};

void ForkFromHandler(int) {
  const int saved = errno;
  if (!ForkAndReap()) ++gForkFailures;
  ++gHandled;
  errno = saved;
}

TEST(ForkFence, ForkFromASignalHandlerAnywhereInAFence) {
  if (test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot fork in a signal handler";
  constexpr int kSignals = 1000;
  EXPECT_TRUE(FinishesInChild(
      [] {
        struct sigaction action {};
        action.sa_handler = ForkFromHandler;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGUSR1, &action, nullptr) != 0) return false;
        std::atomic<bool> stop{false};
        std::thread fencing([&] {
          while (!stop) {
            { const ForkFence one; }
            {
              const ForkFence outer;
              const ForkFence inner;
            }
          }
        });
        for (int i = 0; i < kSignals; ++i) {
          const int before = gHandled.load();
          pthread_kill(fencing.native_handle(), SIGUSR1);
          while (gHandled.load() == before) std::this_thread::yield();
        }
        stop = true;
        fencing.join();
        return gForkFailures == 0 && gHandled == kSignals;
      },
      std::chrono::seconds(60)));
}

// Its fds, closed as it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The FIFO's writer end, opened once the helper's first call has opened it to read.
int OpenWriterWhenRead(const std::string& fifo, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

// A first call reads OpenSSL's configuration from a FIFO that is fed two seconds late; the
// main thread forks meanwhile. The fork waits until the call is done, asleep.
TEST(ForkFence, ForkWaitsAsleepForAFirstCallReadingItsConfiguration) {
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "fork-conf-XXXXXX").string();
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path dir = dirTemplate;
  const std::string fifo = (dir / "openssl.cnf").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int toHelper[2], fromHelper[2];
  ASSERT_EQ(pipe2(toHelper, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromHelper, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toHelper[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromHelper[1], STDOUT_FILENO);
  std::vector<std::string> env = {"OPENSSL_CONF=" + fifo};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("OPENSSL_CONF=")) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char mode[] = "conf-wait";
  char helper[] = NOLTCRYPT_FORK_PROBE_HELPER;
  char* argv[] = {helper, mode, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, helper, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(toHelper[0]);
  close(fromHelper[1]);
  const Fd go(toHelper[1]), report(fromHelper[0]);
  ASSERT_EQ(spawned, 0);

  {
    const Fd conf(OpenWriterWhenRead(fifo, std::chrono::seconds(10)));
    ASSERT_GE(conf.fd, 0) << "the helper's first call never opened its configuration";
    ASSERT_EQ(write(go.fd, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string text = "# a configuration that sets nothing\n";
    ASSERT_EQ(write(conf.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }  // closed: the helper's read ends

  std::string line;
  pollfd pfd{report.fd, POLLIN, 0};
  char buf[256];
  while (poll(&pfd, 1, 10'000) > 0) {
    const ssize_t n = read(report.fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const auto status = test::WaitFor(pid, std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << line;
  long long wallUs = 0, cpuUs = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lld %lld", &wallUs, &cpuUs), 2) << line;
  // It did wait for the call (the test saw to that), and used at most 5 % of a core doing so.
  EXPECT_GE(wallUs, 1'500'000) << "the fork did not wait for the fenced call";
  EXPECT_LE(cpuUs * 20, wallUs) << "the waiting fork used " << cpuUs << " µs of CPU in " << wallUs
                                << " µs";
}

// Fresh processes fork while their threads make first calls of one kind. Without the fence
// around that kind of call, some child inherits one of OpenSSL's locks held and hangs.
class FreshProcessForks : public testing::TestWithParam<const char*> {};

TEST_P(FreshProcessForks, EveryChildSealsOpensAndExits) {
  if (test::kThreadSanitizer || test::kForkUnsafeAllocator) {
    GTEST_SKIP() << "the sanitizer's runtime is not fork-safe with other threads running";
  }
  constexpr int kTrials = 10;
  int failedTrials = 0;
  std::string reports;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string command = std::string(NOLTCRYPT_FORK_PROBE_HELPER) + " " + GetParam() + " 20";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[256];
    std::string report;
    while (std::fgets(buf, sizeof buf, out) != nullptr) report += buf;
    const int status = pclose(out);
    if (status != 0) {
      ++failedTrials;
      reports += "trial " + std::to_string(trial) + ": " + report;
    }
  }
  EXPECT_EQ(failedTrials, 0) << reports;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreshProcessForks,
                         testing::Values("first-calls", "error-queue", "rand-fallback"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace noltcrypt
