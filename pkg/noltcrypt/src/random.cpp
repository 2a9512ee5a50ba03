// SPDX-License-Identifier: Apache-2.0
#include "random.hpp"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>  // also brings in the C library's version macros
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "errors.hpp"
#include "lifecycle.hpp"

// From 2.41 on, glibc's own getrandom runs in the vDSO with a state per thread, and it deals
// with fork itself: there the system call is all we need.
#ifndef NOLTCRYPT_VDSO_GENERATOR
#if defined(__linux__) && \
    !(defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 41)))
#define NOLTCRYPT_VDSO_GENERATOR 1
#else
#define NOLTCRYPT_VDSO_GENERATOR 0
#endif
#endif

#if NOLTCRYPT_VDSO_GENERATOR
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#endif

namespace noltcrypt::random {
namespace {

// Only where the system call is missing or filtered. OpenSSL's generator takes its locks
// (so it runs fenced from fork) and may read files, which are cancellation points: a
// cancellation unwinding through this noexcept code would end the process.
Error FromOpenSsl(std::span<std::uint8_t> out) noexcept {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return errors::RandomSource("RAND_bytes", E2BIG);
  }
  {
    const lifecycle::ForkFence fence;  // which also holds off cancellation meanwhile
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  }
  return errors::RandomFromOpenSsl("RAND_bytes");
}

#if NOLTCRYPT_VDSO_GENERATOR

// The kernel's generator in user space: what a getrandom call gives, without the cost of
// entering the kernel, which is most of the cost of a seal on small texts. The kernel
// defines its state's layout and memory; we only hand each thread a state of its own, as
// the interface requires.
//
// Nothing here takes a lock, so a fork can never leave one held: a state is taken or handed
// back by one atomic operation on a bitmap. A state comes back when its thread ends: from
// the thread's key destructor; or, for a thread whose first seal came too late for one (in
// the last round of destructors), when a later thread finds it dead (tgkill: ESRCH) and
// takes the state over. A forked child takes back at once every state but its own thread's:
// the kernel maps the states wiped on fork (MAP_DROPPABLE), and the threads that held them
// do not exist in the child.

struct Params {  // the kernel's struct vgetrandom_opaque_params
  std::uint32_t sizeOfOpaqueState;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};
using Fn = ssize_t (*)(void* buf, std::size_t len, unsigned flags, void* state,
                       std::size_t stateSize);

// Found once and never freed.
struct Setup {
  Fn fn = nullptr;  // null: no vDSO generator, use the system call
  Params params{};
  std::size_t pageSize = 0;
  std::size_t perPage = 0;
  pthread_key_t key{};  // its destructor hands a thread's state back as the thread ends
};

// Threads beyond this many at once use the system call.
constexpr std::size_t kMaxStates = 4096;
constexpr std::size_t kWordBits = 64;
// Taken states an adopting thread checks for a dead owner before it takes a free one.
constexpr std::size_t kChecksPerAdoption = 8;

struct Table {
  std::array<std::atomic<std::uint64_t>, kMaxStates / kWordBits> taken{};
  // Who holds each taken state: its thread's kernel id, and in the high half a number new
  // for every hand-out, so that a reused thread id never passes for an earlier holder. 0
  // while the state is being handed out or back.
  std::array<std::atomic<std::uint64_t>, kMaxStates> holders{};
  std::array<std::atomic<char*>, kMaxStates> pages{};  // at most one page per state
  std::atomic<std::uint32_t> handOuts{0};
  std::atomic<std::size_t> checkFrom{0};
  // One past the highest state ever handed out: free states are taken lowest first, so the
  // taken ones lie below it.
  std::atomic<std::size_t> everTaken{0};
};

constinit std::atomic<const Setup*> gSetup{nullptr};
constinit Table gTable{};

enum class Phase : std::uint8_t { kFresh, kOwned, kSystemCall };

// This thread's generator state. Trivially destructible, so it stays valid through every
// destructor that runs as the thread ends; once the state is handed back the phase says so,
// and the thread uses the system call from then on.
struct ThreadGenerator {
  void* state;
  Fn fn;
  std::uint32_t stateSize;
  std::uint32_t index;
  Phase phase;
};
constinit thread_local ThreadGenerator tGenerator{};

bool IsTaken(std::size_t index) noexcept {
  return (gTable.taken[index / kWordBits].load(std::memory_order_acquire) >> (index % kWordBits) &
          1U) != 0;
}

void GiveBack(std::size_t index) noexcept {
  gTable.holders[index].store(0, std::memory_order_release);
  gTable.taken[index / kWordBits].fetch_and(~(std::uint64_t{1} << (index % kWordBits)),
                                            std::memory_order_release);
}

std::uint64_t HolderWord(pid_t tid) noexcept {
  const std::uint32_t handOut = gTable.handOuts.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::uint64_t{handOut} << 32 | static_cast<std::uint32_t>(tid);
}

// False only when the thread has certainly ended (it is not in this process any more).
bool MayBeAlive(pid_t tid) noexcept {
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// Child side of fork: only the forking thread exists here, so every other state is free.
void TakeBackAfterFork() noexcept {
  const ThreadGenerator& mine = tGenerator;
  const bool own = mine.phase == Phase::kOwned;
  for (auto& word : gTable.taken) word.store(0, std::memory_order_relaxed);
  for (auto& holder : gTable.holders) holder.store(0, std::memory_order_relaxed);
  if (own) {
    gTable.taken[mine.index / kWordBits].store(std::uint64_t{1} << (mine.index % kWordBits),
                                               std::memory_order_relaxed);
    gTable.holders[mine.index].store(HolderWord(gettid()), std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
}

void Probe(Setup& setup) noexcept {
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (vdso == nullptr) return;
  auto fn = reinterpret_cast<Fn>(dlsym(vdso, "__vdso_getrandom"));
  if (fn == nullptr) return;
  Params params{};
  // This call shape asks for the parameters of its state instead of random bytes.
  if (fn(nullptr, 0, 0, &params, ~std::size_t{0}) != 0) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (params.sizeOfOpaqueState == 0 || page <= 0 ||
      params.sizeOfOpaqueState > static_cast<std::size_t>(page)) {
    return;
  }
  void (*const handBack)(void*) = [](void*) {
    ThreadGenerator& mine = tGenerator;
    if (mine.phase != Phase::kOwned) return;
    mine.state = nullptr;
    mine.phase = Phase::kSystemCall;
    GiveBack(mine.index);
  };
  if (pthread_key_create(&setup.key, handBack) != 0) return;
  // Without the child handler a child could not take back its parent's states; it would
  // still be safe (they stay taken), so a refusal only costs speed.
  (void)pthread_atfork(nullptr, nullptr, TakeBackAfterFork);
  setup.params = params;
  setup.pageSize = static_cast<std::size_t>(page);
  setup.perPage = setup.pageSize / params.sizeOfOpaqueState;
  setup.fn = fn;
}

// Threads race to set up without a lock; one setup wins and the others are dropped.
const Setup* GetSetup() noexcept {
  if (const Setup* setup = gSetup.load(std::memory_order_acquire)) return setup;
  auto* made = new (std::nothrow) Setup;
  if (made == nullptr) return nullptr;
  Probe(*made);
  const Setup* winner = nullptr;
  if (gSetup.compare_exchange_strong(winner, made, std::memory_order_acq_rel)) return made;
  // The loser's fork handler stays registered; it only repeats the winner's work.
  if (made->fn != nullptr) pthread_key_delete(made->key);
  delete made;
  return winner;
}

// The state of `index`, mapping its page on first use; nullptr when that fails.
void* StateAt(const Setup& setup, std::size_t index) noexcept {
  std::atomic<char*>& page = gTable.pages[index / setup.perPage];
  char* mem = page.load(std::memory_order_acquire);
  if (mem == nullptr) {
    void* fresh = mmap(nullptr, setup.pageSize, static_cast<int>(setup.params.mmapProt),
                       static_cast<int>(setup.params.mmapFlags), -1, 0);
    if (fresh == MAP_FAILED) return nullptr;
    if (page.compare_exchange_strong(mem, static_cast<char*>(fresh), std::memory_order_acq_rel)) {
      mem = static_cast<char*>(fresh);
    } else {
      munmap(fresh, setup.pageSize);
    }
  }
  // States lie whole within their page.
  return mem + index % setup.perPage * setup.params.sizeOfOpaqueState;
}

// A free state, taken by setting its bit; kMaxStates when there is none.
std::size_t TakeFree() noexcept {
  for (std::size_t w = 0; w < gTable.taken.size(); ++w) {
    std::atomic<std::uint64_t>& word = gTable.taken[w];
    std::uint64_t bits = word.load(std::memory_order_relaxed);
    while (bits != ~std::uint64_t{0}) {
      const auto bit = static_cast<std::size_t>(std::countr_one(bits));
      if (word.compare_exchange_weak(bits, bits | std::uint64_t{1} << bit,
                                     std::memory_order_acquire, std::memory_order_relaxed)) {
        const std::size_t index = w * kWordBits + bit;
        std::size_t seen = gTable.everTaken.load(std::memory_order_relaxed);
        while (seen <= index && !gTable.everTaken.compare_exchange_weak(
                                    seen, index + 1, std::memory_order_relaxed)) {
        }
        return index;
      }
    }
  }
  return kMaxStates;
}

// Looks at up to `checks` taken states for one whose holder has ended, and takes it over for
// `me`; kMaxStates when none is found. The holder word changes only by compare-exchange
// from the word that was read, so two threads never take over the same state, and a state
// handed back and out again meanwhile (a new word) is left alone.
std::size_t TakeOverFromEnded(std::size_t checks, pid_t me, std::uint64_t& word) noexcept {
  const std::size_t bound = gTable.everTaken.load(std::memory_order_relaxed);
  if (bound == 0) return kMaxStates;
  checks = std::min(checks, bound);
  const std::size_t from = gTable.checkFrom.fetch_add(checks, std::memory_order_relaxed);
  for (std::size_t i = 0; i < checks; ++i) {
    const std::size_t index = (from + i) % bound;
    if (!IsTaken(index)) continue;
    std::uint64_t seen = gTable.holders[index].load(std::memory_order_acquire);
    const auto tid = static_cast<pid_t>(seen & 0xffff'ffffU);
    if (seen == 0 || tid == me || MayBeAlive(tid)) continue;
    word = HolderWord(me);
    if (gTable.holders[index].compare_exchange_strong(seen, word, std::memory_order_acq_rel)) {
      return index;
    }
  }
  return kMaxStates;
}

// Gives this thread a state of its own, or sends it to the system call for good.
void Adopt(ThreadGenerator& mine) noexcept {
  mine.phase = Phase::kSystemCall;
  const Setup* setup = GetSetup();
  if (setup == nullptr || setup->fn == nullptr) return;
  const pid_t me = gettid();
  std::uint64_t word = 0;
  std::size_t index = TakeOverFromEnded(kChecksPerAdoption, me, word);
  if (index == kMaxStates) {
    index = TakeFree();
    if (index != kMaxStates) {
      word = HolderWord(me);
      gTable.holders[index].store(word, std::memory_order_release);
    }
  }
  // A full table: look at every state before giving up.
  if (index == kMaxStates) index = TakeOverFromEnded(kMaxStates, me, word);
  if (index == kMaxStates) return;
  void* state = StateAt(*setup, index);
  // The key's value only has to be non-null for its destructor to run.
  if (state == nullptr || pthread_setspecific(setup->key, state) != 0) {
    GiveBack(index);
    return;
  }
  mine = {state, setup->fn, setup->params.sizeOfOpaqueState, static_cast<std::uint32_t>(index),
          Phase::kOwned};
}

// Done at load time as well, so that the vDSO is looked up before any thread or fork.
[[maybe_unused]] const bool gVdsoLookedUpAtLoad = GetSetup() != nullptr;

#endif  // NOLTCRYPT_VDSO_GENERATOR

}  // namespace

bool HaveVdsoGenerator() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  const Setup* setup = GetSetup();
  return setup != nullptr && setup->fn != nullptr;
#else
  return false;
#endif
}

namespace {

// glibc's getrandom() is a cancellation point, and a cancellation unwinding through this
// noexcept code would end the process. Where it has a generator of its own (2.41 on) it is
// worth keeping, with cancellation held off around it; else the raw system call is the same.
long GetRandom(std::uint8_t* buf, std::size_t len) noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  return syscall(SYS_getrandom, buf, len, 0U);
#else
  int cancelState = 0;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  const long n = getrandom(buf, len, 0);
  const int err = errno;
  (void)pthread_setcancelstate(cancelState, nullptr);
  errno = err;
  return n;
#endif
}

}  // namespace

Error FillBySystemCall(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const long n = GetRandom(out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Kernels before 3.17, or a sandbox that filters the call.
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return FromOpenSsl(out.subspan(done));
    return errors::RandomSource("getrandom", n < 0 ? errno : EIO);
  }
  return {};
}

std::size_t StatesTaken() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  std::size_t n = 0;
  for (const auto& word : gTable.taken) {
    n += static_cast<std::size_t>(std::popcount(word.load(std::memory_order_acquire)));
  }
  return n;
#else
  return 0;
#endif
}

bool ThisThreadHasState() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  return tGenerator.phase == Phase::kOwned;
#else
  return false;
#endif
}

// Either way the bytes come from the kernel's generator, which blocks only until it has
// been seeded once at boot, and nothing in this process holds bytes that a fork could
// hand out twice.
Error Fill(std::span<std::uint8_t> out) noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  ThreadGenerator& mine = tGenerator;
  if (mine.phase != Phase::kOwned) [[unlikely]] {
    if (mine.phase == Phase::kFresh) Adopt(mine);
    if (mine.phase != Phase::kOwned) return FillBySystemCall(out);
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = mine.fn(out.data() + done, out.size() - done, 0, mine.state, mine.stateSize);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == -EINTR) continue;
    return FillBySystemCall(out.subspan(done));
  }
  return {};
#else
  return FillBySystemCall(out);
#endif
}

}  // namespace noltcrypt::random
