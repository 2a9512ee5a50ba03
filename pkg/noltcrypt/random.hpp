// The nonce source of Encrypt, internal to noltcrypt.
#ifndef NOLTCRYPT_RANDOM_HPP
#define NOLTCRYPT_RANDOM_HPP

#include <cstdint>
#include <span>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::random {

// Fills `out` completely from a cryptographically secure source, or returns the source's
// error (ErrorCode::kRandomSource) having filled nothing usable.
[[nodiscard]] Error Fill(std::span<std::uint8_t> out) noexcept;

}  // namespace noltcrypt::random

#endif  // NOLTCRYPT_RANDOM_HPP
