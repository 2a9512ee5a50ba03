// SPDX-License-Identifier: Apache-2.0
// A keyed AES-GCM context, and the entry every public call takes to use one, internal to
// noltcrypt. The context applies the library's rules itself, so that no caller can forget
// one: each operation asks the call's Entry, which refuses once the process exits and when
// the crypto policy no longer gives the context's cipher; an OpenSSL failure is drained from
// OpenSSL's queue, inside a fork fence, where it happens, and leaves the context marked
// broken; a wrong tag is told by the result alone.
#ifndef NOLTCRYPT_ENGINE_KEYED_HPP
#define NOLTCRYPT_ENGINE_KEYED_HPP

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/algorithm.hpp"
#include "engine/ciphers.hpp"
#include "engine/lifecycle.hpp"
#include "engine/ssl_ptr.hpp"
#include "status.hpp"

namespace noltcrypt::engine {

enum class Direction : std::uint8_t { kOpen = 0, kSeal = 1 };

class Keyed;
class Keystream;

// One public call's way into the engine, made at its top: the door. It checks the process's
// stage at once (the first call of the process sets the library up; calls after the exit
// handler are refused), and the crypto policy for each cipher the call uses, at its first
// use. Every operation of a Keyed takes it. Lives on the call's stack, for that call only.
class Entry {
 public:
  Entry() noexcept : refused_(lifecycle::Enter()) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() = default;

  // Why the door refused this call; success when it let it in.
  [[nodiscard]] Status status() const noexcept { return refused_; }

 private:
  friend class Keyed;
  friend class Keystream;
  // Whether a context of `cipher` (of row `row` of kAesGcm) may be used in this call: the
  // door let the call in, and the crypto policy as this thread reads it now (a memory read
  // within one tick of the coarse clock) gives that cipher. One compare once the call has
  // used it.
  [[nodiscard]] Status Admit(const EVP_CIPHER* cipher, std::uint8_t row) noexcept;
  [[nodiscard]] Status AdmitSlow(const EVP_CIPHER* cipher, std::uint8_t row) noexcept;

  Status refused_;
  // The cipher this call last saw the policy give; stays null in a refused call, so that
  // every operation there asks AdmitSlow, which says why.
  const EVP_CIPHER* admitted_ = nullptr;
};

// A context keyed once for one direction, then armed for each text with its nonce alone.
// Freed through SslUniquePtr; OpenSSL's GCM contexts wipe the key schedule and the GHASH key
// when freed. Not for use from two threads at once.
class Keyed {
 public:
  Keyed() noexcept = default;  // empty
  Keyed(Keyed&&) noexcept = default;
  Keyed& operator=(Keyed&&) noexcept = default;
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;
  ~Keyed() = default;

  // A new context keyed with `key` (a size of kAesGcm) for `direction`, from the cipher that
  // the policy gives now; kKeySize for any other size, kPolicy when the policy gives none.
  [[nodiscard]] static Status Make(Entry& entry, std::span<const std::uint8_t> key,
                                   Direction direction, Keyed& out) noexcept;
  // A copy keyed alike, for the same direction: a Sealer's pooled copies of its templates.
  [[nodiscard]] Status Clone(Entry& entry, Keyed& out) const noexcept;

  // Arms for one text: the nonce, and to open a text whose tag is known already, the tag,
  // in one parameter call. The nonce goes in the provider's restore-the-whole-IV form of the
  // fixed-IV parameter (length (size_t)-1): the next update resets the counter and GHASH
  // state from it exactly as EVP_CipherInit_ex2 with the IV would, without that call's
  // look-ups of the IV length.
  [[nodiscard]] Status Arm(Entry& entry, const std::uint8_t* nonce,
                           const std::uint8_t* tag = nullptr) noexcept;
  [[nodiscard]] Status AddAssociatedData(Entry& entry, std::string_view ad) noexcept;
  // Seals or opens `n` bytes from `in` to `out`, in pieces that OpenSSL's int lengths take.
  [[nodiscard]] Status Update(Entry& entry, const std::uint8_t* in, std::size_t n,
                              std::uint8_t* out) noexcept;
  // Ends a seal: its tag into `tag`.
  [[nodiscard]] Status SealFinal(Entry& entry, std::uint8_t* tag) noexcept;
  // Ends an open: kAuthentication unless the tag verifies (`tag`, else the one armed with).
  [[nodiscard]] Status OpenFinal(Entry& entry, const std::uint8_t* tag = nullptr) noexcept;

  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  // OpenSSL failed part way through a text: the context is not to be armed again.
  [[nodiscard]] bool broken() const noexcept { return broken_; }
  [[nodiscard]] std::size_t keySize() const noexcept { return kAesGcm[row_].keySize; }

 private:
  friend class Entry;
  friend class Keystream;

  // Parameters built in place, no look-up and no call. The provider only reads `data` of a
  // parameter it is given to set.
  static constexpr OSSL_PARAM Octets(const char* key, const std::uint8_t* data,
                                     std::size_t size) noexcept {
    return {key, OSSL_PARAM_OCTET_STRING, const_cast<std::uint8_t*>(data), size,
            OSSL_PARAM_UNMODIFIED};
  }
  static constexpr OSSL_PARAM TagParam(const std::uint8_t* tag) noexcept {
    return Octets(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagSize);
  }
  static constexpr OSSL_PARAM kEnd{nullptr, 0, nullptr, 0, 0};

  // `in` into `out` (nullptr: associated data) through the update call of this direction,
  // in pieces that OpenSSL's int lengths take; FeedOnce is one such piece.
  [[nodiscard]] Status Feed(Entry& entry, const std::uint8_t* in, std::size_t n,
                            std::uint8_t* out) noexcept;
  [[nodiscard]] Status FeedOnce(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept;
  // OpenSSL's `step` failed: drained, and the context marked broken.
  [[nodiscard]] Status Broke(Step step) noexcept;

  SslUniquePtr<EVP_CIPHER_CTX> ctx_;
  const EVP_CIPHER* cipher_ = nullptr;  // kept for the policy check: no call into OpenSSL
  std::uint8_t row_ = 0;                // of kAesGcm
  Direction direction_ = Direction::kOpen;
  bool broken_ = false;
};

// AES-CTR under a Keyed's key, from GCM's first text block of a nonce on: the bytes GCM
// would give for a text under that nonce, without its GHASH. Only for text whose GCM tag
// has been verified already and that is known to be the text verified (a stream's second
// pass). Used under the policy for the GCM cipher beside it: the policy that refuses that
// refuses this too. Freed through SslUniquePtr, which wipes the key schedule.
class Keystream {
 public:
  Keystream() noexcept = default;  // empty
  Keystream(Keystream&&) noexcept = default;
  Keystream& operator=(Keystream&&) noexcept = default;
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;
  ~Keystream() = default;

  // Keyed with `key`, the key of `gcm` (made from it just now), from the provider that gave
  // `gcm`'s cipher. Empty, with success, where that provider has no AES-CTR: callers then
  // decipher with GCM itself.
  [[nodiscard]] static Status Make(Entry& entry, const Keyed& gcm,
                                   std::span<const std::uint8_t> key, Keystream& out) noexcept;
  [[nodiscard]] Status Clone(Entry& entry, Keystream& out) const noexcept;
  // Arms at the first text byte of `nonce`'s text.
  [[nodiscard]] Status Arm(Entry& entry, const std::uint8_t* nonce) noexcept;
  // The next `n` bytes of the text from `in` to `out`, deciphered.
  [[nodiscard]] Status Update(Entry& entry, const std::uint8_t* in, std::size_t n,
                              std::uint8_t* out) noexcept;

  explicit operator bool() const noexcept { return ctx_ != nullptr; }

 private:
  SslUniquePtr<EVP_CIPHER_CTX> ctx_;
  const EVP_CIPHER* gcm_ = nullptr;  // the cipher whose policy it follows
  std::uint8_t row_ = 0;             // of kAesGcm
};

inline Status Entry::Admit(const EVP_CIPHER* cipher, std::uint8_t row) noexcept {
  if (cipher == admitted_) [[likely]]
    return {};
  return AdmitSlow(cipher, row);
}

inline Status Keyed::Arm(Entry& entry, const std::uint8_t* nonce,
                         const std::uint8_t* tag) noexcept {
  if (Status status = entry.Admit(cipher_, row_)) [[unlikely]]
    return status;
  std::array<OSSL_PARAM, 3> params;  // the provider looks the tag up first
  OSSL_PARAM* p = params.data();
  if (tag != nullptr) *p++ = TagParam(tag);
  *p++ = Octets(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, static_cast<std::size_t>(-1));
  *p = kEnd;
  if (EVP_CIPHER_CTX_set_params(ctx_.get(), params.data()) != 1) [[unlikely]]
    return Broke(Step::kSetParams);
  return {};
}

inline Status Keyed::FeedOnce(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept {
  const bool seal = direction_ == Direction::kSeal;
  int got = 0;
  const int ok = seal ? EVP_EncryptUpdate(ctx_.get(), out, &got, in, static_cast<int>(n))
                      : EVP_DecryptUpdate(ctx_.get(), out, &got, in, static_cast<int>(n));
  // Associated data is taken whole, whatever the count says.
  if (ok != 1 || (out != nullptr && static_cast<std::size_t>(got) != n)) [[unlikely]]
    return Broke(seal ? Step::kEncryptUpdate : Step::kDecryptUpdate);
  return {};
}

inline Status Keyed::Feed(Entry& entry, const std::uint8_t* in, std::size_t n,
                          std::uint8_t* out) noexcept {
  if (Status status = entry.Admit(cipher_, row_)) [[unlikely]]
    return status;
  if (n <= kMaxUpdate) [[likely]]
    return n != 0 ? FeedOnce(in, n, out) : Status{};
  for (std::size_t done = 0; done < n; done += kMaxUpdate) {
    const std::size_t take = std::min(n - done, kMaxUpdate);
    if (Status status = FeedOnce(in + done, take, out != nullptr ? out + done : nullptr)) {
      return status;
    }
  }
  return {};
}

inline Status Keyed::AddAssociatedData(Entry& entry, std::string_view ad) noexcept {
  return Feed(entry, reinterpret_cast<const std::uint8_t*>(ad.data()), ad.size(), nullptr);
}

inline Status Keyed::Update(Entry& entry, const std::uint8_t* in, std::size_t n,
                            std::uint8_t* out) noexcept {
  return Feed(entry, in, n, out);
}

inline Status Keyed::SealFinal(Entry& entry, std::uint8_t* tag) noexcept {
  if (Status status = entry.Admit(cipher_, row_)) [[unlikely]]
    return status;
  int n = 0;
  // GCM is a stream mode: the final call only computes the tag and writes no bytes.
  if (EVP_EncryptFinal_ex(ctx_.get(), tag, &n) != 1 || n != 0) [[unlikely]]
    return Broke(Step::kEncryptFinal);
  // One parameter, built in place. OpenSSL 3.0's provider looks up all of its parameters'
  // names whichever is asked for; the control call EVP_CTRL_AEAD_GET_TAG builds this same
  // parameter and makes this same call, with more on top (bench: about 170 instructions).
  std::array<OSSL_PARAM, 2> get = {TagParam(tag), kEnd};
  if (EVP_CIPHER_CTX_get_params(ctx_.get(), get.data()) != 1) [[unlikely]]
    return Broke(Step::kGetParams);
  return {};
}

inline Status Keyed::OpenFinal(Entry& entry, const std::uint8_t* tag) noexcept {
  if (Status status = entry.Admit(cipher_, row_)) [[unlikely]]
    return status;
  if (tag != nullptr) {
    const std::array<OSSL_PARAM, 2> set = {TagParam(tag), kEnd};
    if (EVP_CIPHER_CTX_set_params(ctx_.get(), set.data()) != 1) [[unlikely]]
      return Broke(Step::kSetParams);
  }
  std::array<std::uint8_t, kGcmTagSize> none;  // the final call writes no bytes for GCM
  int n = 0;
  // A wrong tag is told by the result alone: OpenSSL 3 queues no error for it. Touching the
  // error queue here would set up OpenSSL's per-thread state, which registers the thread
  // under a process-wide lock, taken again when the thread ends: a fork at that moment
  // leaves the child with it held.
  if (EVP_DecryptFinal_ex(ctx_.get(), none.data(), &n) != 1 || n != 0) {
    return Status::Of(Status::Fault::kAuthentication);
  }
  return {};
}

}  // namespace noltcrypt::engine

#endif  // NOLTCRYPT_ENGINE_KEYED_HPP
