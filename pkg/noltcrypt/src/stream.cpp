// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream: the sealed-text format in pieces, over a Sealer's pooled
// contexts.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "base64.hpp"
#include "ciphers.hpp"
#include "errors.hpp"
#include "lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "overwrite.hpp"
#include "random.hpp"
#include "sealer_pool.hpp"
#include "stream_access.hpp"

namespace noltcrypt {
namespace {

const std::uint8_t* Bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A context borrowed from a Sealer for the life of a stream.
struct Held {
  explicit Held(const Sealer& sealer) noexcept : access(sealer) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }
  void Release() noexcept {
    if (ctx != nullptr) access.Return(ctx, reusable);
    ctx = nullptr;
    reusable = true;
  }
  // Arms a context for `nonce` and adds the associated data.
  Error Arm(const std::uint8_t* nonce, aead::Direction direction, std::string_view ad) noexcept {
    Release();
    const char* failed = nullptr;
    ctx = access.Arm(nonce, direction, failed);
    if (ctx == nullptr) return errors::OpenSsl(failed);
    for (std::size_t done = 0; done < ad.size();) {
      const std::size_t take = std::min<std::size_t>(ad.size() - done, 1 << 30);
      int n = 0;
      if (EVP_CipherUpdate(ctx, nullptr, &n, Bytes(ad) + done, static_cast<int>(take)) != 1) {
        reusable = false;
        return errors::OpenSsl("EVP_CipherUpdate");
      }
      done += take;
    }
    return {};
  }

  SealerAccess access;
  EVP_CIPHER_CTX* ctx = nullptr;
  bool reusable = true;
};

}  // namespace

// ---- SealingStream ------------------------------------------------------------------------

struct SealingStream::State {
  explicit State(const Sealer& sealer) noexcept : held(sealer) {}
  Held held;
  std::uint64_t total = 0;
  bool over = false;  // finished or failed
  // Sealed bytes not yet encoded: the nonce at first, then 0 to 2 bytes between calls.
  std::array<std::uint8_t, aead::kWindow + 32> buf;
  std::size_t have = 0;

  Error Fail(Error error) noexcept {
    over = true;
    held.Release();
    return error;
  }
};

Result<SealingStream> StreamAccess::NewSealing(const Sealer& sealer, const aead::Nonce& nonce,
                                               std::string_view associatedData) noexcept {
  Result<SealingStream> result;
  std::unique_ptr<SealingStream::State> state(new (std::nothrow) SealingStream::State(sealer));
  if (!state) {
    result.error = errors::OutOfMemory();
    return result;
  }
  if ((result.error = aead::CheckSeal(state->held.access.KeySize(), 0))) return result;
  if ((result.error = state->held.Arm(nonce.data(), aead::Direction::kSeal, associatedData))) {
    return result;
  }
  std::memcpy(state->buf.data(), nonce.data(), nonce.size());
  state->have = nonce.size();
  result.value.state_ = state.release();
  return result;
}

Result<SealingStream> SealingStream::New(const Sealer& sealer,
                                         std::string_view associatedData) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  // Checked before the nonce is drawn, so that a stream that cannot start uses none up.
  if (Error error = aead::CheckSeal(SealerAccess(sealer).KeySize(), 0)) {
    return {{}, std::move(error)};
  }
  aead::Nonce nonce;
  if (Error error = aead::DrawNonce(random::Fill, nonce)) return {{}, std::move(error)};
  return StreamAccess::NewSealing(sealer, nonce, associatedData);
}

SealingStream::SealingStream() noexcept = default;
SealingStream::SealingStream(SealingStream&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}
SealingStream& SealingStream::operator=(SealingStream&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
SealingStream::~SealingStream() { delete state_; }

Error SealingStream::Update(std::string_view piece, std::string& out) noexcept {
  State* s = state_;
  if (s == nullptr || s->over) return errors::StreamUsedUp();
  if (piece.size() > kMaxPlaintextSize - s->total) return s->Fail(errors::TooLong());
  s->total += piece.size();
  const std::size_t old = out.size();
  const char* failed = nullptr;
  const auto seal = [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
    char* o = data + old;
    const std::uint8_t* p = Bytes(piece);
    for (std::size_t left = piece.size(); left > 0;) {
      const std::size_t take = std::min(left, aead::kWindow);
      int n = 0;
      if (EVP_EncryptUpdate(s->held.ctx, s->buf.data() + s->have, &n, p, static_cast<int>(take)) !=
              1 ||
          static_cast<std::size_t>(n) != take) {
        failed = "EVP_EncryptUpdate";
        return old;
      }
      s->have += take;
      p += take;
      left -= take;
      const std::size_t whole = s->have / 3 * 3;
      o = base64::Encode(s->buf.data(), whole, o);
      std::memmove(s->buf.data(), s->buf.data() + whole, s->have - whole);
      s->have -= whole;
    }
    if (s->have >= 3) {  // the nonce, when the first piece is short
      const std::size_t whole = s->have / 3 * 3;
      o = base64::Encode(s->buf.data(), whole, o);
      std::memmove(s->buf.data(), s->buf.data() + whole, s->have - whole);
      s->have -= whole;
    }
    return static_cast<std::size_t>(o - data);
  };
  try {
    Overwrite(out, old + (s->have + piece.size()) / 3 * 4, seal);
  } catch (...) {  // std::bad_alloc or std::length_error from `out`
    return s->Fail(errors::OutOfMemory());
  }
  if (failed != nullptr) {
    s->held.reusable = false;
    return s->Fail(errors::OpenSsl(failed));
  }
  return {};
}

Error SealingStream::Finish(std::string& out) noexcept {
  State* s = state_;
  if (s == nullptr || s->over) return errors::StreamUsedUp();
  int n = 0;
  // GCM is a stream mode: the final call only computes the tag and writes no bytes.
  if (EVP_EncryptFinal_ex(s->held.ctx, s->buf.data() + s->have, &n) != 1 || n != 0) {
    s->held.reusable = false;
    return s->Fail(errors::OpenSsl("EVP_EncryptFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(s->held.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, s->buf.data() + s->have) !=
      1) {
    s->held.reusable = false;
    return s->Fail(errors::OpenSsl("EVP_CTRL_AEAD_GET_TAG"));
  }
  s->have += kTagSize;
  const std::size_t old = out.size();
  try {
    Overwrite(out, old + base64::EncodedSize(s->have),
              [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
                return static_cast<std::size_t>(base64::Encode(s->buf.data(), s->have, data + old) -
                                                data);
              });
  } catch (...) {
    return s->Fail(errors::OutOfMemory());
  }
  s->have = 0;
  (void)s->Fail({});
  return {};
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

  std::vector<std::unique_ptr<Held>> keys;  // one per Sealer, in their order
  std::string associatedData;
  SslUniquePtr<EVP_CIPHER_CTX> spoolKey;  // AES-256-GCM under a key that only this holds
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
    if (scratch) OPENSSL_cleanse(scratch.get(), kScratch);
    scratch.reset();
  }
  Error Fail(Error error) noexcept {
    phase = Phase::kOver;
    DropScratch();
    buf.reset();
    keys.clear();
    return error;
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

  // Pass 1 on `n` bytes of ciphertext: every key deciphers them into the scratch, and they
  // get their tag under the stream's key, into `spool` with the record or kept here. From
  // the source, the last record's tag covers the text's tag bytes after it too (`extra`).
  Error Record(const std::uint8_t* p, std::size_t n, std::size_t extra, bool last,
               std::string* spool) noexcept {
    for (const auto& key : keys) {
      for (std::size_t done = 0; done < n;) {
        const std::size_t take = std::min(n - done, kScratch);
        int m = 0;
        if (EVP_DecryptUpdate(key->ctx, scratch.get(), &m, p + done, static_cast<int>(take)) != 1 ||
            static_cast<std::size_t>(m) != take) {
          key->reusable = false;
          return errors::OpenSsl("EVP_DecryptUpdate");
        }
        done += take;
      }
    }
    std::array<std::uint8_t, kTagSize> recordTag;
    if (Error error = RecordTag(p, n + extra, records, last, true, recordTag)) return error;
    try {
      if (spool != nullptr) {
        spool->append(reinterpret_cast<const char*>(p), n);
        spool->append(reinterpret_cast<const char*>(recordTag.data()), recordTag.size());
      } else {
        tags.push_back(recordTag);
      }
    } catch (...) {
      return errors::OutOfMemory();
    }
    ciphertextSize += n;
    ++records;
    return {};
  }

  // Makes (seal) or checks (!seal) the tag of record `index`: GHASH over its bytes as
  // associated data.
  Error RecordTag(const std::uint8_t* p, std::size_t n, std::uint64_t index, bool last, bool seal,
                  std::array<std::uint8_t, kTagSize>& recordTag) noexcept {
    EVP_CIPHER_CTX* ctx = spoolKey.get();
    const aead::Nonce recordNonce = RecordNonce(index, last);
    int m = 0;
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, recordNonce.data(), seal ? 1 : 0, nullptr) != 1) {
      return errors::OpenSsl("EVP_CipherInit_ex2");
    }
    if (n > 0 && EVP_CipherUpdate(ctx, nullptr, &m, p, static_cast<int>(n)) != 1) {
      return errors::OpenSsl("EVP_CipherUpdate");
    }
    std::array<std::uint8_t, kTagSize> none;  // the final call writes no bytes for GCM
    if (seal) {
      if (EVP_EncryptFinal_ex(ctx, none.data(), &m) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, recordTag.data()) != 1) {
        return errors::OpenSsl("EVP_EncryptFinal_ex");
      }
      return {};
    }
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, recordTag.data()) != 1) {
      return errors::OpenSsl("EVP_CTRL_AEAD_SET_TAG");
    }
    // A wrong tag queues no OpenSSL error: the result alone tells it.
    if (EVP_DecryptFinal_ex(ctx, none.data(), &m) != 1) {
      return errors::Authentication();
    }
    return {};
  }

  // Pass 1 on a piece of the sealed text, with or without a spool.
  Error Update(std::string_view sealedPiece, std::string* spool) noexcept {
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
      if (decoder.failed()) {
        return Fail(errors::Base64(static_cast<std::size_t>(decoder.error_offset())));
      }
      if (source && decoded == nextStart) {
        // Past the GCM bound no record is made, so none is noted either.
        if (!pastLimit) {
          try {
            starts.push_back(decoder.consumed());
          } catch (...) {
            return Fail(errors::OutOfMemory());
          }
        }
        nextStart += window;
      }
      if (!haveNonce && have >= kNonceSize) {
        std::memcpy(nonce.data(), buf.get(), kNonceSize);
        std::memmove(buf.get(), buf.get() + kNonceSize, have - kNonceSize);
        have -= kNonceSize;
        haveNonce = true;
        for (const auto& key : keys) {
          if (Error error = key->Arm(nonce.data(), aead::Direction::kOpen, associatedData)) {
            return Fail(std::move(error));
          }
        }
      }
      // A whole record's worth with 16 bytes after it: none of it can be the tag.
      if (have >= window + kTagSize) {
        if (ciphertextSize + window > kMaxPlaintextSize) pastLimit = true;
        // Past the GCM bound no text can be authentic: only its base64 is still checked.
        if (!pastLimit) {
          if (Error error = Record(buf.get(), window, 0, false, spool)) {
            return Fail(std::move(error));
          }
        }
        have -= window;
        std::memmove(buf.get(), buf.get() + window, have);
      }
    }
    return {};
  }

  // The end of the sealed text: its tag checked under each key.
  Error Verify(std::string* spool) noexcept {
    decoder.Finish();
    if (decoder.failed()) {
      return Fail(errors::Base64(static_cast<std::size_t>(decoder.error_offset())));
    }
    if (!haveNonce) return Fail(errors::TooShort());
    if (have < kTagSize || pastLimit || ciphertextSize + (have - kTagSize) > kMaxPlaintextSize) {
      return Fail(errors::Authentication());
    }
    const std::size_t body = have - kTagSize;
    std::memcpy(tag.data(), buf.get() + body, kTagSize);
    const std::size_t before = spool != nullptr ? spool->size() : 0;
    const auto undo = [&]() noexcept {
      if (spool != nullptr) spool->resize(before);
    };
    const std::size_t extra = spool != nullptr ? 0 : kTagSize;
    if (Error error = Record(buf.get(), body, extra, true, spool)) return Fail(std::move(error));
    if (spool == nullptr) {
      textSize = decoder.consumed();
      // Where the record after the last would start, when the text's tag crossed it.
      starts.resize(static_cast<std::size_t>(records));
    }
    DropScratch();
    if (spool != nullptr) buf.reset();  // pass 2 reads the spool's records where they are
    bool opened = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      Held& key = *keys[i];
      std::array<std::uint8_t, kTagSize> none;
      int n = 0;
      if (EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) {
        key.reusable = false;
        undo();
        return Fail(errors::OpenSsl("EVP_CTRL_AEAD_SET_TAG"));
      }
      if (EVP_DecryptFinal_ex(key.ctx, none.data(), &n) == 1) {
        winner = i;
        opened = true;
        break;
      }
    }
    if (!opened) {
      undo();
      return Fail(errors::Authentication());
    }
    // Pass 2 deciphers with the key that opened it, from the start again.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i != winner) keys[i]->Release();
    }
    Held& key = *keys[winner];
    if (Error error = key.Arm(nonce.data(), aead::Direction::kOpen, associatedData)) {
      undo();
      return Fail(std::move(error));
    }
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

  // Deciphers `n` bytes of the next record, checked already, onto `plaintext`; at the last
  // record, checks the text's own tag once more.
  Error Decipher(const std::uint8_t* p, std::size_t n, bool last, std::string& plaintext) noexcept {
    Held& key = *keys[winner];
    const std::size_t old = plaintext.size();
    const char* failed = nullptr;
    bool authentic = true;
    const auto decipher = [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
      auto* out = reinterpret_cast<std::uint8_t*>(data + old);
      int m = 0;
      if (n > 0 && (EVP_DecryptUpdate(key.ctx, out, &m, p, static_cast<int>(n)) != 1 ||
                    static_cast<std::size_t>(m) != n)) {
        failed = "EVP_DecryptUpdate";
        OPENSSL_cleanse(out, n);
        return old;
      }
      if (last) {
        // Once more at the end, the text's own tag: cannot fail when the records held.
        std::array<std::uint8_t, kTagSize> none;
        if (EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
            EVP_DecryptFinal_ex(key.ctx, none.data(), &m) != 1) {
          OPENSSL_cleanse(out, n);
          authentic = false;
          return old;
        }
      }
      return old + n;
    };
    try {
      Overwrite(plaintext, old + n, decipher);
    } catch (...) {
      return Fail(errors::OutOfMemory());
    }
    if (failed != nullptr) {
      key.reusable = false;
      return Fail(errors::OpenSsl(failed));
    }
    if (!authentic) return Fail(errors::Authentication());
    ++released;
    if (last) (void)Fail({});
    return {};
  }

  // A piece of the next record read again from the sealed text.
  Error ReleaseFromSource(std::string_view piece, std::string& plaintext) noexcept {
    const Place next = Next();
    if (piece.size() > next.size) return Fail(errors::Authentication());
    const bool last = released + 1 == records;
    const std::size_t want =
        last ? static_cast<std::size_t>(ciphertextSize - released * sourceWindow) + kTagSize
             : sourceWindow;
    // Room for one group more than the record holds, so that one too many shows.
    have += recordDecoder.Decode(piece, {buf.get() + have, want + 3 - have});
    if (recordDecoder.failed() || have > want || !piece.empty()) {
      return Fail(errors::Authentication());
    }
    recordTaken = recordDecoder.consumed();
    if (Next().size != 0) return {};  // more of this record to come
    recordDecoder.Finish();
    if (recordDecoder.failed() || have != want) return Fail(errors::Authentication());
    std::array<std::uint8_t, kTagSize> recordTag = tags[static_cast<std::size_t>(released)];
    if (Error error = RecordTag(buf.get(), have, released, last, false, recordTag)) {
      return Fail(std::move(error));
    }
    const std::size_t n = last ? have - kTagSize : have;
    have = 0;
    recordTaken = 0;
    recordDecoder = base64::StreamDecoder{};
    return Decipher(buf.get(), n, last, plaintext);
  }
};

Result<OpeningStream> StreamAccess::NewOpening(std::span<const Sealer> sealers,
                                               std::string_view associatedData,
                                               std::size_t sourceWindow) noexcept {
  Result<OpeningStream> result;
  if ((result.error = lifecycle::Enter())) return result;
  const bool keyed = !sealers.empty() &&
                     std::all_of(sealers.begin(), sealers.end(),
                                 [](const Sealer& s) { return SealerAccess(s).KeySize() != 0; });
  if (!keyed) {
    result.error = errors::KeySize(0);
    return result;
  }
  using State = OpeningStream::State;
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) {
    result.error = errors::OutOfMemory();
    return result;
  }
  state->sourceWindow = sourceWindow;
  try {
    state->associatedData.assign(associatedData);
    for (const Sealer& sealer : sealers) state->keys.push_back(std::make_unique<Held>(sealer));
  } catch (...) {
    result.error = errors::OutOfMemory();
    return result;
  }
  state->buf.reset(new (std::nothrow) std::uint8_t[kBufSize]);
  state->scratch.reset(new (std::nothrow) std::uint8_t[kScratch]);
  state->spoolKey.reset(EVP_CIPHER_CTX_new());
  if (!state->buf || !state->scratch || !state->spoolKey) {
    result.error = errors::OutOfMemory();
    return result;
  }
  const EVP_CIPHER* cipher = ciphers::ForKeySize(kKeySize256);
  if (cipher == nullptr) {
    result.error = errors::OpenSsl("EVP_CIPHER_fetch");
    return result;
  }
  std::array<std::uint8_t, kKeySize256> key;
  if ((result.error = random::Fill(key))) return result;
  const int keyed256 =
      EVP_CipherInit_ex2(state->spoolKey.get(), cipher, key.data(), nullptr, 1, nullptr);
  OPENSSL_cleanse(key.data(), key.size());
  if (keyed256 != 1) {
    result.error = errors::OpenSsl("EVP_CipherInit_ex2");
    return result;
  }
  result.value.state_ = state.release();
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

OpeningStream::OpeningStream() noexcept = default;
OpeningStream::OpeningStream(OpeningStream&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}
OpeningStream& OpeningStream::operator=(OpeningStream&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}
OpeningStream::~OpeningStream() { delete state_; }

Error OpeningStream::Update(std::string_view sealedPiece, std::string& spool) noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kReading) return errors::StreamUsedUp();
  if (!s->Use(State::Keep::kSpool)) return s->Fail(errors::StreamWaysMixed());
  return s->Update(sealedPiece, &spool);
}

Error OpeningStream::Update(std::string_view sealedPiece) noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kReading) return errors::StreamUsedUp();
  if (!s->Use(State::Keep::kSource)) return s->Fail(errors::StreamWaysMixed());
  return s->Update(sealedPiece, nullptr);
}

Error OpeningStream::Verify(std::string& spool) noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kReading) return errors::StreamUsedUp();
  if (!s->Use(State::Keep::kSpool)) return s->Fail(errors::StreamWaysMixed());
  return s->Verify(&spool);
}

Error OpeningStream::Verify() noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kReading) return errors::StreamUsedUp();
  if (!s->Use(State::Keep::kSource)) return s->Fail(errors::StreamWaysMixed());
  return s->Verify(nullptr);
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
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kVerified) {
    return s != nullptr && s->phase == State::Phase::kReading ? errors::StreamNotVerified()
                                                              : errors::StreamUsedUp();
  }
  if (s->keep == State::Keep::kSource) return s->ReleaseFromSource(record, plaintext);
  if (record.size() != NextRecordSize()) return s->Fail(errors::Authentication());
  const bool last = s->released + 1 == s->records;
  const std::size_t n = record.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> recordTag;
  std::memcpy(recordTag.data(), record.data() + n, kTagSize);
  if (Error error = s->RecordTag(Bytes(record), n, s->released, last, false, recordTag)) {
    return s->Fail(std::move(error));
  }
  return s->Decipher(Bytes(record), n, last, plaintext);
}

}  // namespace noltcrypt
