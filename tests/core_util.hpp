// SPDX-License-Identifier: Apache-2.0
// Helpers for tests that reach under the public interface, to the explicit-nonce core.
#ifndef NOLTCRYPT_TESTS_CORE_UTIL_HPP
#define NOLTCRYPT_TESTS_CORE_UTIL_HPP

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "sealer_pool.hpp"

namespace noltcrypt::test {

inline aead::Nonce MakeNonce(const std::vector<std::uint8_t>& bytes) {
  aead::Nonce nonce{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), nonce.size()), nonce.begin());
  return nonce;
}

// A core call into a new string, as the public calls make their results.
template <typename Call>
Result<std::string> IntoResult(Call&& call) {
  Result<std::string> result;
  engine::Entry entry;
  if (Status status = call(entry, result.value)) result.error = ToError(status);
  return result;
}

// Seals under a nonce the test chooses, with the key set up as Encrypt sets it up.
inline Result<std::string> SealWithNonce(std::string_view plaintext,
                                         std::span<const std::uint8_t> key,
                                         const aead::Nonce& nonce,
                                         std::string_view associatedData = {}) {
  return IntoResult([&](engine::Entry& entry, std::string& out) {
    return aead::SealWithKey(entry, key, nonce, plaintext, associatedData, out);
  });
}

// Decrypt's core.
inline Result<std::string> OpenWithKey(std::string_view sealed, std::span<const std::uint8_t> key,
                                       std::string_view associatedData = {}) {
  return IntoResult([&](engine::Entry& entry, std::string& out) {
    return aead::OpenWithKey(entry, key, sealed, associatedData, out);
  });
}

// The same through one Sealer's pooled contexts.
inline Result<std::string> SealWithNonce(const Sealer& sealer, const aead::Nonce& nonce,
                                         std::string_view plaintext,
                                         std::string_view associatedData = {}) {
  return IntoResult([&](engine::Entry& entry, std::string& out) {
    return SealerAccess::SealWithNonce(entry, sealer, nonce, plaintext, associatedData, out);
  });
}
inline Result<std::string> OpenWith(const Sealer& sealer, std::string_view sealed,
                                    std::string_view associatedData = {}) {
  return IntoResult([&](engine::Entry& entry, std::string& out) {
    return SealerAccess::Open(entry, sealer, sealed, associatedData, out);
  });
}

// Encrypt's own path, with the nonce source replaced by `fill`.
template <typename Fill>
Result<std::string> SealWithSource(std::string_view plaintext, std::span<const std::uint8_t> key,
                                   Fill&& fill) {
  return IntoResult([&](engine::Entry& entry, std::string& out) {
    return aead::SealFresh(entry, key, plaintext, {}, std::forward<Fill>(fill), out);
  });
}

}  // namespace noltcrypt::test

#endif  // NOLTCRYPT_TESTS_CORE_UTIL_HPP
