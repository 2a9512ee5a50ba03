// SPDX-License-Identifier: Apache-2.0
#include "engine/keyed.hpp"

#include <utility>

#include "engine/ciphers.hpp"
#include "engine/engine.hpp"

namespace noltcrypt::engine {

Status Entry::AdmitSlow(const Keyed& keyed) noexcept {
  if (refused_) return refused_;
  if (!ciphers::StillGivenRow(keyed.cipher_, keyed.row_)) {
    return Failed(Step::kNone, Status::Fault::kPolicy, keyed.keySize());
  }
  admitted_ = keyed.cipher_;
  return {};
}

Status Keyed::Make(Entry& entry, std::span<const std::uint8_t> key, Direction direction,
                   Keyed& out) noexcept {
  if (Status status = entry.status()) return status;
  const int row = RowOf(key.size());
  if (row < 0) return Status::KeySize(key.size());
  // GCM's default nonce length is 12 bytes, so no control call is needed to set it.
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key.size());
  if (cipher == nullptr) return Failed(Step::kNone, Status::Fault::kPolicy, key.size());
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed(Step::kCipherCtxNew);
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, static_cast<int>(direction),
                         nullptr) != 1) {
    return Failed(Step::kCipherInit);
  }
  out.ctx_ = std::move(ctx);
  out.cipher_ = cipher;
  out.row_ = static_cast<std::uint8_t>(row);
  out.direction_ = direction;
  out.broken_ = false;
  if (!entry.refused_) entry.admitted_ = cipher;  // given by the policy just now
  return {};
}

Status Keyed::Clone(Entry& entry, Keyed& out) const noexcept {
  if (Status status = entry.Admit(*this)) return status;
  SslUniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Failed(Step::kCipherCtxNew);
  if (EVP_CIPHER_CTX_copy(ctx.get(), ctx_.get()) != 1) return Failed(Step::kCipherCtxCopy);
  out.ctx_ = std::move(ctx);
  out.cipher_ = cipher_;
  out.row_ = row_;
  out.direction_ = direction_;
  out.broken_ = false;
  return {};
}

Status Keyed::Broke(Step step) noexcept {
  broken_ = true;
  return Failed(step);
}

}  // namespace noltcrypt::engine
