// SPDX-License-Identifier: Apache-2.0
// Which base64 kernel a process uses: the fastest its CPU runs, or the one that
// NOLTCRYPT_BASE64_KERNEL names, read once in a fresh process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base64.hpp"

namespace noltcrypt::base64 {
namespace {

// Checks which base64 kernel gets picked, both by calling ChooseKernel and ActiveKernel directly
// and by starting a helper program with the variable set, unset or misspelt. CpuHas and Fastest
// work out the expected answer from CPU feature bits, and RunHelper returns what the helper
// printed for comparison. The helper is needed because the choice is read once per process, so a
// changed variable shows only in a new one.
bool CpuHas(const char* kernel) {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(NOLTCRYPT_FORCE_SCALAR_BASE64)
  __builtin_cpu_init();
  if (std::string(kernel) == "avx2") return __builtin_cpu_supports("avx2") != 0;
  if (std::string(kernel) == "avx512") {
    // All four feature bits must be present; a CPU with avx512f but no vbmi2 counts as lacking
    // this kernel.
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0;
  }
#endif
  return std::string(kernel) == "scalar";
}

// Found from the CPU's feature bits here, not from the library's list.
std::string Fastest() {
  // Widest first, since a CPU can report both and the first match wins.
  if (CpuHas("avx512")) return "avx512";
  if (CpuHas("avx2")) return "avx2";
  return "scalar";
}

// The helper's line, run with the variable set to `value` (unset when nothing).
std::string RunHelper(const std::optional<std::string>& value) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // Set in the child after the fork, so the test process keeps its own environment.
    if (value) {
      setenv(kKernelVariable, value->c_str(), 1);
    } else {
      unsetenv(kKernelVariable);
    }
    execl(NOLTCRYPT_KERNEL_HELPER, NOLTCRYPT_KERNEL_HELPER, static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and stdio buffers copied from the
    // test process.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // not finish.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Appending the raw wait status makes a failed helper miss the expected line, so callers need
  // only compare one string.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += " (exit status " + std::to_string(status) + ")";
  return out;
}

struct Request {
  const char* label;
  std::optional<std::string> value;
  const char* wanted;  // the kernel asked for; nullptr: the default
};

void PrintTo(const Request& request, std::ostream* os) { *os << request.label; }

// Labels become test names, so they must be unique and use only letters, digits and underscores.
const Request kRequests[] = {
    {"unset", std::nullopt, nullptr}, {"scalar", "scalar", "scalar"},
    {"avx2", "avx2", "avx2"},         {"avx512", "avx512", "avx512"},
    {"empty", "", nullptr},           {"unknown", "neon", nullptr},
    {"other_case", "AVX2", nullptr},  {"trailing_space", "scalar ", nullptr},
};

class Base64KernelChoice : public testing::TestWithParam<Request> {};

INSTANTIATE_TEST_SUITE_P(Variable, Base64KernelChoice, testing::ValuesIn(kRequests),
                         [](const testing::TestParamInfo<Request>& info) {
                           return std::string(info.param.label);
                         });

TEST_P(Base64KernelChoice, FreshProcessUsesTheNamedKernelOrElseTheFastest) {
  const Request& request = GetParam();
  // Only a request for a real kernel can be skipped; "neon" or "AVX2" still runs and expects the
  // fastest.
  if (request.wanted != nullptr && !CpuHas(request.wanted)) {
    GTEST_SKIP() << "no " << request.wanted << " kernel on this CPU or build";
  }
  const std::string expected = request.wanted != nullptr ? request.wanted : Fastest();
  EXPECT_EQ(RunHelper(request.value), expected + " opens\n");
}

// A kernel the CPU lacks is never chosen, whatever the variable says.
TEST(Base64KernelChoice, KernelTheCpuLacksFallsBackToTheFastest) {
  bool tried = false;
  for (const char* name : {"avx2", "avx512"}) {
    if (CpuHas(name)) continue;
    tried = true;
    EXPECT_EQ(RunHelper(std::string(name)), Fastest() + " opens\n") << name;
  }
  if (!tried) GTEST_SKIP() << "this CPU runs every kernel";
}

TEST(Base64KernelChoice, ChooseKernelMatchesNamesExactly) {
  for (const Kernel* kernel : AvailableKernels()) {
    EXPECT_EQ(&ChooseKernel(kernel->name), kernel);
  }
  // "avx" and "avx5120" would catch a prefix match in either direction.
  for (const char* other : {static_cast<const char*>(nullptr), "", "SCALAR", "avx", "avx5120"}) {
    EXPECT_EQ(&ChooseKernel(other), AvailableKernels().back()) << (other ? other : "null");
  }
  // With the check above, this ties the last entry of AvailableKernels to the fastest kernel found
  // here.
  EXPECT_EQ(ChooseKernel(nullptr).name, Fastest());
}

// Within this process the choice never changes, whatever the variable says later.
TEST(Base64KernelChoice, ReadOnce) {
  const Kernel& first = ActiveKernel();
  const char* before = std::getenv(kKernelVariable);
  // Copied now because setenv may invalidate the pointer getenv returned.
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  // Names a kernel other than the active one, so an avx2 process that read the variable again
  // would switch to scalar.
  setenv(kKernelVariable, first.name == std::string("scalar") ? "avx2" : "scalar", 1);
  EXPECT_EQ(&ActiveKernel(), &first);
  if (saved) {
    setenv(kKernelVariable, saved->c_str(), 1);
  } else {
    unsetenv(kKernelVariable);
  }
}

}  // namespace
}  // namespace noltcrypt::base64
