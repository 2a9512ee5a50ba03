// SPDX-License-Identifier: Apache-2.0
// Encrypt, Sealer::Seal and OpenWithAny on arbitrary bytes as the plaintext, under fixed keys
// of every size, with and without associated data: each sealed text must be exactly the one
// OpenSSL makes under its nonce, in the reference's base64, and must open again, by the
// other side's call (Encrypt's by the Sealer, the Sealer's by Decrypt and OpenWithAny); a
// key of a bad size seals nothing.
#include <cstdint>
#include <string_view>

#include "gcm_reference.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace {

using noltcrypt::ErrorCode;
using namespace noltcrypt::fuzz;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each side opens what the other sealed: Encrypt's text with the Sealer (keyed once;
  // decrypt_fuzz holds Sealer::Open to Decrypt), the Sealer's with Decrypt.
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
