// SPDX-License-Identifier: Apache-2.0
#include "engine/keyed.hpp"

#include <array>
#include <utility>

#include "engine/ciphers.hpp"
#include "engine/engine.hpp"

namespace noltcrypt::engine {

namespace {

// A new context keyed as `from` is, into `to`.
Status CopyOf(const EVP_CIPHER_CTX* from, SslUniquePtr<EVP_CIPHER_CTX>& to) noexcept {
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed(Step::kCipherCtxNew);
  if (EVP_CIPHER_CTX_copy(ctx.get(), from) != 1) return Failed(Step::kCipherCtxCopy);
  // Reached only once the copy is complete: a failure above frees the new context and leaves `to`
  // as it was.
  to = std::move(ctx);
  return {};
}

}  // namespace

Status Entry::AdmitSlow(const EVP_CIPHER* cipher, std::uint8_t row) noexcept {
  if (refused_) return refused_;
  if (!ciphers::StillGivenRow(cipher, row)) {
    // No single OpenSSL call is to blame, hence kNone; the detail is the key size in bytes, 32 for
    // row 2. Failed also drains whatever a failed fetch queued.
    return Failed(Step::kNone, Status::Fault::kPolicy, kAesGcm[row].keySize);
  }
  // One cipher is remembered, so a call that switches to another comes through here again.
  admitted_ = cipher;
  return {};
}

Status Keyed::Make(Entry& entry, std::span<const std::uint8_t> key, Direction direction,
                   Keyed& out) noexcept {
  if (Status status = entry.status()) return status;
  const int row = RowOf(key.size());
  // Must come before the narrowing to uint8_t below, where -1 would turn into 255. A 20-byte key
  // ends here.
  if (row < 0) return Status::KeySize(key.size());
  // GCM's default nonce length is 12 bytes, so no control call is needed to set it.
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key.size());
  if (cipher == nullptr) return Failed(Step::kNone, Status::Fault::kPolicy, key.size());
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed(Step::kCipherCtxNew);
  // Direction's values are the call's own enc argument, 1 to encrypt and 0 to decrypt. The IV
  // stays null because Arm supplies a nonce for each text.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, static_cast<int>(direction),
                         nullptr) != 1) {
    return Failed(Step::kCipherInit);
  }
  // `out` changes only from here on, so a failed Make leaves its earlier context in place.
  out.ctx_ = std::move(ctx);
  out.cipher_ = cipher;
  out.row_ = static_cast<std::uint8_t>(row);
  out.direction_ = direction;
  out.broken_ = false;
  if (!entry.refused_) entry.admitted_ = cipher;  // given by the policy just now
  return {};
}

Status Keyed::Clone(Entry& entry, Keyed& out) const noexcept {
  // Asked before copying, so that a template keyed under an earlier policy yields no new contexts
  // once that policy is gone.
  if (Status status = entry.Admit(cipher_, row_)) return status;
  if (Status status = CopyOf(ctx_.get(), out.ctx_)) return status;
  out.cipher_ = cipher_;
  out.row_ = row_;
  out.direction_ = direction_;
  out.broken_ = false;
  return {};
}

Status Keyed::Broke(Step step) noexcept {
  // OpenFinal's wrong-tag result does not pass through here, so it leaves the flag alone.
  broken_ = true;
  return Failed(step);
}

Status Keystream::Make(Entry& entry, const Keyed& gcm, std::span<const std::uint8_t> key,
                       Keystream& out) noexcept {
  // Emptied first, unlike in Keyed::Make: after any early return `out` tests false and holds no
  // earlier key.
  out = {};
  if (Status status = entry.Admit(gcm.cipher_, gcm.row_)) return status;
  // Only the length can be compared. That the bytes are `gcm`'s key is the caller's duty: another
  // key of that size would give wrong text with no error.
  if (key.size() != gcm.keySize()) return Status::KeySize(key.size());
  // This reference is dropped on return; the context holds its own from the init on.
  const SslUniquePtr<EVP_CIPHER> counter = ciphers::CounterBeside(gcm.cipher_, gcm.row_);
  if (!counter) return {};
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed(Step::kCipherCtxNew);
  // CTR deciphers by enciphering the counter blocks.
  if (EVP_CipherInit_ex2(ctx.get(), counter.get(), key.data(), nullptr, 1, nullptr) != 1) {
    return Failed(Step::kCipherInit);
  }
  out.ctx_ = std::move(ctx);
  out.gcm_ = gcm.cipher_;
  out.row_ = gcm.row_;
  return {};
}

Status Keystream::Clone(Entry& entry, Keystream& out) const noexcept {
  out = {};
  // Empty clones to empty with success, without asking the policy.
  if (!ctx_) return {};
  if (Status status = entry.Admit(gcm_, row_)) return status;
  if (Status status = CopyOf(ctx_.get(), out.ctx_)) return status;
  out.gcm_ = gcm_;
  out.row_ = row_;
  return {};
}

Status Keystream::Arm(Entry& entry, const std::uint8_t* nonce) noexcept {
  if (Status status = entry.Admit(gcm_, row_)) return status;
  std::array<std::uint8_t, 16> block{};
  std::copy_n(nonce, kGcmNonceSize, block.begin());
  for (std::size_t i = 0; i < 4; ++i) {
    // Big-endian, as GCM counts: shifts of 24, 16, 8 and 0 turn the counter 2 into the bytes 0, 0,
    // 0, 2 after the nonce.
    block[kGcmNonceSize + i] = static_cast<std::uint8_t>(kGcmFirstTextCounter >> (24 - 8 * i));
  }
  // The key schedule stays; the counter and the place in its block start anew.
  if (EVP_CipherInit_ex2(ctx_.get(), nullptr, nullptr, block.data(), 1, nullptr) != 1) {
    return Failed(Step::kCipherInit);
  }
  return {};
}

Status Keystream::Update(Entry& entry, const std::uint8_t* in, std::size_t n,
                         std::uint8_t* out) noexcept {
  if (Status status = entry.Admit(gcm_, row_)) return status;
  // The context carries its counter and its place in the block from one piece to the next, so the
  // split does not show in the output. 2.5 GiB goes as 1, 1 and 0.5 GiB; zero bytes make no call.
  for (std::size_t done = 0; done < n; done += kMaxUpdate) {
    const std::size_t take = std::min(n - done, kMaxUpdate);
    int got = 0;
    if (EVP_EncryptUpdate(ctx_.get(), out + done, &got, in + done, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(got) != take) {
      return Failed(Step::kEncryptUpdate);
    }
  }
  return {};
}

}  // namespace noltcrypt::engine
