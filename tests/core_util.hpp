// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that reach under the public interface, to the explicit-nonce core.
#ifndef NOLTCRYPT_TESTS_CORE_UTIL_HPP
#define NOLTCRYPT_TESTS_CORE_UTIL_HPP

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aead.hpp"
#include "key_per_call.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::test {

inline aead::Nonce MakeNonce(const std::vector<std::uint8_t>& bytes) {
  aead::Nonce nonce{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), nonce.size()), nonce.begin());
  return nonce;
}

// Seals under a nonce the test chooses, with the key set up as Encrypt sets it up.
inline Result<std::string> SealWithNonce(std::string_view plaintext,
                                         std::span<const std::uint8_t> key,
                                         const aead::Nonce& nonce,
                                         std::string_view associatedData = {}) {
  KeyPerCall keying(key);
  return aead::Seal(keying, nonce, plaintext, associatedData);
}

// Encrypt's own path, with the nonce source replaced by `fill`.
template <typename Fill>
Result<std::string> SealWithSource(std::string_view plaintext, std::span<const std::uint8_t> key,
                                   Fill&& fill) {
  KeyPerCall keying(key);
  return aead::SealWithFreshNonce(keying, plaintext, {}, std::forward<Fill>(fill));
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_CORE_UTIL_HPP
