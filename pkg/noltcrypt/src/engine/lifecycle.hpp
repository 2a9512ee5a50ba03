// SPDX-License-Identifier: Apache-2.0
// Calls made while the process exits, sections fenced off from fork, and the library's one
// set of fork handlers, internal to noltcrypt.
#ifndef NOLTCRYPT_ENGINE_LIFECYCLE_HPP
#define NOLTCRYPT_ENGINE_LIFECYCLE_HPP

#include <atomic>

#include "status.hpp"

namespace noltcrypt::lifecycle {

enum class Stage : int { kNew, kRunning, kExiting };
extern constinit std::atomic<Stage> gStage;

[[nodiscard]] Status EnterSlow() noexcept;

// The stage check of every public call that may reach OpenSSL (engine::Entry makes it). The
// first call initialises OpenSSL and registers an exit handler, which therefore runs before
// OpenSSL's own cleanup at exit; from then on, calls fail with kInternal "process is
// exiting" instead of touching what that cleanup frees.
[[nodiscard]] inline Status Enter() noexcept {
  if (gStage.load(std::memory_order_acquire) == Stage::kRunning) [[likely]]
    return {};
  return EnterSlow();
}

// The one place that holds off thread cancellation: while one lives, no call it covers is a
// cancellation point (a cancellation unwinding through noexcept code would end the process,
// and one inside a fence would leave it counted). Nests.
class HoldCancellation {
 public:
  HoldCancellation() noexcept;
  ~HoldCancellation();
  HoldCancellation(const HoldCancellation&) = delete;
  HoldCancellation& operator=(const HoldCancellation&) = delete;

 private:
  int old_ = 0;
};

// OpenSSL's locks have no fork handlers: a child forked while a parent thread holds one
// waits on it for ever. Every call of ours that may take one (fetches, which load the
// configuration and providers at first, policy reads, the error queue, OpenSSL's random
// generator) runs while a ForkFence lives. The library's fork handlers
// wait, asleep, before the fork, until no other thread is inside a fence, and hold new
// ones at the door, asleep too, until the fork is done: atomics and futex waits only,
// nothing a child could inherit held. Fences may nest. A thread that forks from inside its
// own fence (from a signal handler, say) does not wait for itself; a fork waits as long as
// another thread's fenced call takes, e.g. a first call that reads OpenSSL's configuration
// from a slow file. A fence holds off cancellation while it lives (through HoldCancellation),
// and costs a few system calls: it is for slow paths only.
class ForkFence {
 public:
  ForkFence() noexcept;
  ~ForkFence();
  ForkFence(const ForkFence&) = delete;
  ForkFence& operator=(const ForkFence&) = delete;

 private:
  // OpenSSL may read files in a fence (its configuration): cancellation points.
  HoldCancellation heldOff_;
};

// Sets up the fork handlers, the library's only ones (done at load time; later calls do
// nothing). False when the system refused them.
bool RegisterForkHandlers() noexcept;

}  // namespace noltcrypt::lifecycle

#endif  // NOLTCRYPT_ENGINE_LIFECYCLE_HPP
