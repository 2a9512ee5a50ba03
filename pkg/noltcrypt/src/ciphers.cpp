// SPDX-License-Identifier: Apache-2.0
#include "ciphers.hpp"

#include <openssl/provider.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "ssl_ptr.hpp"

namespace noltcrypt::ciphers {
namespace {

using CipherPtr = SslUniquePtr<EVP_CIPHER>;

constexpr std::array<const char*, 3> kNames = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
constexpr const char* kDefaultProvider = "default";

int IndexOf(std::size_t keySize) noexcept {
  switch (keySize) {
    case 16:
      return 0;
    case 24:
      return 1;
    case 32:
      return 2;
    default:
      return -1;
  }
}

// Every context init takes a reference on its cipher and every free drops it, so threads
// that share one fetched cipher fight over that one counter's cache line. Fetching from
// separate library contexts gives separate cipher objects: the first thread uses the
// application's default context, later ones are spread over a few contexts of their own.
// That is done only when the default context would use the built-in default provider;
// with any other provider (FIPS, say) every thread uses the cipher that the default context
// gives, so the system's configuration always decides. Everything is fetched on first use.
class Registry {
 public:
  const EVP_CIPHER* Get(std::size_t index) noexcept {
    Lazy& shared = shared_[index];
    std::call_once(shared.once, [&shared, index] {
      shared.cipher.reset(EVP_CIPHER_fetch(nullptr, kNames[index], nullptr));
      const OSSL_PROVIDER* prov =
          shared.cipher ? EVP_CIPHER_get0_provider(shared.cipher.get()) : nullptr;
      shared.stripe =
          prov != nullptr && std::strcmp(OSSL_PROVIDER_get0_name(prov), kDefaultProvider) == 0;
    });
    if (!shared.stripe) return shared.cipher.get();

    thread_local const std::size_t slotIndex =
        nextSlot_.fetch_add(1, std::memory_order_relaxed) % (kSlots + 1);
    if (slotIndex == 0) return shared.cipher.get();
    Slot& slot = slots_[slotIndex - 1];
    std::call_once(slot.once, [&slot] { slot.Init(); });
    Lazy& own = slot.ciphers[index];
    std::call_once(own.once, [&slot, &own, index] {
      if (slot.provider) {
        own.cipher.reset(EVP_CIPHER_fetch(slot.lib.get(), kNames[index], "provider=default"));
      }
    });
    return own.cipher ? own.cipher.get() : shared.cipher.get();
  }

 private:
  static constexpr std::size_t kSlots = 15;

  struct Lazy {
    std::once_flag once;
    CipherPtr cipher;
    bool stripe = false;
  };

  struct Slot {
    std::once_flag once;
    SslUniquePtr<OSSL_LIB_CTX> lib;
    SslUniquePtr<OSSL_PROVIDER> provider;
    std::array<Lazy, kNames.size()> ciphers;

    void Init() noexcept {
      lib.reset(OSSL_LIB_CTX_new());
      if (lib) provider.reset(OSSL_PROVIDER_load(lib.get(), kDefaultProvider));
    }
    ~Slot() {
      // Ciphers and the provider belong to the library context: release them first.
      for (auto& c : ciphers) c.cipher.reset();
      provider.reset();
    }
  };

  std::array<Lazy, kNames.size()> shared_;
  std::atomic<std::size_t> nextSlot_{0};
  std::array<Slot, kSlots> slots_;
};

}  // namespace

const EVP_CIPHER* ForKeySize(std::size_t keySize) noexcept {
  const int index = IndexOf(keySize);
  if (index < 0) return nullptr;
  static Registry registry;
  return registry.Get(static_cast<std::size_t>(index));
}

}  // namespace noltcrypt::ciphers
