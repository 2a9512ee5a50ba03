// SPDX-License-Identifier: Apache-2.0
#include "aead.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base64.hpp"
#include "ciphers.hpp"
#include "lifecycle.hpp"
#include "overwrite.hpp"

namespace noltcrypt::aead {
namespace {

// OpenSSL takes lengths as int: longer inputs go through in pieces of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

const std::uint8_t* Bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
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
  void Spoil() noexcept { reusable_ = false; }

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

// Writes the whole sealed text to `o`; `buf` holds min(size, kWindow) + 32 bytes. Returns
// the OpenSSL step that failed, or nullptr.
const char* SealInto(EVP_CIPHER_CTX* ctx, const Nonce& nonce, std::string_view plaintext,
                     std::uint8_t* buf, char* o) noexcept {
  // Sealed bytes pass through `buf` on their way to the encoder: the nonce, each window of
  // ciphertext, the tag, plus up to two bytes that did not make a whole base64 group.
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
    const std::size_t whole = have / 3 * 3;
    o = base64::Encode(buf, whole, o);
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  // GCM is a stream mode: the final call only computes the tag and writes no bytes.
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx, buf + have, &n) != 1 || n != 0) return "EVP_EncryptFinal_ex";
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, buf + have) != 1) {
    return "EVP_CTRL_AEAD_GET_TAG";
  }
  (void)base64::Encode(buf, have + kTagSize, o);
  return nullptr;
}

// How the deciphering part of an open ended; turned into an Error once the result string
// is out of the way.
struct Outcome {
  enum Kind { kOpened, kBase64, kAuthentication, kPastLimit, kOverrun, kOpenSsl } kind = kOpened;
  std::size_t offset = 0;
  const char* step = nullptr;
};

Error Checked(std::string_view text, const Outcome& outcome) noexcept {
  switch (outcome.kind) {
    case Outcome::kOpened:
      return {};
    case Outcome::kBase64:
      return Base64Error(outcome.offset);
    case Outcome::kAuthentication:
      return AuthenticationError();
    case Outcome::kOpenSsl:
      return OpenSslError(outcome.step);
    case Outcome::kPastLimit:
    case Outcome::kOverrun:
      break;
  }
  // Either way the text cannot be authentic; whether it is base64 at all comes first.
  if (auto offset = base64::FindError(text)) return Base64Error(*offset);
  if (outcome.kind == Outcome::kPastLimit) return AuthenticationError();
  return {ErrorCode::kInternal, "base64: decoded more than counted"};
}

bool CheckTag(EVP_CIPHER_CTX* ctx, const std::uint8_t* tag, Outcome& outcome) noexcept {
  // The API takes a non-const pointer but only reads the tag.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(tag)) !=
      1) {
    outcome = {Outcome::kOpenSsl, 0, "EVP_CTRL_AEAD_SET_TAG"};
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

EVP_CIPHER_CTX* KeyPerCall::Arm(const std::uint8_t* nonce, Direction direction,
                                const char*& failedStep) noexcept {
  // GCM's default nonce length is 12 bytes, so no control call is needed to set it.
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key_.size());
  if (cipher == nullptr) {
    failedStep = "EVP_CIPHER_fetch";
    return nullptr;
  }
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (!ctx_) {
    failedStep = "EVP_CIPHER_CTX_new";
    return nullptr;
  }
  if (EVP_CipherInit_ex2(ctx_.get(), cipher, key_.data(), nonce, static_cast<int>(direction),
                         nullptr) != 1) {
    failedStep = "EVP_CipherInit_ex2";
    ctx_.reset();
    return nullptr;
  }
  return ctx_.get();
}

void KeyPerCall::Return(EVP_CIPHER_CTX* /*ctx*/, bool /*reusable*/) noexcept { ctx_.reset(); }

bool ValidKeySize(std::size_t n) noexcept {
  return n == kKeySize128 || n == kKeySize192 || n == kKeySize256;
}

Error OutOfMemoryError() noexcept {
  // Short enough for the string's own buffer: needs no allocation.
  return {ErrorCode::kInternal, "out of memory"};
}

Error KeySizeError(std::size_t n) noexcept try {
  return {ErrorCode::kInvalidKeySize, "aes: invalid key size " + std::to_string(n)};
} catch (...) {
  return OutOfMemoryError();
}

Error AuthenticationError() noexcept try {
  return {ErrorCode::kAuthenticationFailed, "gcm: message authentication failed"};
} catch (...) {
  return OutOfMemoryError();
}

Error TooShortError() noexcept try {
  return {ErrorCode::kTooShort, "gcm: sealed text too short to hold a nonce"};
} catch (...) {
  return OutOfMemoryError();
}

Error TooLongError() noexcept try {
  return {ErrorCode::kMessageTooLong,
          "gcm: plaintext longer than " + std::to_string(kMaxPlaintextSize) + " bytes"};
} catch (...) {
  return OutOfMemoryError();
}

Error Base64Error(std::size_t offset) noexcept try {
  return {ErrorCode::kInvalidBase64, base64::ErrorMessage(offset)};
} catch (...) {
  return OutOfMemoryError();
}

Error OpenSslError(const char* step) noexcept {
  unsigned long code = 0;
  std::array<char, 256> text{};
  {
    const lifecycle::ForkFence fence;  // the queue and its texts take OpenSSL's locks
    code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) ERR_error_string_n(code, text.data(), text.size());
  }
  try {
    std::string message = std::string("openssl: ") + step + " failed";
    if (code != 0) {
      message += ": ";
      message += text.data();
    }
    return {ErrorCode::kInternal, std::move(message)};
  } catch (...) {
    return OutOfMemoryError();
  }
}

Error CheckSeal(std::size_t keySize, std::size_t plaintextSize) noexcept {
  if (!ValidKeySize(keySize)) return KeySizeError(keySize);
  if (plaintextSize > kMaxPlaintextSize) return TooLongError();
  return {};
}

Result<std::string> Seal(Keying& keying, const Nonce& nonce, std::string_view plaintext,
                         std::string_view associatedData) noexcept {
  Result<std::string> result;
  if ((result.error = CheckSeal(keying.KeySize(), plaintext.size()))) return result;
  const char* failed = nullptr;
  Lease ctx(keying, keying.Arm(nonce.data(), Direction::kSeal, failed));
  if (!ctx) {
    result.error = OpenSslError(failed);
    return result;
  }
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.Spoil();
    result.error = OpenSslError("EVP_EncryptUpdate");
    return result;
  }
  const Scratch buf(std::min(plaintext.size(), kWindow) + 32);
  if (!buf) {
    result.error = OutOfMemoryError();
    return result;
  }
  const std::size_t textSize = SealedTextSize(plaintext.size());
  try {
    Overwrite(result.value, textSize, [&](char* out, std::size_t /*room*/) noexcept -> std::size_t {
      failed = SealInto(ctx.get(), nonce, plaintext, buf.data(), out);
      return failed == nullptr ? textSize : 0;
    });
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    result.error = OutOfMemoryError();
    return result;
  }
  if (failed != nullptr) {
    ctx.Spoil();
    result.error = OpenSslError(failed);
  }
  return result;
}

namespace {

// The part of Open that holds the scratch window, in a frame of its own, so that the
// search for a base64 error (FindError, with a buffer of its own) never stacks on top of it.
// Sets result.error for failures found on the way; returns how the deciphering ended.
[[gnu::noinline]] Outcome OpenWindows(Result<std::string>& result, Keying& keying,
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
    result.error = OutOfMemoryError();
    return {};
  }
  base64::Decoder decoder(sealedText);
  std::size_t have = decoder.Decode({buf.data(), bufSize});
  if (decoder.failed()) {
    result.error = Base64Error(decoder.error_offset());
    return {};
  }
  if (decoder.done() && have < kNonceSize) {
    result.error = TooShortError();
    return {};
  }
  if (decoder.done() && have < kOverhead) {
    result.error = AuthenticationError();
    return {};
  }

  const char* failed = nullptr;
  Lease ctx(keying, keying.Arm(buf.data(), Direction::kOpen, failed));
  if (!ctx) {
    result.error = OpenSslError(failed);
    return {};
  }
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.Spoil();
    result.error = OpenSslError("EVP_DecryptUpdate");
    return {};
  }

  // Sized once from the count of what is not a line break: exact for a valid text.
  const std::size_t decodedSize = decoder.done() ? have : base64::DecodedSize(sealedText);
  const std::size_t expected = decodedSize >= kOverhead ? decodedSize - kOverhead : 0;
  Outcome outcome;
  const auto decipher = [&](char* out, std::size_t /*room*/) noexcept -> std::size_t {
    std::size_t written = 0;
    std::size_t start = kNonceSize;
    for (;;) {
      const std::size_t feed = have - start - kTagSize;
      if (feed > 0) {
        if (written + feed > expected) {
          outcome.kind = Outcome::kOverrun;
          break;
        }
        // Past the GCM bound no text can be authentic; OpenSSL would refuse it as well.
        if (written + feed > kMaxPlaintextSize) {
          outcome.kind = Outcome::kPastLimit;
          break;
        }
        int n = 0;
        if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out) + written, &n,
                              buf.data() + start, static_cast<int>(feed)) != 1 ||
            static_cast<std::size_t>(n) != feed) {
          outcome = {Outcome::kOpenSsl, 0, "EVP_DecryptUpdate"};
          break;
        }
        written += feed;
      }
      if (decoder.done()) {
        if (CheckTag(ctx.get(), buf.data() + have - kTagSize, outcome)) return written;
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
    OPENSSL_cleanse(out, written);
    return 0;
  };
  try {
    Overwrite(result.value, expected, decipher);
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    result.error = OutOfMemoryError();
    return {};
  }
  if (outcome.kind == Outcome::kOpenSsl) ctx.Spoil();
  return outcome;
}

}  // namespace

Result<std::string> Open(Keying& keying, std::string_view sealedText,
                         std::string_view associatedData) noexcept {
  // One named result, returned from every path, so the plaintext is never copied or moved
  // (a short one would leave its bytes behind in a dead frame).
  Result<std::string> result;
  if (!ValidKeySize(keying.KeySize())) {
    // Text that is not base64 says so even when the key is bad too.
    const auto offset = base64::FindError(sealedText);
    result.error = offset ? Base64Error(*offset) : KeySizeError(keying.KeySize());
    return result;
  }

  const Outcome outcome = OpenWindows(result, keying, sealedText, associatedData);
  if (!result.error) result.error = Checked(sealedText, outcome);
  return result;
}

Error DecodeSealed(std::string_view sealedText, Decoded& decoded) noexcept {
  const std::size_t room = base64::DecodedSize(sealedText) + 3;
  decoded.bytes.reset(new (std::nothrow) std::uint8_t[room]);
  decoded.size = 0;
  if (!decoded.bytes) return OutOfMemoryError();
  base64::Decoder decoder(sealedText);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode({decoded.bytes.get() + decoded.size, room - decoded.size});
    decoded.size += n;
    if (n == 0 && !decoder.done()) {
      return Checked(sealedText, {Outcome::kOverrun, 0, nullptr});
    }
  }
  if (decoder.failed()) return Base64Error(decoder.error_offset());
  if (decoded.size < kNonceSize) return TooShortError();
  if (decoded.size < kOverhead) return AuthenticationError();
  return {};
}

Error OpenDecoded(Keying& keying, std::span<const std::uint8_t> sealed,
                  std::string_view associatedData, char* out) noexcept {
  const char* failed = nullptr;
  Lease ctx(keying, keying.Arm(sealed.data(), Direction::kOpen, failed));
  if (!ctx) return OpenSslError(failed);
  if (!AddAssociatedData(ctx.get(), associatedData)) {
    ctx.Spoil();
    return OpenSslError("EVP_DecryptUpdate");
  }
  const std::span<const std::uint8_t> text = sealed.subspan(kNonceSize, sealed.size() - kOverhead);
  Outcome outcome;
  std::size_t written = 0;
  while (written < text.size()) {
    const std::size_t take = std::min(text.size() - written, kMaxUpdate);
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out) + written, &n,
                          text.data() + written, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(n) != take) {
      outcome = {Outcome::kOpenSsl, 0, "EVP_DecryptUpdate"};
      break;
    }
    written += take;
  }
  if (outcome.kind == Outcome::kOpened &&
      CheckTag(ctx.get(), sealed.data() + sealed.size() - kTagSize, outcome)) {
    return {};
  }
  OPENSSL_cleanse(out, written);
  if (outcome.kind == Outcome::kOpenSsl) {
    ctx.Spoil();
    return OpenSslError(outcome.step);
  }
  return AuthenticationError();
}

}  // namespace noltcrypt::aead
