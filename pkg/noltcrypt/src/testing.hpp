// SPDX-License-Identifier: Apache-2.0
// Test seam: lets a test choose the nonce source of Encrypt. Not installed, not for users:
// a fixed nonce under a real key destroys the security of GCM.
#ifndef NOLTCRYPT_TESTING_HPP
#define NOLTCRYPT_TESTING_HPP

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::testing {

// Must fill all of `nonce` or return an error, as the real source does.
using NonceSource = std::function<Error(std::span<std::uint8_t> nonce)>;

[[nodiscard]] Result<std::string> EncryptWithNonceSource(std::string_view plaintext,
                                                         std::span<const std::uint8_t> key,
                                                         const NonceSource& source) noexcept;

}  // namespace noltcrypt::testing

#endif  // NOLTCRYPT_TESTING_HPP
