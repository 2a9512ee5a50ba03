// SPDX-License-Identifier: Apache-2.0
// Keyed contexts made from the cipher registry, internal to noltcrypt: the one way a key is
// set into a context, for a call's own context and for a Sealer's template alike.
#ifndef NOLTCRYPT_KEY_PER_CALL_HPP
#define NOLTCRYPT_KEY_PER_CALL_HPP

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "aead.hpp"
#include "ssl_ptr.hpp"

namespace noltcrypt {

// A new context keyed with `key` (of a valid size) for `direction`, armed with `nonce`
// (and, to open, `tag`) unless that is nullptr; or nullptr and the OpenSSL step that failed
// in `failedStep`.
[[nodiscard]] SslUniquePtr<EVP_CIPHER_CTX> NewKeyedContext(
    std::span<const std::uint8_t> key, const std::uint8_t* nonce, aead::Direction direction,
    const char*& failedStep, const std::uint8_t* tag = nullptr) noexcept;

// A key given with each call: a context made and keyed per call, as OpenSSL's one-shot way.
class KeyPerCall final : public aead::Keying {
 public:
  explicit KeyPerCall(std::span<const std::uint8_t> key) noexcept : key_(key) {}
  KeyPerCall(const KeyPerCall&) = delete;
  KeyPerCall& operator=(const KeyPerCall&) = delete;
  ~KeyPerCall() = default;

  [[nodiscard]] std::size_t KeySize() const noexcept override { return key_.size(); }
  [[nodiscard]] EVP_CIPHER_CTX* Arm(const std::uint8_t* nonce, aead::Direction direction,
                                    const char*& failedStep) noexcept override;
  [[nodiscard]] EVP_CIPHER_CTX* ArmToOpen(const std::uint8_t* nonce, const std::uint8_t* tag,
                                          const char*& failedStep) noexcept override;
  void Return(EVP_CIPHER_CTX* ctx, bool reusable) noexcept override;

 private:
  std::span<const std::uint8_t> key_;
  SslUniquePtr<EVP_CIPHER_CTX> ctx_;
};

}  // namespace noltcrypt

#endif  // NOLTCRYPT_KEY_PER_CALL_HPP
