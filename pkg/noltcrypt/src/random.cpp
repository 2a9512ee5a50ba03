// SPDX-License-Identifier: Apache-2.0
#include "random.hpp"

#include <pthread.h>
#include <sys/random.h>  // also brings in the C library's version macros
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/engine.hpp"
#include "engine/lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "process.hpp"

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

// Only where the system call is missing or filtered: the engine's, fenced from fork.
Status FillByOpenSsl(std::span<std::uint8_t> out) noexcept { return engine::RandomBytes(out); }

namespace {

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
// takes the state over.
//
// A child, however it was made, must never go on with a state that another of its threads
// may take. So the table of who holds what lives in memory the kernel wipes in every child,
// where it starts empty; and each thread notes the process (process::Epoch) in which it took
// its state, and checks that note, a memory read, before every use. In a child the forking
// thread's note is its parent's: it takes a state anew, and never touches the old one
// again. Without that wiped memory the system call is used instead. The fork handler only
// saves the forking thread that new start, where fork runs it.

struct Params {  // the kernel's struct vgetrandom_opaque_params
  std::uint32_t sizeOfOpaqueState;
  std::uint32_t mmapProt;
  std::uint32_t mmapFlags;
  std::uint32_t reserved[13];
};
using Fn = ssize_t (*)(void* buf, std::size_t len, unsigned flags, void* state,
                       std::size_t stateSize);

// Threads beyond this many at once use the system call.
constexpr std::size_t kMaxStates = 4096;
constexpr std::size_t kWordBits = 64;
// Taken states an adopting thread checks for a dead owner before it takes a free one.
constexpr std::size_t kChecksPerAdoption = 8;

// Nonces drawn ahead from one state in one call, handed out 12 bytes at a time by the thread
// that holds that state: one call into the vDSO serves many seals. In the wiped memory of
// the table, beside the state's entry, so that it belongs to whoever holds the state in
// this process, and a child, however made, finds it empty. `marker` holds kFilled while
// `bytes` holds drawn bytes from `next` on; it is read again after every copy, so that a
// batch wiped meanwhile (a fork from a signal handler on this thread) is drawn again and
// never handed out. Each nonce's bytes are zeroed once they are handed out.
// A plain aggregate, never constructed: the kernel's zero pages are empty batches, and a
// batch's page is only touched once a thread takes its state.
constexpr std::uint32_t kFilled = 0x6e6f6e63;
constexpr std::size_t kBatchNonces = 20;
struct alignas(64) Batch {
  std::uint32_t marker;  // through std::atomic_ref, against the compiler's reordering
  std::uint32_t next;
  std::array<std::uint8_t, kBatchNonces * kNonceSize> bytes;
};
static_assert(sizeof(Batch) == 256);
static_assert(kNonceSize == sizeof(std::uint64_t) + sizeof(std::uint32_t));

// Who holds which state, in this process only: all zero in a new child.
struct Holders {
  std::array<std::atomic<std::uint64_t>, kMaxStates / kWordBits> taken;
  // Who holds each taken state: its thread's kernel id, and in the high half a number new
  // for every hand-out, so that a reused thread id never passes for an earlier holder. 0
  // while the state is being handed out or back.
  std::array<std::atomic<std::uint64_t>, kMaxStates> words;
  std::atomic<std::size_t> checkFrom;
  // One past the highest state ever handed out: free states are taken lowest first, so the
  // taken ones lie below it.
  std::atomic<std::size_t> everTaken;
};

// Found once and never freed.
struct Setup {
  Fn fn = nullptr;  // null: no vDSO generator, use the system call
  Params params{};
  std::size_t pageSize = 0;
  std::size_t perPage = 0;
  Holders* holders = nullptr;  // in wiped memory
  Batch* batches = nullptr;    // kMaxStates of them, in wiped memory; null: no batches
  pthread_key_t key{};         // its destructor hands a thread's state back as the thread ends
};

// The states' memory, kept across fork: the kernel wipes (MAP_DROPPABLE) what they hold.
struct Pages {
  std::array<std::atomic<char*>, kMaxStates> at{};  // at most one page per state
  std::atomic<std::uint32_t> handOuts{0};
};

constinit std::atomic<const Setup*> gSetup{nullptr};
constinit Pages gPages{};

enum class Phase : std::uint8_t { kFresh, kOwned, kSystemCall };

// This thread's generator state. Trivially destructible, so it stays valid through every
// destructor that runs as the thread ends; once the state is handed back the phase says so,
// and the thread uses the system call from then on.
struct ThreadGenerator {
  void* state;
  Fn fn;
  Holders* holders;
  Batch* batch;         // this state's
  std::uint64_t epoch;  // of the process this thread took its state in
  std::uint32_t stateSize;
  std::uint32_t index;
  Phase phase;
};
constinit thread_local ThreadGenerator tGenerator{};

// Whether this thread holds a state in this very process.
bool Owns(const ThreadGenerator& mine) noexcept {
  return mine.phase == Phase::kOwned && mine.epoch == process::Epoch();
}

bool IsTaken(const Holders& h, std::size_t index) noexcept {
  return (h.taken[index / kWordBits].load(std::memory_order_acquire) >> (index % kWordBits) & 1U) !=
         0;
}

void GiveBack(Holders& h, std::size_t index) noexcept {
  h.words[index].store(0, std::memory_order_release);
  h.taken[index / kWordBits].fetch_and(~(std::uint64_t{1} << (index % kWordBits)),
                                       std::memory_order_release);
}

std::uint64_t HolderWord(pid_t tid) noexcept {
  const std::uint32_t handOut = gPages.handOuts.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::uint64_t{handOut} << 32 | static_cast<std::uint32_t>(tid);
}

void NoteTaken(Holders& h, std::size_t index) noexcept {
  std::size_t seen = h.everTaken.load(std::memory_order_relaxed);
  while (seen <= index &&
         !h.everTaken.compare_exchange_weak(seen, index + 1, std::memory_order_relaxed)) {
  }
}

// False only when the thread has certainly ended (it is not in this process any more).
bool MayBeAlive(pid_t tid) noexcept {
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

// Child side of fork, from the library's fork handler: the holders' table starts empty here,
// and the forking thread is the only one. It takes its own state back under this process
// before any other thread can take it, saving a new start.
void KeepOwnStateAfterFork() noexcept {
  ThreadGenerator& mine = tGenerator;
  if (mine.phase != Phase::kOwned || Owns(mine)) return;
  Holders& h = *mine.holders;
  const std::uint64_t bit = std::uint64_t{1} << (mine.index % kWordBits);
  if ((h.taken[mine.index / kWordBits].fetch_or(bit, std::memory_order_acquire) & bit) != 0) {
    mine.phase = Phase::kFresh;  // not a wiped table after all: take a state anew
    return;
  }
  h.words[mine.index].store(HolderWord(gettid()), std::memory_order_release);
  NoteTaken(h, mine.index);
  mine.epoch = process::Epoch();
}

void Probe(Setup& setup) noexcept {
  // Without memory that a child gets wiped, no child could tell its states from its parent's.
  if (!process::EpochNoticesEveryChild()) return;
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
  void* wiped = process::MapWipedOnFork(sizeof(Holders));
  if (wiped == nullptr) return;
  void (*const handBack)(void*) = [](void*) {
    ThreadGenerator& mine = tGenerator;
    // A state noted in another process is not this process's to give back.
    const bool own = Owns(mine);
    mine.state = nullptr;
    mine.phase = Phase::kSystemCall;
    if (own) {
      // Nothing drawn for it stays behind.
      if (mine.batch != nullptr) engine::Cleanse(mine.batch, sizeof(Batch));
      GiveBack(*mine.holders, mine.index);
    }
  };
  if (pthread_key_create(&setup.key, handBack) != 0) {
    munmap(wiped, sizeof(Holders));
    return;
  }
  setup.holders = new (wiped) Holders{};
  setup.batches = static_cast<Batch*>(process::MapWipedOnFork(kMaxStates * sizeof(Batch)));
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
  if (made->fn != nullptr) {
    pthread_key_delete(made->key);
    munmap(made->holders, sizeof(Holders));
    if (made->batches != nullptr) munmap(made->batches, kMaxStates * sizeof(Batch));
  }
  delete made;
  return winner;
}

// The state of `index`, mapping its page on first use; nullptr when that fails.
void* StateAt(const Setup& setup, std::size_t index) noexcept {
  std::atomic<char*>& page = gPages.at[index / setup.perPage];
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
std::size_t TakeFree(Holders& h) noexcept {
  for (std::size_t w = 0; w < h.taken.size(); ++w) {
    std::atomic<std::uint64_t>& word = h.taken[w];
    std::uint64_t bits = word.load(std::memory_order_relaxed);
    while (bits != ~std::uint64_t{0}) {
      const auto bit = static_cast<std::size_t>(std::countr_one(bits));
      if (word.compare_exchange_weak(bits, bits | std::uint64_t{1} << bit,
                                     std::memory_order_acquire, std::memory_order_relaxed)) {
        const std::size_t index = w * kWordBits + bit;
        NoteTaken(h, index);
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
std::size_t TakeOverFromEnded(Holders& h, std::size_t checks, pid_t me,
                              std::uint64_t& word) noexcept {
  const std::size_t bound = h.everTaken.load(std::memory_order_relaxed);
  if (bound == 0) return kMaxStates;
  checks = std::min(checks, bound);
  const std::size_t from = h.checkFrom.fetch_add(checks, std::memory_order_relaxed);
  for (std::size_t i = 0; i < checks; ++i) {
    const std::size_t index = (from + i) % bound;
    if (!IsTaken(h, index)) continue;
    std::uint64_t seen = h.words[index].load(std::memory_order_acquire);
    const auto tid = static_cast<pid_t>(seen & 0xffff'ffffU);
    if (seen == 0 || tid == me || MayBeAlive(tid)) continue;
    word = HolderWord(me);
    if (h.words[index].compare_exchange_strong(seen, word, std::memory_order_acq_rel)) {
      return index;
    }
  }
  return kMaxStates;
}

// Gives this thread a state of its own in this process, or sends it to the system call for
// good.
void Adopt(ThreadGenerator& mine) noexcept {
  mine.phase = Phase::kSystemCall;
  const Setup* setup = GetSetup();
  if (setup == nullptr || setup->fn == nullptr) return;
  // Noted before the table is read: were a fork to come in between, the note names the
  // parent, and the child's next call takes a state anew.
  const std::uint64_t epoch = process::Epoch();
  Holders& h = *setup->holders;
  const pid_t me = gettid();
  std::uint64_t word = 0;
  std::size_t index = TakeOverFromEnded(h, kChecksPerAdoption, me, word);
  if (index == kMaxStates) {
    index = TakeFree(h);
    if (index != kMaxStates) {
      word = HolderWord(me);
      h.words[index].store(word, std::memory_order_release);
    }
  }
  // A full table: look at every state before giving up.
  if (index == kMaxStates) index = TakeOverFromEnded(h, kMaxStates, me, word);
  if (index == kMaxStates) return;
  void* state = StateAt(*setup, index);
  // The key's value only has to be non-null for its destructor to run.
  if (state == nullptr || pthread_setspecific(setup->key, state) != 0) {
    GiveBack(h, index);
    return;
  }
  // Whatever the batch of this place holds was drawn for its last holder: emptied.
  Batch* batch = setup->batches != nullptr ? &setup->batches[index] : nullptr;
  if (batch != nullptr)
    std::atomic_ref<std::uint32_t>(batch->marker).store(0, std::memory_order_relaxed);
  mine = {state,
          setup->fn,
          &h,
          batch,
          epoch,
          setup->params.sizeOfOpaqueState,
          static_cast<std::uint32_t>(index),
          Phase::kOwned};
}

// Whether this thread may use its state now, taking one first where it has none in this
// process. A state noted in another process is left alone for good: the table it was taken
// from is not this process's.
bool Ready(ThreadGenerator& mine) noexcept {
  if (mine.phase == Phase::kOwned) mine.phase = Phase::kFresh;  // an older process's
  if (mine.phase == Phase::kFresh) Adopt(mine);
  return Owns(mine);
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
  long n = 0;
  int err = 0;
  {
    const lifecycle::HoldCancellation heldOff;
    n = getrandom(buf, len, 0);
    err = errno;
  }
  errno = err;
  return n;
#endif
}

}  // namespace

Status FillBySystemCall(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const long n = GetRandom(out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Kernels before 3.17, or a sandbox that filters the call.
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return FillByOpenSsl(out.subspan(done));
    return Status::Failed(Status::Fault::kRandom, Step::kGetrandom,
                          static_cast<std::uint32_t>(n < 0 ? errno : EIO));
  }
  return {};
}

std::size_t StatesTaken() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  const Setup* setup = GetSetup();
  if (setup == nullptr || setup->holders == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& word : setup->holders->taken) {
    n += static_cast<std::size_t>(std::popcount(word.load(std::memory_order_acquire)));
  }
  return n;
#else
  return 0;
#endif
}

void AfterForkInChild() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  KeepOwnStateAfterFork();
#endif
}

bool ThisThreadHasState() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  return Owns(tGenerator);
#else
  return false;
#endif
}

#if NOLTCRYPT_VDSO_GENERATOR
namespace {

// `out` from this thread's own state, which it holds in this process.
Status FillFromState(const ThreadGenerator& mine, std::span<std::uint8_t> out) noexcept {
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
}

std::atomic_ref<std::uint32_t> Marker(Batch& batch) noexcept {
  return std::atomic_ref<std::uint32_t>(batch.marker);
}

// The next nonce of `batch` into `out`; false when the batch is empty or was wiped. A signal
// handler on this thread may draw from the batch at any point of this: the place is claimed
// before the copy, so the handler takes the next one, and bytes once handed out are zero, so
// a copy of zeros (a handler took those bytes between the read of `next` and the claim) is
// passed over.
bool TakeFromBatch(Batch& batch, std::span<std::uint8_t, kNonceSize> out) noexcept {
  for (;;) {
    const std::uint32_t next = batch.next;
    if (Marker(batch).load(std::memory_order_relaxed) != kFilled ||
        next > batch.bytes.size() - kNonceSize) {
      return false;
    }
    batch.next = next + static_cast<std::uint32_t>(kNonceSize);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out.data(), batch.bytes.data() + next, kNonceSize);
    std::memset(batch.bytes.data() + next, 0, kNonceSize);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Still filled after the copy: it was not wiped under it.
    if (Marker(batch).load(std::memory_order_relaxed) != kFilled) return false;
    std::uint64_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, out.data(), sizeof head);
    std::memcpy(&tail, out.data() + sizeof head, sizeof tail);
    if ((head | tail) != 0) [[likely]]
      return true;
  }
}

// Draws `batch` anew from the thread's state; false when the generator failed.
bool Refill(const ThreadGenerator& mine, Batch& batch) noexcept {
  Marker(batch).store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (FillFromState(mine, batch.bytes)) return false;
  batch.next = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Marker(batch).store(kFilled, std::memory_order_relaxed);
  return true;
}

}  // namespace
#endif

// Either way the bytes come from the kernel's generator, which blocks only until it has
// been seeded once at boot, and nothing in this process holds bytes that a fork could
// hand out twice.
Status Fill(std::span<std::uint8_t> out) noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  ThreadGenerator& mine = tGenerator;
  if (!Owns(mine)) [[unlikely]] {
    if (!Ready(mine)) return FillBySystemCall(out);
  }
  return FillFromState(mine, out);
#else
  return FillBySystemCall(out);
#endif
}

Status FillNonce(std::span<std::uint8_t, kNonceSize> out) noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  ThreadGenerator& mine = tGenerator;
  if (Owns(mine) && mine.batch != nullptr) [[likely]] {
    if (TakeFromBatch(*mine.batch, out)) [[likely]]
      return {};
    // Empty, or wiped: drawn anew, never handed out again.
    if (Refill(mine, *mine.batch) && TakeFromBatch(*mine.batch, out)) return {};
  }
#endif
  return Fill(out);
}

std::span<std::uint8_t> BatchOfThisThread() noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  const ThreadGenerator& mine = tGenerator;
  if (Owns(mine) && mine.batch != nullptr) {
    return {reinterpret_cast<std::uint8_t*>(mine.batch), sizeof(Batch)};
  }
#endif
  return {};
}

}  // namespace noltcrypt::random
