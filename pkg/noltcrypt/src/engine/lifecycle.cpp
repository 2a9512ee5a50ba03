// SPDX-License-Identifier: Apache-2.0
#include "engine/lifecycle.hpp"

#include <linux/futex.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "process.hpp"
#include "random.hpp"

namespace noltcrypt::lifecycle {

constinit std::atomic<Stage> gStage{Stage::kNew};

namespace {

void MarkExiting() noexcept { gStage.store(Stage::kExiting, std::memory_order_release); }

// Forks under way in this process (several threads may fork at once), and threads inside
// a fence. Each side raises its own counter before it reads the other's, in one total
// order (seq_cst), so a fork and a thread at the door never both go ahead. Both counters
// live in memory that the kernel wipes in every child: a child made without fork handlers
// (_Fork, a raw system call) starts with none, as it has no other thread.
struct Counters {
  std::atomic<unsigned> forks;
  std::atomic<unsigned> fenced;
};
static_assert(sizeof(std::atomic<unsigned>) == sizeof(int) &&
              std::atomic<unsigned>::is_always_lock_free);

constinit std::atomic<Counters*> gCounters{nullptr};
constinit Counters gUnwipedCounters{};  // where the system refuses wiped memory

Counters& GetCounters() noexcept {
  if (Counters* counters = gCounters.load(std::memory_order_acquire)) [[likely]]
    return *counters;
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = process::MapWipedOnFork(page > 0 ? static_cast<std::size_t>(page) : 4096);
  Counters* made = mem != nullptr ? new (mem) Counters{} : &gUnwipedCounters;
  Counters* seen = nullptr;
  // Threads race without a lock; the loser's page stays mapped, unused (once per process).
  if (gCounters.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return *made;
  return *seen;
}

// This thread's fences, and the process (process::Epoch) in which its outermost one is
// counted in `fenced`: 0 when it is not. Both change only with signals blocked, so a signal
// handler that forks on this thread finds them matching what the counters hold.
constinit thread_local unsigned tDepth = 0;
constinit thread_local std::uint64_t tCountedIn = 0;
constinit std::atomic<bool> gHandlersRegistered{false};

bool CountedHere() noexcept { return tCountedIn != 0 && tCountedIn == process::Epoch(); }

// Waits, asleep, while `word` holds `seen`; wakes for a Wake, a signal, or a change.
void WaitWhile(std::atomic<unsigned>& word, unsigned seen) noexcept {
  (void)syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
                nullptr, 0);
}

void Wake(std::atomic<unsigned>& word) noexcept {
  (void)syscall(SYS_futex, reinterpret_cast<unsigned*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
}

// No signal handler runs on this thread while one lives, unless it lets them for a while.
class SignalsHeld {
 public:
  SignalsHeld() noexcept {
    sigfillset(&all_);
    (void)pthread_sigmask(SIG_BLOCK, &all_, &old_);
  }
  ~SignalsHeld() { Allow(); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  void Allow() noexcept { (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void Hold() noexcept { (void)pthread_sigmask(SIG_BLOCK, &all_, nullptr); }

 private:
  sigset_t all_;
  sigset_t old_;
};

// One thread leaves `fenced`: a fork waiting for it is woken.
void Uncount(Counters& c) noexcept {
  c.fenced.fetch_sub(1, std::memory_order_seq_cst);
  if (c.forks.load(std::memory_order_seq_cst) != 0) Wake(c.fenced);
}

// Also from a signal handler (fork is async-signal-safe): atomics, futex calls and
// thread-local reads only. This thread's own fence, if it is inside one, is not waited for.
void BeforeFork() noexcept {
  Counters& c = GetCounters();
  c.forks.fetch_add(1, std::memory_order_seq_cst);
  const unsigned own = CountedHere() ? 1 : 0;
  for (;;) {
    const unsigned fenced = c.fenced.load(std::memory_order_seq_cst);
    if (fenced == own) return;
    WaitWhile(c.fenced, fenced);
  }
}

void AfterForkInParent() noexcept {
  Counters& c = GetCounters();
  c.forks.fetch_sub(1, std::memory_order_seq_cst);
  Wake(c.forks);
}

// The child's only thread is the one that forked: no other fork or fence is under way here.
void AfterForkInChild() noexcept {
  Counters& c = GetCounters();
  const bool counted = tCountedIn != 0;  // in the parent, whose epoch this child left
  c.fenced.store(counted ? 1 : 0, std::memory_order_relaxed);
  c.forks.store(0, std::memory_order_release);
  tCountedIn = counted ? process::Epoch() : 0;
  random::AfterForkInChild();
}

// Done at load time, before any thread of the program can call the library or fork.
[[maybe_unused]] const bool gForkHandlersAtLoad = RegisterForkHandlers();

}  // namespace

bool RegisterForkHandlers() noexcept {
  if (gHandlersRegistered.exchange(true, std::memory_order_acq_rel)) return true;
  (void)GetCounters();
  if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0) return true;
  gHandlersRegistered.store(false, std::memory_order_release);
  return false;
}

HoldCancellation::HoldCancellation() noexcept {
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
}

HoldCancellation::~HoldCancellation() { (void)pthread_setcancelstate(old_, nullptr); }

ForkFence::ForkFence() noexcept {
  Counters& c = GetCounters();
  SignalsHeld held;
  if (tDepth++ > 0) return;
  const std::uint64_t epoch = process::Epoch();
  for (;;) {
    c.fenced.fetch_add(1, std::memory_order_seq_cst);
    const unsigned forks = c.forks.load(std::memory_order_seq_cst);
    if (forks == 0) {
      tCountedIn = epoch;
      return;
    }
    Uncount(c);
    // Outside the fence while a fork goes ahead, so that a signal handler that takes a
    // fence meanwhile takes one of its own.
    --tDepth;
    held.Allow();
    WaitWhile(c.forks, forks);
    held.Hold();
    ++tDepth;
  }
}

ForkFence::~ForkFence() {
  const SignalsHeld held;
  if (--tDepth > 0) return;
  // A fence counted in a parent of this process is not counted here.
  if (CountedHere()) Uncount(GetCounters());
  tCountedIn = 0;
}

Status EnterSlow() noexcept {
  Stage stage = gStage.load(std::memory_order_acquire);
  if (stage == Stage::kExiting) return Status::Of(Status::Fault::kExiting);
  // Also when a static initialiser elsewhere calls before this file's own ran.
  (void)RegisterForkHandlers();
  // OpenSSL registers its exit cleanup while it first initialises (unless the program asked
  // it not to); an initialised OpenSSL makes this a no-op, and its settings are left alone.
  // Unfenced: with no options it only runs its once-routines, about a microsecond, and
  // reads no configuration; what takes OpenSSL's locks at start-up (configuration,
  // providers) comes with the first cipher fetch, which is fenced.
  if (OPENSSL_init_crypto(0, nullptr) != 1) return Status::Of(Status::Fault::kOpenSslInit);
  if (gStage.compare_exchange_strong(stage, Stage::kRunning, std::memory_order_acq_rel)) {
    // Whichever thread moves the stage on registers the handler; the others go ahead.
    if (std::atexit(MarkExiting) != 0) gStage.store(Stage::kNew, std::memory_order_release);
    return {};
  }
  if (stage == Stage::kExiting) return Status::Of(Status::Fault::kExiting);
  return {};
}

}  // namespace noltcrypt::lifecycle
