// SPDX-License-Identifier: Apache-2.0
#include "errors.hpp"

#include <openssl/err.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "base64.hpp"
#include "lifecycle.hpp"

namespace noltcrypt::errors {
namespace {

// Short enough for the string's own buffer: these need no allocation.
constexpr const char* kOutOfMemory = "out of memory";
constexpr const char* kRandomFailed = "random: failed";

// Builds an error; when its message cannot be allocated, {fallbackCode, fallbackText}.
template <typename Build>
Error Guarded(Build&& build, ErrorCode fallbackCode, const char* fallbackText) noexcept {
  try {
    return build();
  } catch (...) {
    return {fallbackCode, fallbackText};
  }
}

template <typename Build>
Error Guarded(Build&& build) noexcept {
  return Guarded(std::forward<Build>(build), ErrorCode::kInternal, kOutOfMemory);
}

// The first error on this thread's OpenSSL queue, and its text; the queue is emptied before
// any message is built, so that it is empty even when that fails.
struct Drained {
  unsigned long code = 0;
  std::array<char, 256> text{};
};

Drained DrainOpenSslQueue() noexcept {
  Drained drained;
  const lifecycle::ForkFence fence;  // the queue and its texts take OpenSSL's locks
  drained.code = ERR_get_error();
  ERR_clear_error();
  ERR_error_string_n(drained.code, drained.text.data(), drained.text.size());
  return drained;
}

}  // namespace

Error OutOfMemory() noexcept { return {ErrorCode::kInternal, kOutOfMemory}; }

Error KeySize(std::size_t n) noexcept {
  return Guarded([n]() -> Error {
    return {ErrorCode::kInvalidKeySize, "aes: invalid key size " + std::to_string(n)};
  });
}

Error Authentication() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kAuthenticationFailed, "gcm: message authentication failed"};
  });
}

Error TooShort() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kTooShort, "gcm: sealed text too short to hold a nonce"};
  });
}

Error TooLong() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kMessageTooLong,
            "gcm: plaintext longer than " + std::to_string(kMaxPlaintextSize) + " bytes"};
  });
}

Error Base64(std::size_t offset) noexcept {
  return Guarded([offset]() -> Error {
    return {ErrorCode::kInvalidBase64, base64::ErrorMessage(offset)};
  });
}

Error DecodedMoreThanCounted() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kInternal, "base64: decoded more than counted"};
  });
}

Error OpenSsl(const char* step) noexcept {
  const Drained drained = DrainOpenSslQueue();
  return Guarded([step, &drained]() -> Error {
    std::string message = std::string("openssl: ") + step + " failed";
    if (drained.code != 0) message += std::string(": ") + drained.text.data();
    return {ErrorCode::kInternal, std::move(message)};
  });
}

Error OpenSslInit() noexcept {
  return Guarded(
      []() -> Error {
        return {ErrorCode::kInternal, "openssl: OPENSSL_init_crypto failed"};
      },
      ErrorCode::kInternal, "");
}

Error RandomSource(const char* what, int err) noexcept {
  return Guarded(
      [what, err]() -> Error {
        return {ErrorCode::kRandomSource, std::string("random: ") + what +
                                              " failed: " + std::generic_category().message(err)};
      },
      ErrorCode::kRandomSource, kRandomFailed);
}

Error ZeroNonce() noexcept {
  return Guarded(
      []() -> Error {
        return {ErrorCode::kRandomSource, "random: the source gave an all-zero nonce"};
      },
      ErrorCode::kRandomSource, kRandomFailed);
}

Error RandomFromOpenSsl(const char* step) noexcept {
  const Drained drained = DrainOpenSslQueue();
  return Guarded(
      [step, &drained]() -> Error {
        return {ErrorCode::kRandomSource,
                std::string("random: ") + step + " failed: " + drained.text.data()};
      },
      ErrorCode::kRandomSource, kRandomFailed);
}

Error ProcessExiting() noexcept {
  return Guarded(
      []() -> Error {
        return {ErrorCode::kInternal, "process is exiting"};
      },
      ErrorCode::kInternal, "");
}

Error StreamUsedUp() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kInternal, "stream: used after an error or after its end"};
  });
}

Error StreamNotVerified() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kInternal, "stream: Release before Verify succeeded"};
  });
}

Error StreamWaysMixed() noexcept {
  return Guarded([]() -> Error {
    return {ErrorCode::kInternal, "stream: pass 1 both with and without a spool"};
  });
}

}  // namespace noltcrypt::errors
