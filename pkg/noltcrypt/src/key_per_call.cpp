// SPDX-License-Identifier: Apache-2.0
#include "key_per_call.hpp"

#include "ciphers.hpp"

namespace noltcrypt {

SslUniquePtr<EVP_CIPHER_CTX> NewKeyedContext(std::span<const std::uint8_t> key,
                                             const std::uint8_t* nonce, aead::Direction direction,
                                             const char*& failedStep,
                                             const std::uint8_t* tag) noexcept {
  // GCM's default nonce length is 12 bytes, so no control call is needed to set it.
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key.size());
  if (cipher == nullptr) {
    failedStep = "EVP_CIPHER_fetch";
    return nullptr;
  }
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    failedStep = "EVP_CIPHER_CTX_new";
    return nullptr;
  }
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, static_cast<int>(direction),
                         nullptr) != 1) {
    failedStep = "EVP_CipherInit_ex2";
    return nullptr;
  }
  // The nonce as a parameter, as a Sealer arms its copies: lighter than passing it above.
  if (nonce != nullptr && !aead::SetNonce(ctx.get(), nonce, tag)) {
    failedStep = "EVP_CIPHER_CTX_set_params";
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* KeyPerCall::Arm(const std::uint8_t* nonce, aead::Direction direction,
                                const char*& failedStep) noexcept {
  ctx_ = NewKeyedContext(key_, nonce, direction, failedStep);
  return ctx_.get();
}

EVP_CIPHER_CTX* KeyPerCall::ArmToOpen(const std::uint8_t* nonce, const std::uint8_t* tag,
                                      const char*& failedStep) noexcept {
  ctx_ = NewKeyedContext(key_, nonce, aead::Direction::kOpen, failedStep, tag);
  return ctx_.get();
}

void KeyPerCall::Return(EVP_CIPHER_CTX* /*ctx*/, bool /*reusable*/) noexcept { ctx_.reset(); }

}  // namespace noltcrypt
