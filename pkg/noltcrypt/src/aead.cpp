// SPDX-License-Identifier: Apache-2.0
#include "aead.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "base64.hpp"
#include "errors.hpp"
#include "overwrite.hpp"

namespace noltcrypt::aead {
namespace {

// OpenSSL takes lengths as int: longer inputs go through in pieces of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

const std::uint8_t* Bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Parameters built in place, no look-up and no call. The provider only reads `data` of a
// parameter it is given to set.
OSSL_PARAM OctetParam(const char* key, const std::uint8_t* data, std::size_t size) noexcept {
  return {key, OSSL_PARAM_OCTET_STRING, const_cast<std::uint8_t*>(data), size,
          OSSL_PARAM_UNMODIFIED};
}
constexpr OSSL_PARAM kEndParam{nullptr, 0, nullptr, 0, 0};

OSSL_PARAM TagParam(const std::uint8_t* tag) noexcept {
  return OctetParam(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize);
}

bool GetTag(EVP_CIPHER_CTX* ctx, std::uint8_t* tag) noexcept {
  std::array<OSSL_PARAM, 2> params = {TagParam(tag), kEndParam};
  return EVP_CIPHER_CTX_get_params(ctx, params.data()) == 1;
}

bool SetTag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag) noexcept {
  const std::array<OSSL_PARAM, 2> params = {TagParam(tag), kEndParam};
  return EVP_CIPHER_CTX_set_params(ctx, params.data()) == 1;
}

// Whether `in` lies anywhere in the buffer of `out`.
bool Overlaps(const std::string& out, std::string_view in) noexcept {
  const std::less<const char*> before;
  return !in.empty() && before(in.data(), out.data() + out.capacity()) &&
         before(out.data(), in.data() + in.size());
}

// What `out` held that the next `n` bytes written from its start will not overwrite is
// wiped now: past `n`, or all of it when the buffer must grow (so that growing copies
// none of it into the new buffer, and frees the old one wiped). Returns how many of the
// bytes it held are left for the caller to overwrite or, on failure, wipe.
std::size_t Ready(std::string& out, std::size_t n) noexcept {
  if (out.capacity() < n) {
    Discard(out);
    return 0;
  }
  if (out.size() > n) {
    OPENSSL_cleanse(out.data() + n, out.size() - n);
    return n;
  }
  return out.size();
}

// Runs `into` on a new string and gives `out` its result: for inputs that live in `out`,
// which writing over would destroy while they are read.
template <typename Into>
Error ThroughNewString(std::string& out, Into&& into) noexcept {
  std::string made;
  Error error = into(made);
  Discard(out);
  out.swap(made);  // `made` now holds the old buffer, wiped, and frees it
  return error;
}

// A context from Arm, given back however the call ends.
class Lease {
 public:
  Lease(Keying& keying, EVP_CIPHER_CTX* ctx) noexcept : keying_(keying), ctx_(ctx) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (ctx_ != nullptr) keying_.Return(ctx_, reusable_);
  }
  [[nodiscard]] EVP_CIPHER_CTX* get() const noexcept { return ctx_; }
  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  // OpenSSL failed part way: the context is not to be armed again.
  void DoNotReuse() noexcept { reusable_ = false; }

 private:
  Keying& keying_;
  EVP_CIPHER_CTX* ctx_;
  bool reusable_ = true;
};

// Per-call scratch: on the stack when small, else once on the heap, so that no call puts
// much more than this buffer's size of its own on the stack.
class Scratch {
 public:
  explicit Scratch(std::size_t n) noexcept {
    if (n <= local_.size()) {
      data_ = local_.data();
    } else {
      heap_.reset(new (std::nothrow) std::uint8_t[n]);
      data_ = heap_.get();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() = default;
  [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  std::array<std::uint8_t, 1536> local_;  // uninitialised: only written bytes are read
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* data_ = nullptr;
};

bool AddAssociatedData(EVP_CIPHER_CTX* ctx, std::string_view ad) noexcept {
  const std::uint8_t* p = Bytes(ad);
  for (std::size_t left = ad.size(); left > 0;) {
    const std::size_t take = std::min(left, kMaxUpdate);
    int n = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &n, p, static_cast<int>(take)) != 1) return false;
    p += take;
    left -= take;
  }
  return true;
}

// Deciphers `size` bytes from `in` to `out`, in pieces that OpenSSL's int lengths can take.
bool Decipher(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t size,
              std::uint8_t* out) noexcept {
  for (std::size_t done = 0; done < size;) {
    const std::size_t take = std::min(size - done, kMaxUpdate);
    int n = 0;
    if (EVP_DecryptUpdate(ctx, out + done, &n, in + done, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(n) != take) {
      return false;
    }
    done += take;
  }
  return true;
}

// Writes the whole sealed text to `o`; `buf` holds min(size, kWindow) + 32 bytes. Returns
// the OpenSSL step that failed, or nullptr.
const char* SealWindows(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::string_view plaintext,
                        std::uint8_t* buf, char* o) noexcept {
  // Sealed bytes pass through `buf` on their way to the encoder: the nonce, each window of
  // ciphertext, the tag, plus up to two bytes that did not make a whole base64 group.
  const base64::Kernel& kernel = base64::ActiveKernel();
  std::memcpy(buf, nonce.data(), kNonceSize);
  std::size_t have = kNonceSize;
  const std::uint8_t* p = Bytes(plaintext);
  std::size_t left = plaintext.size();
  while (left > 0) {
    const std::size_t take = std::min(left, kWindow);
    int n = 0;
    if (EVP_EncryptUpdate(ctx, buf + have, &n, p, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(n) != take) {
      return "EVP_EncryptUpdate";
    }
    have += take;
    p += take;
    left -= take;
    if (left == 0) break;  // the last window is encoded together with the tag
    const std::size_t whole = have / 3 * 3;
    o = base64::Encode(buf, whole, o, kernel);
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  // GCM is a stream mode: the final call only computes the tag and writes no bytes.
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx, buf + have, &n) != 1 || n != 0) return "EVP_EncryptFinal_ex";
  if (!GetTag(ctx, buf + have)) return "EVP_CIPHER_CTX_get_params";
  (void)base64::Encode(buf, have + kTagSize, o, kernel);
  return nullptr;
}

// How the deciphering part of an open ended; turned into an Error once the result string
// is out of the way.
struct Outcome {
  enum Kind {
    kOpened,
    kBase64,
    kAuthentication,
    kBeyondGcmLimit,
    kDecodedMoreThanCounted,
    kOpenSsl
  } kind = kOpened;
  std::size_t offset = 0;
  const char* step = nullptr;
};

Error ErrorFor(std::string_view text, const Outcome& outcome) noexcept {
  switch (outcome.kind) {
    case Outcome::kOpened:
      return {};
    case Outcome::kBase64:
      return errors::Base64(outcome.offset);
    case Outcome::kAuthentication:
      return errors::Authentication();
    case Outcome::kOpenSsl:
      return errors::OpenSsl(outcome.step);
    case Outcome::kBeyondGcmLimit:
    case Outcome::kDecodedMoreThanCounted:
      break;
  }
  // Either way the text cannot be authentic; whether it is base64 at all comes first.
  if (auto offset = base64::FindError(text)) return errors::Base64(*offset);
  if (outcome.kind == Outcome::kBeyondGcmLimit) return errors::Authentication();
  return errors::DecodedMoreThanCounted();
}

// `tag` is nullptr when the context was armed with it already.
bool CheckTag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag, Outcome& outcome) noexcept {
  if (tag != nullptr && !SetTag(ctx, tag)) {
    outcome = {Outcome::kOpenSsl, 0, "EVP_CIPHER_CTX_set_params"};
    return false;
  }
  std::array<std::uint8_t, kTagSize> none;  // the final call writes no bytes for GCM
  int n = 0;
  // A wrong tag is told by the result alone: OpenSSL 3 queues no error for it. Touching the
  // error queue here would set up OpenSSL's per-thread state, which registers the thread
  // under a process-wide lock, taken again when the thread ends: a fork at that moment
  // leaves the child with it held.
  if (EVP_DecryptFinal_ex(ctx, none.data(), &n) != 1 || n != 0) {
    outcome.kind = Outcome::kAuthentication;
    return false;
  }
  return true;
}

}  // namespace

bool ValidKeySize(std::size_t n) noexcept {
  return n == kKeySize128 || n == kKeySize192 || n == kKeySize256;
}

bool SetNonce(EVP_CIPHER_CTX* ctx, const std::uint8_t* nonce, const std::uint8_t* tag) noexcept {
  // The provider's restore-the-whole-IV form of the fixed-IV parameter: all 12 bytes.
  std::array<OSSL_PARAM, 3> params = {
      OctetParam(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nonce, static_cast<std::size_t>(-1)),
      kEndParam, kEndParam};
  if (tag != nullptr) params[1] = TagParam(tag);
  return EVP_CIPHER_CTX_set_params(ctx, params.data()) == 1;
}

EVP_CIPHER_CTX* Keying::ArmToOpen(const std::uint8_t* nonce, const std::uint8_t* tag,
                                  const char*& failedStep) noexcept {
  EVP_CIPHER_CTX* ctx = Arm(nonce, Direction::kOpen, failedStep);
  if (ctx != nullptr && !SetTag(ctx, tag)) {
    failedStep = "EVP_CIPHER_CTX_set_params";
    Return(ctx, false);
    return nullptr;
  }
  return ctx;
}

void Discard(std::string& out) noexcept {
  if (out.empty()) return;  // most often a new string: nothing to wipe
  OPENSSL_cleanse(out.data(), out.size());
  out.clear();
}

Error OpenKeySizeError(std::string_view sealedText, std::size_t keySize) noexcept {
  if (auto offset = base64::FindError(sealedText)) return errors::Base64(*offset);
  return errors::KeySize(keySize);
}

Error CheckSeal(std::size_t keySize, std::size_t plaintextSize) noexcept {
  if (!ValidKeySize(keySize)) return errors::KeySize(keySize);
  if (plaintextSize > kMaxPlaintextSize) return errors::TooLong();
  return {};
}

namespace {

// SealCheckedInto for an `out` that holds none of the inputs. On failure `out` may hold
// bytes.
Error SealText(Keying& keying, const Nonce& nonce, std::string_view plaintext,
               std::string_view associatedData, std::string& out) noexcept {
  const char* failed = nullptr;
  Lease ctx(keying, keying.Arm(nonce.data(), Direction::kSeal, failed));
  if (!ctx) return errors::OpenSsl(failed);
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.DoNotReuse();
    return errors::OpenSsl("EVP_EncryptUpdate");
  }
  const Scratch buf(std::min(plaintext.size(), kWindow) + 32);
  if (!buf) return errors::OutOfMemory();
  const std::size_t textSize = SealedTextSize(plaintext.size());
  (void)Ready(out, textSize);
  try {
    Overwrite(out, textSize, [&](char* o, std::size_t /*room*/) noexcept -> std::size_t {
      failed = SealWindows(ctx.get(), nonce, plaintext, buf.data(), o);
      if (failed == nullptr) return textSize;
      OPENSSL_cleanse(o, textSize);  // what `out` held, and what was written over it
      return 0;
    });
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    return errors::OutOfMemory();
  }
  if (failed != nullptr) {
    ctx.DoNotReuse();
    return errors::OpenSsl(failed);
  }
  return {};
}

}  // namespace

Error SealCheckedInto(Keying& keying, const Nonce& nonce, std::string_view plaintext,
                      std::string_view associatedData, std::string& out) noexcept {
  if (Overlaps(out, plaintext) || Overlaps(out, associatedData)) {
    return ThroughNewString(out, [&](std::string& made) noexcept {
      return SealCheckedInto(keying, nonce, plaintext, associatedData, made);
    });
  }
  Error error = SealText(keying, nonce, plaintext, associatedData, out);
  if (error) Discard(out);
  return error;
}

Error SealInto(Keying& keying, const Nonce& nonce, std::string_view plaintext,
               std::string_view associatedData, std::string& out) noexcept {
  if (Error error = CheckSeal(keying.KeySize(), plaintext.size())) {
    Discard(out);
    return error;
  }
  return SealCheckedInto(keying, nonce, plaintext, associatedData, out);
}

Result<std::string> Seal(Keying& keying, const Nonce& nonce, std::string_view plaintext,
                         std::string_view associatedData) noexcept {
  Result<std::string> result;
  if (Error error = SealInto(keying, nonce, plaintext, associatedData, result.value)) {
    result.error = std::move(error);
  }
  return result;
}

namespace {

// The part of Open that holds the scratch window, in a frame of its own, so that the
// search for a base64 error (FindError, with a buffer of its own) never stacks on top of it.
// Sets `error` for failures found on the way; writes the plaintext into `out`; returns how
// the deciphering ended.
[[gnu::noinline]] Outcome OpenWindows(std::string& out, Error& error, Keying& keying,
                                      std::string_view sealedText,
                                      std::string_view associatedData) noexcept {
  // Decoded bytes: first the nonce, then windows of ciphertext. The last kTagSize bytes
  // decoded so far may be the tag, so they are held back until the input ends. A text that
  // fits in one window is decoded in one go (the decoder needs 3 bytes of room to see its
  // end), and then its size is known without counting its line breaks.
  const std::size_t bound = base64::MaxDecodedSize(sealedText.size());
  const std::size_t bufSize = std::clamp(bound, kOverhead, kWindow + kOverhead) + 3;
  const Scratch buf(bufSize);
  if (!buf) {
    error = errors::OutOfMemory();
    return {};
  }
  base64::Decoder decoder(sealedText);
  std::size_t have = decoder.Decode({buf.data(), bufSize});
  if (decoder.failed()) {
    error = errors::Base64(decoder.error_offset());
    return {};
  }
  if (decoder.done() && have < kNonceSize) {
    error = errors::TooShort();
    return {};
  }
  if (decoder.done() && have < kOverhead) {
    error = errors::Authentication();
    return {};
  }

  // A text decoded whole shows its tag now: armed with it, it is not set again at the end.
  const bool whole = decoder.done();
  const char* failed = nullptr;
  Lease ctx(keying, whole ? keying.ArmToOpen(buf.data(), buf.data() + have - kTagSize, failed)
                          : keying.Arm(buf.data(), Direction::kOpen, failed));
  if (!ctx) {
    error = errors::OpenSsl(failed);
    return {};
  }
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.DoNotReuse();
    error = errors::OpenSsl("EVP_DecryptUpdate");
    return {};
  }

  // Sized once from the count of what is not a line break: exact for a valid text. A kept
  // string whose buffer holds what any text this long can decode to is written as far as
  // the text goes instead, and the count (a pass over all of the text) is not needed.
  const std::size_t most = decoder.done() ? have : base64::DecodedSizeBound(sealedText);
  const bool roomy = !decoder.done() && most >= kOverhead && out.capacity() >= most - kOverhead;
  const std::size_t decodedSize = decoder.done() ? have
                                  : roomy        ? most
                                                 : base64::DecodedSize(sealedText);
  const std::size_t expected = decodedSize >= kOverhead ? decodedSize - kOverhead : 0;
  Outcome outcome;
  const std::size_t held = Ready(out, expected);
  const auto decipher = [&](char* o, std::size_t /*room*/) noexcept -> std::size_t {
    auto* const plain = reinterpret_cast<std::uint8_t*>(o);
    std::size_t written = 0;
    std::size_t start = kNonceSize;
    for (;;) {
      const std::size_t feed = have - start - kTagSize;
      if (feed > 0) {
        if (written + feed > expected) {
          outcome.kind = Outcome::kDecodedMoreThanCounted;
          break;
        }
        // Past the GCM bound no text can be authentic; OpenSSL would refuse it as well.
        if (written + feed > kMaxPlaintextSize) {
          outcome.kind = Outcome::kBeyondGcmLimit;
          break;
        }
        if (!Decipher(ctx.get(), buf.data() + start, feed, plain + written)) {
          outcome = {Outcome::kOpenSsl, 0, "EVP_DecryptUpdate"};
          break;
        }
        written += feed;
      }
      if (decoder.done()) {
        if (CheckTag(ctx.get(), whole ? nullptr : buf.data() + have - kTagSize, outcome)) {
          // Sized from the bound, the text may end short of what `out` held.
          if (held > written) OPENSSL_cleanse(o + written, held - written);
          return written;
        }
        break;
      }
      std::memmove(buf.data(), buf.data() + have - kTagSize, kTagSize);
      have = kTagSize;
      start = 0;
      have += decoder.Decode({buf.data() + have, bufSize - have});
      if (decoder.failed()) {
        outcome = {Outcome::kBase64, decoder.error_offset(), nullptr};
        break;
      }
    }
    // What was deciphered, and what `out` held.
    OPENSSL_cleanse(o, std::max(written, held));
    return 0;
  };
  try {
    Overwrite(out, expected, decipher);
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    error = errors::OutOfMemory();
    return {};
  }
  if (outcome.kind == Outcome::kOpenSsl) ctx.DoNotReuse();
  return outcome;
}

}  // namespace

Error OpenInto(Keying& keying, std::string_view sealedText, std::string_view associatedData,
               std::string& out) noexcept {
  if (Overlaps(out, sealedText) || Overlaps(out, associatedData)) {
    return ThroughNewString(out, [&](std::string& made) noexcept {
      return OpenInto(keying, sealedText, associatedData, made);
    });
  }
  Error error;
  if (!ValidKeySize(keying.KeySize())) {
    error = OpenKeySizeError(sealedText, keying.KeySize());
  } else {
    const Outcome outcome = OpenWindows(out, error, keying, sealedText, associatedData);
    // Assigned only on failure: an empty Error costs a string move to assign.
    if (!error && outcome.kind != Outcome::kOpened) error = ErrorFor(sealedText, outcome);
  }
  if (error) Discard(out);
  return error;
}

Result<std::string> Open(Keying& keying, std::string_view sealedText,
                         std::string_view associatedData) noexcept {
  // One named result, returned from every path, so the plaintext is never copied or moved
  // (a short one would leave its bytes behind in a dead frame).
  Result<std::string> result;
  if (Error error = OpenInto(keying, sealedText, associatedData, result.value)) {
    result.error = std::move(error);  // only on failure, as in SealWithFreshNonce
  }
  return result;
}

Error DecodeSealed(std::string_view sealedText, Decoded& decoded) noexcept {
  const std::size_t room = base64::DecodedSize(sealedText) + 3;
  decoded.bytes.reset(new (std::nothrow) std::uint8_t[room]);
  decoded.size = 0;
  if (!decoded.bytes) return errors::OutOfMemory();
  base64::Decoder decoder(sealedText);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode({decoded.bytes.get() + decoded.size, room - decoded.size});
    decoded.size += n;
    if (n == 0 && !decoder.done()) {
      return ErrorFor(sealedText, {Outcome::kDecodedMoreThanCounted, 0, nullptr});
    }
  }
  if (decoder.failed()) return errors::Base64(decoder.error_offset());
  if (decoded.size < kNonceSize) return errors::TooShort();
  if (decoded.size < kOverhead) return errors::Authentication();
  return {};
}

Error OpenDecoded(Keying& keying, std::span<const std::uint8_t> sealed,
                  std::string_view associatedData, char* out) noexcept {
  const char* failed = nullptr;
  Lease ctx(keying,
            keying.ArmToOpen(sealed.data(), sealed.data() + sealed.size() - kTagSize, failed));
  if (!ctx) return errors::OpenSsl(failed);
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.DoNotReuse();
    return errors::OpenSsl("EVP_DecryptUpdate");
  }
  const std::span<const std::uint8_t> text = sealed.subspan(kNonceSize, sealed.size() - kOverhead);
  Outcome outcome;
  if (!Decipher(ctx.get(), text.data(), text.size(), reinterpret_cast<std::uint8_t*>(out))) {
    outcome = {Outcome::kOpenSsl, 0, "EVP_DecryptUpdate"};
  }
  if (outcome.kind == Outcome::kOpened && CheckTag(ctx.get(), nullptr, outcome)) {
    return {};
  }
  // All of `out`: a failed update may have written part of its piece.
  OPENSSL_cleanse(out, text.size());
  if (outcome.kind == Outcome::kOpenSsl) {
    ctx.DoNotReuse();
    return errors::OpenSsl(outcome.step);
  }
  return errors::Authentication();
}

}  // namespace noltcrypt::aead
