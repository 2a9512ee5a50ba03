// SPDX-License-Identifier: Apache-2.0
// The public entry points of the one-shot calls: each is a thin layer over the core, with
// the key set up per call and the nonce drawn from the library's source.
#include "noltcrypt/noltcrypt.hpp"

#include <ostream>

#include "aead.hpp"
#include "engine/engine.hpp"
#include "engine/keyed.hpp"
#include "errors.hpp"
#include "random.hpp"

namespace noltcrypt {

using engine::Entry;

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
  Result<std::string> result;
  Entry entry;
  if (Status status =
          aead::SealFresh(entry, key, plaintext, associatedData, random::Fill, result.value)) {
    result.error = ToError(status);
  }
  return result;
}

Result<std::string> Decrypt(std::string_view ciphertext, std::span<const std::uint8_t> key,
                            std::string_view associatedData) noexcept {
  // One named result, returned from every path, so the plaintext is never copied or moved.
  Result<std::string> result;
  Entry entry;
  Status status = entry.status();
  if (!status) status = aead::OpenWithKey(entry, key, ciphertext, associatedData, result.value);
  if (status) result.error = ToError(status);
  return result;
}

Error GenerateKey(std::span<std::uint8_t> key) noexcept {
  const Entry entry;
  if (Status status = entry.status()) return ToError(status);
  if (!IsKeySize(key.size())) return ToError(Status::KeySize(key.size()));
  const Status status = random::Fill(key);
  if (status) engine::Cleanse(key.data(), key.size());
  return ToError(status);
}

}  // namespace noltcrypt
