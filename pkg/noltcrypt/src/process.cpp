// SPDX-License-Identifier: Apache-2.0
#include "process.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace noltcrypt::process {

void* MapWipedOnFork(std::size_t size) noexcept {
  if (size == 0) return nullptr;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  if (madvise(mem, size, MADV_WIPEONFORK) != 0) {
    munmap(mem, size);
    return nullptr;
  }
  return mem;
}

namespace detail {

constinit std::atomic<Marker*> gMarker{nullptr};

namespace {

// In ordinary memory, so that a child starts counting from its parent's last number: every
// number a child takes is higher than any its parent (or theirs) ever handed out.
constinit std::atomic<std::uint64_t> gLastEpoch{0};
// Used only where the system refuses wiped memory: then a child keeps its parent's number.
constinit Marker gUnwipedMarker{};

Marker& GetMarker() noexcept {
  if (Marker* marker = gMarker.load(std::memory_order_acquire)) return *marker;
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = MapWipedOnFork(page > 0 ? static_cast<std::size_t>(page) : 4096);
  Marker* made = mem != nullptr ? new (mem) Marker{} : &gUnwipedMarker;
  Marker* seen = nullptr;
  // Threads race without a lock; the loser's page stays mapped, unused (once per process).
  if (gMarker.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  return *seen;
}

// Set up at load time too, so that the mapping is in place before any thread or fork.
[[maybe_unused]] const std::uint64_t gEpochAtLoad = EpochSlow();

}  // namespace

std::uint64_t EpochSlow() noexcept {
  Marker& marker = GetMarker();
  std::uint64_t epoch = marker.epoch.load(std::memory_order_acquire);
  if (epoch != 0) return epoch;
  // A new process (or the first ask): whichever thread sets the number first wins.
  const std::uint64_t mine = gLastEpoch.fetch_add(1, std::memory_order_relaxed) + 1;
  if (marker.epoch.compare_exchange_strong(epoch, mine, std::memory_order_acq_rel)) return mine;
  return epoch;
}

}  // namespace detail

bool EpochNoticesEveryChild() noexcept {
  (void)Epoch();
  return detail::gMarker.load(std::memory_order_acquire) != &detail::gUnwipedMarker;
}

}  // namespace noltcrypt::process
