// SPDX-License-Identifier: Apache-2.0
#include "engine/ciphers.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/algorithm.hpp"
#include "engine/lifecycle.hpp"
#include "engine/ssl_ptr.hpp"
#include "thread_index.hpp"

namespace noltcrypt::ciphers {
namespace {

constexpr std::size_t kRows = engine::kAesGcm.size();
constexpr const char* kDefaultProvider = "default";

const char* NameOf(std::size_t row) noexcept { return engine::kAesGcm[row].name; }

// Every context init takes a reference on its cipher and every free drops it, so threads
// that share one fetched cipher fight over that one counter's cache line. Fetching from
// separate library contexts gives separate cipher objects: the first thread uses the
// application's default context, later ones are spread over a few contexts of their own.
// That is done only while the default context would use the built-in default provider and
// FIPS mode is off; in every other case calls get what the default context's own fetch
// gives, so the system's configuration always decides. A program may turn FIPS mode on at
// any time, but asking OpenSSL on every call takes its locks and halves the throughput of
// eight threads; so each thread asks again whenever the coarse clock has ticked (every few
// milliseconds) since it last asked, and a new thread asks on its first call. Between two
// ticks a thread's answer is kept, and a call makes no OpenSSL call at all.
//
// Without locks or once-flags, so that a fork can never leave one of ours held; and every
// OpenSSL call here runs inside a fork fence, so a fork can never leave one of OpenSSL's
// locks held either. The first ciphers are made by whichever threads get there first, and
// one atomic exchange picks the one that is kept. A private context and its ciphers are
// made by the one thread that claims them, while the others use the first ciphers
// meanwhile. Ciphers and contexts made here are never freed, so a thread still sealing
// while the process exits finds them in place.
enum class PrivateContexts : int { kUndecided, kUsed, kNotUsed };

constexpr std::size_t kSlots = 15;

struct Slot {
  std::atomic<bool> libClaimed{false};
  std::atomic<OSSL_LIB_CTX*> lib{nullptr};
  std::array<std::atomic<bool>, kRows> cipherClaimed{};
  std::array<std::atomic<EVP_CIPHER*>, kRows> ciphers{};
};

struct Registry {
  std::array<std::atomic<EVP_CIPHER*>, kRows> firstFetched{};
  std::array<std::atomic<EVP_CIPHER*>, kRows> defaultContextsLatest{};
  std::atomic<PrivateContexts> privateContexts{PrivateContexts::kUndecided};
  // The first AES-CTR ciphers fetched, kept for the Sealers whose GCM cipher's provider
  // has the same name.
  std::array<std::atomic<EVP_CIPHER*>, kRows> counters{};
  std::array<Slot, kSlots> slots{};
};

constinit Registry gRegistry{};

// This thread's reading of the policy, the clock tick it was taken in, and the answers
// given under it.
struct Policy {
  std::int64_t tick;
  bool valid;
  bool followDefaultContext;
  std::array<const EVP_CIPHER*, kRows> answers;
  std::array<const EVP_CIPHER*, kRows> alsoAllowed;  // StillGiven's last yes
};
constinit thread_local Policy tPolicy{};

std::int64_t CoarseTick() noexcept {
  timespec now{};
  // Read from memory the kernel updates each tick, never the clock hardware: a few ns.
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The cipher in `cell`, fetched and kept there if there is none yet; nullptr if the fetch
// fails (it is tried again next time).
EVP_CIPHER* FetchOnce(std::atomic<EVP_CIPHER*>& cell, OSSL_LIB_CTX* lib, std::size_t index,
                      const char* properties) noexcept {
  EVP_CIPHER* kept = cell.load(std::memory_order_acquire);
  if (kept != nullptr) return kept;
  SslUniquePtr<EVP_CIPHER> made(EVP_CIPHER_fetch(lib, NameOf(index), properties));
  if (!made) return nullptr;
  if (cell.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) {
    return made.release();
  }
  return kept;
}

bool FromDefaultProvider(const EVP_CIPHER* cipher) noexcept {
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
  return prov != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(prov), kDefaultProvider) == 0;
}

// What the default context gives now. Earlier answers stay referenced: another thread may
// be about to use one.
const EVP_CIPHER* DefaultContextsCipher(std::size_t index) noexcept {
  SslUniquePtr<EVP_CIPHER> now(EVP_CIPHER_fetch(nullptr, NameOf(index), nullptr));
  if (!now) return nullptr;
  std::atomic<EVP_CIPHER*>& cell = gRegistry.defaultContextsLatest[index];
  const EVP_CIPHER* answer = now.get();
  if (cell.load(std::memory_order_acquire) == answer) return answer;  // `cell` holds one
  (void)cell.exchange(now.release(), std::memory_order_acq_rel);
  return answer;
}

// Whoever wins `claim` runs `make` and publishes its result in `cell`; everyone else gets
// nullptr until then. A failed `make` gives the claim up for a later call to try again.
template <typename T, typename Make>
T* MadeByClaimant(std::atomic<bool>& claim, std::atomic<T*>& cell, Make make) noexcept {
  T* kept = cell.load(std::memory_order_acquire);
  if (kept != nullptr || claim.exchange(true, std::memory_order_acquire)) return kept;
  T* made = make();
  if (made == nullptr) {
    claim.store(false, std::memory_order_release);
    return nullptr;
  }
  cell.store(made, std::memory_order_release);
  return made;
}

OSSL_LIB_CTX* MakeSlotContext() noexcept {
  SslUniquePtr<OSSL_LIB_CTX> lib(OSSL_LIB_CTX_new());
  // The provider stays loaded for as long as the context lives, which is for good.
  if (!lib || OSSL_PROVIDER_load(lib.get(), kDefaultProvider) == nullptr) return nullptr;
  return lib.release();
}

// This thread's own cipher (from its slot's context), or the first one while there is none.
const EVP_CIPHER* SpreadCipher(std::size_t index) noexcept {
  Registry& r = gRegistry;
  const EVP_CIPHER* first = FetchOnce(r.firstFetched[index], nullptr, index, nullptr);
  // 0: the default context; k: slots[k - 1].
  const unsigned spot = thread_index::ThisThread() % (kSlots + 1);
  if (spot == 0 || first == nullptr) return first;
  Slot& slot = r.slots[spot - 1];
  OSSL_LIB_CTX* lib = MadeByClaimant(slot.libClaimed, slot.lib, MakeSlotContext);
  if (lib == nullptr) return first;
  const EVP_CIPHER* own = MadeByClaimant(
      slot.cipherClaimed[index], slot.ciphers[index],
      [lib, index] { return EVP_CIPHER_fetch(lib, NameOf(index), "provider=default"); });
  return own != nullptr ? own : first;
}

// Everything that may call OpenSSL: a new tick's policy reading, and fetches.
[[gnu::noinline]] const EVP_CIPHER* Answer(std::size_t index, std::int64_t tick) noexcept {
  const lifecycle::ForkFence fence;
  Registry& r = gRegistry;
  PrivateContexts use = r.privateContexts.load(std::memory_order_acquire);
  if (use == PrivateContexts::kUndecided) {
    // All three at once: the fewer fetches from the default context later, the better.
    for (std::size_t i = 0; i < kRows; ++i) {
      (void)FetchOnce(r.firstFetched[i], nullptr, i, nullptr);
    }
    const EVP_CIPHER* first = FetchOnce(r.firstFetched[index], nullptr, index, nullptr);
    if (first == nullptr) return nullptr;
    use = FromDefaultProvider(first) ? PrivateContexts::kUsed : PrivateContexts::kNotUsed;
    r.privateContexts.store(use, std::memory_order_release);
  }
  Policy& policy = tPolicy;
  if (!policy.valid || tick != policy.tick || tick < 0) {
    const bool follow =
        use == PrivateContexts::kNotUsed || EVP_default_properties_is_fips_enabled(nullptr) != 0;
    policy = {tick, tick >= 0, follow, {}, {}};
  }
  const EVP_CIPHER* answer =
      policy.followDefaultContext ? DefaultContextsCipher(index) : SpreadCipher(index);
  policy.answers[index] = answer;
  return answer;
}

const EVP_CIPHER* Get(std::size_t index) noexcept {
  const Policy& policy = tPolicy;
  const std::int64_t tick = CoarseTick();
  if (policy.valid && tick == policy.tick) [[likely]] {
    if (const EVP_CIPHER* answer = policy.answers[index]) return answer;
  }
  return Answer(index, tick);
}

}  // namespace

const EVP_CIPHER* ForKeySize(std::size_t keySize) noexcept {
  const int index = engine::RowOf(keySize);
  if (index < 0) return nullptr;
  return Get(static_cast<std::size_t>(index));
}

bool StillGiven(const EVP_CIPHER* cipher, std::size_t keySize) noexcept {
  const int row = engine::RowOf(keySize);
  return row >= 0 && StillGivenRow(cipher, static_cast<std::size_t>(row));
}

bool StillGivenRow(const EVP_CIPHER* cipher, std::size_t i) noexcept {
  const EVP_CIPHER* now = Get(i);
  if (now == nullptr) return false;
  if (now == cipher) return true;
  Policy& policy = tPolicy;  // as Get just read it
  if (policy.followDefaultContext) return false;
  if (policy.alsoAllowed[i] == cipher) return true;
  if (!FromDefaultProvider(cipher)) return false;
  policy.alsoAllowed[i] = cipher;
  return true;
}

SslUniquePtr<EVP_CIPHER> CounterBeside(const EVP_CIPHER* gcm, std::size_t row) noexcept {
  if (gcm == nullptr || row >= kRows) return {};
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(gcm);
  if (prov == nullptr) return {};
  const char* provName = OSSL_PROVIDER_get0_name(prov);
  // The kept one needs no fetch, and so no fence and no lock: a reference is an atomic add.
  std::atomic<EVP_CIPHER*>& cell = gRegistry.counters[row];
  EVP_CIPHER* kept = cell.load(std::memory_order_acquire);
  if (kept != nullptr) {
    const OSSL_PROVIDER* keptProv = EVP_CIPHER_get0_provider(kept);
    if (keptProv != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(keptProv), provName) == 0 &&
        EVP_CIPHER_up_ref(kept) == 1) {
      return SslUniquePtr<EVP_CIPHER>(kept);
    }
  }
  const lifecycle::ForkFence fence;
  // From the default library context: the private ones hold the default provider only,
  // which the default context then holds too.
  std::array<char, 96> properties{};
  const int n = std::snprintf(properties.data(), properties.size(), "provider=%s", provName);
  if (n < 0 || static_cast<std::size_t>(n) >= properties.size()) return {};
  SslUniquePtr<EVP_CIPHER> counter(
      EVP_CIPHER_fetch(nullptr, engine::kAesGcm[row].counterName, properties.data()));
  if (!counter) {
    ERR_clear_error();  // no AES-CTR only means deciphering with GCM itself
    return counter;
  }
  // The first one fetched is kept for good, with a reference of its own.
  if (kept == nullptr && EVP_CIPHER_up_ref(counter.get()) == 1) {
    EVP_CIPHER* none = nullptr;
    if (!cell.compare_exchange_strong(none, counter.get(), std::memory_order_acq_rel)) {
      EVP_CIPHER_free(counter.get());  // another thread kept one first
    }
  }
  return counter;
}

}  // namespace noltcrypt::ciphers
