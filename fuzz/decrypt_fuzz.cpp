// SPDX-License-Identifier: Apache-2.0
// Decrypt, Sealer::Open and OpenWithAny on arbitrary text under fixed keys of every size,
// and a key of a bad size, with and without associated data. Every outcome is checked
// against the reference decoder and against OpenSSL itself: a success must be a text that
// really authenticates under that key, a failure must be the one error the rules name.
// Sealer::Open must agree with Decrypt exactly. Encrypt and Seal of the same bytes must
// give exactly the text OpenSSL makes under their nonce, and open to them again.
//
// Keys are set up once for the process where a check does not need a key set up per call
// (the Sealers, OpenSSL's own contexts), and the reference runs without the instrumentation
// (see reference_base64.hpp): a run costs what the library does, not what the checking does.
//
// The sealed texts in corpus/decrypt_fuzz were made under FuzzKey(16), (24) and (32);
// changing FuzzKey makes them fail authentication and the fuzzer starts blind.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "reference_base64.hpp"

namespace {

using noltcrypt::ErrorCode;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "decrypt_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

std::vector<std::uint8_t> FuzzKey(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + size + 7 * i);
  return key;
}

const std::array<std::vector<std::uint8_t>, 3> kKeys = {FuzzKey(16), FuzzKey(24), FuzzKey(32)};
const std::vector<std::uint8_t> kBadKey = FuzzKey(20);
constexpr std::string_view kAd = "fuzz: row 1";

const std::array<noltcrypt::Sealer, 3>& Sealers() {
  static const auto* sealers = new std::array<noltcrypt::Sealer, 3>{
      noltcrypt::Sealer::New(kKeys[0]).value, noltcrypt::Sealer::New(kKeys[1]).value,
      noltcrypt::Sealer::New(kKeys[2]).value};
  return *sealers;
}

// OpenSSL directly, one context per key and direction keyed once: each call sets only the
// nonce.
class OpenSslGcm {
 public:
  explicit OpenSslGcm(const std::vector<std::uint8_t>& key) {
    const char* name = key.size() == 16   ? "AES-128-GCM"
                       : key.size() == 24 ? "AES-192-GCM"
                                          : "AES-256-GCM";
    cipher_ = EVP_CIPHER_fetch(nullptr, name, nullptr);
    seal_ = EVP_CIPHER_CTX_new();
    open_ = EVP_CIPHER_CTX_new();
    REQUIRE(cipher_ != nullptr && seal_ != nullptr && open_ != nullptr);
    REQUIRE(EVP_EncryptInit_ex2(seal_, cipher_, key.data(), nullptr, nullptr) == 1);
    REQUIRE(EVP_DecryptInit_ex2(open_, cipher_, key.data(), nullptr, nullptr) == 1);
  }
  OpenSslGcm(const OpenSslGcm&) = delete;
  OpenSslGcm& operator=(const OpenSslGcm&) = delete;

  // Opens nonce || ciphertext || tag; nothing when the tag is wrong.
  std::optional<std::string> Open(const std::string& sealed, std::string_view ad) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t textSize = sealed.size() - noltcrypt::kOverhead;
    REQUIRE(EVP_DecryptInit_ex2(open_, nullptr, nullptr, bytes, nullptr) == 1);
    std::string out(textSize, '\0');
    int n = 0;
    REQUIRE(EVP_DecryptUpdate(open_, nullptr, &n, U8(ad), static_cast<int>(ad.size())) == 1);
    REQUIRE(EVP_DecryptUpdate(open_, reinterpret_cast<unsigned char*>(out.data()), &n,
                              bytes + noltcrypt::kNonceSize, static_cast<int>(textSize)) == 1);
    std::array<unsigned char, 16> tag;
    std::copy(bytes + sealed.size() - noltcrypt::kTagSize, bytes + sealed.size(), tag.begin());
    REQUIRE(EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1);
    int last = 0;
    if (EVP_DecryptFinal_ex(open_, tag.data(), &last) != 1) return std::nullopt;
    return out;
  }

  // nonce || ciphertext || tag, into `out`.
  void Seal(std::string_view nonce, std::string_view plaintext, std::string_view ad,
            std::string& out) {
    REQUIRE(nonce.size() == noltcrypt::kNonceSize);
    REQUIRE(EVP_EncryptInit_ex2(seal_, nullptr, nullptr, U8(nonce), nullptr) == 1);
    out.assign(nonce);
    out.resize(nonce.size() + plaintext.size() + noltcrypt::kTagSize);
    auto* body = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
    int n = 0;
    REQUIRE(EVP_EncryptUpdate(seal_, nullptr, &n, U8(ad), static_cast<int>(ad.size())) == 1);
    REQUIRE(EVP_EncryptUpdate(seal_, body, &n, U8(plaintext), static_cast<int>(plaintext.size())) ==
            1);
    REQUIRE(EVP_EncryptFinal_ex(seal_, body + plaintext.size(), &n) == 1);
    REQUIRE(EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, 16, body + plaintext.size()) == 1);
  }

 private:
  static const unsigned char* U8(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
};

// Process-wide, never freed: one per key, in kKeys' order.
OpenSslGcm& OpenSsl(const std::vector<std::uint8_t>& key) {
  static auto* gcm = new std::array<OpenSslGcm, 3>{OpenSslGcm(kKeys[0]), OpenSslGcm(kKeys[1]),
                                                   OpenSslGcm(kKeys[2])};
  return (*gcm)[key.size() == 16 ? 0 : key.size() == 24 ? 1 : 2];
}

std::optional<std::string> OpenWithOpenSsl(const std::string& sealed,
                                           const std::vector<std::uint8_t>& key,
                                           std::string_view ad = {}) {
  return OpenSsl(key).Open(sealed, ad);
}

// A text the library sealed is exactly the one OpenSSL makes under its nonce, in the
// reference's base64: one form, padded, no line breaks.
void RequireSealedAsOpenSsl(const std::string& sealed, const std::vector<std::uint8_t>& key,
                            std::string_view plaintext, std::string_view ad) {
  REQUIRE(sealed.size() >= 16);
  // Reused, as these: the size of the input and more.
  static auto* nonce = new noltcrypt::reference::Decoded;
  noltcrypt::reference::DecodeInto(std::string_view(sealed).substr(0, 16), *nonce);
  REQUIRE(nonce->ok);
  static auto* bytes = new std::string;
  static auto* text = new std::string;
  OpenSsl(key).Seal(nonce->bytes, plaintext, ad, *bytes);
  noltcrypt::reference::EncodeInto(*bytes, *text);
  REQUIRE(sealed == *text);
}

// Whether `message` is the base64 error's at `offset`, compared in place: building the
// expected text for every check was an allocation each.
bool IsBase64Message(std::string_view message, std::size_t offset) {
  constexpr std::string_view kPrefix = "illegal base64 data at input byte ";
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), offset).ptr;
  const std::string_view number(digits.data(), static_cast<std::size_t>(end - digits.data()));
  return message.size() == kPrefix.size() + number.size() && message.starts_with(kPrefix) &&
         message.ends_with(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static auto* reused = new noltcrypt::reference::Decoded;  // its buffer is kept
  noltcrypt::reference::DecodeInto(text, *reused);
  const noltcrypt::reference::Decoded& decoded = *reused;

  // Decrypt's results kept (not their strings copied): the first that opened, and the last.
  std::optional<std::size_t> firstOpening;
  noltcrypt::Result<std::string> first;
  noltcrypt::Result<std::string> last;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const auto& key = kKeys[k];
    noltcrypt::Result<std::string> result = noltcrypt::Decrypt(text, key);
    const std::string& opened = result.value;
    const noltcrypt::Error& err = result.error;
    // The keyed path is the same core: the very same outcome.
    const auto keyed = Sealers()[k].Open(text);
    REQUIRE(keyed.value == opened && keyed.error.code() == err.code() &&
            keyed.error.message() == err.message());
    // With associated data: only the tag check can come out differently.
    const auto withAd = Sealers()[k].Open(text, kAd);
    if (err.code() != ErrorCode::kAuthenticationFailed && err) {
      REQUIRE(withAd.error.message() == err.message() && withAd.value.empty());
    } else if (withAd.error) {
      REQUIRE(withAd.error.code() == ErrorCode::kAuthenticationFailed && withAd.value.empty());
      REQUIRE(decoded.bytes.size() < noltcrypt::kOverhead ||
              !OpenWithOpenSsl(decoded.bytes, key, kAd).has_value());
    } else {
      REQUIRE(OpenWithOpenSsl(decoded.bytes, key, kAd) == withAd.value);
    }
    if (!err) {
      REQUIRE(decoded.ok);
      REQUIRE(decoded.bytes.size() >= noltcrypt::kOverhead);
      REQUIRE(opened.size() == decoded.bytes.size() - noltcrypt::kOverhead);
      REQUIRE(OpenWithOpenSsl(decoded.bytes, key) == opened);
      const auto again = noltcrypt::Decrypt(text, key);
      REQUIRE(!again.error && again.value == opened);
      if (!firstOpening) {
        firstOpening = k;
        first = std::move(result);
      }
      continue;
    }
    REQUIRE(opened.empty());
    switch (err.code()) {
      case ErrorCode::kInvalidBase64:
        REQUIRE(!decoded.ok);
        REQUIRE(IsBase64Message(err.message(), decoded.offset));
        break;
      case ErrorCode::kTooShort:
        REQUIRE(decoded.ok && decoded.bytes.size() < noltcrypt::kNonceSize);
        break;
      case ErrorCode::kAuthenticationFailed:
        REQUIRE(decoded.ok && decoded.bytes.size() >= noltcrypt::kNonceSize);
        if (decoded.bytes.size() >= noltcrypt::kOverhead) {
          REQUIRE(!OpenWithOpenSsl(decoded.bytes, key).has_value());
        }
        break;
      default:  // a valid key leaves no room for any other error
        Fail(err.message().c_str(), __LINE__);
    }
    if (k + 1 == kKeys.size()) last = std::move(result);
  }

  // OpenWithAny opens with the first key that Decrypt opens with, and otherwise fails as
  // Decrypt under the last key did.
  const auto any = noltcrypt::OpenWithAny(Sealers(), text);
  if (firstOpening) {
    REQUIRE(!any.error && any.value.keyIndex == *firstOpening);
    REQUIRE(any.value.text == first.value);
  } else {
    REQUIRE(any.value.text.empty() && any.error.message() == last.error.message());
  }

  // A bad key: the base64 error still comes first, else the key size.
  const auto [badOpened, badErr] = noltcrypt::Decrypt(text, kBadKey);
  REQUIRE(badOpened.empty());
  if (decoded.ok) {
    REQUIRE(badErr.code() == ErrorCode::kInvalidKeySize);
    REQUIRE(badErr.message() == "aes: invalid key size 20");
  } else {
    REQUIRE(badErr.code() == ErrorCode::kInvalidBase64);
    REQUIRE(IsBase64Message(badErr.message(), decoded.offset));
  }

  // The input as a plaintext. Each side opens what the other sealed: Encrypt's text with the
  // Sealer (keyed once; Sealer::Open is held to Decrypt above), the Sealer's with Decrypt.
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const auto [sealed, err] = noltcrypt::Encrypt(text, kKeys[k]);
    REQUIRE(!err);
    REQUIRE(sealed.size() == noltcrypt::SealedTextSize(size));
    RequireSealedAsOpenSsl(sealed, kKeys[k], text, {});
    const auto opened = Sealers()[k].Open(sealed);
    REQUIRE(!opened.error && opened.value == text);
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const auto [sealed, err] = Sealers()[k].Seal(text, kAd);
    REQUIRE(!err && sealed.size() == noltcrypt::SealedTextSize(size));
    RequireSealedAsOpenSsl(sealed, kKeys[k], text, kAd);
    REQUIRE(noltcrypt::Decrypt(sealed, kKeys[k], kAd).value == text);
    REQUIRE(Sealers()[k].Open(sealed).error.code() == ErrorCode::kAuthenticationFailed);
    const auto any = noltcrypt::OpenWithAny(Sealers(), sealed, kAd);
    REQUIRE(!any.error && any.value.text == text && any.value.keyIndex == k);
  }
  const auto [badSealed, badSealErr] = noltcrypt::Encrypt(text, kBadKey);
  REQUIRE(badSealed.empty() && badSealErr.code() == ErrorCode::kInvalidKeySize);
  return 0;
}
