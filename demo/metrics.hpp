// SPDX-License-Identifier: Apache-2.0
// The runtime report that ends a successful run, and the process facts behind it.
#ifndef NOLTCRYPT_DEMO_METRICS_HPP
#define NOLTCRYPT_DEMO_METRICS_HPP

#include <string_view>

namespace noltcrypt::demo {

// The operating system this program is built for, fixed at compile time.
#if defined(__linux__)
inline constexpr std::string_view kOperatingSystem = "linux";
#else
#error "noltcrypt-demo reads its process facts from Linux interfaces"
#endif

// The process-wide thread cap. A value of 1 or more sets the cap and returns the previous
// one; a value below 1 changes nothing and returns the current cap. Starts at
// ProcessorCount(). Nothing in this program starts worker threads, so the cap is shown,
// not enforced.
int ThreadCap(int value) noexcept;

// CPUs in this process's affinity set as read once at program start; 1 if that read failed
// or found none.
int ProcessorCount() noexcept;

// CPUs in the affinity set right now, 0 on failure. The set is sized at run time, so hosts
// with more CPUs than a fixed cpu_set_t holds (1024) still count right.
int QueryAffinityCpuCount() noexcept;

// Live threads of this process as the kernel counts them, at least 1.
int TaskCount() noexcept;

// The number on the "Threads:" line of /proc/<pid>/status text; 0 when there is no such
// line or it holds no number.
int ParseStatusThreads(std::string_view status) noexcept;

// Sets the thread cap to 4, then writes the four report pieces to standard output, each
// as its own write; the last line has no line feed.
void PrintOldStyleMetrics();

}  // namespace noltcrypt::demo

#endif  // NOLTCRYPT_DEMO_METRICS_HPP
