// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream: the sealed-text format in pieces, over a Sealer's pooled
// contexts and the core's loops.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "base64.hpp"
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
  // Where pass 2's records come from; set by the first call of pass 1.
  enum class Keep { kUnset, kSpool, kSource };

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
  // Pass 2's cipher when it runs without GHASH: every record it deciphers was checked
  // against its tag first, and pass 1 verified the text those records make up.
  SecondPass secondPass = SecondPass::kKeystream;
  engine::Keystream keystream;
  Phase phase = Phase::kReading;
  Keep keep = Keep::kUnset;

  // Without a spool: ciphertext bytes per record (whole base64 groups, so that each record's
  // characters start a group), the records' tags, and where each record's characters start
  // in the sealed text. Record k is decoded bytes [12 + k * window, 12 + (k + 1) * window).
  std::size_t sourceWindow = kSourceWindow;
  std::vector<std::array<std::uint8_t, kTagSize>> tags;
  std::vector<std::uint64_t> starts;
  std::uint64_t decoded = 0;  // bytes decoded in pass 1, the nonce's included
  std::uint64_t nextStart = kNonceSize;
  std::uint64_t textSize = 0;  // characters of the sealed text, from Verify on
  // Pass 2 from the source: the record under way.
  base64::StreamDecoder recordDecoder;
  std::uint64_t recordTaken = 0;  // its characters given so far

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { DropScratch(); }

  void DropScratch() noexcept {
    if (scratch) engine::Cleanse(scratch.get(), kScratch);
    scratch.reset();
  }
  Status Fail(Status status) noexcept {
    phase = Phase::kOver;
    DropScratch();
    buf.reset();
    keys.clear();
    keystream = {};
    return status;
  }
  engine::Keyed& Spool(Direction direction) noexcept {
    return spool[static_cast<std::size_t>(direction)];
  }
  [[nodiscard]] std::size_t Window() const noexcept {
    return keep == Keep::kSource ? sourceWindow : kStreamWindow;
  }
  // Takes the first call's way of keeping records; false when a call of the other way came
  // first.
  bool Use(Keep way) noexcept {
    if (keep == Keep::kUnset) keep = way;
    return keep == way;
  }
  // The door of every pass-1 call: once the process exits, every call says so and the stream
  // ends; then a stream past pass 1, or one whose first call took the other way.
  static Status Door(Entry& entry, State* s, Keep way) noexcept {
    if (Status status = entry.status()) return s != nullptr ? s->Fail(status) : status;
    if (s == nullptr || s->phase != Phase::kReading) return Status::Of(Fault::kStreamUsedUp);
    if (!s->Use(way)) return s->Fail(Status::Of(Fault::kStreamWaysMixed));
    return {};
  }

  // Pass 1 on `n` bytes of ciphertext: every key deciphers them into the scratch, and they
  // get their tag under the stream's key, into `spool` with the record or kept here. From
  // the source, the last record's tag covers the text's tag bytes after it too (`extra`).
  Status Record(Entry& entry, const std::uint8_t* p, std::size_t n, std::size_t extra, bool last,
                std::string* out) noexcept {
    for (const auto& key : keys) {
      for (std::size_t done = 0; done < n; done += kScratch) {
        const std::size_t take = std::min(n - done, kScratch);
        if (Status status = key->keyed().Update(entry, p + done, take, scratch.get())) {
          return status;
        }
      }
    }
    std::array<std::uint8_t, kTagSize> recordTag;
    if (Status status = MakeTag(entry, p, n + extra, records, last, recordTag)) return status;
    try {
      if (out != nullptr) {
        out->append(Chars(p, n));
        out->append(Chars(recordTag.data(), recordTag.size()));
      } else {
        tags.push_back(recordTag);
      }
    } catch (...) {
      return Status::Of(Fault::kOutOfMemory);
    }
    ciphertextSize += n;
    ++records;
    return {};
  }

  // The tag of record `index`: GHASH over its bytes as associated data.
  Status MakeTag(Entry& entry, const std::uint8_t* p, std::size_t n, std::uint64_t index, bool last,
                 std::array<std::uint8_t, kTagSize>& recordTag) noexcept {
    engine::Keyed& sealing = Spool(Direction::kSeal);
    if (Status status =
            aead::Begin(entry, sealing, RecordNonce(index, last).data(), nullptr, Chars(p, n))) {
      return status;
    }
    return sealing.SealFinal(entry, recordTag.data());
  }

  // Whether `n` bytes at `p` with `recordTag` are record `index` as pass 1 made it.
  Status CheckTag(Entry& entry, const std::uint8_t* p, std::size_t n, std::uint64_t index,
                  bool last, const std::uint8_t* recordTag) noexcept {
    engine::Keyed& opening = Spool(Direction::kOpen);
    if (Status status =
            aead::Begin(entry, opening, RecordNonce(index, last).data(), recordTag, Chars(p, n))) {
      return status;
    }
    return opening.OpenFinal(entry);
  }

  // Pass 1 on a piece of the sealed text, with or without a spool.
  Status Update(Entry& entry, std::string_view sealedPiece, std::string* out) noexcept {
    const std::size_t window = Window();
    const bool source = keep == Keep::kSource;
    while (!sealedPiece.empty()) {
      std::size_t room = kBufSize - have;
      // From the source, decoding stops where a record starts, to note where that is. (Less
      // than a group short of it, the text has ended in its padding.)
      if (source && nextStart - decoded >= 3) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, nextStart - decoded));
      }
      const std::size_t got = decoder.Decode(sealedPiece, {buf.get() + have, room});
      have += got;
      decoded += got;
      if (decoder.failed()) return Fail(Status::Base64(decoder.error_offset()));
      if (source && decoded == nextStart) {
        // Past the GCM bound no record is made, so none is noted either.
        if (!pastLimit) {
          try {
            starts.push_back(decoder.consumed());
          } catch (...) {
            return Fail(Status::Of(Fault::kOutOfMemory));
          }
        }
        nextStart += window;
      }
      if (!haveNonce && have >= kNonceSize) {
        std::memcpy(nonce.data(), buf.get(), kNonceSize);
        std::memmove(buf.get(), buf.get() + kNonceSize, have - kNonceSize);
        have -= kNonceSize;
        haveNonce = true;
        // Every key arms for the text's nonce and takes the associated data.
        for (const auto& key : keys) {
          if (Status status =
                  aead::Begin(entry, key->keyed(), nonce.data(), nullptr, associatedData)) {
            return Fail(status);
          }
        }
      }
      // A whole record's worth with 16 bytes after it: none of it can be the tag.
      if (have >= window + kTagSize) {
        if (ciphertextSize + window > kMaxPlaintextSize) pastLimit = true;
        // Past the GCM bound no text can be authentic: only its base64 is still checked.
        if (!pastLimit) {
          if (Status status = Record(entry, buf.get(), window, 0, false, out)) {
            return Fail(status);
          }
        }
        have -= window;
        std::memmove(buf.get(), buf.get() + window, have);
      }
    }
    return {};
  }

  // The end of the sealed text: its tag checked under each key.
  Status Verify(Entry& entry, std::string* out) noexcept {
    decoder.Finish();
    if (decoder.failed()) return Fail(Status::Base64(decoder.error_offset()));
    if (!haveNonce) return Fail(Status::Of(Fault::kTooShort));
    if (have < kTagSize || pastLimit || ciphertextSize + (have - kTagSize) > kMaxPlaintextSize) {
      return Fail(Status::Of(Fault::kAuthentication));
    }
    const std::size_t body = have - kTagSize;
    std::memcpy(tag.data(), buf.get() + body, kTagSize);
    const std::size_t before = out != nullptr ? out->size() : 0;
    // What this call appended goes again if it fails.
    const auto fail = [&](Status status) noexcept {
      if (out != nullptr) out->resize(before);
      return Fail(status);
    };
    const std::size_t extra = out != nullptr ? 0 : kTagSize;
    if (Status status = Record(entry, buf.get(), body, extra, true, out)) return fail(status);
    if (out == nullptr) {
      textSize = decoder.consumed();
      // Where the record after the last would start, when the text's tag crossed it.
      starts.resize(static_cast<std::size_t>(records));
    }
    DropScratch();
    if (out != nullptr) buf.reset();  // pass 2 reads the spool's records where they are
    Status status = Status::Of(Fault::kAuthentication);
    std::size_t i = 0;
    for (; i < keys.size(); ++i) {
      status = keys[i]->keyed().OpenFinal(entry, tag.data());
      if (status.fault() != Fault::kAuthentication) break;
    }
    if (status) return fail(status);
    winner = i;
    // Pass 2 deciphers with the key that opened it, from the start again.
    Status again;
    if (secondPass == SecondPass::kKeystream) {
      again = keys[winner]->CloneKeystream(entry, keystream);
    }
    if (!again && keystream) again = keystream.Arm(entry, nonce.data());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k != winner || keystream) keys[k]->GiveBack();
    }
    if (!again && !keystream) {
      again = aead::Begin(entry, keys[winner]->keyed(), nonce.data(), nullptr, associatedData);
    }
    if (again) return fail(again);
    have = 0;
    phase = Phase::kVerified;
    return {};
  }

  // Where the rest of the next record lies.
  [[nodiscard]] Place Next() const noexcept {
    if (phase != Phase::kVerified || released == records) return {};
    const bool last = released + 1 == records;
    if (keep == Keep::kSource) {
      const auto k = static_cast<std::size_t>(released);
      const std::uint64_t end = last ? textSize : starts[k + 1];
      return {starts[k] + recordTaken, end - starts[k] - recordTaken};
    }
    const std::uint64_t size =
        last ? ciphertextSize - (records - 1) * kStreamWindow + kTagSize : kStreamRecordSize;
    return {released * kStreamRecordSize, size};
  }

  // Deciphers `n` bytes of the next record, checked already, onto `plaintext`; with GCM, at
  // the last record, checks the text's own tag once more.
  Status Decipher(Entry& entry, const std::uint8_t* p, std::size_t n, bool last,
                  std::string& plaintext) noexcept {
    const std::size_t old = plaintext.size();
    Status status;
    const auto decipher = [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
      auto* o = reinterpret_cast<std::uint8_t*>(data + old);
      if (keystream) {
        status = keystream.Update(entry, p, n, o);
      } else {
        engine::Keyed& key = keys[winner]->keyed();
        status = key.Update(entry, p, n, o);
        // Once more at the end, the text's own tag: cannot fail when the records held.
        if (!status && last) status = key.OpenFinal(entry, tag.data());
      }
      if (!status) return old + n;
      engine::Cleanse(o, n);
      return old;
    };
    try {
      Overwrite(plaintext, old + n, decipher);
    } catch (...) {
      status = Status::Of(Fault::kOutOfMemory);
    }
    if (status) return Fail(status);
    ++released;
    if (last) (void)Fail({});
    return {};
  }

  // A piece of the next record read again from the sealed text.
  Status ReleaseFromSource(Entry& entry, std::string_view piece, std::string& plaintext) noexcept {
    const Place next = Next();
    if (piece.size() > next.size) return Fail(Status::Of(Fault::kAuthentication));
    const bool last = released + 1 == records;
    const std::size_t want =
        last ? static_cast<std::size_t>(ciphertextSize - released * sourceWindow) + kTagSize
             : sourceWindow;
    // Room for one group more than the record holds, so that one too many shows.
    have += recordDecoder.Decode(piece, {buf.get() + have, want + 3 - have});
    if (recordDecoder.failed() || have > want || !piece.empty()) {
      return Fail(Status::Of(Fault::kAuthentication));
    }
    recordTaken = recordDecoder.consumed();
    if (Next().size != 0) return {};  // more of this record to come
    recordDecoder.Finish();
    if (recordDecoder.failed() || have != want) return Fail(Status::Of(Fault::kAuthentication));
    if (Status status = CheckTag(entry, buf.get(), have, released, last,
                                 tags[static_cast<std::size_t>(released)].data())) {
      return Fail(status);
    }
    const std::size_t n = last ? have - kTagSize : have;
    have = 0;
    recordTaken = 0;
    recordDecoder = base64::StreamDecoder{};
    return Decipher(entry, buf.get(), n, last, plaintext);
  }
};

Result<OpeningStream> StreamAccess::NewOpening(std::span<const Sealer> sealers,
                                               std::string_view associatedData,
                                               std::size_t sourceWindow,
                                               SecondPass secondPass) noexcept {
  using State = OpeningStream::State;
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
  state->sourceWindow = sourceWindow;
  state->secondPass = secondPass;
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

Result<OpeningStream> OpeningStream::New(std::span<const Sealer> sealers,
                                         std::string_view associatedData) noexcept {
  return StreamAccess::NewOpening(sealers, associatedData, kSourceWindow);
}

Result<OpeningStream> OpeningStream::New(const Sealer& sealer,
                                         std::string_view associatedData) noexcept {
  return New(std::span<const Sealer>(&sealer, 1), associatedData);
}

NOLTCRYPT_STATE_SPECIAL_MEMBERS(OpeningStream);

Error OpeningStream::Update(std::string_view sealedPiece, std::string& spool) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = State::Door(entry, s, State::Keep::kSpool)) return ToError(status);
  return ToError(s->Update(entry, sealedPiece, &spool));
}

Error OpeningStream::Update(std::string_view sealedPiece) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = State::Door(entry, s, State::Keep::kSource)) return ToError(status);
  return ToError(s->Update(entry, sealedPiece, nullptr));
}

Error OpeningStream::Verify(std::string& spool) noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = State::Door(entry, s, State::Keep::kSpool)) return ToError(status);
  return ToError(s->Verify(entry, &spool));
}

Error OpeningStream::Verify() noexcept {
  Entry entry;
  State* s = state_.get();
  if (Status status = State::Door(entry, s, State::Keep::kSource)) return ToError(status);
  return ToError(s->Verify(entry, nullptr));
}

std::size_t OpeningStream::keyIndex() const noexcept {
  return state_ != nullptr ? state_->winner : 0;
}

std::uint64_t OpeningStream::plaintextSize() const noexcept {
  return state_ != nullptr && state_->phase != State::Phase::kReading ? state_->ciphertextSize : 0;
}

OpeningStream::Place OpeningStream::NextRecord() const noexcept {
  return state_ != nullptr ? state_->Next() : Place{};
}

std::size_t OpeningStream::NextRecordSize() const noexcept {
  const Place next = NextRecord();
  return static_cast<std::size_t>(std::min<std::uint64_t>(next.size, SIZE_MAX));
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
  if (s->keep == State::Keep::kSource) {
    return ToError(s->ReleaseFromSource(entry, record, plaintext));
  }
  if (record.size() != NextRecordSize()) {
    return ToError(s->Fail(Status::Of(Fault::kAuthentication)));
  }
  const bool last = s->released + 1 == s->records;
  const std::size_t n = record.size() - kTagSize;
  if (Status status = s->CheckTag(entry, Bytes(record), n, s->released, last, Bytes(record) + n)) {
    return ToError(s->Fail(status));
  }
  return ToError(s->Decipher(entry, Bytes(record), n, last, plaintext));
}

}  // namespace noltcrypt
