// SPDX-License-Identifier: Apache-2.0
// The keyed Sealer and OpenWithAny: a key set up once into a template context, and a pool
// of copies of it that calls borrow and re-arm with only their nonce.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "aead.hpp"
#include "base64.hpp"
#include "ciphers.hpp"
#include "lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "overwrite.hpp"
#include "random.hpp"
#include "sealer_pool.hpp"

namespace noltcrypt {

// A context keyed once; only the thread that holds `busy` touches `ctx`. One slot to a
// cache line, so that threads on their own slots do not share one.
struct alignas(64) PoolSlot {
  std::atomic<bool> busy{false};
  EVP_CIPHER_CTX* ctx = nullptr;
};

namespace {

// Spreads threads over the slots. Plain integers: nothing here needs destroying at thread
// exit, and nothing of any Sealer is kept per thread.
std::atomic<unsigned> nextHint{0};
thread_local unsigned threadHint = 0;
thread_local bool haveHint = false;

unsigned ThreadHint() noexcept {
  if (!haveHint) {
    threadHint = nextHint.fetch_add(1, std::memory_order_relaxed);
    haveHint = true;
  }
  return threadHint;
}

}  // namespace

struct Sealer::State {
  std::size_t keySize = 0;
  SslUniquePtr<EVP_CIPHER_CTX> keyed;  // the template: key schedule and GHASH key
  std::array<PoolSlot, kPooledContexts> slots;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // OpenSSL's GCM contexts wipe their key schedule when freed.
  ~State() {
    for (PoolSlot& slot : slots) EVP_CIPHER_CTX_free(slot.ctx);
  }
};

std::size_t SealerAccess::KeySize() const noexcept {
  return state_ != nullptr ? state_->keySize : 0;
}

EVP_CIPHER_CTX* SealerAccess::Arm(const std::uint8_t* nonce, aead::Direction direction,
                                  const char*& failedStep) noexcept {
  // The crypto policy as Encrypt follows it: a Sealer whose cipher it no longer gives fails.
  if (!ciphers::StillGiven(EVP_CIPHER_CTX_get0_cipher(state_->keyed.get()))) {
    failedStep = "EVP_CIPHER_fetch";
    return nullptr;
  }
  EVP_CIPHER_CTX* ctx = Borrow(failedStep);
  if (ctx == nullptr) return nullptr;
  // No cipher and no key: only the nonce and the direction change.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, static_cast<int>(direction), nullptr) != 1) {
    failedStep = "EVP_CipherInit_ex2";
    Return(ctx, false);
    return nullptr;
  }
  return ctx;
}

void SealerAccess::Return(EVP_CIPHER_CTX* ctx, bool reusable) noexcept {
  if (slot_ == nullptr) {
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  if (!reusable) {
    EVP_CIPHER_CTX_free(slot_->ctx);
    slot_->ctx = nullptr;
  }
  slot_->busy.store(false, std::memory_order_release);
  slot_ = nullptr;
}

EVP_CIPHER_CTX* SealerAccess::Borrow(const char*& failedStep) noexcept {
  const unsigned hint = ThreadHint();
  for (std::size_t i = 0; i < kPooledContexts; ++i) {
    PoolSlot& slot = state_->slots[(hint + i) % kPooledContexts];
    if (slot.busy.load(std::memory_order_relaxed) ||
        slot.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    if (slot.ctx == nullptr) slot.ctx = Copy(failedStep);
    if (slot.ctx == nullptr) {
      slot.busy.store(false, std::memory_order_release);
      return nullptr;
    }
    slot_ = &slot;
    return slot.ctx;
  }
  return Copy(failedStep);
}

EVP_CIPHER_CTX* SealerAccess::Copy(const char*& failedStep) const noexcept {
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    failedStep = "EVP_CIPHER_CTX_new";
    return nullptr;
  }
  if (EVP_CIPHER_CTX_copy(ctx.get(), state_->keyed.get()) != 1) {
    failedStep = "EVP_CIPHER_CTX_copy";
    return nullptr;
  }
  return ctx.release();
}

Result<Sealer> Sealer::New(std::span<const std::uint8_t> key) noexcept {
  Result<Sealer> result;
  if ((result.error = lifecycle::Enter())) return result;
  if (!aead::ValidKeySize(key.size())) {
    result.error = aead::KeySizeError(key.size());
    return result;
  }
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key.size());
  if (cipher == nullptr) {
    result.error = aead::OpenSslError("EVP_CIPHER_fetch");
    return result;
  }
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) {
    result.error = aead::OutOfMemoryError();
    return result;
  }
  state->keySize = key.size();
  state->keyed.reset(EVP_CIPHER_CTX_new());
  if (!state->keyed) {
    result.error = aead::OpenSslError("EVP_CIPHER_CTX_new");
    return result;
  }
  if (EVP_CipherInit_ex2(state->keyed.get(), cipher, key.data(), nullptr, 1, nullptr) != 1) {
    result.error = aead::OpenSslError("EVP_CipherInit_ex2");
    return result;
  }
  result.value.state_ = state.release();
  return result;
}

Sealer::Sealer() noexcept = default;

Sealer::Sealer(Sealer&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Sealer& Sealer::operator=(Sealer&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Sealer::~Sealer() { delete state_; }

Result<std::string> Sealer::Seal(std::string_view plaintext,
                                 std::string_view associatedData) const noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  SealerAccess keying(*this);
  return aead::SealWithFreshNonce(keying, plaintext, associatedData, random::Fill);
}

Result<std::string> Sealer::Open(std::string_view sealedText,
                                 std::string_view associatedData) const noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  SealerAccess keying(*this);
  return aead::Open(keying, sealedText, associatedData);
}

Result<Opened> SealerAccess::OpenWithAny(std::span<const Sealer> sealers,
                                         std::string_view sealedText,
                                         std::string_view associatedData) noexcept {
  // One named result, returned from every path: the plaintext is never copied or moved.
  Result<Opened> result;
  const bool keyed = !sealers.empty() && std::all_of(sealers.begin(), sealers.end(),
                                                     [](const Sealer& s) { return s.state_; });
  if (!keyed) {
    const auto offset = base64::FindError(sealedText);
    result.error = offset ? aead::Base64Error(*offset) : aead::KeySizeError(0);
    return result;
  }
  aead::Decoded decoded;
  if ((result.error = aead::DecodeSealed(sealedText, decoded))) return result;
  const std::span<const std::uint8_t> sealed(decoded.bytes.get(), decoded.size);
  const std::size_t size = decoded.size - kOverhead;
  const auto tryEach = [&](char* out, std::size_t /*room*/) noexcept -> std::size_t {
    for (std::size_t i = 0; i < sealers.size(); ++i) {
      SealerAccess keying(sealers[i]);
      result.error = aead::OpenDecoded(keying, sealed, associatedData, out);
      if (!result.error) {
        result.value.keyIndex = i;
        return size;
      }
      if (result.error.code() != ErrorCode::kAuthenticationFailed) break;
    }
    return 0;
  };
  try {
    Overwrite(result.value.text, size, tryEach);
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    result.error = aead::OutOfMemoryError();
  }
  return result;
}

Result<Opened> OpenWithAny(std::span<const Sealer> sealers, std::string_view sealedText,
                           std::string_view associatedData) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  return SealerAccess::OpenWithAny(sealers, sealedText, associatedData);
}

}  // namespace noltcrypt
