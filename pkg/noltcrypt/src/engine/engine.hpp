// SPDX-License-Identifier: Apache-2.0
// The engine room's small services, internal to noltcrypt: the only code of the library,
// with the rest of engine/, that calls OpenSSL. Failures, their texts, wiping, and OpenSSL's
// random generator.
#ifndef NOLTCRYPT_ENGINE_ENGINE_HPP
#define NOLTCRYPT_ENGINE_ENGINE_HPP

#include <cstddef>
#include <cstdint>
#include <span>

#include "status.hpp"

namespace noltcrypt::engine {

// `step` failed: a kOpenSsl status (or `fault`, e.g. kPolicy with its `detail`) carrying the
// first error OpenSSL queued on this thread. The queue is left empty, so that none of ours
// stays there; it is read inside a fork fence, since the queue takes OpenSSL's locks.
[[nodiscard]] Status Failed(Step step, Status::Fault fault = Status::Fault::kOpenSsl,
                            std::uint64_t detail = 0) noexcept;

// OpenSSL's text for the error `reason` that a status carries, into `out` (always ended by a
// NUL); inside a fence, as its string tables take a lock.
void ReasonText(std::uint32_t reason, std::span<char> out) noexcept;

// The name of `step` in messages: the function that failed.
[[nodiscard]] const char* StepName(Step step) noexcept;

// Overwrites `n` bytes at `p` with zeros, in a way the compiler may not leave out.
void Cleanse(void* p, std::size_t n) noexcept;

// Fills `out` from OpenSSL's generator: only where the system call is missing or filtered.
// It takes OpenSSL's locks (so it runs fenced from fork) and may read files, which are
// cancellation points (the fence holds cancellation off). kRandomOpenSsl on failure.
[[nodiscard]] Status RandomBytes(std::span<std::uint8_t> out) noexcept;

}  // namespace noltcrypt::engine

#endif  // NOLTCRYPT_ENGINE_ENGINE_HPP
