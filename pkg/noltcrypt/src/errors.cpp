// SPDX-License-Identifier: Apache-2.0
#include "errors.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "base64.hpp"
#include "engine/algorithm.hpp"
#include "engine/engine.hpp"

namespace noltcrypt {
namespace {

// Short enough for the string's own buffer: these need no allocation.
constexpr const char* kOutOfMemory = "out of memory";
// At 14 characters it still fits the 15 that libstdc++ keeps inside a string; a longer text could
// need the heap just when it has run out.
constexpr const char* kRandomFailed = "random: failed";

using Fault = Status::Fault;

// ": " and OpenSSL's text for `reason`, or nothing when OpenSSL queued none.
std::string Reason(std::uint32_t reason) {
  if (reason == 0) return {};
  // Zero-filled, so that data() reads as an empty string even if nothing is written into it.
  std::array<char, 256> text{};
  engine::ReasonText(reason, text);
  return std::string(": ") + text.data();
}

std::string CipherName(std::uint64_t keySize) {
  // A negative row means the table has no entry for this key size; it must be caught before the
  // cast, which would turn it into a huge index.
  const int row = engine::RowOf(static_cast<std::size_t>(keySize));
  return row < 0 ? "AES-GCM" : engine::kAesGcm[static_cast<std::size_t>(row)].name;
}

// Builds the full message and may throw std::bad_alloc, so it is called through ErrorFor. The
// fault decides what the status's other fields mean: detail() is a key size for kKeySize and
// kPolicy, for example.
Error Build(Status status) {
  const Fault fault = status.fault();
  // No default label, so that a compiler that checks enum switches can point out a Fault without a
  // case.
  switch (fault) {
    case Fault::kNone:
      return {};
    case Fault::kKeySize:
      return {ErrorCode::kInvalidKeySize,
              "aes: invalid key size " + std::to_string(status.detail())};
    case Fault::kBase64:
      return {ErrorCode::kInvalidBase64,
              base64::ErrorMessage(static_cast<std::size_t>(status.detail()))};
    case Fault::kTooShort:
      return {ErrorCode::kTooShort, "gcm: sealed text too short to hold a nonce"};
    case Fault::kAuthentication:
    case Fault::kBeyondGcmLimit:
      // Both faults give the same code and text, so a caller cannot tell them apart.
      return {ErrorCode::kAuthenticationFailed, "gcm: message authentication failed"};
    case Fault::kTooLong:
      return {ErrorCode::kMessageTooLong,
              "gcm: plaintext longer than " + std::to_string(kMaxPlaintextSize) + " bytes"};
    case Fault::kOutOfMemory:
      return {ErrorCode::kInternal, kOutOfMemory};
    case Fault::kDecodedMoreThanCounted:
      return {ErrorCode::kInternal, "base64: decoded more than counted"};
    case Fault::kOpenSsl:
      // With a reason the text ends "failed: <reason>"; with reason 0 it stops at "failed".
      return {ErrorCode::kInternal, std::string("openssl: ") + engine::StepName(status.step()) +
                                        " failed" + Reason(status.reason())};
    case Fault::kOpenSslInit:
      // The step is fixed here, as EnterSlow gives only the fault.
      return {ErrorCode::kInternal,
              std::string("openssl: ") + engine::StepName(Step::kInitCrypto) + " failed"};
    case Fault::kPolicy:
      return {ErrorCode::kInternal, "openssl: the crypto policy refuses " +
                                        CipherName(status.detail()) + Reason(status.reason())};
    case Fault::kRandom:
      // Here reason() is an errno value, not an OpenSSL code, hence the system's own text: 5 (EIO)
      // gives "Input/output error".
      return {ErrorCode::kRandomSource,
              std::string("random: ") + engine::StepName(status.step()) +
                  " failed: " + std::generic_category().message(static_cast<int>(status.reason()))};
    case Fault::kRandomOpenSsl:
      return {ErrorCode::kRandomSource, std::string("random: ") + engine::StepName(status.step()) +
                                            " failed" + Reason(status.reason())};
    case Fault::kZeroNonce:
      return {ErrorCode::kRandomSource, "random: the source gave an all-zero nonce"};
    case Fault::kExiting:
      return {ErrorCode::kInternal, "process is exiting"};
    case Fault::kStreamUsedUp:
      return {ErrorCode::kInternal, "stream: used after an error or after its end"};
    case Fault::kStreamNotVerified:
      return {ErrorCode::kInternal, "stream: Release before Verify succeeded"};
    case Fault::kStreamWaysMixed:
      return {ErrorCode::kInternal, "stream: pass 1 both with and without a spool"};
  }
  // Reached only when the fault matches no case above.
  return {ErrorCode::kInternal, kOutOfMemory};
}

// What an error says when its own message cannot be allocated.
Error Fallback(Fault fault) noexcept {
  // Random faults keep the code Build gives them; those under default become kInternal, so a
  // kKeySize that cannot allocate its message no longer reports kInvalidKeySize.
  switch (fault) {
    case Fault::kRandom:
    case Fault::kRandomOpenSsl:
    case Fault::kZeroNonce:
      return {ErrorCode::kRandomSource, kRandomFailed};
    case Fault::kOpenSslInit:
    case Fault::kExiting:
      return {ErrorCode::kInternal, ""};
    default:
      return {ErrorCode::kInternal, kOutOfMemory};
  }
}

}  // namespace

Error ErrorFor(Status status) noexcept {
  try {
    return Build(status);
  } catch (...) {  // std::bad_alloc from a message
    // Only the fault survives: step, detail and reason would need a longer text. An exception from
    // here would end the process, as both functions are noexcept.
    return Fallback(status.fault());
  }
}

}  // namespace noltcrypt
