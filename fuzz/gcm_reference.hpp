// SPDX-License-Identifier: Apache-2.0
// What decrypt_fuzz and seal_fuzz share: the fixed keys of every size, a Sealer keyed once
// for each, and OpenSSL itself as the reference, one context per key and direction keyed
// once for the process, so that a run costs what the library does, not what the checking
// does.
#ifndef NOLTCRYPT_FUZZ_GCM_REFERENCE_HPP
#define NOLTCRYPT_FUZZ_GCM_REFERENCE_HPP

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "reference_base64.hpp"

namespace noltcrypt::fuzz {

[[noreturn]] inline void Fail(const char* what, int line) {
  std::fprintf(stderr, "fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(cond) ((cond) ? (void)0 : ::noltcrypt::fuzz::Fail(#cond, __LINE__))

inline std::vector<std::uint8_t> FuzzKey(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0xa0 + size + 7 * i);
  return key;
}

inline const std::array<std::vector<std::uint8_t>, 3> kKeys = {FuzzKey(16), FuzzKey(24),
                                                               FuzzKey(32)};
inline const std::vector<std::uint8_t> kBadKey = FuzzKey(20);
inline constexpr std::string_view kAd = "fuzz: row 1";

inline const std::array<noltcrypt::Sealer, 3>& Sealers() {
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
inline OpenSslGcm& OpenSsl(const std::vector<std::uint8_t>& key) {
  static auto* gcm = new std::array<OpenSslGcm, 3>{OpenSslGcm(kKeys[0]), OpenSslGcm(kKeys[1]),
                                                   OpenSslGcm(kKeys[2])};
  return (*gcm)[key.size() == 16 ? 0 : key.size() == 24 ? 1 : 2];
}

inline std::optional<std::string> OpenWithOpenSsl(const std::string& sealed,
                                                  const std::vector<std::uint8_t>& key,
                                                  std::string_view ad = {}) {
  return OpenSsl(key).Open(sealed, ad);
}

// A text the library sealed is exactly the one OpenSSL makes under its nonce, in the
// reference's base64: one form, padded, no line breaks.
inline void RequireSealedAsOpenSsl(const std::string& sealed, const std::vector<std::uint8_t>& key,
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

}  // namespace noltcrypt::fuzz

#endif  // NOLTCRYPT_FUZZ_GCM_REFERENCE_HPP
