// SPDX-License-Identifier: Apache-2.0
// Which process this is, as seen from memory alone, internal to noltcrypt. A child made by
// any means (fork, _Fork, clone without CLONE_VM, a raw fork system call) is told apart from
// its parent without any fork handler having run, and without a system call per check.
#ifndef NOLTCRYPT_PROCESS_HPP
#define NOLTCRYPT_PROCESS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace noltcrypt::process {

// Anonymous private memory that the kernel gives every child zero-filled (MADV_WIPEONFORK,
// Linux 4.14 and later): `size` bytes, page-aligned, never unmapped. nullptr when the system
// refuses; the caller then falls back to a way that does not depend on it.
[[nodiscard]] void* MapWipedOnFork(std::size_t size) noexcept;

namespace detail {
struct Marker {
  std::atomic<std::uint64_t> epoch;  // 0: not yet asked in this process
};
extern constinit std::atomic<Marker*> gMarker;
[[nodiscard]] std::uint64_t EpochSlow() noexcept;
}  // namespace detail

// A number, never 0, that stays the same within this process and differs from that of
// every process it was copied from (its parent, and theirs): a value recorded by a thread
// and compared with this tells whether the record was made in this process. Two separate
// children of one parent may share a number; they share no memory either. A memory read
// once set, and safe in a signal handler.
[[nodiscard]] inline std::uint64_t Epoch() noexcept {
  const detail::Marker* marker = detail::gMarker.load(std::memory_order_acquire);
  if (marker != nullptr) [[likely]] {
    const std::uint64_t epoch = marker->epoch.load(std::memory_order_acquire);
    if (epoch != 0) [[likely]]
      return epoch;
  }
  return detail::EpochSlow();
}

// Whether Epoch() changes in every child, however made: false where the system refused
// the wiped memory, and Epoch() is then the same in a child as in its parent.
[[nodiscard]] bool EpochNoticesEveryChild() noexcept;

}  // namespace noltcrypt::process

#endif  // NOLTCRYPT_PROCESS_HPP
