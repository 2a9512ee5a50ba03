// SPDX-License-Identifier: Apache-2.0
// The one form in which a failure travels inside noltcrypt, from where it happens to the
// public call that returns it. Two words, trivially copied: success costs a compare, and
// the message is made once, at the edge (ToError in errors.hpp).
#ifndef NOLTCRYPT_STATUS_HPP
#define NOLTCRYPT_STATUS_HPP

#include <cstddef>
#include <cstdint>

namespace noltcrypt {

// The call that failed, named in the message: OpenSSL's, or the random source's.
enum class Step : std::uint8_t {
  kNone,
  kInitCrypto,
  kCipherCtxNew,
  kCipherInit,
  kCipherCtxCopy,
  kSetParams,
  kGetParams,
  kEncryptUpdate,
  kDecryptUpdate,
  kEncryptFinal,
  kRandBytes,
  kGetrandom,
};

class [[nodiscard]] Status {
 public:
  enum class Fault : std::uint8_t {
    kNone,
    kKeySize,  // detail: the key's size
    kBase64,   // detail: the offset of the bad character
    kTooShort,
    kAuthentication,
    kTooLong,
    kOutOfMemory,
    kDecodedMoreThanCounted,  // the decoder gave more bytes than the count said
    kBeyondGcmLimit,  // past the GCM bound: inside the open core only (then kAuthentication)
    kOpenSsl,         // step; reason: OpenSSL's first queued error, 0 for none
    kOpenSslInit,
    kPolicy,         // detail: the key size of the cipher refused; reason as kOpenSsl
    kRandom,         // step; reason: errno
    kRandomOpenSsl,  // step; reason as kOpenSsl
    kZeroNonce,
    kExiting,
    kStreamUsedUp,
    kStreamNotVerified,
    kStreamWaysMixed,
  };

  constexpr Status() noexcept = default;

  [[nodiscard]] static constexpr Status Of(Fault fault, std::uint64_t detail = 0) noexcept {
    return {fault, Step::kNone, 0, detail};
  }
  [[nodiscard]] static constexpr Status KeySize(std::size_t size) noexcept {
    return Of(Fault::kKeySize, size);
  }
  [[nodiscard]] static constexpr Status Base64(std::uint64_t offset) noexcept {
    return Of(Fault::kBase64, offset);
  }
  // A failed step with the reason it gave: an OpenSSL error code, or an errno value.
  [[nodiscard]] static constexpr Status Failed(Fault fault, Step step, std::uint32_t reason,
                                               std::uint64_t detail = 0) noexcept {
    return {fault, step, reason, detail};
  }

  constexpr explicit operator bool() const noexcept { return fault_ != Fault::kNone; }
  [[nodiscard]] constexpr Fault fault() const noexcept { return fault_; }
  [[nodiscard]] constexpr Step step() const noexcept { return step_; }
  [[nodiscard]] constexpr std::uint32_t reason() const noexcept { return reason_; }
  [[nodiscard]] constexpr std::uint64_t detail() const noexcept { return detail_; }

 private:
  constexpr Status(Fault fault, Step step, std::uint32_t reason, std::uint64_t detail) noexcept
      : fault_(fault), step_(step), reason_(reason), detail_(detail) {}

  Fault fault_ = Fault::kNone;
  Step step_ = Step::kNone;
  std::uint32_t reason_ = 0;
  std::uint64_t detail_ = 0;
};
static_assert(sizeof(Status) == 16, "returned in two registers");

}  // namespace noltcrypt

#endif  // NOLTCRYPT_STATUS_HPP
