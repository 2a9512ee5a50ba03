// SPDX-License-Identifier: Apache-2.0
#include "noltcrypt/noltcrypt.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <ostream>

#include "base64.hpp"
#include "ciphers.hpp"
#include "lifecycle.hpp"
#include "random.hpp"
#include "ssl_ptr.hpp"
#include "testing.hpp"

namespace noltcrypt {
namespace {

using CipherCtxPtr = SslUniquePtr<EVP_CIPHER_CTX>;

// Plaintext bytes per cipher update. Big inputs go through in windows of this size, so the
// cipher's output is base64-encoded (or the decoder's output deciphered) while it is still
// in cache, and no update ever comes near the int length limit of OpenSSL.
constexpr std::size_t kWindow = std::size_t{16} * 1024;

bool ValidKeySize(std::size_t n) noexcept {
  return n == kKeySize128 || n == kKeySize192 || n == kKeySize256;
}

Error KeySizeError(std::size_t n) {
  return {ErrorCode::kInvalidKeySize, "aes: invalid key size " + std::to_string(n)};
}
Error AuthenticationError() {
  return {ErrorCode::kAuthenticationFailed, "gcm: message authentication failed"};
}
Error TooShortError() {
  return {ErrorCode::kTooShort, "gcm: sealed text too short to hold a nonce"};
}
Error TooLongError() {
  return {ErrorCode::kMessageTooLong,
          "gcm: plaintext longer than " + std::to_string(kMaxPlaintextSize) + " bytes"};
}
Error Base64Error(std::size_t offset) {
  return {ErrorCode::kInvalidBase64, base64::ErrorMessage(offset)};
}
// Takes the reason off this thread's OpenSSL error queue, so none of ours is left there.
Error OpenSslError(const char* step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message = std::string("openssl: ") + step + " failed";
  if (code != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  return {ErrorCode::kInternal, std::move(message)};
}

Result<std::string> Failure(Error error) { return {{}, std::move(error)}; }

// Within noexcept functions: an allocation failure becomes an error value. The message is
// short enough to need no allocation itself.
Result<std::string> OutOfMemory() noexcept {
  return {{}, Error(ErrorCode::kInternal, "out of memory")};
}

const std::uint8_t* Bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

enum class Direction { kOpen = 0, kSeal = 1 };

// Keys a new context (`ctx` may be null when its allocation failed) for AES-GCM under the
// cached cipher of the key's size. GCM's default nonce length is 12 bytes, so no control
// call is needed to set it.
Error Start(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> key, const std::uint8_t* nonce,
            Direction direction) {
  const EVP_CIPHER* cipher = ciphers::ForKeySize(key.size());
  if (cipher == nullptr) return OpenSslError("EVP_CIPHER_fetch");
  if (ctx == nullptr) return OpenSslError("EVP_CIPHER_CTX_new");
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nonce, static_cast<int>(direction), nullptr) !=
      1) {
    return OpenSslError("EVP_CipherInit_ex2");
  }
  return {};
}

template <typename FillNonce>
Result<std::string> Seal(std::string_view plaintext, std::span<const std::uint8_t> key,
                         FillNonce&& fillNonce) noexcept try {
  if (!ValidKeySize(key.size())) return Failure(KeySizeError(key.size()));
  if (plaintext.size() > kMaxPlaintextSize) return Failure(TooLongError());

  // Sealed bytes pass through here on their way to the encoder: the nonce, each window of
  // ciphertext, the tag, plus up to two bytes that did not make a whole base64 group.
  std::array<std::uint8_t, kWindow + 32> buf;
  if (Error error = fillNonce(std::span<std::uint8_t>(buf.data(), kNonceSize))) {
    return Failure(std::move(error));
  }

  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (Error error = Start(ctx.get(), key, buf.data(), Direction::kSeal)) {
    return Failure(std::move(error));
  }

  std::string out;
  out.resize(SealedTextSize(plaintext.size()));
  char* o = out.data();
  std::size_t have = kNonceSize;
  const std::uint8_t* p = Bytes(plaintext);
  std::size_t left = plaintext.size();
  while (left > 0) {
    const std::size_t take = std::min(left, kWindow);
    int n = 0;
    if (EVP_EncryptUpdate(ctx.get(), buf.data() + have, &n, p, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(n) != take) {
      return Failure(OpenSslError("EVP_EncryptUpdate"));
    }
    have += static_cast<std::size_t>(n);
    p += take;
    left -= take;
    const std::size_t whole = have / 3 * 3;
    o = base64::Encode(buf.data(), whole, o);
    std::memmove(buf.data(), buf.data() + whole, have - whole);
    have -= whole;
  }
  // GCM is a stream mode: the final call only computes the tag and writes no bytes.
  int n = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), buf.data() + have, &n) != 1 || n != 0) {
    return Failure(OpenSslError("EVP_EncryptFinal_ex"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, buf.data() + have) != 1) {
    return Failure(OpenSslError("EVP_CTRL_AEAD_GET_TAG"));
  }
  have += kTagSize;
  (void)base64::Encode(buf.data(), have, o);
  return {std::move(out), {}};
} catch (...) {  // std::bad_alloc or std::length_error from the result string
  return OutOfMemory();
}

// Wipes the plaintext deciphered so far unless the tag verified.
class UnverifiedPlaintext {
 public:
  explicit UnverifiedPlaintext(std::string& text) noexcept : text_(text) {}
  UnverifiedPlaintext(const UnverifiedPlaintext&) = delete;
  UnverifiedPlaintext& operator=(const UnverifiedPlaintext&) = delete;
  ~UnverifiedPlaintext() {
    if (!verified_) OPENSSL_cleanse(text_.data(), text_.size());
  }
  void Verified() noexcept { verified_ = true; }

 private:
  std::string& text_;
  bool verified_ = false;
};

Result<std::string> Open(std::string_view ciphertext, std::span<const std::uint8_t> key) noexcept
    try {
  if (!ValidKeySize(key.size())) {
    // Text that is not base64 says so even when the key is bad too.
    if (auto offset = base64::FindError(ciphertext)) return Failure(Base64Error(*offset));
    return Failure(KeySizeError(key.size()));
  }

  // Decoded bytes: first the nonce, then windows of ciphertext. The last kTagSize bytes
  // decoded so far may be the tag, so they are held back until the input ends.
  std::array<std::uint8_t, kNonceSize + kWindow + kTagSize> buf;
  base64::Decoder decoder(ciphertext);
  std::size_t have = decoder.Decode(buf);
  if (decoder.failed()) return Failure(Base64Error(decoder.error_offset()));
  if (decoder.done() && have < kNonceSize) return Failure(TooShortError());
  if (decoder.done() && have < kOverhead) return Failure(AuthenticationError());

  const CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (Error error = Start(ctx.get(), key, buf.data(), Direction::kOpen)) {
    return Failure(std::move(error));
  }

  std::string out;
  out.resize(decoder.done() ? have - kOverhead
                            : base64::MaxDecodedSize(ciphertext.size()) - kOverhead);
  UnverifiedPlaintext guard(out);
  std::size_t written = 0;
  std::size_t start = kNonceSize;
  for (;;) {
    const std::size_t feed = have - start - kTagSize;
    if (feed > 0) {
      // Past the GCM bound no text can be authentic; OpenSSL would refuse it as well.
      if (written + feed > kMaxPlaintextSize) {
        if (auto offset = base64::FindError(ciphertext)) return Failure(Base64Error(*offset));
        return Failure(AuthenticationError());
      }
      int n = 0;
      if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()) + written, &n,
                            buf.data() + start, static_cast<int>(feed)) != 1 ||
          static_cast<std::size_t>(n) != feed) {
        return Failure(OpenSslError("EVP_DecryptUpdate"));
      }
      written += static_cast<std::size_t>(n);
    }
    if (decoder.done()) break;
    std::memmove(buf.data(), buf.data() + have - kTagSize, kTagSize);
    have = kTagSize;
    start = 0;
    have += decoder.Decode(std::span<std::uint8_t>(buf).subspan(have));
    if (decoder.failed()) return Failure(Base64Error(decoder.error_offset()));
  }

  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                          buf.data() + have - kTagSize) != 1) {
    return Failure(OpenSslError("EVP_CTRL_AEAD_SET_TAG"));
  }
  std::array<std::uint8_t, kTagSize> none;  // the final call writes no bytes for GCM
  int n = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), none.data(), &n) != 1 || n != 0) {
    ERR_clear_error();
    return Failure(AuthenticationError());
  }
  out.resize(written);
  guard.Verified();
  return {std::move(out), {}};
} catch (...) {  // std::bad_alloc or std::length_error from the result string
  return OutOfMemory();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Error& error) { return os << error.message(); }

Result<std::string> Encrypt(std::string_view plaintext,
                            std::span<const std::uint8_t> key) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  return Seal(plaintext, key, random::Fill);
}

Result<std::string> Decrypt(std::string_view ciphertext,
                            std::span<const std::uint8_t> key) noexcept {
  if (Error error = lifecycle::Enter()) return {{}, std::move(error)};
  return Open(ciphertext, key);
}

namespace testing {

Result<std::string> EncryptWithNonceSource(std::string_view plaintext,
                                           std::span<const std::uint8_t> key,
                                           const NonceSource& source) noexcept {
  return Seal(plaintext, key, [&](std::span<std::uint8_t> nonce) -> Error {
    if (!source) return {ErrorCode::kRandomSource, "random: no nonce source"};
    return source(nonce);
  });
}

}  // namespace testing
}  // namespace noltcrypt
