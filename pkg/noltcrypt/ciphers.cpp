#include "noltcrypt/ciphers.hpp"

#include <openssl/provider.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace noltcrypt::ciphers {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER* p) const noexcept { EVP_CIPHER_free(p); }
};
struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* p) const noexcept { OSSL_LIB_CTX_free(p); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* p) const noexcept { OSSL_PROVIDER_unload(p); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherFree>;

constexpr std::array<const char*, 3> kNames = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
constexpr const char* kDefaultProvider = "default";

int IndexOf(std::size_t keySize) noexcept {
  switch (keySize) {
    case 16: return 0;
    case 24: return 1;
    case 32: return 2;
    default: return -1;
  }
}

// Every context init takes a reference on its cipher and every free drops it, so threads
// that share one fetched cipher fight over that one counter's cache line. Fetching from
// separate library contexts gives separate cipher objects: threads are spread over a few
// of them. This is done only when the application's own default context would use the
// built-in default provider; with any other provider (FIPS, say) every thread uses the
// cipher that the default context gives, so the system's configuration always decides.
class Registry {
 public:
  Registry() noexcept {
    bool allDefault = true;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      shared_[i].reset(EVP_CIPHER_fetch(nullptr, kNames[i], nullptr));
      const OSSL_PROVIDER* prov = shared_[i] ? EVP_CIPHER_get0_provider(shared_[i].get()) : nullptr;
      allDefault = allDefault && prov != nullptr &&
                   std::strcmp(OSSL_PROVIDER_get0_name(prov), kDefaultProvider) == 0;
    }
    striped_ = allDefault;
  }

  const EVP_CIPHER* Get(int index) noexcept {
    const EVP_CIPHER* shared = shared_[static_cast<std::size_t>(index)].get();
    if (!striped_ || shared == nullptr) return shared;
    thread_local const std::size_t slotIndex =
        nextSlot_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    Slot& slot = slots_[slotIndex];
    std::call_once(slot.once, [&slot] { slot.Init(); });
    const EVP_CIPHER* own = slot.ciphers[static_cast<std::size_t>(index)].get();
    return own != nullptr ? own : shared;
  }

 private:
  static constexpr std::size_t kSlots = 16;

  struct Slot {
    std::once_flag once;
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> lib;
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> provider;
    std::array<CipherPtr, kNames.size()> ciphers;

    void Init() noexcept {
      lib.reset(OSSL_LIB_CTX_new());
      if (!lib) return;
      provider.reset(OSSL_PROVIDER_load(lib.get(), kDefaultProvider));
      if (!provider) return;
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        ciphers[i].reset(EVP_CIPHER_fetch(lib.get(), kNames[i], "provider=default"));
      }
    }
    ~Slot() {
      // Ciphers and the provider belong to the library context: release them first.
      for (auto& c : ciphers) c.reset();
      provider.reset();
    }
  };

  std::array<CipherPtr, kNames.size()> shared_;
  bool striped_ = false;
  std::atomic<std::size_t> nextSlot_{0};
  std::array<Slot, kSlots> slots_;
};

}  // namespace

const EVP_CIPHER* ForKeySize(std::size_t keySize) noexcept {
  const int index = IndexOf(keySize);
  if (index < 0) return nullptr;
  static Registry registry;
  return registry.Get(index);
}

}  // namespace noltcrypt::ciphers
