// SPDX-License-Identifier: Apache-2.0
#include "demo/metrics.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>

#include "demo/output.hpp"

namespace noltcrypt::demo {
namespace {

// Far above any real host; stops the doubling below if the kernel keeps refusing.
constexpr std::size_t kMaxCpuSetSize = std::size_t{1} << 22;

// Both are initialised before main, in this order (same translation unit), so the cap
// starts from the count taken at program start.
const int gProcessorCount = []() noexcept {
  const int count = QueryAffinityCpuCount();
  return count > 0 ? count : 1;
}();
std::atomic<int> gThreadCap{gProcessorCount};

}  // namespace

int ThreadCap(int value) noexcept {
  if (value < 1) return gThreadCap.load();
  return gThreadCap.exchange(value);
}

int ProcessorCount() noexcept { return gProcessorCount; }

int QueryAffinityCpuCount() noexcept {
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  std::size_t setSize = CPU_SETSIZE;
  if (configured > CPU_SETSIZE && static_cast<unsigned long>(configured) < kMaxCpuSetSize) {
    setSize = static_cast<std::size_t>(configured);
  }
  // The kernel answers EINVAL while the set is smaller than its own CPU mask.
  for (; setSize <= kMaxCpuSetSize; setSize *= 2) {
    cpu_set_t* set = CPU_ALLOC(setSize);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(setSize);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

int ParseStatusThreads(std::string_view status) noexcept {
  constexpr std::string_view kField = "Threads:";
  std::size_t at = 0;
  while (status.substr(at, kField.size()) != kField) {
    at = status.find('\n', at);
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  at += kField.size();
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  long long value = 0;
  bool any = false;
  for (; at < status.size() && status[at] >= '0' && status[at] <= '9'; ++at) {
    value = value * 10 + (status[at] - '0');
    if (value > INT_MAX) return 0;
    any = true;
  }
  return any ? static_cast<int>(value) : 0;
}

int TaskCount() noexcept {
  // The status file is about 1.5 KiB; the Threads: line sits well inside the first 4 KiB.
  char buffer[8192];
  std::size_t size = 0;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (size < sizeof buffer) {
      const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      size += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const int count = ParseStatusThreads(std::string_view(buffer, size));
  return count > 0 ? count : 1;
}

void PrintOldStyleMetrics() {
  ThreadCap(4);
  WriteOut("Operating system is: " + std::string(kOperatingSystem) + "\n");
  WriteOut("The program is using " + std::to_string(TaskCount()) + " go routines\n");
  const int maxThreads = ThreadCap(0);
  WriteOut("The program is configured to " + std::to_string(maxThreads) + " max threads ");
  WriteOut("- the host has " + std::to_string(ProcessorCount()) + " cpus");
}

}  // namespace noltcrypt::demo
