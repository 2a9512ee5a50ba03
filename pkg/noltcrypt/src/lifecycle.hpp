// SPDX-License-Identifier: Apache-2.0
// Calls made while the process exits, internal to noltcrypt.
#ifndef NOLTCRYPT_LIFECYCLE_HPP
#define NOLTCRYPT_LIFECYCLE_HPP

#include <atomic>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::lifecycle {

enum class Stage : int { kNew, kRunning, kExiting };
extern constinit std::atomic<Stage> gStage;

[[nodiscard]] Error EnterSlow() noexcept;

// Every public call that may reach OpenSSL starts here and returns what this returns when it
// is an error. The first call initialises OpenSSL and registers an exit handler, which
// therefore runs before OpenSSL's own cleanup at exit; from then on, calls fail with
// kInternal "process is exiting" instead of touching what that cleanup frees.
[[nodiscard]] inline Error Enter() noexcept {
  if (gStage.load(std::memory_order_acquire) == Stage::kRunning) [[likely]]
    return {};
  return EnterSlow();
}

}  // namespace noltcrypt::lifecycle

#endif  // NOLTCRYPT_LIFECYCLE_HPP
