// SPDX-License-Identifier: Apache-2.0
// The nonce source of Encrypt, internal to noltcrypt.
#ifndef NOLTCRYPT_RANDOM_HPP
#define NOLTCRYPT_RANDOM_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "noltcrypt/noltcrypt.hpp"
#include "status.hpp"

namespace noltcrypt::random {

// Fills `out` completely from the kernel's cryptographically secure generator, or returns
// its error (a kRandom or kRandomOpenSsl status). Safe to call from any thread.
[[nodiscard]] Status Fill(std::span<std::uint8_t> out) noexcept;

// One nonce, as Fill would give it: where the thread holds a vDSO generator state, from a
// batch of 20 drawn ahead from that state in one call. The batch lives in memory that the
// kernel wipes in every child (so a child, however made, draws anew), belongs to the state
// (so no two threads, and no thread that has given its state back, ever reach one), and is
// drawn again when it was found wiped, never handed out twice: a nonce's bytes are zeroed
// once handed out.
[[nodiscard]] Status FillNonce(std::span<std::uint8_t, kNonceSize> out) noexcept;

// The child side of fork, called by the library's one fork handler (engine/lifecycle.cpp):
// the forking thread keeps its generator state's place in the child's new table, before any
// other thread of the child can take it.
void AfterForkInChild() noexcept;

// The ways Fill may take, for tests: the vDSO generator where the kernel offers one (Linux
// 6.11 and later), else the getrandom system call; and where that is missing or filtered
// (ENOSYS, EPERM), OpenSSL's generator.
[[nodiscard]] bool HaveVdsoGenerator() noexcept;
[[nodiscard]] Status FillBySystemCall(std::span<std::uint8_t> out) noexcept;
[[nodiscard]] Status FillByOpenSsl(std::span<std::uint8_t> out) noexcept;

// For tests: how many vDSO generator states are taken now (by live threads, threads that
// ended in their last round of destructors and are not yet found out, and threads ending
// now), and whether this thread holds one.
[[nodiscard]] std::size_t StatesTaken() noexcept;
[[nodiscard]] bool ThisThreadHasState() noexcept;
// For tests: the memory of this thread's batch of nonces, empty when it has none.
[[nodiscard]] std::span<std::uint8_t> BatchOfThisThread() noexcept;

}  // namespace noltcrypt::random

#endif  // NOLTCRYPT_RANDOM_HPP
