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

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { DropScratch(); }

  void DropScratch() noexcept {
    if (scratch) OPENSSL_cleanse(scratch.get(), kScratch);
    scratch.reset();
    buf.reset();
  }
  Error Fail(Error error) noexcept {
    phase = Phase::kOver;
    DropScratch();
    keys.clear();
    return error;
  }

  // Pass 1 on `n` bytes of ciphertext: every key deciphers them into the scratch, and they
  // go to `spool` as one record with its tag under the stream's key.
  Error Record(const std::uint8_t* p, std::size_t n, bool last, std::string& spool) noexcept {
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
    if (Error error = RecordTag(p, n, last, true, recordTag)) return error;
    try {
      spool.append(reinterpret_cast<const char*>(p), n);
      spool.append(reinterpret_cast<const char*>(recordTag.data()), recordTag.size());
    } catch (...) {
      return errors::OutOfMemory();
    }
    ciphertextSize += n;
    ++records;
    return {};
  }

  // Makes (seal) or checks (!seal) the tag of record `records` or `released`: GHASH over its
  // bytes as associated data.
  Error RecordTag(const std::uint8_t* p, std::size_t n, bool last, bool seal,
                  std::array<std::uint8_t, kTagSize>& recordTag) noexcept {
    EVP_CIPHER_CTX* ctx = spoolKey.get();
    const aead::Nonce recordNonce = RecordNonce(seal ? records : released, last);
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
};

Result<OpeningStream> OpeningStream::New(std::span<const Sealer> sealers,
                                         std::string_view associatedData) noexcept {
  Result<OpeningStream> result;
  if ((result.error = lifecycle::Enter())) return result;
  const bool keyed = !sealers.empty() &&
                     std::all_of(sealers.begin(), sealers.end(),
                                 [](const Sealer& s) { return SealerAccess(s).KeySize() != 0; });
  if (!keyed) {
    result.error = errors::KeySize(0);
    return result;
  }
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (!state) {
    result.error = errors::OutOfMemory();
    return result;
  }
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
  while (!sealedPiece.empty()) {
    s->have += s->decoder.Decode(sealedPiece, {s->buf.get() + s->have, kBufSize - s->have});
    if (s->decoder.failed()) {
      return s->Fail(errors::Base64(static_cast<std::size_t>(s->decoder.error_offset())));
    }
    if (!s->haveNonce && s->have >= kNonceSize) {
      std::memcpy(s->nonce.data(), s->buf.get(), kNonceSize);
      std::memmove(s->buf.get(), s->buf.get() + kNonceSize, s->have - kNonceSize);
      s->have -= kNonceSize;
      s->haveNonce = true;
      for (const auto& key : s->keys) {
        if (Error error = key->Arm(s->nonce.data(), aead::Direction::kOpen, s->associatedData)) {
          return s->Fail(std::move(error));
        }
      }
    }
    // A whole record's worth with 16 bytes after it: none of it can be the tag.
    if (s->have >= kStreamWindow + kTagSize) {
      if (s->ciphertextSize + kStreamWindow > kMaxPlaintextSize) s->pastLimit = true;
      // Past the GCM bound no text can be authentic: only its base64 is still checked.
      if (!s->pastLimit) {
        if (Error error = s->Record(s->buf.get(), kStreamWindow, false, spool)) {
          return s->Fail(std::move(error));
        }
      }
      s->have -= kStreamWindow;
      std::memmove(s->buf.get(), s->buf.get() + kStreamWindow, s->have);
    }
  }
  return {};
}

Error OpeningStream::Verify(std::string& spool) noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kReading) return errors::StreamUsedUp();
  s->decoder.Finish();
  if (s->decoder.failed()) {
    return s->Fail(errors::Base64(static_cast<std::size_t>(s->decoder.error_offset())));
  }
  if (!s->haveNonce) return s->Fail(errors::TooShort());
  if (s->have < kTagSize || s->pastLimit ||
      s->ciphertextSize + (s->have - kTagSize) > kMaxPlaintextSize) {
    return s->Fail(errors::Authentication());
  }
  const std::size_t body = s->have - kTagSize;
  std::memcpy(s->tag.data(), s->buf.get() + body, kTagSize);
  const std::size_t before = spool.size();
  if (Error error = s->Record(s->buf.get(), body, true, spool)) return s->Fail(std::move(error));
  s->DropScratch();
  bool opened = false;
  for (std::size_t i = 0; i < s->keys.size(); ++i) {
    Held& key = *s->keys[i];
    std::array<std::uint8_t, kTagSize> none;
    int n = 0;
    if (EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, s->tag.data()) != 1) {
      key.reusable = false;
      spool.resize(before);
      return s->Fail(errors::OpenSsl("EVP_CTRL_AEAD_SET_TAG"));
    }
    if (EVP_DecryptFinal_ex(key.ctx, none.data(), &n) == 1) {
      s->winner = i;
      opened = true;
      break;
    }
  }
  if (!opened) {
    spool.resize(before);
    return s->Fail(errors::Authentication());
  }
  // Pass 2 deciphers with the key that opened it, from the start again.
  for (std::size_t i = 0; i < s->keys.size(); ++i) {
    if (i != s->winner) s->keys[i]->Release();
  }
  Held& winner = *s->keys[s->winner];
  if (Error error = winner.Arm(s->nonce.data(), aead::Direction::kOpen, s->associatedData)) {
    spool.resize(before);
    return s->Fail(std::move(error));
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
  const State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kVerified || s->released == s->records) return 0;
  if (s->released + 1 < s->records) return kStreamRecordSize;
  return static_cast<std::size_t>(s->ciphertextSize - (s->records - 1) * kStreamWindow) + kTagSize;
}

Error OpeningStream::Release(std::string_view record, std::string& plaintext) noexcept {
  State* s = state_;
  if (s == nullptr || s->phase != State::Phase::kVerified) {
    return s != nullptr && s->phase == State::Phase::kReading ? errors::StreamNotVerified()
                                                              : errors::StreamUsedUp();
  }
  if (record.size() != NextRecordSize()) return s->Fail(errors::Authentication());
  const bool last = s->released + 1 == s->records;
  const std::size_t n = record.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> recordTag;
  std::memcpy(recordTag.data(), record.data() + n, kTagSize);
  if (Error error = s->RecordTag(Bytes(record), n, last, false, recordTag)) {
    return s->Fail(std::move(error));
  }
  Held& key = *s->keys[s->winner];
  const std::size_t old = plaintext.size();
  const char* failed = nullptr;
  bool authentic = true;
  const auto decipher = [&](char* data, std::size_t /*room*/) noexcept -> std::size_t {
    auto* out = reinterpret_cast<std::uint8_t*>(data + old);
    int m = 0;
    if (n > 0 && (EVP_DecryptUpdate(key.ctx, out, &m, Bytes(record), static_cast<int>(n)) != 1 ||
                  static_cast<std::size_t>(m) != n)) {
      failed = "EVP_DecryptUpdate";
      OPENSSL_cleanse(out, n);
      return old;
    }
    if (last) {
      // Once more at the end, the text's own tag: cannot fail when the records held.
      std::array<std::uint8_t, kTagSize> none;
      if (EVP_CIPHER_CTX_ctrl(key.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, s->tag.data()) != 1 ||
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
    return s->Fail(errors::OutOfMemory());
  }
  if (failed != nullptr) {
    key.reusable = false;
    return s->Fail(errors::OpenSsl(failed));
  }
  if (!authentic) return s->Fail(errors::Authentication());
  ++s->released;
  if (last) (void)s->Fail({});
  return {};
}

}  // namespace noltcrypt
