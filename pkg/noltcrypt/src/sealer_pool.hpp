// SPDX-License-Identifier: Apache-2.0
// How a Sealer lends its keyed contexts to calls, internal to noltcrypt.
#ifndef NOLTCRYPT_SEALER_POOL_HPP
#define NOLTCRYPT_SEALER_POOL_HPP

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "ssl_ptr.hpp"

namespace noltcrypt {

// The slots of keyed copies a Sealer keeps (a copy to seal and one to open in each), and so
// the bound on its memory; a call that finds all of them out makes a copy of its own and
// frees it when it ends.
inline constexpr std::size_t kPooledContexts = 32;

struct PoolSlot;

// Lends the calls of one Sealer its pooled contexts, one at a time. Lock-free, so that a
// forked child never finds a lock held: a slot that a thread of the parent held stays busy
// in the child, which only means the child uses the others.
class SealerAccess final : public aead::Keying {
 public:
  // Whether arming a context to seal counts a seal. Off only to measure what counting costs.
  enum class Counting { kOn, kOff };

  explicit SealerAccess(const Sealer& sealer, Counting counting = Counting::kOn) noexcept
      : state_(sealer.state_), counting_(counting) {}
  SealerAccess(const SealerAccess&) = delete;
  SealerAccess& operator=(const SealerAccess&) = delete;
  ~SealerAccess() = default;

  [[nodiscard]] std::size_t KeySize() const noexcept override;
  [[nodiscard]] EVP_CIPHER_CTX* Arm(const std::uint8_t* nonce, aead::Direction direction,
                                    const char*& failedStep) noexcept override;
  [[nodiscard]] EVP_CIPHER_CTX* ArmToOpen(const std::uint8_t* nonce, const std::uint8_t* tag,
                                          const char*& failedStep) noexcept override;
  void Return(EVP_CIPHER_CTX* ctx, bool reusable) noexcept override;

  static Result<Opened> OpenWithAny(std::span<const Sealer> sealers, std::string_view sealedText,
                                    std::string_view associatedData) noexcept;
  static std::uint64_t SealCount(const Sealer& sealer) noexcept;

 private:
  EVP_CIPHER_CTX* Borrow(aead::Direction direction, const char*& failedStep) noexcept;
  [[nodiscard]] SslUniquePtr<EVP_CIPHER_CTX> Copy(aead::Direction direction,
                                                  const char*& failedStep) const noexcept;
  // Arm and ArmToOpen: `tag` only to open.
  EVP_CIPHER_CTX* Lend(const std::uint8_t* nonce, aead::Direction direction,
                       const std::uint8_t* tag, const char*& failedStep) noexcept;
  void CountSeal() noexcept;

  Sealer::State* state_;
  Counting counting_;
  PoolSlot* slot_ = nullptr;                            // the slot lent, if any
  aead::Direction direction_ = aead::Direction::kSeal;  // of the context lent
  SslUniquePtr<EVP_CIPHER_CTX> own_;                    // the copy lent when every slot was out
};

}  // namespace noltcrypt

#endif  // NOLTCRYPT_SEALER_POOL_HPP
