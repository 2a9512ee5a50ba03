// SPDX-License-Identifier: Apache-2.0
// Decrypt, Sealer::Open and OpenWithAny on arbitrary text under fixed keys of every size,
// and a key of a bad size, with and without associated data. Every outcome is checked
// against the reference decoder and against OpenSSL itself: a success must be a text that
// really authenticates under that key, a failure must be the one error the rules name.
// Sealer::Open must agree with Decrypt exactly. (The same bytes as a plaintext to seal are
// seal_fuzz's.)
//
// The sealed texts in corpus/decrypt_fuzz were made under FuzzKey(16), (24) and (32);
// changing FuzzKey makes them fail authentication and the fuzzer starts blind.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gcm_reference.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "reference_base64.hpp"

namespace {

using noltcrypt::ErrorCode;
using namespace noltcrypt::fuzz;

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
  return 0;
}
