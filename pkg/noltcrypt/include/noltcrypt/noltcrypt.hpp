// SPDX-License-Identifier: Apache-2.0
// noltcrypt: seal a text with AES-GCM into one line of base64, and open it again.
//
//   auto [sealed, err] = noltcrypt::Encrypt("secret", key);   // key: 16, 24 or 32 bytes
//   if (err) { /* err.message(), err.code() */ }
//   auto [opened, err2] = noltcrypt::Decrypt(sealed, key);
//
// Sealed text: standard padded base64 (no line breaks) of
//   nonce (12 random bytes) || ciphertext (as long as the plaintext) || tag (16 bytes).
//
// Both functions are stateless and may be called from any number of threads at once, and in
// a child forked at any moment. No call is a cancellation point.
// They never throw: every failure, running out of memory included, comes back as an Error.
// Memory: a call allocates its result once, at its final size (Decrypt counts what is not a
// line break first), plus at most one window of 16 KiB by default; OpenWithAny also holds
// the decoded text. No call puts more than about 4 KiB of its own on the stack.
#ifndef NOLTCRYPT_NOLTCRYPT_HPP
#define NOLTCRYPT_NOLTCRYPT_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#define NOLTCRYPT_VERSION "0.1.0"

// The library is built with hidden symbols; these are the ones a shared build exports.
#if defined(__GNUC__)
#define NOLTCRYPT_API __attribute__((visibility("default")))
#else
#define NOLTCRYPT_API
#endif

namespace noltcrypt {

inline constexpr std::string_view kVersion = NOLTCRYPT_VERSION;

// Key sizes in bytes; the size selects AES-128, AES-192 or AES-256. Keys are used as given:
// pass uniformly random bytes, not a password.
inline constexpr std::size_t kKeySize128 = 16;
inline constexpr std::size_t kKeySize192 = 24;
inline constexpr std::size_t kKeySize256 = 32;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// Sealed bytes = plaintext size + kOverhead, before base64.
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// The most plaintext one Encrypt call accepts: (2^32 - 2) AES blocks, the GCM bound for a
// 96-bit nonce (about 64 GiB). Longer inputs fail with ErrorCode::kMessageTooLong.
inline constexpr std::uint64_t kMaxPlaintextSize = ((std::uint64_t{1} << 32) - 2) * 16;

// Random 96-bit nonces: seal at most 2^32 texts under one key, then change the key.
inline constexpr std::uint64_t kMaxSealsPerKey = std::uint64_t{1} << 32;

// Length of the sealed text that Encrypt returns for a plaintext of `plaintextSize` bytes;
// SIZE_MAX when that length would not fit in std::size_t.
[[nodiscard]] constexpr std::size_t SealedTextSize(std::size_t plaintextSize) noexcept {
  // Whole groups of 3 bytes, counted without forming plaintextSize + kOverhead.
  const std::size_t groups = plaintextSize / 3 + (plaintextSize % 3 + kOverhead + 2) / 3;
  return groups > SIZE_MAX / 4 ? SIZE_MAX : groups * 4;
}

enum class ErrorCode {
  kOk = 0,
  kInvalidKeySize,        // "aes: invalid key size N" (N: the rejected length in bytes)
  kRandomSource,          // the random source failed; its own message is passed on
  kInvalidBase64,         // "illegal base64 data at input byte N" (N: zero-based offset)
  kTooShort,              // "gcm: sealed text too short to hold a nonce"
  kAuthenticationFailed,  // "gcm: message authentication failed"
  kMessageTooLong,        // "gcm: plaintext longer than 68719476704 bytes" (kMaxPlaintextSize)
  kInternal,              // OpenSSL or the allocator failed unexpectedly
};

// Empty on success; otherwise carries a code and a message.
class Error {
 public:
  Error() noexcept = default;
  Error(ErrorCode code, std::string message) noexcept : code_(code), message_(std::move(message)) {}

  explicit operator bool() const noexcept { return code_ != ErrorCode::kOk; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

// Prints message(); nothing for an empty Error.
NOLTCRYPT_API std::ostream& operator<<(std::ostream& os, const Error& error);

// On failure `value` is empty and `error` says why.
template <typename T>
struct [[nodiscard]] Result {
  T value;
  Error error;
};

// Seals `plaintext` (any bytes, empty included) under `key`, with a fresh random nonce.
// Errors: kInvalidKeySize, kMessageTooLong, kRandomSource, kInternal.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Encrypt(std::string_view plaintext,
                                                        std::span<const std::uint8_t> key) noexcept;

// Opens a sealed text made by Encrypt under the same key. Carriage returns and line feeds
// in `ciphertext` are skipped. No plaintext is returned unless the tag verifies.
// Errors, in the order they are checked: kInvalidBase64, kInvalidKeySize, kTooShort (fewer
// than 12 decoded bytes), kAuthenticationFailed (wrong key, altered or truncated text),
// kInternal.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Decrypt(std::string_view ciphertext,
                                                        std::span<const std::uint8_t> key) noexcept;

// Encrypt and Decrypt with associated data; the two-argument forms are these with none.
// `associatedData` is authenticated, not carried: Decrypt needs the same bytes.
[[nodiscard]] NOLTCRYPT_API Result<std::string> Encrypt(std::string_view plaintext,
                                                        std::span<const std::uint8_t> key,
                                                        std::string_view associatedData) noexcept;
[[nodiscard]] NOLTCRYPT_API Result<std::string> Decrypt(std::string_view ciphertext,
                                                        std::span<const std::uint8_t> key,
                                                        std::string_view associatedData) noexcept;

// Fills `key` (16, 24 or 32 bytes) from the system's random generator.
// Errors: kInvalidKeySize (other lengths), kRandomSource.
[[nodiscard]] NOLTCRYPT_API Error GenerateKey(std::span<std::uint8_t> key) noexcept;

// A key set up once (key schedule and GHASH key computed once) for any number of seals and
// opens. Seal and Open may run on one Sealer from any number of threads at once. Texts are
// the same format as Encrypt's: either side opens what the other sealed under the same key.
//
// Memory: besides its template, a Sealer keeps at most 32 keyed copies (about 1 KiB each),
// made as concurrent calls need them and reused; a call beyond 32 at one moment makes a
// copy of its own and frees it when it ends. Nothing of a Sealer is kept per thread.
// After fork, a child's calls work (copies held by the parent's other threads are skipped).
//
// Crypto policy: a Sealer follows it as Encrypt does. When FIPS mode is turned on after the
// Sealer was made, and the policy no longer gives the cipher it was keyed with, its Seal and
// Open (and OpenWithAny over it) fail with kInternal: at once on threads that have not called
// before, within one tick of the coarse clock (a few ms) on the others. It keeps no copy of
// the key to key itself again; make a new Sealer under the new policy.
class NOLTCRYPT_API Sealer {
 public:
  // Copies and sets up `key`. Errors: kInvalidKeySize.
  [[nodiscard]] static Result<Sealer> New(std::span<const std::uint8_t> key) noexcept;

  Sealer() noexcept;  // empty: Seal and Open fail with kInvalidKeySize "aes: invalid key size 0"
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer();  // wipes every copy of the key and its schedule

  // `associatedData` is authenticated, not carried: Open needs the same bytes.
  [[nodiscard]] Result<std::string> Seal(std::string_view plaintext,
                                         std::string_view associatedData = {}) const noexcept;
  // Errors in Decrypt's order: kInvalidBase64, kInvalidKeySize (empty Sealer), kTooShort,
  // kAuthenticationFailed (also for other associated data), kInternal.
  [[nodiscard]] Result<std::string> Open(std::string_view sealedText,
                                         std::string_view associatedData = {}) const noexcept;

 private:
  friend class SealerAccess;  // the pool, and OpenWithAny
  struct State;
  State* state_ = nullptr;
};

struct Opened {
  std::string text;
  std::size_t keyIndex = 0;  // which of the sealers opened it
};

// Opens a text sealed under any one of `sealers`, tried in order; the base64 is decoded once.
// Seal new texts with sealers[0] and keep older keys after it until their texts are resealed.
// Errors as Sealer::Open; kAuthenticationFailed when no key opens it; kInvalidKeySize when
// `sealers` is empty or holds an empty Sealer. A text that no key opens costs one GHASH
// (and counter-mode) pass per key.
[[nodiscard]] NOLTCRYPT_API Result<Opened> OpenWithAny(
    std::span<const Sealer> sealers, std::string_view sealedText,
    std::string_view associatedData = {}) noexcept;

}  // namespace noltcrypt

#endif  // NOLTCRYPT_NOLTCRYPT_HPP
