// SPDX-License-Identifier: Apache-2.0
// Where Encrypt, Decrypt and the Sealer get their fetched AES-GCM ciphers, internal to
// noltcrypt.
#ifndef NOLTCRYPT_ENGINE_CIPHERS_HPP
#define NOLTCRYPT_ENGINE_CIPHERS_HPP

#include <openssl/evp.h>

#include <cstddef>

#include "engine/ssl_ptr.hpp"

namespace noltcrypt::ciphers {

// The AES-GCM cipher for a key of `keySize` bytes (16, 24 or 32), as the system's crypto
// policy gives it at the time of the call; nullptr when OpenSSL cannot provide it. The
// pointer stays valid for the life of the process. Safe to call from any thread, and in a
// forked child.
[[nodiscard]] const EVP_CIPHER* ForKeySize(std::size_t keySize) noexcept;

// Whether a context keyed with `cipher` (an earlier answer of ForKeySize) may still be used
// under the policy as this thread reads it now: what ForKeySize gives, or, while the
// policy is the built-in default provider, any cipher of that provider. Reads the policy
// as ForKeySize does, so it costs what a ForKeySize call costs. `keySize` is the cipher's
// key length, which the caller knows: asking OpenSSL for it on every call costs more.
[[nodiscard]] bool StillGiven(const EVP_CIPHER* cipher, std::size_t keySize) noexcept;
// The same for the row of engine::kAesGcm that `cipher` belongs to.
[[nodiscard]] bool StillGivenRow(const EVP_CIPHER* cipher, std::size_t row) noexcept;

// AES-CTR for the key size of row `row` of engine::kAesGcm, from the provider that gave
// `gcm` (a cipher of that row), so that the policy that gave one gave both; empty when that
// provider has none or the policy's properties rule it out. The first fetched is kept for
// the same provider's later calls; a fetch runs inside a fork fence, and its failure leaves
// OpenSSL's error queue empty.
[[nodiscard]] SslUniquePtr<EVP_CIPHER> CounterBeside(const EVP_CIPHER* gcm,
                                                     std::size_t row) noexcept;

}  // namespace noltcrypt::ciphers

#endif  // NOLTCRYPT_ENGINE_CIPHERS_HPP
