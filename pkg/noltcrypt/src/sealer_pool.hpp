// SPDX-License-Identifier: Apache-2.0
// How a Sealer lends its keyed contexts to calls, and the Sealer's own paths through the
// core, internal to noltcrypt.
#ifndef NOLTCRYPT_SEALER_POOL_HPP
#define NOLTCRYPT_SEALER_POOL_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "aead.hpp"
#include "engine/keyed.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "status.hpp"
#include "thread_index.hpp"

namespace noltcrypt {

// The slots of keyed copies a Sealer keeps (a copy to seal and one to open in each), and so
// the bound on its memory; a call that finds all of them out makes a copy of its own and
// frees it when it ends.
inline constexpr std::size_t kPooledContexts = 32;

// Contexts keyed once, one per direction; only the thread that holds `busy` touches the
// contexts or writes `seals`. One slot to a cache line, so that threads on their own slots
// do not share one.
struct alignas(64) PoolSlot {
  std::atomic<bool> busy{false};
  // Seals armed on this slot. Written by the holder only (a load and a store, no locked
  // add), read by SealCount at any time.
  std::atomic<std::uint64_t> seals{0};
  std::array<engine::Keyed, 2> keyed;  // by engine::Direction
};

struct Sealer::State {
  // The templates, one per direction: key schedule and GHASH key.
  std::array<engine::Keyed, 2> keyed;
  // AES-CTR under the same key, for a stream's second pass; empty where the provider has
  // none.
  engine::Keystream keystream;
  std::array<PoolSlot, kPooledContexts> slots;
  // Seals made on a copy of their own, when every slot was out: rare, so shared.
  alignas(64) std::atomic<std::uint64_t> unpooledSeals{0};
};

// Lends one call (or one stream) of a Sealer a keyed copy of its template: a pooled slot's,
// or when every slot is out, a copy of its own; given back when this ends. Lock-free, so
// that a forked child never finds a lock held: a slot that a thread of the parent held
// stays busy in the child, which only means the child uses the others.
class SealerAccess {
 public:
  // Whether lending a copy to seal counts a seal. Off only to measure what counting costs.
  enum class Counting { kOn, kOff };

  explicit SealerAccess(const Sealer& sealer, Counting counting = Counting::kOn) noexcept
      : state_(sealer.state_.get()), counting_(counting) {}
  SealerAccess(const SealerAccess&) = delete;
  SealerAccess& operator=(const SealerAccess&) = delete;
  ~SealerAccess() { GiveBack(); }

  [[nodiscard]] bool Empty() const noexcept { return state_ == nullptr; }
  // 0 for an empty Sealer.
  [[nodiscard]] std::size_t KeySize() const noexcept {
    return state_ != nullptr ? state_->keyed[0].keySize() : 0;
  }
  // Takes a copy keyed for `direction` (the Sealer is not empty); a copy to seal counts a
  // seal. At most one is out at a time. A thread tries its own slot first.
  [[nodiscard]] Status Take(engine::Entry& entry, engine::Direction direction) noexcept {
    const unsigned hint = thread_index::ThisThread();
    PoolSlot& slot = state_->slots[hint % kPooledContexts];
    if (!slot.busy.load(std::memory_order_relaxed) &&
        !slot.busy.exchange(true, std::memory_order_acquire)) [[likely]] {
      engine::Keyed& keyed = slot.keyed[static_cast<std::size_t>(direction)];
      if (keyed) [[likely]] {
        Lend(slot, keyed, direction);
        return {};
      }
      slot.busy.store(false, std::memory_order_release);
    }
    return TakeAny(entry, direction, hint);
  }
  [[nodiscard]] engine::Keyed& keyed() const noexcept { return *keyed_; }
  // A copy of the Sealer's AES-CTR template into `out`; `out` stays empty when it has none.
  [[nodiscard]] Status CloneKeystream(engine::Entry& entry, engine::Keystream& out) const noexcept {
    return state_->keystream.Clone(entry, out);
  }
  // Gives back what Take lent; a copy that OpenSSL broke is dropped, to be copied anew.
  void GiveBack() noexcept {
    if (keyed_ == nullptr) return;
    if (slot_ != nullptr) {
      if (keyed_->broken()) [[unlikely]]
        *keyed_ = {};
      slot_->busy.store(false, std::memory_order_release);
      slot_ = nullptr;
    } else {
      own_ = {};
    }
    keyed_ = nullptr;
  }

  // The Sealer's calls: Seal and SealInto (with a fresh nonce), Open and OpenInto, into
  // `out` as the core writes it. SealWithNonce is SealInto under a nonce the caller chose.
  [[nodiscard]] static Status Seal(engine::Entry& entry, const Sealer& sealer,
                                   std::string_view plaintext, std::string_view associatedData,
                                   std::string& out, Counting counting = Counting::kOn) noexcept;
  [[nodiscard]] static Status SealWithNonce(engine::Entry& entry, const Sealer& sealer,
                                            const aead::Nonce& nonce, std::string_view plaintext,
                                            std::string_view associatedData,
                                            std::string& out) noexcept;
  [[nodiscard]] static Status Open(engine::Entry& entry, const Sealer& sealer,
                                   std::string_view sealedText, std::string_view associatedData,
                                   std::string& out) noexcept;
  [[nodiscard]] static Status OpenWithAny(engine::Entry& entry, std::span<const Sealer> sealers,
                                          std::string_view sealedText,
                                          std::string_view associatedData, Opened& opened) noexcept;
  [[nodiscard]] static std::uint64_t SealCount(const Sealer& sealer) noexcept;
  // Seal and Open themselves, each one function with the pool's and the keyed context's
  // fast paths inlined: defined in sealer.cpp and called there only.
  [[nodiscard]] static Status SealFresh(engine::Entry& entry, const Sealer& sealer,
                                        std::string_view plaintext, std::string_view associatedData,
                                        std::string& out, Counting counting) noexcept;
  [[nodiscard]] static Status OpenText(engine::Entry& entry, const Sealer& sealer,
                                       std::string_view sealedText, std::string_view associatedData,
                                       std::string& out) noexcept;

 private:
  // Take's way when this thread's own slot is out or not yet keyed: any free slot, copying
  // the template into it if need be, else a copy of its own.
  [[nodiscard]] Status TakeAny(engine::Entry& entry, engine::Direction direction,
                               unsigned hint) noexcept;
  void Lend(PoolSlot& slot, engine::Keyed& keyed, engine::Direction direction) noexcept {
    slot_ = &slot;
    keyed_ = &keyed;
    if (direction == engine::Direction::kSeal && counting_ == Counting::kOn) {
      slot.seals.store(slot.seals.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  Sealer::State* state_;
  Counting counting_;
  engine::Keyed* keyed_ = nullptr;  // lent: a slot's, or own_
  PoolSlot* slot_ = nullptr;        // the slot lent, if any
  engine::Keyed own_;               // the copy lent when every slot was out
};

}  // namespace noltcrypt

#endif  // NOLTCRYPT_SEALER_POOL_HPP
