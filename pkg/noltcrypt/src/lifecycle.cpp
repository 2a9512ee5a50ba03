// SPDX-License-Identifier: Apache-2.0
#include "lifecycle.hpp"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>

#include "errors.hpp"

namespace noltcrypt::lifecycle {

constinit std::atomic<Stage> gStage{Stage::kNew};

namespace {

void MarkExiting() noexcept { gStage.store(Stage::kExiting, std::memory_order_release); }

// Forks under way in this process (several threads may fork at once), and threads inside
// a fence. Each side raises its own counter before it reads the other's, in one total
// order (seq_cst), so a fork and a thread at the door never both go ahead.
constinit std::atomic<unsigned> gForks{0};
constinit std::atomic<unsigned> gFenced{0};
constinit thread_local unsigned tDepth = 0;   // fences this thread holds
constinit thread_local int tCancelState = 0;  // as the outermost fence found it
constinit std::atomic<bool> gHandlersRegistered{false};

void BeforeFork() noexcept {
  gForks.fetch_add(1, std::memory_order_seq_cst);
  // A thread inside a fence is in OpenSSL for a few microseconds at most.
  while (gFenced.load(std::memory_order_seq_cst) != tDepth) sched_yield();
}

void AfterForkInParent() noexcept { gForks.fetch_sub(1, std::memory_order_release); }

// The child's only thread is the one that forked: no other fork or fence is under way here.
void AfterForkInChild() noexcept {
  gFenced.store(tDepth, std::memory_order_relaxed);
  gForks.store(0, std::memory_order_release);
}

// Done at load time, before any thread of the program can call the library or fork.
[[maybe_unused]] const bool gForkHandlersAtLoad = RegisterForkHandlers();

}  // namespace

bool RegisterForkHandlers() noexcept {
  if (gHandlersRegistered.exchange(true, std::memory_order_acq_rel)) return true;
  if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0) return true;
  gHandlersRegistered.store(false, std::memory_order_release);
  return false;
}

ForkFence::ForkFence() noexcept {
  if (tDepth++ > 0) return;
  // OpenSSL may read files in here (its configuration): cancellation points, whose unwind
  // through noexcept code would end the process and leave the fence counted for ever.
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &tCancelState);
  for (;;) {
    gFenced.fetch_add(1, std::memory_order_seq_cst);
    if (gForks.load(std::memory_order_seq_cst) == 0) return;
    gFenced.fetch_sub(1, std::memory_order_seq_cst);
    while (gForks.load(std::memory_order_acquire) != 0) sched_yield();
  }
}

ForkFence::~ForkFence() {
  if (--tDepth > 0) return;
  gFenced.fetch_sub(1, std::memory_order_release);
  (void)pthread_setcancelstate(tCancelState, nullptr);
}

Error EnterSlow() noexcept {
  Stage stage = gStage.load(std::memory_order_acquire);
  if (stage == Stage::kExiting) return errors::ProcessExiting();
  // Also when a static initialiser elsewhere calls before this file's own ran.
  (void)RegisterForkHandlers();
  {
    // OpenSSL registers its exit cleanup while it first initialises (unless the program
    // asked it not to); an initialised OpenSSL makes this a no-op, and its settings are
    // left alone.
    const ForkFence fence;
    if (OPENSSL_init_crypto(0, nullptr) != 1) return errors::OpenSslInit();
  }
  if (gStage.compare_exchange_strong(stage, Stage::kRunning, std::memory_order_acq_rel)) {
    // Whichever thread moves the stage on registers the handler; the others go ahead.
    if (std::atexit(MarkExiting) != 0) gStage.store(Stage::kNew, std::memory_order_release);
    return {};
  }
  if (stage == Stage::kExiting) return errors::ProcessExiting();
  return {};
}

}  // namespace noltcrypt::lifecycle
