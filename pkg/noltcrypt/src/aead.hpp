// SPDX-License-Identifier: Apache-2.0
// The seal and open core under every public entry point, internal to noltcrypt: the window
// loops (associated data, cipher, base64, tag) that Encrypt, Decrypt, the Sealer,
// OpenWithAny and the streams all run. It works on a keyed context the caller holds (made
// for the call, or lent by a Sealer) and takes the nonce as an argument: drawing it is the
// business of the callers above.
#ifndef NOLTCRYPT_AEAD_HPP
#define NOLTCRYPT_AEAD_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base64.hpp"
#include "engine/keyed.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "random.hpp"
#include "status.hpp"

// Set by the build from its cache variable of the same name, the one place it is stated.
#ifndef NOLTCRYPT_WINDOW_KIB
#error "NOLTCRYPT_WINDOW_KIB is not defined: build through CMake, or link noltcrypt_internal"
#endif

namespace noltcrypt::aead {

using engine::Direction;
using engine::Entry;
using engine::Keyed;

// Plaintext bytes per cipher update. Big inputs go through in windows of this size, so the
// cipher's output is base64-encoded (or the decoder's output deciphered) while it is still
// in cache.
inline constexpr std::size_t kWindow = std::size_t{NOLTCRYPT_WINDOW_KIB} * 1024;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Empties `out`, wiping what it held first.
void Discard(std::string& out) noexcept;

// `status`, with `out` emptied and wiped when it is a failure: the calls into a kept string.
[[nodiscard]] inline Status Emptied(std::string& out, Status status) noexcept {
  if (status) [[unlikely]]
    Discard(out);
  return status;
}

// The error of an open refused before its key was used (a key of an invalid size, a key
// that could not be set up): text that is not base64 says so even then. The one place that
// orders these, for every open.
[[nodiscard]] Status OpenRefused(std::string_view sealedText, Status why) noexcept;

// The plaintext length a seal takes.
[[nodiscard]] inline Status CheckLength(std::size_t plaintextSize) noexcept {
  if (plaintextSize > kMaxPlaintextSize) [[unlikely]]
    return Status::Of(Status::Fault::kTooLong);
  return {};
}

// What a seal checks before its nonce is drawn, in this order: key size, plaintext length.
[[nodiscard]] inline Status CheckSeal(std::size_t keySize, std::size_t plaintextSize) noexcept {
  if (!IsKeySize(keySize)) [[unlikely]]
    return Status::KeySize(keySize);
  return CheckLength(plaintextSize);
}

[[nodiscard]] inline bool IsAllZero(const Nonce& nonce) noexcept {
  std::uint64_t head = 0;
  std::uint32_t tail = 0;
  std::memcpy(&head, nonce.data(), sizeof head);
  std::memcpy(&tail, nonce.data() + sizeof head, sizeof tail);
  return (head | tail) == 0;
}

// Draws a nonce from `fill` (as random::Fill: fills all of it or fails). Twelve zero bytes
// fail with kZeroNonce: a sound source gives them once in 2^96 draws, a broken one far more
// often, and every process that drew them would share them under one key.
template <typename Fill>
[[nodiscard]] Status DrawNonce(Fill&& fill, Nonce& nonce) noexcept {
  if (Status status = fill(std::span<std::uint8_t>(nonce))) return status;
  if (IsAllZero(nonce)) [[unlikely]]
    return Status::Of(Status::Fault::kZeroNonce);
  return {};
}
// From the library's nonce source.
[[nodiscard]] inline Status DrawNonce(Nonce& nonce) noexcept {
  return DrawNonce(
      [](std::span<std::uint8_t> out) { return random::FillNonce(out.first<kNonceSize>()); },
      nonce);
}

// Arms `keyed` for one text (its nonce, and to open a text decoded whole, its tag) and adds
// the associated data: every text starts here, the streams' and the spool records' too.
[[nodiscard]] inline Status Begin(Entry& entry, Keyed& keyed, const std::uint8_t* nonce,
                                  const std::uint8_t* tag,
                                  std::string_view associatedData) noexcept {
  if (Status status = keyed.Arm(entry, nonce, tag)) [[unlikely]]
    return status;
  if (associatedData.empty()) return {};
  return keyed.AddAssociatedData(entry, associatedData);
}

// The seal loop: the sealed bytes on their way to base64 through a buffer, first the nonce,
// then windows of ciphertext, then the tag, with the 0 to 2 bytes between them that did not
// make a whole base64 group. One loop for a text sealed whole and one given in pieces.
class SealWindows {
 public:
  // `buf` holds kWindow + 32 bytes, or min(plaintext size, kWindow) + 32 for a text sealed
  // whole; it outlives this.
  explicit SealWindows(std::uint8_t* buf) noexcept : buf_(buf), kernel_(&base64::ActiveKernel()) {}

  // Arms `keyed` with `nonce` and adds the associated data; the nonce leads the text.
  [[nodiscard]] Status Start(Entry& entry, Keyed& keyed, const Nonce& nonce,
                             std::string_view associatedData) noexcept {
    if (Status status = Begin(entry, keyed, nonce.data(), nullptr, associatedData)) [[unlikely]]
      return status;
    std::memcpy(buf_, nonce.data(), kNonceSize);
    have_ = kNonceSize;
    return {};
  }
  // Seals `piece`, writing the base64 of whole groups at `o` and moving `o` past it: at
  // most Written(piece.size()) characters. With `last` (a text sealed whole) the last
  // window is kept back, to be encoded together with the tag.
  [[nodiscard]] Status Add(Entry& entry, Keyed& keyed, std::string_view piece, char*& o,
                           bool last) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(piece.data());
    for (std::size_t left = piece.size(); left > 0;) {
      const std::size_t take = left < kWindow ? left : kWindow;
      if (Status status = keyed.Update(entry, p, take, buf_ + have_)) [[unlikely]]
        return status;
      have_ += take;
      p += take;
      left -= take;
      if (left == 0) break;
      EncodeWholeGroups(o);
    }
    if (!last) EncodeWholeGroups(o);  // and the nonce, when the first piece is short
    return {};
  }
  // The tag, and the rest with its padding: FinishSize() characters.
  [[nodiscard]] Status Finish(Entry& entry, Keyed& keyed, char*& o) noexcept {
    if (Status status = keyed.SealFinal(entry, buf_ + have_)) [[unlikely]]
      return status;
    o = base64::Encode(buf_, have_ + kTagSize, o, *kernel_);
    have_ = 0;
    return {};
  }

  [[nodiscard]] std::size_t Written(std::size_t pieceSize) const noexcept {
    return (have_ + pieceSize) / 3 * 4;
  }
  [[nodiscard]] std::size_t FinishSize() const noexcept {
    return base64::EncodedSize(have_ + kTagSize);
  }

 private:
  void EncodeWholeGroups(char*& o) noexcept {
    const std::size_t whole = have_ / 3 * 3;
    o = base64::Encode(buf_, whole, o, *kernel_);
    std::memmove(buf_, buf_ + whole, have_ - whole);
    have_ -= whole;
  }

  std::uint8_t* buf_;
  std::size_t have_ = 0;  // sealed bytes in buf_, not yet encoded
  const base64::Kernel* kernel_;
};

// SealInto and OpenInto, the core's one-shot seal and open under a keyed context the caller
// holds, are in aead_inline.hpp: inline in each public call's function.

// Encrypt's and Decrypt's core: the same, with a context keyed for the call from `key`
// (checked as CheckSeal checks it). The open checks as Decrypt does: kInvalidBase64 before
// kInvalidKeySize.
[[nodiscard]] Status SealWithKey(Entry& entry, std::span<const std::uint8_t> key,
                                 const Nonce& nonce, std::string_view plaintext,
                                 std::string_view associatedData, std::string& out) noexcept;
[[nodiscard]] Status OpenWithKey(Entry& entry, std::span<const std::uint8_t> key,
                                 std::string_view sealedText, std::string_view associatedData,
                                 std::string& out) noexcept;

// Encrypt's path, with its nonce from `fill`: drawn only once the checks passed, so that a
// call that fails them uses up no nonce.
template <typename Fill>
[[nodiscard]] Status SealFresh(Entry& entry, std::span<const std::uint8_t> key,
                               std::string_view plaintext, std::string_view associatedData,
                               Fill&& fill, std::string& out) noexcept {
  if (Status status = entry.status()) return Emptied(out, status);
  if (Status status = CheckSeal(key.size(), plaintext.size())) return Emptied(out, status);
  Nonce nonce;
  if (Status status = DrawNonce(std::forward<Fill>(fill), nonce)) return Emptied(out, status);
  return SealWithKey(entry, key, nonce, plaintext, associatedData, out);
}

// A sealed text decoded whole, for trying several keys on it.
struct Decoded {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};
// Errors as Open's before a key is used: kInvalidBase64, then kTooShort or
// kAuthenticationFailed for texts too short to hold a nonce and a tag.
[[nodiscard]] Status DecodeSealed(std::string_view sealedText, Decoded& decoded) noexcept;

// Opens nonce || ciphertext || tag already decoded (`sealed`, at least kOverhead bytes)
// into `out`, which holds sealed.size() - kOverhead bytes. On failure `out` is wiped and
// the error is kAuthenticationFailed or kInternal.
[[nodiscard]] Status OpenDecoded(Entry& entry, Keyed& keyed, std::span<const std::uint8_t> sealed,
                                 std::string_view associatedData, char* out) noexcept;

}  // namespace noltcrypt::aead

#endif  // NOLTCRYPT_AEAD_HPP
