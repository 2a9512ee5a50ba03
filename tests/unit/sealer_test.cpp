// SPDX-License-Identifier: Apache-2.0
// The keyed Sealer, associated data and GenerateKey: texts cross freely between a Sealer
// and Encrypt/Decrypt, associated data binds a text to its place, and an independent
// opener (OpenSSL's EVP called here directly) agrees with both.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "sealer_util.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using test::MakeKey;
using test::OpenSslBase64;
using test::OpenSslUnbase64;
using Key = std::vector<std::uint8_t>;

using test::MustNew;
using test::RandomText;

// Sizes other than 16 and 24 fall through to AES-256. EVP takes no key length, so it would read 32
// bytes from a shorter key; callers pass only 16, 24 or 32 byte keys.
const EVP_CIPHER* GcmFor(std::size_t keySize) {
  return keySize == 16 ? EVP_aes_128_gcm() : keySize == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL's one-shot way, written here without any of the library's code.
std::string EvpSeal(const std::string& plaintext, const Key& key, const std::string& ad) {
  // A fixed nonce, 0xc0 to 0xcb, keeps the result repeatable. It goes in front of the ciphertext,
  // which is where the library's opener has to find it.
  std::array<std::uint8_t, kNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xc0 + i);
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  // The layout is nonce, ciphertext, tag: for 13 bytes of plaintext that is 12 + 13 + 16 = 41
  // bytes, with the ciphertext at 12 and the tag at 25.
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  int n = 0;
  // OpenSSL's GCM takes a 12-byte nonce unless told otherwise, so kNonceSize needs no extra
  // control call here.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), GcmFor(key.size()), nullptr, key.data(), nonce.data()),
            1);
  // A null output pointer tells EVP that these bytes are associated data. They have to go in
  // before any plaintext does.
  EXPECT_EQ(
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(ad.data()),
                        static_cast<int>(ad.size())),
      1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &n,
                              reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  // In GCM the final call writes no bytes, so passing the start of `out` leaves the nonce there
  // intact. The tag can be fetched only after it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kNonceSize + plaintext.size()),
            1);
  return OpenSslBase64(out);
}

// A failed authentication comes back as nullopt, not as an empty string, so a comparison with an
// empty expected text still tells failure from success.
std::optional<std::string> EvpOpen(const std::string& sealed, const Key& key,
                                   const std::string& ad) {
  auto bytes = OpenSslUnbase64(sealed);
  // Keeps the subtraction below from wrapping. Exactly 28 bytes, a nonce and a tag around an empty
  // plaintext, goes on.
  if (bytes.size() < kOverhead) return std::nullopt;
  const std::size_t size = bytes.size() - kOverhead;
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(size, '\0');
  int n = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), GcmFor(key.size()), nullptr, key.data(), bytes.data()),
            1);
  EXPECT_EQ(
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(ad.data()),
                        static_cast<int>(ad.size())),
      1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &n,
                              bytes.data() + kNonceSize, static_cast<int>(size)),
            1);
  // The expected tag has to be set before the final call, since that call does the comparison.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                bytes.data() + kNonceSize + size),
            1);
  // `out` already holds deciphered bytes by now, but they are unauthenticated until this succeeds,
  // so on failure they are dropped. GCM writes nothing to the output pointer here.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes.data(), &n) != 1) return std::nullopt;
  return out;
}

// Both functions get the raw key and the Sealer so that all rows share one signature, and each
// uses just one of the two. The caller must build the Sealer from that same key, or the mixed rows
// cannot open what they sealed.
struct Way {
  const char* name;
  std::function<Result<std::string>(std::string_view, const Key&, const Sealer&, std::string_view)>
      seal;
  std::function<Result<std::string>(std::string_view, const Key&, const Sealer&, std::string_view)>
      open;
};

// Every pairing of the keyed and the one-shot calls, each side with and without a Sealer.
const Way kWays[] = {
    {"Sealer to Sealer",
     [](std::string_view p, const Key&, const Sealer& s, std::string_view ad) {
       return s.Seal(p, ad);
     },
     [](std::string_view t, const Key&, const Sealer& s, std::string_view ad) {
       return s.Open(t, ad);
     }},
    {"Sealer to Decrypt",
     [](std::string_view p, const Key&, const Sealer& s, std::string_view ad) {
       return s.Seal(p, ad);
     },
     [](std::string_view t, const Key& k, const Sealer&, std::string_view ad) {
       return Decrypt(t, k, ad);
     }},
    {"Encrypt to Sealer",
     [](std::string_view p, const Key& k, const Sealer&, std::string_view ad) {
       return Encrypt(p, k, ad);
     },
     [](std::string_view t, const Key&, const Sealer& s, std::string_view ad) {
       return s.Open(t, ad);
     }},
    {"Encrypt to Decrypt",
     [](std::string_view p, const Key& k, const Sealer&, std::string_view ad) {
       return Encrypt(p, k, ad);
     },
     [](std::string_view t, const Key& k, const Sealer&, std::string_view ad) {
       return Decrypt(t, k, ad);
     }},
};

// Runs 3 key sizes, 4 ways, 9 texts and 4 associated data values, 432 round trips in all. One
// Sealer serves every case of its key size, so state left by one text would show in the next.
TEST(Sealer, RoundTripsEveryWayWithAndWithoutAssociatedData) {
  // Texts one byte short of a window, exactly one window and one byte past it catch mistakes at
  // the edge where processing moves to the next window.
  const std::size_t w = aead::kWindow;
  const std::string texts[] = {"",
                               "x",
                               "hello, world!",
                               RandomText(16, 12),  // short strings that grow past their own buffer
                               RandomText(29, 13),
                               RandomText(w - 1, 1),
                               RandomText(w, 2),
                               RandomText(w + 1, 3),
                               RandomText(std::size_t{1} << 20, 4)};
  // The explicit length 2 matters: built from the literal alone, the string would stop at the NUL
  // and repeat the empty case. The last value is itself longer than a window.
  const std::string ads[] = {"", "row 17", std::string("\0\xff", 2), RandomText(w + 5, 5)};
  for (std::size_t keySize : {kKeySize128, kKeySize192, kKeySize256}) {
    const Key key = MakeKey(keySize);
    const Sealer sealer = MustNew(key);
    for (const Way& way : kWays) {
      for (const std::string& text : texts) {
        for (const std::string& ad : ads) {
          SCOPED_TRACE(testing::Message() << way.name << ", key " << keySize << ", text "
                                          << text.size() << ", ad " << ad.size());
          auto [sealed, err] = way.seal(text, key, sealer, ad);
          ASSERT_FALSE(err) << err;
          EXPECT_EQ(sealed.size(), SealedTextSize(text.size()));
          auto [opened, err2] = way.open(sealed, key, sealer, ad);
          ASSERT_FALSE(err2) << err2;
          EXPECT_EQ(opened, text);
        }
      }
    }
  }
}

TEST(Sealer, OtherAssociatedDataFailsAuthentication) {
  const Key key = MakeKey(kKeySize256);
  const Sealer sealer = MustNew(key);
  const std::string ad = "user 42, column email";
  // Each wrong one beside the right one.
  std::vector<std::string> wrong = {"", "user 43, column email", ad + '\0', ad.substr(1)};
  // The 21 bytes of `ad` have 168 bits, so a step of 5 gives 34 flips, bits 0 to 165. A step below
  // 8 touches every byte, and as 5 and 8 share no factor, every bit position within a byte gets
  // its turn.
  for (std::size_t bit = 0; bit < ad.size() * 8; bit += 5) {
    std::string flipped = ad;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    wrong.push_back(flipped);
  }
  for (const Way& way : kWays) {
    for (const std::string& text : {std::string("secret"), RandomText(70'000, 6)}) {
      const std::string sealed = way.seal(text, key, sealer, ad).value;
      for (const std::string& other : wrong) {
        SCOPED_TRACE(testing::Message() << way.name << ", text " << text.size() << ", ad "
                                        << testing::PrintToString(other));
        // Nothing may come back with the error, even for the 70,000-byte text, where much could
        // have been deciphered before the tag at the end was compared.
        auto [opened, err] = way.open(sealed, key, sealer, other);
        EXPECT_EQ(err.code(), ErrorCode::kAuthenticationFailed);
        EXPECT_EQ(err.message(), "gcm: message authentication failed");
        EXPECT_TRUE(opened.empty());
      }
      // Some where the text was sealed with none.
      const std::string plain = way.seal(text, key, sealer, "").value;
      // The reverse case: associated data given for a text sealed without it must be refused, not
      // ignored.
      EXPECT_EQ(way.open(plain, key, sealer, ad).error.code(), ErrorCode::kAuthenticationFailed)
          << way.name;
    }
  }
}

// Round trips inside the library would still pass if sealing and opening shared one mistake, such
// as a wrong layout. Opening the library's texts with EVP, and EVP's texts with the library, rules
// that out for each key size.
TEST(Sealer, AgreesWithOpenSslCalledDirectly) {
  for (std::size_t keySize : {kKeySize128, kKeySize192, kKeySize256}) {
    const Key key = MakeKey(keySize, 3);
    const Sealer sealer = MustNew(key);
    for (const std::string& ad : {std::string(), std::string("ad"), RandomText(1000, 7)}) {
      for (const std::string& text : {std::string(), RandomText(13, 8), RandomText(40'000, 9)}) {
        SCOPED_TRACE(testing::Message()
                     << "key " << keySize << ", ad " << ad.size() << ", text " << text.size());
        EXPECT_EQ(EvpOpen(sealer.Seal(text, ad).value, key, ad), text);
        EXPECT_EQ(EvpOpen(Encrypt(text, key, ad).value, key, ad), text);
        const std::string theirs = EvpSeal(text, key, ad);
        EXPECT_EQ(sealer.Open(theirs, ad).value, text);
        EXPECT_EQ(Decrypt(theirs, key, ad).value, text);
      }
    }
  }
}

// Without associated data the texts are exactly Encrypt's: the two-argument calls and the
// keyed ones open each other's texts, and an empty view is the same as none.
TEST(Sealer, NoAssociatedDataIsTheTwoArgumentForm) {
  const Key key = MakeKey(kKeySize192);
  const Sealer sealer = MustNew(key);
  const std::string text = RandomText(300, 10);
  // Each line crosses from one form to the other, so a form that bound something extra for missing
  // associated data would fail to open.
  EXPECT_EQ(Decrypt(sealer.Seal(text).value, key).value, text);
  EXPECT_EQ(sealer.Open(Encrypt(text, key).value).value, text);
  EXPECT_EQ(Decrypt(Encrypt(text, key, std::string_view()).value, key).value, text);
  // EvpOpen still makes its associated data call, with length zero, which adds nothing to what GCM
  // authenticates.
  EXPECT_EQ(EvpOpen(sealer.Seal(text).value, key, ""), text);
}

TEST(Sealer, NewAcceptsOnlySixteenTwentyFourAndThirtyTwoByteKeys) {
  // The range takes in both neighbours of each valid size, as well as zero and twice the largest
  // size.
  for (std::size_t n = 0; n <= 64; ++n) {
    auto [sealer, err] = Sealer::New(MakeKey(n));
    if (n == 16 || n == 24 || n == 32) {
      ASSERT_FALSE(err) << n;
      // Opening with the raw key shows that the Sealer really uses the bytes it was given, not
      // merely that it accepted their number.
      EXPECT_EQ(Decrypt(sealer.Seal("x").value, MakeKey(n)).value, "x") << n;
      continue;
    }
    EXPECT_EQ(err.code(), ErrorCode::kInvalidKeySize) << n;
    // This message names the size that was passed, while the Sealer handed back reports size 0.
    // For n = 17, New says 17 and a later Seal says 0.
    EXPECT_EQ(err.message(), "aes: invalid key size " + std::to_string(n));
    // What comes back is an empty Sealer.
    EXPECT_EQ(sealer.Seal("x").error.message(), "aes: invalid key size 0") << n;
  }
}

TEST(Sealer, EmptySealersFailAsAZeroLengthKey) {
  const Key key = MakeKey(kKeySize256);
  Sealer moved = MustNew(key);
  const std::string sealed = moved.Seal("text").value;
  // The key travels from `moved` to `taker` by construction and on to `assigned` by assignment,
  // leaving one emptied Sealer from each kind of move.
  Sealer taker = std::move(moved);
  Sealer assigned;
  assigned = std::move(taker);
  ASSERT_EQ(assigned.Open(sealed).value, "text");

  const Sealer defaulted;
  // The moved-from objects are used on purpose. as_const makes all three pointers `const Sealer*`;
  // a braced list of mixed pointer types would not compile.
  for (const Sealer* empty : {&defaulted, &std::as_const(moved), &std::as_const(taker)}) {
    auto [s, err] = empty->Seal("text");
    EXPECT_EQ(err.code(), ErrorCode::kInvalidKeySize);
    EXPECT_EQ(err.message(), "aes: invalid key size 0");
    EXPECT_TRUE(s.empty());
    auto [o, err2] = empty->Open(sealed);
    EXPECT_EQ(err2.message(), "aes: invalid key size 0");
    EXPECT_TRUE(o.empty());
    // Not base64 comes first, as with Decrypt.
    EXPECT_EQ(empty->Open("no!").error.message(), "illegal base64 data at input byte 2");
  }
  // Moving a Sealer onto itself keeps it.
  Sealer& alias = assigned;
  // The move goes through a reference because compilers may warn about a direct self-move. A move
  // that cleared its target first would lose the key here.
  assigned = std::move(alias);
  EXPECT_EQ(assigned.Open(sealed).value, "text");
}

// Two GCM texts under one key and nonce give away the XOR of their plaintexts and weaken
// authentication, so repeats matter. With 96-bit random nonces, a chance repeat among 1000 is far
// too unlikely to disturb the test.
TEST(Sealer, SealsUnderFreshNonces) {
  const Sealer sealer = MustNew(MakeKey(kKeySize128));
  std::set<std::vector<std::uint8_t>> nonces;
  for (int i = 0; i < 1000; ++i) {
    const auto bytes = OpenSslUnbase64(sealer.Seal("same").value);
    nonces.emplace(bytes.begin(), bytes.begin() + kNonceSize);
  }
  EXPECT_EQ(nonces.size(), 1000u);
}

TEST(Sealer, FailedOpensLeaveTheContextsUsable) {
  const Key key = MakeKey(kKeySize256);
  const Sealer sealer = MustNew(key);
  const std::string big = RandomText(50'000, 11);
  const std::string sealed = sealer.Seal(big, "ad").value;
  // Each round ends with a good open, so anything a failed one left behind in a shared context
  // would show there, and the next round starts from a context that has just succeeded.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sealer.Open(sealed, "other").error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_EQ(sealer.Open(Encrypt(big, MakeKey(kKeySize256, 2)).value).error.code(),
              ErrorCode::kAuthenticationFailed);
    // 1000 characters are 250 whole groups, so the cut text is still valid base64 and the failure
    // comes from authentication.
    EXPECT_EQ(sealer.Open(sealed.substr(0, 1000)).error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_EQ(sealer.Open(sealed, "ad").value, big);
  }
}

TEST(GenerateKey, FillsValidSizesWithFreshBytes) {
  for (std::size_t n = 0; n <= 64; ++n) {
    // The 0xaa fill lets the refused sizes show that not one byte was written.
    Key key(n, 0xaa);
    const Error err = GenerateKey(key);
    if (n != 16 && n != 24 && n != 32) {
      EXPECT_EQ(err.code(), ErrorCode::kInvalidKeySize) << n;
      EXPECT_EQ(err.message(), "aes: invalid key size " + std::to_string(n));
      EXPECT_EQ(key, Key(n, 0xaa)) << "untouched";
      continue;
    }
    ASSERT_FALSE(err) << err;
    Key again(n);
    ASSERT_FALSE(GenerateKey(again));
    // Two calls must differ. Even at 16 bytes, equal random keys have a chance of 1 in 2^128.
    EXPECT_NE(key, again) << n;
    // All 0xaa, or any one byte value throughout, would be no key at all.
    EXPECT_GT(std::set<std::uint8_t>(key.begin(), key.end()).size(), n / 4) << n;
    const Sealer sealer = MustNew(key);
    EXPECT_EQ(Decrypt(sealer.Seal("k").value, key).value, "k");
  }
}

TEST(SealedTextSize, NeverWraps) {
  constexpr std::size_t kMax = SIZE_MAX;
  // The largest plaintext whose text fits: its groups times 4 is the largest multiple of 4.
  constexpr std::size_t kLastGroups = kMax / 4;
  // A text takes (plaintext + 30) / 3 groups, and 30 / 3 = 10 of them are taken off here. With G =
  // kLastGroups, kLastFit + 30 is 3G + 2, which still divides down to G. One byte more makes G + 1
  // groups, and 4(G + 1) no longer fits in size_t.
  constexpr std::size_t kLastFit = (kLastGroups - (kOverhead + 2) / 3) * 3 + 2;
  struct Case {
    std::size_t plaintext, text;
  };
  const Case cases[] = {
      {0, 40},
      {13, 56},
      {kLastFit, kLastGroups * 4},
      {kLastFit + 1, kMax},
      {kLastFit + 3, kMax},
      {kMax - kOverhead, kMax},
      {kMax - 1, kMax},
      {kMax, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SealedTextSize(c.plaintext), c.text) << c.plaintext;
  }
  // Besides the value, this shows that the function can be used in constant expressions.
  static_assert(SealedTextSize(kMax) == kMax);
  // Below the edge it is exactly the base64 length of plaintext + overhead.
  for (std::size_t n = 0; n < 100; ++n) {
    EXPECT_EQ(SealedTextSize(n), (n + kOverhead + 2) / 3 * 4) << n;
  }
  for (std::size_t n = kLastFit - 9; n <= kLastFit; ++n) {
    // The same formula with the 30 taken out of the division: (n + 30) / 3 equals n / 3 + 10. It
    // covers the last ten sizes that still fit.
    EXPECT_EQ(SealedTextSize(n), (n / 3 + 10) * 4) << n;
  }
}

}  // namespace
}  // namespace noltcrypt
