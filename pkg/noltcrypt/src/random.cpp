// SPDX-License-Identifier: Apache-2.0
#include "random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>  // also brings in the C library's version macros

#include <cerrno>
#include <climits>

#include "errors.hpp"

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
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#endif

namespace noltcrypt::random {
namespace {

Error FromOpenSsl(std::span<std::uint8_t> out) noexcept {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return errors::RandomSource("RAND_bytes", E2BIG);
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  return errors::RandomFromOpenSsl("RAND_bytes");
}

#if NOLTCRYPT_VDSO_GENERATOR

// The kernel's generator in user space: what a getrandom call gives, without the cost of
// entering the kernel, which is most of the cost of a seal on small texts. The kernel
// defines its state's layout and memory (wiped on fork, dropped under memory pressure);
// we only hand each thread a state of its own, as the interface requires.
//
// Nothing here takes a lock, so a fork can never leave one held: a state is taken or handed
// back by one atomic operation on a bitmap, and a state that a parent thread held when the
// process forked stays taken in the child, where that thread does not exist.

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

struct Table {
  std::array<std::atomic<std::uint64_t>, kMaxStates / kWordBits> taken{};
  std::array<std::atomic<char*>, kMaxStates> pages{};  // at most one page per state
};

constinit std::atomic<const Setup*> gSetup{nullptr};
constinit Table gTable{};

enum class Phase : std::uint8_t { kFresh, kOwned, kSystemCall };

// Trivially destructible, so it stays valid through every destructor that runs as the
// thread ends; once the state is handed back the phase says so, and the thread uses the
// system call from then on.
struct ThreadSlot {
  void* state;
  Fn fn;
  std::uint32_t stateSize;
  std::uint32_t index;
  Phase phase;
};
constinit thread_local ThreadSlot tSlot{};

void GiveBack(std::size_t index) noexcept {
  gTable.taken[index / kWordBits].fetch_and(~(std::uint64_t{1} << (index % kWordBits)),
                                            std::memory_order_release);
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
    ThreadSlot& slot = tSlot;
    if (slot.phase != Phase::kOwned) return;
    slot.state = nullptr;
    slot.phase = Phase::kSystemCall;
    GiveBack(slot.index);
  };
  if (pthread_key_create(&setup.key, handBack) != 0) return;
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

// Gives this thread a state of its own, or sends it to the system call for good.
void Adopt(ThreadSlot& slot) noexcept {
  slot.phase = Phase::kSystemCall;
  const Setup* setup = GetSetup();
  if (setup == nullptr || setup->fn == nullptr) return;
  for (std::size_t w = 0; w < gTable.taken.size(); ++w) {
    std::atomic<std::uint64_t>& word = gTable.taken[w];
    std::uint64_t bits = word.load(std::memory_order_relaxed);
    while (bits != ~std::uint64_t{0}) {
      const auto bit = static_cast<std::size_t>(std::countr_one(bits));
      if (!word.compare_exchange_weak(bits, bits | std::uint64_t{1} << bit,
                                      std::memory_order_acquire, std::memory_order_relaxed)) {
        continue;
      }
      const std::size_t index = w * kWordBits + bit;
      void* state = StateAt(*setup, index);
      // The key's value only has to be non-null for its destructor to run.
      if (state == nullptr || pthread_setspecific(setup->key, state) != 0) {
        GiveBack(index);
        return;
      }
      slot = {state, setup->fn, setup->params.sizeOfOpaqueState, static_cast<std::uint32_t>(index),
              Phase::kOwned};
      return;
    }
  }
}

// Done at load time as well, so that the vDSO is looked up before any thread or fork.
[[maybe_unused]] const bool gSetUpAtLoad = GetSetup() != nullptr;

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

Error FillBySystemCall(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Kernels before 3.17, or a sandbox that filters the call.
    if (n < 0 && (errno == ENOSYS || errno == EPERM)) return FromOpenSsl(out);
    return errors::RandomSource("getrandom", n < 0 ? errno : EIO);
  }
  return {};
}

// Either way the bytes come from the kernel's generator, which blocks only until it has
// been seeded once at boot, and nothing in this process holds bytes that a fork could
// hand out twice.
Error Fill(std::span<std::uint8_t> out) noexcept {
#if NOLTCRYPT_VDSO_GENERATOR
  ThreadSlot& slot = tSlot;
  if (slot.phase != Phase::kOwned) [[unlikely]] {
    if (slot.phase == Phase::kFresh) Adopt(slot);
    if (slot.phase != Phase::kOwned) return FillBySystemCall(out);
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = slot.fn(out.data() + done, out.size() - done, 0, slot.state, slot.stateSize);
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
