// SPDX-License-Identifier: Apache-2.0
// The pooled contexts are re-armed with only a nonce, over and over. Every text they make
// must be the one a fresh context keyed by OpenSSL's one-shot calls makes, byte for byte,
// and every text such a context makes must open: random keys, nonces, lengths and
// associated data, both directions, on contexts that have just sealed, opened or failed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "aead.hpp"
#include "core_util.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using Key = std::vector<std::uint8_t>;
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const EVP_CIPHER* GcmFor(std::size_t keySize) {
  return keySize == 16 ? EVP_aes_128_gcm() : keySize == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// A fresh context per call, keyed and armed by EVP_EncryptInit_ex2, the tag by ctrl.
std::string ReferenceSeal(const Key& key, const aead::Nonce& nonce, const std::string& text,
                          const std::optional<std::string>& ad) {
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.resize(kNonceSize + text.size() + kTagSize);
  int n = 0;
  bool ok =
      EVP_EncryptInit_ex2(ctx.get(), GcmFor(key.size()), key.data(), nonce.data(), nullptr) == 1;
  if (ad) {
    ok = ok &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(*ad), static_cast<int>(ad->size())) == 1;
  }
  ok = ok &&
       EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n, Bytes(text),
                         static_cast<int>(text.size())) == 1 &&
       EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + n, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           out.data() + kNonceSize + text.size()) == 1;
  EXPECT_TRUE(ok);
  return test::OpenSslBase64(out);
}

std::optional<std::string> ReferenceOpen(const Key& key, const std::string& sealed,
                                         const std::optional<std::string>& ad) {
  std::vector<std::uint8_t> raw = test::OpenSslUnbase64(sealed);
  if (raw.size() < kOverhead) return std::nullopt;
  const std::size_t size = raw.size() - kOverhead;
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(size, '\0');
  int n = 0;
  bool ok =
      EVP_DecryptInit_ex2(ctx.get(), GcmFor(key.size()), key.data(), raw.data(), nullptr) == 1;
  if (ad) {
    ok = ok &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(*ad), static_cast<int>(ad->size())) == 1;
  }
  ok = ok &&
       EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &n,
                         raw.data() + kNonceSize, static_cast<int>(size)) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                           raw.data() + kNonceSize + size) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()) + n, &n) == 1;
  if (!ok) return std::nullopt;
  return out;
}

// Mostly short texts, where arming is most of the work, some past one window.
std::size_t RandomLength(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return 0;
    case 1:
      return aead::kWindow - 8 + rng() % 40;
    case 2:
      return rng() % (3 * aead::kWindow);
    default:
      return rng() % 200;
  }
}

struct Case {
  std::string text;
  std::optional<std::string> ad;  // none: the core is given an empty view
  aead::Nonce nonce;
};

Case RandomCase(std::mt19937& rng) {
  Case c;
  c.text = test::RandomText(RandomLength(rng), static_cast<unsigned>(rng()));
  if (rng() % 3 != 0) c.ad = test::RandomText(rng() % 70, static_cast<unsigned>(rng()));
  for (auto& b : c.nonce) b = static_cast<std::uint8_t>(rng());
  return c;
}

// The way under test: one Sealer's pooled contexts, or a context keyed per call.
struct Way {
  Result<std::string> (*seal)(const Sealer&, const Key&, const aead::Nonce&, std::string_view,
                              std::string_view);
  Result<std::string> (*open)(const Sealer&, const Key&, std::string_view, std::string_view);
};

constexpr Way kPooled = {
    [](const Sealer& sealer, const Key&, const aead::Nonce& nonce, std::string_view text,
       std::string_view ad) { return test::SealWithNonce(sealer, nonce, text, ad); },
    [](const Sealer& sealer, const Key&, std::string_view sealed, std::string_view ad) {
      return test::OpenWith(sealer, sealed, ad);
    }};

constexpr Way kKeyedPerCall = {
    [](const Sealer&, const Key& key, const aead::Nonce& nonce, std::string_view text,
       std::string_view ad) { return test::SealWithNonce(text, key, nonce, ad); },
    [](const Sealer&, const Key& key, std::string_view sealed, std::string_view ad) {
      return test::OpenWithKey(sealed, key, ad);
    }};

void Differential(unsigned seed, const Way& way) {
  std::mt19937 rng(seed);
  for (std::size_t keySize : {kKeySize128, kKeySize192, kKeySize256}) {
    const Key key = test::MakeKey(keySize, static_cast<std::uint8_t>(rng()));
    auto [sealer, err] = Sealer::New(key);
    ASSERT_FALSE(err) << err;
    for (int round = 0; round < 150; ++round) {
      const Case c = RandomCase(rng);
      const std::string_view ad = c.ad ? std::string_view(*c.ad) : std::string_view();
      SCOPED_TRACE(testing::Message()
                   << "key " << keySize << ", round " << round << ", text " << c.text.size()
                   << ", ad " << (c.ad ? std::to_string(c.ad->size()) : "none"));
      const std::string expected = ReferenceSeal(key, c.nonce, c.text, c.ad);
      {
        auto [sealed, sealErr] = way.seal(sealer, key, c.nonce, c.text, ad);
        ASSERT_FALSE(sealErr) << sealErr;
        ASSERT_EQ(sealed, expected);
      }
      {
        auto [opened, openErr] = way.open(sealer, key, expected, ad);
        ASSERT_FALSE(openErr) << openErr;
        ASSERT_EQ(opened, c.text);
      }
      // A failed open now and then: the context it leaves behind must arm as a fresh one.
      if (rng() % 4 == 0) {
        std::string altered = expected;
        altered[rng() % (altered.size() - 2)] ^= 0x01;
        const auto failed = way.open(sealer, key, altered, ad);
        EXPECT_TRUE(failed.error) << "altered text opened";
        EXPECT_TRUE(failed.value.empty());
      }
      // The other way round: a text under a fresh random nonce opens by the reference.
      if (rng() % 2 == 0) {
        auto [fresh, freshErr] = sealer.Seal(c.text, ad);
        ASSERT_FALSE(freshErr) << freshErr;
        EXPECT_EQ(ReferenceOpen(key, fresh, c.ad), c.text);
      }
    }
  }
}

TEST(Arming, PooledContextsSealAndOpenAsFreshOnes) { Differential(1, kPooled); }

TEST(Arming, ContextsKeyedPerCallSealAndOpenAsTheReference) { Differential(2, kKeyedPerCall); }

// The same nonce armed twice in a row on one direction, and directions interleaved on
// one slot: no state of the previous call may leak into the next.
TEST(Arming, RepeatedAndInterleavedArmingOnOneSlot) {
  const Key key = test::MakeKey(kKeySize256, 9);
  auto [sealer, err] = Sealer::New(key);
  ASSERT_FALSE(err) << err;
  std::mt19937 rng(3);
  const Case c = RandomCase(rng);
  const std::string expected = ReferenceSeal(key, c.nonce, c.text, c.ad);
  const std::string_view ad = c.ad ? std::string_view(*c.ad) : std::string_view();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(test::SealWithNonce(sealer, c.nonce, c.text, ad).value, expected) << i;
    EXPECT_EQ(test::OpenWith(sealer, expected, ad).value, c.text) << i;
    EXPECT_EQ(test::OpenWith(sealer, expected, "not the ad").error.code(),
              ErrorCode::kAuthenticationFailed);
  }
}

}  // namespace
}  // namespace noltcrypt
