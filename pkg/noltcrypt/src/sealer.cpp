// SPDX-License-Identifier: Apache-2.0
// The keyed Sealer and OpenWithAny: a key set up once into a template context, and a pool
// of copies of it that calls borrow and re-arm with only their nonce.
#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "aead.hpp"
#include "aead_inline.hpp"
#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "overwrite.hpp"
#include "sealer_pool.hpp"
#include "special_members.hpp"

namespace noltcrypt {

using engine::Direction;
using engine::Entry;
using Fault = Status::Fault;

namespace {

std::size_t IndexOf(Direction direction) noexcept { return static_cast<std::size_t>(direction); }

}  // namespace

Status SealerAccess::TakeAny(Entry& entry, Direction direction, unsigned hint) noexcept {
  const engine::Keyed& from = state_->keyed[IndexOf(direction)];
  for (std::size_t i = 0; i < kPooledContexts; ++i) {
    PoolSlot& slot = state_->slots[(hint + i) % kPooledContexts];
    if (slot.busy.load(std::memory_order_relaxed) ||
        slot.busy.exchange(true, std::memory_order_acquire)) {
      continue;
    }
    engine::Keyed& keyed = slot.keyed[IndexOf(direction)];
    if (!keyed) {
      if (Status status = from.Clone(entry, keyed)) {
        slot.busy.store(false, std::memory_order_release);
        return status;
      }
    }
    Lend(slot, keyed, direction);
    return {};
  }
  if (Status status = from.Clone(entry, own_)) return status;
  keyed_ = &own_;
  if (direction == Direction::kSeal && counting_ == Counting::kOn) {
    state_->unpooledSeals.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

Status SealerAccess::SealWithNonce(Entry& entry, const Sealer& sealer, const aead::Nonce& nonce,
                                   std::string_view plaintext, std::string_view associatedData,
                                   std::string& out) noexcept {
  SealerAccess lent(sealer);
  if (Status status = aead::CheckSeal(lent.KeySize(), plaintext.size())) {
    return aead::Emptied(out, status);
  }
  if (Status status = lent.Take(entry, Direction::kSeal)) return aead::Emptied(out, status);
  return aead::SealInto(entry, lent.keyed(), nonce, plaintext, associatedData, out);
}

// The paths of Seal and SealInto, Open and OpenInto, each one function with the pool's and
// the keyed context's fast paths inlined.
[[gnu::always_inline]] inline Status SealerAccess::SealFresh(Entry& entry, const Sealer& sealer,
                                                             std::string_view plaintext,
                                                             std::string_view associatedData,
                                                             std::string& out,
                                                             Counting counting) noexcept {
  if (Status status = entry.status()) [[unlikely]]
    return aead::Emptied(out, status);
  SealerAccess lent(sealer, counting);
  // Checked before the nonce is drawn, so that a call that fails them uses up no nonce. A
  // Sealer's key size was checked when it was made: an empty one is the only wrong size.
  if (Status status = lent.Empty() ? Status::KeySize(0) : aead::CheckLength(plaintext.size()))
      [[unlikely]]
    return aead::Emptied(out, status);
  aead::Nonce nonce;
  if (Status status = aead::DrawNonce(nonce)) [[unlikely]]
    return aead::Emptied(out, status);
  if (Status status = lent.Take(entry, Direction::kSeal)) [[unlikely]]
    return aead::Emptied(out, status);
  return aead::SealInto(entry, lent.keyed(), nonce, plaintext, associatedData, out);
}

[[gnu::always_inline]] inline Status SealerAccess::OpenText(Entry& entry, const Sealer& sealer,
                                                            std::string_view sealedText,
                                                            std::string_view associatedData,
                                                            std::string& out) noexcept {
  if (Status status = entry.status()) [[unlikely]]
    return aead::Emptied(out, status);
  SealerAccess lent(sealer);
  if (lent.Empty()) [[unlikely]]
    return aead::Emptied(out, aead::OpenRefused(sealedText, Status::KeySize(0)));
  if (Status status = lent.Take(entry, Direction::kOpen)) [[unlikely]]
    return aead::Emptied(out, aead::OpenRefused(sealedText, status));
  return aead::OpenInto(entry, lent.keyed(), sealedText, associatedData, out);
}

Status SealerAccess::Seal(Entry& entry, const Sealer& sealer, std::string_view plaintext,
                          std::string_view associatedData, std::string& out,
                          Counting counting) noexcept {
  return SealFresh(entry, sealer, plaintext, associatedData, out, counting);
}

Status SealerAccess::Open(Entry& entry, const Sealer& sealer, std::string_view sealedText,
                          std::string_view associatedData, std::string& out) noexcept {
  return OpenText(entry, sealer, sealedText, associatedData, out);
}

std::uint64_t SealerAccess::SealCount(const Sealer& sealer) noexcept {
  const Sealer::State* state = sealer.state_.get();
  if (state == nullptr) return 0;
  std::uint64_t count = state->unpooledSeals.load(std::memory_order_relaxed);
  for (const PoolSlot& slot : state->slots) count += slot.seals.load(std::memory_order_relaxed);
  return count;
}

Result<Sealer> Sealer::New(std::span<const std::uint8_t> key) noexcept {
  Result<Sealer> result;
  Entry entry;
  Status status = entry.status();
  std::unique_ptr<State> state;
  if (!status && !IsKeySize(key.size())) status = Status::KeySize(key.size());
  if (!status) {
    state.reset(new (std::nothrow) State);
    if (!state) status = Status::Of(Fault::kOutOfMemory);
  }
  // Keyed without a nonce, one per direction: each call arms its copy with its own nonce,
  // and a copy's direction never changes.
  for (const Direction direction : {Direction::kOpen, Direction::kSeal}) {
    if (!status)
      status = engine::Keyed::Make(entry, key, direction, state->keyed[IndexOf(direction)]);
  }
  // Only a speed-up of a stream's second pass, which deciphers with GCM without it: its
  // failure (drained already) fails no Sealer.
  if (!status) {
    (void)engine::Keystream::Make(entry, state->keyed[IndexOf(Direction::kOpen)], key,
                                  state->keystream);
  }
  if (status) {
    result.error = ToError(status);
  } else {
    result.value.state_ = std::move(state);
  }
  return result;
}

NOLTCRYPT_STATE_SPECIAL_MEMBERS(Sealer);

Result<std::string> Sealer::Seal(std::string_view plaintext,
                                 std::string_view associatedData) const noexcept {
  Result<std::string> result;
  Entry entry;
  // Moved in only on failure: moving an empty Error in costs a string move.
  if (Status status = SealerAccess::SealFresh(entry, *this, plaintext, associatedData, result.value,
                                              SealerAccess::Counting::kOn)) [[unlikely]] {
    result.error = ErrorFor(status);
  }
  return result;
}

Result<std::string> Sealer::Open(std::string_view sealedText,
                                 std::string_view associatedData) const noexcept {
  // One named result, returned from every path, so the plaintext is never copied or moved
  // (a short one would leave its bytes behind in a dead frame).
  Result<std::string> result;
  Entry entry;
  if (Status status = SealerAccess::OpenText(entry, *this, sealedText, associatedData,
                                             result.value)) [[unlikely]] {
    result.error = ErrorFor(status);
  }
  return result;
}

Error Sealer::SealInto(std::string_view plaintext, std::string_view associatedData,
                       std::string& out) const noexcept {
  Entry entry;
  return ToError(SealerAccess::SealFresh(entry, *this, plaintext, associatedData, out,
                                         SealerAccess::Counting::kOn));
}

Error Sealer::OpenInto(std::string_view sealedText, std::string_view associatedData,
                       std::string& out) const noexcept {
  Entry entry;
  return ToError(SealerAccess::OpenText(entry, *this, sealedText, associatedData, out));
}

std::uint64_t Sealer::SealCount() const noexcept { return SealerAccess::SealCount(*this); }

Status SealerAccess::OpenWithAny(Entry& entry, std::span<const Sealer> sealers,
                                 std::string_view sealedText, std::string_view associatedData,
                                 Opened& opened) noexcept {
  if (Status status = entry.status()) return status;
  const bool keyed =
      !sealers.empty() && std::all_of(sealers.begin(), sealers.end(),
                                      [](const Sealer& s) { return s.state_ != nullptr; });
  if (!keyed) return aead::OpenRefused(sealedText, Status::KeySize(0));
  aead::Decoded decoded;
  if (Status status = aead::DecodeSealed(sealedText, decoded)) return status;
  const std::span<const std::uint8_t> sealed(decoded.bytes.get(), decoded.size);
  const std::size_t size = decoded.size - kOverhead;
  Status status;
  const auto tryEach = [&](char* out, std::size_t /*room*/) noexcept -> std::size_t {
    for (std::size_t i = 0; i < sealers.size(); ++i) {
      SealerAccess lent(sealers[i]);
      status = lent.Take(entry, Direction::kOpen);
      if (!status) status = aead::OpenDecoded(entry, lent.keyed(), sealed, associatedData, out);
      if (!status) {
        opened.keyIndex = i;
        return size;
      }
      if (status.fault() != Fault::kAuthentication) break;
    }
    return 0;
  };
  try {
    Overwrite(opened.text, size, tryEach);
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    return Status::Of(Fault::kOutOfMemory);
  }
  return status;
}

Result<Opened> OpenWithAny(std::span<const Sealer> sealers, std::string_view sealedText,
                           std::string_view associatedData) noexcept {
  // One named result, returned from every path: the plaintext is never copied or moved.
  Result<Opened> result;
  Entry entry;
  if (Status status =
          SealerAccess::OpenWithAny(entry, sealers, sealedText, associatedData, result.value)) {
    result.error = ToError(status);
  }
  return result;
}

}  // namespace noltcrypt
