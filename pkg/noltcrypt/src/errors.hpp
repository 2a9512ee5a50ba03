// SPDX-License-Identifier: Apache-2.0
// The error catalogue, internal to noltcrypt: every message the library makes, built from a
// Status at the public edge. None of this throws: when a message cannot be allocated the
// error carries a short one that needs none (for most, kInternal "out of memory").
#ifndef NOLTCRYPT_ERRORS_HPP
#define NOLTCRYPT_ERRORS_HPP

#include "noltcrypt/noltcrypt.hpp"
#include "status.hpp"

namespace noltcrypt {

[[nodiscard]] Error ErrorFor(Status status) noexcept;

// The public error for `status`, with its code and exact message; empty for success. An
// OpenSSL reason the status carries is looked up here (inside a fork fence).
[[nodiscard]] inline Error ToError(Status status) noexcept {
  if (!status) [[likely]]
    return {};
  return ErrorFor(status);
}

}  // namespace noltcrypt

#endif  // NOLTCRYPT_ERRORS_HPP
