// SPDX-License-Identifier: Apache-2.0
// The seal and open core under every public entry point, internal to noltcrypt. The nonce
// is an argument here; drawing it is the business of the callers above.
#ifndef NOLTCRYPT_AEAD_HPP
#define NOLTCRYPT_AEAD_HPP

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"

// Set by the build from its cache variable of the same name, the one place it is stated.
#ifndef NOLTCRYPT_WINDOW_KIB
#error "NOLTCRYPT_WINDOW_KIB is not defined: build through CMake, or link noltcrypt_internal"
#endif

namespace noltcrypt::aead {

// Plaintext bytes per cipher update. Big inputs go through in windows of this size, so the
// cipher's output is base64-encoded (or the decoder's output deciphered) while it is still
// in cache, and no update ever comes near the int length limit of OpenSSL.
inline constexpr std::size_t kWindow = std::size_t{NOLTCRYPT_WINDOW_KIB} * 1024;

using Nonce = std::array<std::uint8_t, kNonceSize>;

enum class Direction { kOpen = 0, kSeal = 1 };

// Where a call gets its keyed context: one made for the call, or one borrowed from a Sealer.
class Keying {
 public:
  Keying() = default;
  Keying(const Keying&) = delete;
  Keying& operator=(const Keying&) = delete;

  // 0 for an empty Sealer.
  [[nodiscard]] virtual std::size_t KeySize() const noexcept = 0;
  // A context keyed and armed with `nonce` for `direction`, or nullptr and the OpenSSL step
  // that failed in `failedStep`. At most one context is out at a time.
  [[nodiscard]] virtual EVP_CIPHER_CTX* Arm(const std::uint8_t* nonce, Direction direction,
                                            const char*& failedStep) noexcept = 0;
  // As Arm to open, with the tag known already (a text decoded whole): nonce and tag go in
  // together where the context takes both in one step. The default arms, then sets the tag.
  [[nodiscard]] virtual EVP_CIPHER_CTX* ArmToOpen(const std::uint8_t* nonce,
                                                  const std::uint8_t* tag,
                                                  const char*& failedStep) noexcept;
  // Takes back what Arm or ArmToOpen gave; `reusable` is false after OpenSSL failed part way.
  virtual void Return(EVP_CIPHER_CTX* ctx, bool reusable) noexcept = 0;

 protected:
  ~Keying() = default;
};

[[nodiscard]] bool ValidKeySize(std::size_t n) noexcept;

// Arms a keyed context, already set to its direction, with `nonce` as one parameter: the
// provider's form that replaces the whole IV (OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED of length
// (size_t)-1). The next update resets the counter and GHASH state from it exactly as after
// EVP_CipherInit_ex2 with the IV, without that call's look-ups of the IV length.
// With `tag`, a context armed to open also takes the tag to check, in the same call.
[[nodiscard]] bool SetNonce(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce,
                            const std::uint8_t* tag = nullptr) noexcept;

// Empties `out`, wiping what it held first.
void Discard(std::string& out) noexcept;

// The error of an open whose key size is invalid: text that is not base64 says so even
// then. The one place that orders these two, for every open.
[[nodiscard]] Error OpenKeySizeError(std::string_view sealedText, std::size_t keySize) noexcept;

// What a seal checks before its nonce is drawn, in this order: key size, plaintext length.
[[nodiscard]] Error CheckSeal(std::size_t keySize, std::size_t plaintextSize) noexcept;

// Seals under the given nonce into `out`, whose contents are replaced: its buffer is reused
// when big enough, never zero-filled, and what it held is wiped where the text does not
// overwrite it (all of it when the buffer must grow, or the call fails: `out` is then
// empty). `out` may hold the inputs. The text is exactly SealedTextSize(plaintext.size())
// long.
[[nodiscard]] Error SealInto(Keying& keying, const Nonce& nonce, std::string_view plaintext,
                             std::string_view associatedData, std::string& out) noexcept;
// SealInto once CheckSeal has passed for this key and plaintext: not checked again.
[[nodiscard]] Error SealCheckedInto(Keying& keying, const Nonce& nonce, std::string_view plaintext,
                                    std::string_view associatedData, std::string& out) noexcept;
// The same into a new string.
[[nodiscard]] Result<std::string> Seal(Keying& keying, const Nonce& nonce,
                                       std::string_view plaintext,
                                       std::string_view associatedData) noexcept;

[[nodiscard]] inline bool IsAllZero(const Nonce& nonce) noexcept {
  std::uint64_t head = 0;
  std::uint32_t tail = 0;
  std::memcpy(&head, nonce.data(), sizeof head);
  std::memcpy(&tail, nonce.data() + sizeof head, sizeof tail);
  return (head | tail) == 0;
}

// Draws a nonce from `fill` (as random::Fill: fills all of it or returns an error). Twelve
// zero bytes fail with kRandomSource: a sound source gives them once in 2^96 draws, a broken
// one far more often, and every process that drew them would share them under one key.
template <typename Fill>
[[nodiscard]] Error DrawNonce(Fill&& fill, Nonce& nonce) noexcept {
  if (Error error = fill(std::span<std::uint8_t>(nonce))) return error;
  if (IsAllZero(nonce)) [[unlikely]]
    return errors::ZeroNonce();
  return {};
}

// Draws the nonce from `fill` once the checks pass, so that a call that fails them uses up
// no nonce.
template <typename Fill>
[[nodiscard]] Error SealWithFreshNonceInto(Keying& keying, std::string_view plaintext,
                                           std::string_view associatedData, Fill&& fill,
                                           std::string& out) noexcept {
  if (Error error = CheckSeal(keying.KeySize(), plaintext.size())) {
    Discard(out);
    return error;
  }
  Nonce nonce;
  if (Error error = DrawNonce(std::forward<Fill>(fill), nonce)) {
    Discard(out);
    return error;
  }
  return SealCheckedInto(keying, nonce, plaintext, associatedData, out);
}
template <typename Fill>
[[nodiscard]] Result<std::string> SealWithFreshNonce(Keying& keying, std::string_view plaintext,
                                                     std::string_view associatedData,
                                                     Fill&& fill) noexcept {
  Result<std::string> result;
  // Moved in only on failure: moving an empty Error in costs a string move.
  if (Error error = SealWithFreshNonceInto(keying, plaintext, associatedData,
                                           std::forward<Fill>(fill), result.value)) {
    result.error = std::move(error);
  }
  return result;
}

// Opens a sealed text into `out`, as SealInto writes: contents replaced, buffer reused,
// what it held wiped where not overwritten, empty and wiped on failure; `out` may hold the
// inputs. Errors in this order: kInvalidBase64, kInvalidKeySize, kTooShort,
// kAuthenticationFailed, kInternal. The result is sized once, to what the text decodes to;
// no plaintext is returned, or left in memory, unless the tag verifies.
[[nodiscard]] Error OpenInto(Keying& keying, std::string_view sealedText,
                             std::string_view associatedData, std::string& out) noexcept;
// The same into a new string.
[[nodiscard]] Result<std::string> Open(Keying& keying, std::string_view sealedText,
                                       std::string_view associatedData) noexcept;

// A sealed text decoded whole, for trying several keys on it.
struct Decoded {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};
// Errors as Open's before a key is used: kInvalidBase64, then kTooShort or
// kAuthenticationFailed for texts too short to hold a nonce and a tag.
[[nodiscard]] Error DecodeSealed(std::string_view sealedText, Decoded& decoded) noexcept;

// Opens nonce || ciphertext || tag already decoded (`sealed`, at least kOverhead bytes)
// into `out`, which holds sealed.size() - kOverhead bytes. On failure `out` is wiped and
// the error is kAuthenticationFailed or kInternal.
[[nodiscard]] Error OpenDecoded(Keying& keying, std::span<const std::uint8_t> sealed,
                                std::string_view associatedData, char* out) noexcept;

}  // namespace noltcrypt::aead

#endif  // NOLTCRYPT_AEAD_HPP
