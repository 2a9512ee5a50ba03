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
#include "ciphers.hpp"
#include "errors.hpp"
#include "key_per_call.hpp"
#include "lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "overwrite.hpp"
#include "random.hpp"
#include "sealer_pool.hpp"
#include "thread_index.hpp"

namespace noltcrypt {

// Contexts keyed once, one per direction; only the thread that holds `busy` touches the
// contexts or writes `seals`. One slot to a cache line, so that threads on their own slots
// do not share one. OpenSSL's GCM contexts wipe their key schedule when freed.
struct alignas(64) PoolSlot {
  std::atomic<bool> busy{false};
  // Seals armed on this slot. Written by the holder only (a load and a store, no locked
  // add), read by SealCount at any time.
  std::atomic<std::uint64_t> seals{0};
  std::array<SslUniquePtr<EVP_CIPHER_CTX>, 2> ctx;  // by aead::Direction

  SslUniquePtr<EVP_CIPHER_CTX>& For(aead::Direction direction) noexcept {
    return ctx[static_cast<std::size_t>(direction)];
  }
};

struct Sealer::State {
  std::size_t keySize = 0;
  // The templates, one per direction: key schedule and GHASH key.
  std::array<SslUniquePtr<EVP_CIPHER_CTX>, 2> keyed;
  // The templates' cipher, which they keep referenced: kept here so that the policy check
  // on every call makes no call into OpenSSL.
  const EVP_CIPHER* cipher = nullptr;
  std::array<PoolSlot, kPooledContexts> slots;
  // Seals made on a copy of their own, when every slot was out: rare, so shared.
  alignas(64) std::atomic<std::uint64_t> unpooledSeals{0};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() = default;
};

std::size_t SealerAccess::KeySize() const noexcept {
  return state_ != nullptr ? state_->keySize : 0;
}

EVP_CIPHER_CTX* SealerAccess::Arm(const std::uint8_t* nonce, aead::Direction direction,
                                  const char*& failedStep) noexcept {
  return Lend(nonce, direction, nullptr, failedStep);
}

EVP_CIPHER_CTX* SealerAccess::ArmToOpen(const std::uint8_t* nonce, const std::uint8_t* tag,
                                        const char*& failedStep) noexcept {
  return Lend(nonce, aead::Direction::kOpen, tag, failedStep);
}

EVP_CIPHER_CTX* SealerAccess::Lend(const std::uint8_t* nonce, aead::Direction direction,
                                   const std::uint8_t* tag, const char*& failedStep) noexcept {
  // The crypto policy as Encrypt follows it: a Sealer whose cipher it no longer gives fails.
  if (!ciphers::StillGiven(state_->cipher, state_->keySize)) {
    failedStep = "EVP_CIPHER_fetch";
    return nullptr;
  }
  EVP_CIPHER_CTX* ctx = Borrow(direction, failedStep);
  if (ctx == nullptr) return nullptr;
  // Keyed and set to its direction already: only the nonce (and an open's tag) change.
  if (!aead::SetNonce(ctx, nonce, tag)) {
    failedStep = "EVP_CIPHER_CTX_set_params";
    Return(ctx, false);
    return nullptr;
  }
  if (direction == aead::Direction::kSeal && counting_ == Counting::kOn) CountSeal();
  return ctx;
}

void SealerAccess::CountSeal() noexcept {
  if (slot_ == nullptr) {
    state_->unpooledSeals.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  slot_->seals.store(slot_->seals.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void SealerAccess::Return(EVP_CIPHER_CTX* /*ctx*/, bool reusable) noexcept {
  if (slot_ == nullptr) {
    own_.reset();
    return;
  }
  if (!reusable) slot_->For(direction_).reset();
  slot_->busy.store(false, std::memory_order_release);
  slot_ = nullptr;
}

EVP_CIPHER_CTX* SealerAccess::Borrow(aead::Direction direction, const char*& failedStep) noexcept {
  direction_ = direction;
  const unsigned hint = thread_index::ThisThread();
  for (std::size_t i = 0; i < kPooledContexts; ++i) {
    PoolSlot& slot = state_->slots[(hint + i) % kPooledContexts];
    if (slot.busy.load(std::memory_order_relaxed) ||
        slot.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    SslUniquePtr<EVP_CIPHER_CTX>& ctx = slot.For(direction);
    if (!ctx) ctx = Copy(direction, failedStep);
    if (!ctx) {
      slot.busy.store(false, std::memory_order_release);
      return nullptr;
    }
    slot_ = &slot;
    return ctx.get();
  }
  own_ = Copy(direction, failedStep);
  return own_.get();
}

SslUniquePtr<EVP_CIPHER_CTX> SealerAccess::Copy(aead::Direction direction,
                                                const char*& failedStep) const noexcept {
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    failedStep = "EVP_CIPHER_CTX_new";
    return nullptr;
  }
  if (EVP_CIPHER_CTX_copy(ctx.get(), state_->keyed[static_cast<std::size_t>(direction)].get()) !=
      1) {
    failedStep = "EVP_CIPHER_CTX_copy";
    return nullptr;
  }
  return ctx;
}

std::uint64_t SealerAccess::SealCount(const Sealer& sealer) noexcept {
  const Sealer::State* state = sealer.state_;
  if (state == nullptr) return 0;
  std::uint64_t count = state->unpooledSeals.load(std::memory_order_relaxed);
  for (const PoolSlot& slot : state->slots) count += slot.seals.load(std::memory_order_relaxed);
  return count;
}

Result<Sealer> Sealer::New(std::span<const std::uint8_t> key) noexcept {
  Result<Sealer> result;
  if ((result.error = lifecycle::Enter())) return result;
  if (!aead::ValidKeySize(key.size())) {
    result.error = errors::KeySize(key.size());
    return result;
  }
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) {
    result.error = errors::OutOfMemory();
    return result;
  }
  // Keyed without a nonce, one per direction: each call arms its copy with its own nonce,
  // and a copy's direction never changes.
  for (const aead::Direction direction : {aead::Direction::kOpen, aead::Direction::kSeal}) {
    const char* failed = nullptr;
    SslUniquePtr<EVP_CIPHER_CTX>& keyed = state->keyed[static_cast<std::size_t>(direction)];
    keyed = NewKeyedContext(key, nullptr, direction, failed);
    if (!keyed) {
      result.error = errors::OpenSsl(failed);
      return result;
    }
  }
  state->keySize = key.size();
  state->cipher = EVP_CIPHER_CTX_get0_cipher(state->keyed[0].get());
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

namespace {

// The door of the calls into a kept string: one refused there leaves `out` empty too.
Error EnterInto(std::string& out) noexcept {
  Error error = lifecycle::Enter();
  if (error) aead::Discard(out);
  return error;
}

}  // namespace

Error Sealer::SealInto(std::string_view plaintext, std::string_view associatedData,
                       std::string& out) const noexcept {
  if (Error error = EnterInto(out)) return error;
  SealerAccess keying(*this);
  return aead::SealWithFreshNonceInto(keying, plaintext, associatedData, random::Fill, out);
}

Error Sealer::OpenInto(std::string_view sealedText, std::string_view associatedData,
                       std::string& out) const noexcept {
  if (Error error = EnterInto(out)) return error;
  SealerAccess keying(*this);
  return aead::OpenInto(keying, sealedText, associatedData, out);
}

std::uint64_t Sealer::SealCount() const noexcept { return SealerAccess::SealCount(*this); }

Result<Opened> SealerAccess::OpenWithAny(std::span<const Sealer> sealers,
                                         std::string_view sealedText,
                                         std::string_view associatedData) noexcept {
  // One named result, returned from every path: the plaintext is never copied or moved.
  Result<Opened> result;
  const bool keyed = !sealers.empty() && std::all_of(sealers.begin(), sealers.end(),
                                                     [](const Sealer& s) { return s.state_; });
  if (!keyed) {
    result.error = aead::OpenKeySizeError(sealedText, 0);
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
    result.error = errors::OutOfMemory();
  }
  return result;
}

Result<Opened> OpenWithAny(std::span<const Sealer> sealers, std::string_view sealedText,
                           std::string_view associatedData) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  return SealerAccess::OpenWithAny(sealers, sealedText, associatedData);
}

}  // namespace noltcrypt
