// SPDX-License-Identifier: Apache-2.0
// The nonce source of Encrypt, internal to noltcrypt.
#ifndef NOLTCRYPT_RANDOM_HPP
#define NOLTCRYPT_RANDOM_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::random {

// Fills `out` completely from the kernel's cryptographically secure generator, or returns
// its error (ErrorCode::kRandomSource). Safe to call from any thread.
[[nodiscard]] Error Fill(std::span<std::uint8_t> out) noexcept;

// The ways Fill may take, for tests: the vDSO generator where the kernel offers one (Linux
// 6.11 and later), else the getrandom system call; and where that is missing or filtered
// (ENOSYS, EPERM), OpenSSL's generator.
[[nodiscard]] bool HaveVdsoGenerator() noexcept;
[[nodiscard]] Error FillBySystemCall(std::span<std::uint8_t> out) noexcept;
[[nodiscard]] Error FillByOpenSsl(std::span<std::uint8_t> out) noexcept;

// For tests: how many vDSO generator states are taken now (by live threads, threads that
// ended in their last round of destructors and are not yet found out, and threads ending
// now), and whether this thread holds one.
[[nodiscard]] std::size_t StatesTaken() noexcept;
[[nodiscard]] bool ThisThreadHasState() noexcept;

}  // namespace noltcrypt::random

#endif  // NOLTCRYPT_RANDOM_HPP
