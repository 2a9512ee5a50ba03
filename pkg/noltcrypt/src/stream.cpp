// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream: the sealed-text format in pieces, over a Sealer's pooled
// contexts and the core's loops.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "base64.hpp"
#include "base64_stream.hpp"
#include "engine/engine.hpp"
#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "overwrite.hpp"
#include "random.hpp"
#include "sealer_pool.hpp"
#include "special_members.hpp"
#include "stream_access.hpp"

namespace noltcrypt {

using engine::Direction;
using engine::Entry;
using Fault = Status::Fault;

namespace {

const std::uint8_t* Bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string_view Chars(const std::uint8_t* p, std::size_t n) noexcept {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

// ---- SealingStream ------------------------------------------------------------------------

struct SealingStream::State {
  explicit State(const Sealer& sealer) noexcept : lent(sealer), windows(buf.data()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() = default;

  SealerAccess lent;
  std::uint64_t total = 0;
  bool over = false;  // finished or failed
  // Sealed bytes not yet encoded: the nonce at first, then 0 to 2 bytes between calls.
  std::array<std::uint8_t, aead::kWindow + 32> buf{};
  aead::SealWindows windows;

  Status Fail(Status status) noexcept {
    over = true;
    lent.GiveBack();
    return status;
  }
};

Result<SealingStream> StreamAccess::NewSealing(const Sealer& sealer, const aead::Nonce& nonce,
                                               std::string_view associatedData) noexcept {
  Entry entry;
  return NewSealing(entry, sealer, nonce, associatedData);
}

Result<SealingStream> StreamAccess::NewSealing(Entry& entry, const Sealer& sealer,
                                               const aead::Nonce& nonce,
                                               std::string_view associatedData) noexcept {
  Result<SealingStream> result;
  std::unique_ptr<SealingStream::State> state(new (std::nothrow) SealingStream::State(sealer));
  Status status =
      state ? aead::CheckSeal(state->lent.KeySize(), 0) : Status::Of(Fault::kOutOfMemory);
  if (!status) status = state->lent.Take(entry, Direction::kSeal);
  if (!status) status = state->windows.Start(entry, state->lent.keyed(), nonce, associatedData);
  if (status) {
    result.error = ToError(status);
  } else {
    result.value.state_ = std::move(state);
  }
  return result;
}

Result<SealingStream> SealingStream::New(const Sealer& sealer,
                                         std::string_view associatedData) noexcept {
  Entry entry;
  Status status = entry.status();
  // Checked before the nonce is drawn, so that a stream that cannot start uses none up.
  if (!status) status = aead::CheckSeal(SealerAccess(sealer).KeySize(), 0);
  aead::Nonce nonce;
  if (!status) status = aead::DrawNonce(nonce);
  if (status) return {{}, ToError(status)};
  return StreamAccess::NewSealing(entry, sealer, nonce, associatedData);
}

NOLTCRYPT_STATE_SPECIAL_MEMBERS(SealingStream);

Error SealingStream::Update(std::string_view piece, std::string& out) noexcept {
  Entry entry;
  State* s = state_.get();
  // The door first: once the process exits, every call says so, and the stream ends.
  if (Status status = entry.status()) return ToError(s != nullptr ? s->Fail(status) : status);
  if (s == nullptr || s->over) return ToError(Status::Of(Fault::kStreamUsedUp));
  if (piece.size() > kMaxPlaintextSize - s->total) {
    return ToError(s->Fail(Status::Of(Fault::kTooLong)));
  }
  s->total += piece.size();
  const std::size_t old = out.size();
  Status status;
  try {
    Overwrite(out, old + s->windows.Written(piece.size()),
              [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
                char* o = data + old;
                status = s->windows.Add(entry, s->lent.keyed(), piece, o, false);
                return status ? old : static_cast<std::size_t>(o - data);
              });
  } catch (...) {  // std::bad_alloc or std::length_error from `out`
    status = Status::Of(Fault::kOutOfMemory);
  }
  return ToError(status ? s->Fail(status) : status);
}

Error SealingStream::Finish(std::string& out) noexcept {
  Entry entry;
  State* s = state_.get();
  // The door first: once the process exits, every call says so, and the stream ends.
  if (Status status = entry.status()) return ToError(s != nullptr ? s->Fail(status) : status);
  if (s == nullptr || s->over) return ToError(Status::Of(Fault::kStreamUsedUp));
  const std::size_t old = out.size();
  Status status;
  try {
    Overwrite(out, old + s->windows.FinishSize(),
              [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
                char* o = data + old;
                status = s->windows.Finish(entry, s->lent.keyed(), o);
                return status ? old : static_cast<std::size_t>(o - data);
              });
  } catch (...) {
    status = Status::Of(Fault::kOutOfMemory);
  }
  return ToError(s->Fail(status));  // over either way
}

// ---- OpeningStream ------------------------------------------------------------------------

namespace {

// Unverified plaintext of pass 1 goes here, a slice at a time, and nowhere else.
constexpr std::size_t kScratch = std::size_t{64} * 1024;
// Decoded bytes: one record's ciphertext, the 16 that may be the tag, room for a group.
constexpr std::size_t kBufSize = kStreamWindow + kTagSize + 3;

// A record's nonce under the stream's own key: its place, and whether it is the last.
aead::Nonce RecordNonce(std::uint64_t index, bool last) noexcept {
  aead::Nonce nonce{};
  for (std::size_t i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

}  // namespace

struct OpeningStream::State {
  enum class Phase { kReading, kVerified, kOver };

  std::vector<std::unique_ptr<SealerAccess>> keys;  // one per Sealer, in their order
  std::string associatedData;
  // The records' own tags: AES-256-GCM under a key that only this holds, one context to
  // make them and one to check them.
  std::array<engine::Keyed, 2> spool;  // by Direction
  base64::StreamDecoder decoder;
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t have = 0;
  std::unique_ptr<std::uint8_t[]> scratch;
  aead::Nonce nonce{};
  bool haveNonce = false;
  bool pastLimit = false;
  std::uint64_t ciphertextSize = 0;
  std::uint64_t records = 0;   // made in pass 1
  std::uint64_t released = 0;  // given back in pass 2
  std::array<std::uint8_t, kTagSize> tag{};
  std::size_t winner = 0;
  Phase phase = Phase::kReading;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { DropScratch(); }

  void DropScratch() noexcept {
    if (scratch) engine::Cleanse(scratch.get(), kScratch);
    scratch.reset();
    buf.reset();
  }
  Status Fail(Status status) noexcept {
    phase = Phase::kOver;
    DropScratch();
    keys.clear();
    return status;
  }
  engine::Keyed& Spool(Direction direction) noexcept {
    return spool[static_cast<std::size_t>(direction)];
  }

  // Every key arms for the text's nonce and takes the associated data.
  Status Begin(Entry& entry) noexcept {
    for (const auto& key : keys) {
      if (Status status = aead::Begin(entry, key->keyed(), nonce.data(), nullptr, associatedData)) {
        return status;
      }
    }
    return {};
  }

  // Pass 1 on `n` bytes of ciphertext: every key deciphers them into the scratch, and they
  // go to `spool` as one record with its tag under the stream's key.
  Status Record(Entry& entry, const std::uint8_t* p, std::size_t n, bool last,
                std::string& out) noexcept {
    for (const auto& key : keys) {
      for (std::size_t done = 0; done < n; done += kScratch) {
        const std::size_t take = std::min(n - done, kScratch);
        if (Status status = key->keyed().Update(entry, p + done, take, scratch.get())) {
          return status;
        }
      }
    }
    std::array<std::uint8_t, kTagSize> recordTag;
    engine::Keyed& sealing = Spool(Direction::kSeal);
    Status status =
        aead::Begin(entry, sealing, RecordNonce(records, last).data(), nullptr, Chars(p, n));
    if (!status) status = sealing.SealFinal(entry, recordTag.data());
    if (status) return status;
    try {
      out.append(Chars(p, n));
      out.append(Chars(recordTag.data(), recordTag.size()));
    } catch (...) {
      return Status::Of(Fault::kOutOfMemory);
    }
    ciphertextSize += n;
    ++records;
    return {};
  }

  // Whether `n` bytes at `p` with `recordTag` are record `released` as pass 1 made it.
  Status CheckRecord(Entry& entry, const std::uint8_t* p, std::size_t n, bool last,
                     const std::uint8_t* recordTag) noexcept {
    engine::Keyed& opening = Spool(Direction::kOpen);
    if (Status status = aead::Begin(entry, opening, RecordNonce(released, last).data(), recordTag,
                                    Chars(p, n))) {
      return status;
    }
    return opening.OpenFinal(entry);
  }
};

Result<OpeningStream> OpeningStream::New(std::span<const Sealer> sealers,
                                         std::string_view associatedData) noexcept {
  Result<OpeningStream> result;
  Entry entry;
  if ((result.error = ToError(entry.status()))) return result;
  const bool keyed = !sealers.empty() &&
                     std::all_of(sealers.begin(), sealers.end(),
                                 [](const Sealer& s) { return SealerAccess(s).KeySize() != 0; });
  if (!keyed) {
    result.error = ToError(Status::KeySize(0));
    return result;
  }
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) {
    result.error = ToError(Status::Of(Fault::kOutOfMemory));
    return result;
  }
  try {
    state->associatedData.assign(associatedData);
    for (const Sealer& sealer : sealers) {
      state->keys.push_back(std::make_unique<SealerAccess>(sealer));
    }
  } catch (...) {
    result.error = ToError(Status::Of(Fault::kOutOfMemory));
    return result;
  }
  state->buf.reset(new (std::nothrow) std::uint8_t[kBufSize]);
  state->scratch.reset(new (std::nothrow) std::uint8_t[kScratch]);
  if (!state->buf || !state->scratch) {
    result.error = ToError(Status::Of(Fault::kOutOfMemory));
    return result;
  }
  std::array<std::uint8_t, kKeySize256> key;
  Status status = random::Fill(key);
  for (const Direction direction : {Direction::kOpen, Direction::kSeal}) {
    if (!status) status = engine::Keyed::Make(entry, key, direction, state->Spool(direction));
  }
  engine::Cleanse(key.data(), key.size());
  for (const auto& lent : state->keys) {
    if (!status) status = lent->Take(entry, Direction::kOpen);
  }
  if (status) {
    result.error = ToError(status);
    return result;
  }
  result.value.state_ = std::move(state);
  return result;
}

NOLTCRYPT_STATE_SPECIAL_MEMBERS(OpeningStream);

Error OpeningStream::Update(std::string_view sealedPiece, std::string& spool) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = entry.status()) return ToError(s != nullptr ? s->Fail(status) : status);
  if (s == nullptr || s->phase != State::Phase::kReading) {
    return ToError(Status::Of(Fault::kStreamUsedUp));
  }
  while (!sealedPiece.empty()) {
    s->have += s->decoder.Decode(sealedPiece, {s->buf.get() + s->have, kBufSize - s->have});
    if (s->decoder.failed()) return ToError(s->Fail(Status::Base64(s->decoder.error_offset())));
    if (!s->haveNonce && s->have >= kNonceSize) {
      std::memcpy(s->nonce.data(), s->buf.get(), kNonceSize);
      std::memmove(s->buf.get(), s->buf.get() + kNonceSize, s->have - kNonceSize);
      s->have -= kNonceSize;
      s->haveNonce = true;
      if (Status status = s->Begin(entry)) return ToError(s->Fail(status));
    }
    // A whole record's worth with 16 bytes after it: none of it can be the tag.
    if (s->have >= kStreamWindow + kTagSize) {
      if (s->ciphertextSize + kStreamWindow > kMaxPlaintextSize) s->pastLimit = true;
      // Past the GCM bound no text can be authentic: only its base64 is still checked.
      if (!s->pastLimit) {
        if (Status status = s->Record(entry, s->buf.get(), kStreamWindow, false, spool)) {
          return ToError(s->Fail(status));
        }
      }
      s->have -= kStreamWindow;
      std::memmove(s->buf.get(), s->buf.get() + kStreamWindow, s->have);
    }
  }
  return {};
}

Error OpeningStream::Verify(std::string& spool) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = entry.status()) return ToError(s != nullptr ? s->Fail(status) : status);
  if (s == nullptr || s->phase != State::Phase::kReading) {
    return ToError(Status::Of(Fault::kStreamUsedUp));
  }
  s->decoder.Finish();
  if (s->decoder.failed()) return ToError(s->Fail(Status::Base64(s->decoder.error_offset())));
  if (!s->haveNonce) return ToError(s->Fail(Status::Of(Fault::kTooShort)));
  if (s->have < kTagSize || s->pastLimit ||
      s->ciphertextSize + (s->have - kTagSize) > kMaxPlaintextSize) {
    return ToError(s->Fail(Status::Of(Fault::kAuthentication)));
  }
  const std::size_t body = s->have - kTagSize;
  std::memcpy(s->tag.data(), s->buf.get() + body, kTagSize);
  const std::size_t before = spool.size();
  // What this call appended goes again if it fails.
  const auto fail = [&](Status status) {
    spool.resize(before);
    return ToError(s->Fail(status));
  };
  if (Status status = s->Record(entry, s->buf.get(), body, true, spool)) return fail(status);
  s->DropScratch();
  Status status = Status::Of(Fault::kAuthentication);
  std::size_t i = 0;
  for (; i < s->keys.size(); ++i) {
    status = s->keys[i]->keyed().OpenFinal(entry, s->tag.data());
    if (status.fault() != Fault::kAuthentication) break;
  }
  if (status) return fail(status);
  s->winner = i;
  // Pass 2 deciphers with the key that opened it, from the start again.
  for (std::size_t k = 0; k < s->keys.size(); ++k) {
    if (k != s->winner) s->keys[k]->GiveBack();
  }
  engine::Keyed& winner = s->keys[s->winner]->keyed();
  if (Status again = aead::Begin(entry, winner, s->nonce.data(), nullptr, s->associatedData)) {
    return fail(again);
  }
  s->phase = State::Phase::kVerified;
  return {};
}

std::size_t OpeningStream::keyIndex() const noexcept {
  return state_ != nullptr ? state_->winner : 0;
}

std::uint64_t OpeningStream::plaintextSize() const noexcept {
  return state_ != nullptr && state_->phase != State::Phase::kReading ? state_->ciphertextSize : 0;
}

std::size_t OpeningStream::NextRecordSize() const noexcept {
  const State* s = state_.get();
  if (s == nullptr || s->phase != State::Phase::kVerified || s->released == s->records) return 0;
  if (s->released + 1 < s->records) return kStreamRecordSize;
  return static_cast<std::size_t>(s->ciphertextSize - (s->records - 1) * kStreamWindow) + kTagSize;
}

Error OpeningStream::Release(std::string_view record, std::string& plaintext) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = entry.status()) return ToError(s != nullptr ? s->Fail(status) : status);
  if (s == nullptr || s->phase != State::Phase::kVerified) {
    return ToError(Status::Of(s != nullptr && s->phase == State::Phase::kReading
                                  ? Fault::kStreamNotVerified
                                  : Fault::kStreamUsedUp));
  }
  if (record.size() != NextRecordSize()) {
    return ToError(s->Fail(Status::Of(Fault::kAuthentication)));
  }
  const bool last = s->released + 1 == s->records;
  const std::size_t n = record.size() - kTagSize;
  if (Status status = s->CheckRecord(entry, Bytes(record), n, last, Bytes(record) + n)) {
    return ToError(s->Fail(status));
  }
  engine::Keyed& key = s->keys[s->winner]->keyed();
  const std::size_t old = plaintext.size();
  Status status;
  const auto decipher = [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
    auto* out = reinterpret_cast<std::uint8_t*>(data + old);
    status = key.Update(entry, Bytes(record), n, out);
    // Once more at the end, the text's own tag: cannot fail when the records held.
    if (!status && last) status = key.OpenFinal(entry, s->tag.data());
    if (!status) return old + n;
    engine::Cleanse(out, n);
    return old;
  };
  try {
    Overwrite(plaintext, old + n, decipher);
  } catch (...) {
    status = Status::Of(Fault::kOutOfMemory);
  }
  if (status) return ToError(s->Fail(status));
  ++s->released;
  if (last) (void)s->Fail({});
  return {};
}

}  // namespace noltcrypt
