// SPDX-License-Identifier: Apache-2.0
// One small number per thread, for spreading threads over shared slots, internal to noltcrypt.
#ifndef NOLTCRYPT_THREAD_INDEX_HPP
#define NOLTCRYPT_THREAD_INDEX_HPP

#include <atomic>

namespace noltcrypt::thread_index {

inline constinit std::atomic<unsigned> gNext{0};
// The index plus one; 0 until the thread first asks. Trivially destructible, so it stays
// valid while the thread runs its exit destructors, and holds nothing a fork could leave held.
inline constinit thread_local unsigned tIndexPlusOne = 0;

// Threads get 0, 1, 2, ... in the order they first ask (modulo 2^31).
[[nodiscard]] inline unsigned ThisThread() noexcept {
  unsigned& mine = tIndexPlusOne;
  if (mine == 0) [[unlikely]] {
    mine = (gNext.fetch_add(1, std::memory_order_relaxed) & 0x7fff'ffffU) + 1;
  }
  return mine - 1;
}

}  // namespace noltcrypt::thread_index

#endif  // NOLTCRYPT_THREAD_INDEX_HPP
