// SPDX-License-Identifier: Apache-2.0
// Decrypt, Sealer::Open and OpenWithAny on arbitrary text under fixed keys of every size,
// and a key of a bad size, with and without associated data. Every outcome is checked
// against the reference decoder and against OpenSSL itself: a success must be a text that
// really authenticates under that key, a failure must be the one error the rules name.
// Sealer::Open must agree with Decrypt exactly. Encrypt and Seal of the same bytes must
// open to them again.
//
// The sealed texts in corpus/decrypt_fuzz were made under FuzzKey(16), (24) and (32);
// changing FuzzKey makes them fail authentication and the fuzzer starts blind.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// Opens nonce || ciphertext || tag with OpenSSL directly; nothing when the tag is wrong.
std::optional<std::string> OpenWithOpenSsl(const std::string& sealed,
                                           const std::vector<std::uint8_t>& key,
                                           std::string_view ad = {}) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t textSize = sealed.size() - noltcrypt::kOverhead;
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  REQUIRE(ctx != nullptr);
  REQUIRE(EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), bytes) == 1);
  std::string out(textSize, '\0');
  int n = 0;
  REQUIRE(EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                            reinterpret_cast<const unsigned char*>(ad.data()),
                            static_cast<int>(ad.size())) == 1);
  REQUIRE(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                            bytes + noltcrypt::kNonceSize, static_cast<int>(textSize)) == 1);
  std::array<unsigned char, 16> tag;
  std::copy(bytes + sealed.size() - noltcrypt::kTagSize, bytes + sealed.size(), tag.begin());
  REQUIRE(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1);
  int last = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), tag.data(), &last) != 1) return std::nullopt;
  return out;
}

std::string Base64Message(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const noltcrypt::reference::Decoded decoded = noltcrypt::reference::Decode(text);

  std::optional<std::size_t> firstOpening;
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const auto& key = kKeys[k];
    const auto [opened, err] = noltcrypt::Decrypt(text, key);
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
    if (!err && !firstOpening) firstOpening = k;
    if (!err) {
      REQUIRE(decoded.ok);
      REQUIRE(decoded.bytes.size() >= noltcrypt::kOverhead);
      REQUIRE(opened.size() == decoded.bytes.size() - noltcrypt::kOverhead);
      REQUIRE(OpenWithOpenSsl(decoded.bytes, key) == opened);
      const auto again = noltcrypt::Decrypt(text, key);
      REQUIRE(!again.error && again.value == opened);
      continue;
    }
    REQUIRE(opened.empty());
    switch (err.code()) {
      case ErrorCode::kInvalidBase64:
        REQUIRE(!decoded.ok);
        REQUIRE(err.message() == Base64Message(decoded.offset));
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
  }

  // OpenWithAny opens with the first key that Decrypt opens with, and otherwise fails as
  // Decrypt under the last key did.
  const auto any = noltcrypt::OpenWithAny(Sealers(), text);
  if (firstOpening) {
    REQUIRE(!any.error && any.value.keyIndex == *firstOpening);
    REQUIRE(any.value.text == noltcrypt::Decrypt(text, kKeys[*firstOpening]).value);
  } else {
    const auto last = noltcrypt::Decrypt(text, kKeys.back());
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
    REQUIRE(badErr.message() == Base64Message(decoded.offset));
  }

  // The input as a plaintext.
  for (const auto& key : kKeys) {
    const auto [sealed, err] = noltcrypt::Encrypt(text, key);
    REQUIRE(!err);
    REQUIRE(sealed.size() == noltcrypt::SealedTextSize(size));
    const auto sealedBytes = noltcrypt::reference::Decode(sealed);
    REQUIRE(sealedBytes.ok && OpenWithOpenSsl(sealedBytes.bytes, key) == text);
    const auto [opened, err2] = noltcrypt::Decrypt(sealed, key);
    REQUIRE(!err2);
    REQUIRE(opened == text);
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k) {
    const auto [sealed, err] = Sealers()[k].Seal(text, kAd);
    REQUIRE(!err && sealed.size() == noltcrypt::SealedTextSize(size));
    const auto sealedBytes = noltcrypt::reference::Decode(sealed);
    REQUIRE(sealedBytes.ok && OpenWithOpenSsl(sealedBytes.bytes, kKeys[k], kAd) == text);
    REQUIRE(noltcrypt::Decrypt(sealed, kKeys[k], kAd).value == text);
    REQUIRE(noltcrypt::Decrypt(sealed, kKeys[k]).error.code() == ErrorCode::kAuthenticationFailed);
    const auto any = noltcrypt::OpenWithAny(Sealers(), sealed, kAd);
    REQUIRE(!any.error && any.value.text == text && any.value.keyIndex == k);
  }
  const auto [badSealed, badSealErr] = noltcrypt::Encrypt(text, kBadKey);
  REQUIRE(badSealed.empty() && badSealErr.code() == ErrorCode::kInvalidKeySize);
  return 0;
}
