// SPDX-License-Identifier: Apache-2.0
// The public entry points of the one-shot calls: each is a thin layer over the core, with
// the key set up per call and the nonce drawn from the library's source.
#include "noltcrypt/noltcrypt.hpp"

#include <openssl/crypto.h>

#include <ostream>

#include "aead.hpp"
#include "errors.hpp"
#include "key_per_call.hpp"
#include "lifecycle.hpp"
#include "random.hpp"

namespace noltcrypt {

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.message(); }

Result<std::string> Encrypt(std::string_view plaintext,
                            std::span<const std::uint8_t> key) noexcept {
  return Encrypt(plaintext, key, {});
}

Result<std::string> Decrypt(std::string_view ciphertext,
                            std::span<const std::uint8_t> key) noexcept {
  return Decrypt(ciphertext, key, {});
}

Result<std::string> Encrypt(std::string_view plaintext, std::span<const std::uint8_t> key,
                            std::string_view associatedData) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  KeyPerCall keying(key);
  return aead::SealWithFreshNonce(keying, plaintext, associatedData, random::Fill);
}

Result<std::string> Decrypt(std::string_view ciphertext, std::span<const std::uint8_t> key,
                            std::string_view associatedData) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  KeyPerCall keying(key);
  return aead::Open(keying, ciphertext, associatedData);
}

Error GenerateKey(std::span<std::uint8_t> key) noexcept {
  if (Error error = lifecycle::Enter()) return error;
  if (!aead::ValidKeySize(key.size())) return errors::KeySize(key.size());
  Error error = random::Fill(key);
  if (error) OPENSSL_cleanse(key.data(), key.size());
  return error;
}

}  // namespace noltcrypt
