// SPDX-License-Identifier: Apache-2.0
// Every error the library makes, with its code and exact message, internal to noltcrypt.
// None of these throws: when a message cannot be allocated the error carries a short one
// that needs no allocation (for most, kInternal "out of memory").
#ifndef NOLTCRYPT_ERRORS_HPP
#define NOLTCRYPT_ERRORS_HPP

#include <cstddef>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::errors {

[[nodiscard]] Error KeySize(std::size_t n) noexcept;
[[nodiscard]] Error Authentication() noexcept;
[[nodiscard]] Error TooShort() noexcept;
[[nodiscard]] Error TooLong() noexcept;
[[nodiscard]] Error Base64(std::size_t offset) noexcept;
[[nodiscard]] Error OutOfMemory() noexcept;
// The base64 decoder gave more bytes than the text's count said it would.
[[nodiscard]] Error DecodedMoreThanCounted() noexcept;

// "openssl: <step> failed", with the reason taken off this thread's OpenSSL error queue,
// which is left empty so that none of ours stays there.
[[nodiscard]] Error OpenSsl(const char* step) noexcept;
// OpenSSL could not initialise; its queue is left as it is.
[[nodiscard]] Error OpenSslInit() noexcept;

// kRandomSource: `what` failed with errno value `err`.
[[nodiscard]] Error RandomSource(const char* what, int err) noexcept;
// kRandomSource: the source gave twelve zero bytes for a nonce.
[[nodiscard]] Error ZeroNonce() noexcept;
// kRandomSource: OpenSSL's `step` failed; its queue is drained as for OpenSsl.
[[nodiscard]] Error RandomFromOpenSsl(const char* step) noexcept;

// A call made while the process exits.
[[nodiscard]] Error ProcessExiting() noexcept;

// kInternal: a stream used after an error or after its end.
[[nodiscard]] Error StreamUsedUp() noexcept;
// kInternal: OpeningStream::Release before Verify succeeded.
[[nodiscard]] Error StreamNotVerified() noexcept;
// kInternal: an OpeningStream's pass 1 with a spool and without one at once.
[[nodiscard]] Error StreamWaysMixed() noexcept;

}  // namespace noltcrypt::errors

#endif  // NOLTCRYPT_ERRORS_HPP
