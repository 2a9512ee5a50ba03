// SPDX-License-Identifier: Apache-2.0
// Calls made while the process exits, and sections fenced off from fork, internal to noltcrypt.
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

// OpenSSL's locks have no fork handlers: a child forked while a parent thread holds one
// waits on it for ever. Every call of ours that may take one (fetches, which load the
// configuration and providers at first, policy reads, the error queue, OpenSSL's random
// generator) runs while a ForkFence lives. The library's fork handlers
// wait, asleep, before the fork, until no other thread is inside a fence, and hold new
// ones at the door, asleep too, until the fork is done: atomics and futex waits only,
// nothing a child could inherit held. Fences may nest. A thread that forks from inside its
// own fence (from a signal handler, say) does not wait for itself; a fork waits as long as
// another thread's fenced call takes, e.g. a first call that reads OpenSSL's configuration
// from a slow file. A fence holds off cancellation while it lives, and costs a few system
// calls: it is for slow paths only.
class ForkFence {
 public:
  ForkFence() noexcept;
  ~ForkFence();
  ForkFence(const ForkFence&) = delete;
  ForkFence& operator=(const ForkFence&) = delete;
};

// Sets up the fork handlers (done at load time; later calls do nothing). False when the
// system refused them.
bool RegisterForkHandlers() noexcept;

}  // namespace noltcrypt::lifecycle

#endif  // NOLTCRYPT_LIFECYCLE_HPP
