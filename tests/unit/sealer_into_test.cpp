// SPDX-License-Identifier: Apache-2.0
// SealInto and OpenInto: the texts, errors and order of Seal and Open, written into a
// string the caller keeps, whose buffer is reused and whose old bytes never linger.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"
#include "sealer_util.hpp"
#include "test_util.hpp"

namespace noltcrypt {
namespace {

using Key = std::vector<std::uint8_t>;
using test::MustNew;
using test::RandomText;

// Every way an open can fail, and a few that succeed: OpenInto must say exactly what Open
// says, for a keyed Sealer and an empty one.
TEST(SealerInto, OpenIntoFailsAsOpenDoes) {
  const Key key = test::MakeKey(kKeySize256);
  const Sealer sealer = MustNew(key);
  const Sealer empty;
  const std::string good = sealer.Seal("a secret", "ad").value;
  std::string altered = good;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  struct Row {
    const char* what;
    std::string text;
    std::string ad;
  };
  const std::vector<Row> rows = {
      {"good", good, "ad"},
      {"other associated data", good, "da"},
      {"altered", altered, "ad"},
      {"not base64", "abc!", ""},
      {"not base64 late", good.substr(0, 40) + "*" + good.substr(41), "ad"},
      {"unpadded end", good.substr(0, good.size() - 1), "ad"},
      {"too short for a nonce", "AAAAAAAA", ""},
      {"nonce but no tag", test::OpenSslBase64(std::vector<std::uint8_t>(20, 1)), ""},
      {"empty", "", ""},
      {"line breaks", good.substr(0, 10) + "\r\n" + good.substr(10), "ad"},
      {"other key", Encrypt("x", test::MakeKey(kKeySize256, 2)).value, ""},
  };
  for (const Sealer* s : {&sealer, &empty}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << row.what << (s == &empty ? ", empty Sealer" : ""));
      const auto expected = s->Open(row.text, row.ad);
      std::string out = "held before";
      const Error err = s->OpenInto(row.text, row.ad, out);
      EXPECT_EQ(err.code(), expected.error.code());
      EXPECT_EQ(err.message(), expected.error.message());
      EXPECT_EQ(out, expected.value);
      if (err) {
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(SealerInto, SealIntoFailsAsSealDoes) {
  const Sealer empty;
  std::string out = "held before";
  const Error err = empty.SealInto("text", "", out);
  EXPECT_EQ(err.code(), ErrorCode::kInvalidKeySize);
  EXPECT_EQ(err.message(), empty.Seal("text").error.message());
  EXPECT_TRUE(out.empty());
}

// Texts up and down in size through the same two strings: each result is right, opens
// elsewhere, and the buffer moves only when it was too small.
TEST(SealerInto, ReusesTheStringsAcrossSizesUpAndDown) {
  const Key key = test::MakeKey(kKeySize192);
  const Sealer sealer = MustNew(key);
  std::string sealed;
  std::string opened;
  unsigned seed = 1;
  for (const std::size_t n : {0, 13, 1000, 100'000, 20, 70'000, 1, 0, 300'000, 5}) {
    SCOPED_TRACE(n);
    const std::string text = RandomText(n, ++seed);
    const std::string ad = n % 2 ? "row 7" : "";
    const std::size_t size = SealedTextSize(n);
    const bool sealedFits = sealed.capacity() >= size;
    const char* sealedBuffer = sealed.data();
    ASSERT_FALSE(sealer.SealInto(text, ad, sealed));
    ASSERT_EQ(sealed.size(), size);
    EXPECT_EQ(sealedFits, sealed.data() == sealedBuffer);
    EXPECT_EQ(Decrypt(sealed, key, ad).value, text);

    const bool openedFits = opened.capacity() >= n;
    const char* openedBuffer = opened.data();
    ASSERT_FALSE(sealer.OpenInto(sealed, ad, opened));
    EXPECT_EQ(opened, text);
    EXPECT_EQ(openedFits, opened.data() == openedBuffer);
    // A text sealed elsewhere, into the same string.
    ASSERT_FALSE(sealer.OpenInto(Encrypt(text, key, ad).value, ad, opened));
    EXPECT_EQ(opened, text);
  }
}

// The bytes a string held must not stay in its buffer once the call is over: beyond a
// shorter result, and all of them when the call fails. Read through the kept buffer,
// which the calls reuse (checked above).
TEST(SealerInto, WipesWhatTheStringHeld) {
  const Key key = test::MakeKey(kKeySize256);
  const Sealer sealer = MustNew(key);
  // Past two windows, so that a failure late in a text comes after part of it was written.
  const std::string secret = RandomText(40'000, 42);
  const std::string sealed = sealer.Seal(secret).value;
  const auto heldAnywhere = [&](const std::string& s) {
    const std::string_view buffer(s.data(), s.capacity());
    for (std::size_t at = 100; at + 32 <= secret.size(); at += 256) {
      if (buffer.find(std::string_view(secret).substr(at, 32)) != std::string_view::npos) {
        return true;
      }
    }
    return false;
  };
  // Another text, damaged near its end: the open fails after deciphering most of it.
  std::string lateDamage = sealer.Seal(RandomText(39'900, 43)).value;
  lateDamage[lateDamage.size() - 500] = '*';
  std::string out;
  struct Failure {
    const char* what;
    std::string text;
  };
  std::string altered = sealed;
  altered[sealed.size() / 2] = altered[sealed.size() / 2] == 'A' ? 'B' : 'A';
  for (const Failure& f :
       {Failure{"altered", altered}, Failure{"not base64", sealed + "!"},
        Failure{"truncated", sealed.substr(0, 800)}, Failure{"late damage", lateDamage}}) {
    SCOPED_TRACE(f.what);
    ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
    ASSERT_EQ(out, secret);
    ASSERT_TRUE(heldAnywhere(out));
    EXPECT_TRUE(sealer.OpenInto(f.text, "", out));
    EXPECT_TRUE(out.empty());
    EXPECT_GE(out.capacity(), secret.size()) << "the buffer is kept";
    EXPECT_FALSE(heldAnywhere(out));
  }
  // A shorter result, and a sealed text, into a string that held the secret: a short one,
  // and one of several windows, which a buffer this big takes without counting first.
  ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
  const std::string shorter = RandomText(30'000, 44);
  std::string broken = sealer.Seal(shorter).value;  // into lines: it decodes to much less
  for (std::size_t i = 64; i < broken.size(); i += 66) broken.insert(i, "\r\n");
  ASSERT_FALSE(sealer.OpenInto(broken, "", out));
  EXPECT_EQ(out, shorter);
  EXPECT_FALSE(heldAnywhere(out));
  ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
  ASSERT_FALSE(sealer.OpenInto(sealer.Seal("short").value, "", out));
  EXPECT_EQ(out, "short");
  EXPECT_FALSE(heldAnywhere(out));
  ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
  ASSERT_FALSE(sealer.SealInto("short", "", out));
  EXPECT_EQ(sealer.Open(out).value, "short");
  EXPECT_FALSE(heldAnywhere(out));
  // A failed seal, into a string that held the secret.
  ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
  EXPECT_TRUE(Sealer().SealInto("x", "", out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(heldAnywhere(out));
}

// The input may be the very string the result goes into.
TEST(SealerInto, OutMayHoldTheInput) {
  const Key key = test::MakeKey(kKeySize256);
  const Sealer sealer = MustNew(key);
  for (const std::size_t n : {0, 13, 40'000}) {
    const std::string text = RandomText(n, 9);
    std::string s = text;
    ASSERT_FALSE(sealer.SealInto(s, "ad", s));
    EXPECT_EQ(Decrypt(s, key, "ad").value, text);
    ASSERT_FALSE(sealer.OpenInto(s, "ad", s));
    EXPECT_EQ(s, text);
    // Part of the string, and a failure.
    s = sealer.Seal(text).value + "trailing";
    ASSERT_FALSE(sealer.OpenInto(std::string_view(s).substr(0, s.size() - 8), "", s));
    EXPECT_EQ(s, text);
    s = sealer.Seal(text).value;
    EXPECT_EQ(sealer.OpenInto(s, "other", s).code(), ErrorCode::kAuthenticationFailed);
    EXPECT_TRUE(s.empty());
  }
}

// Growing a string moves its bytes to a new buffer and frees the old one: the old one must
// be wiped first. Seen through the allocator: the freed buffer is the next one handed out
// for the same size.
TEST(SealerInto, GrowingWipesTheOldBuffer) {
  const Sealer sealer = MustNew(test::MakeKey(kKeySize128));
  const std::string secret = RandomText(600, 5);
  const std::string sealed = sealer.Seal(secret).value;
  const std::string big = RandomText(1 << 20, 6);
  for (int round = 0; round < 3; ++round) {
    std::string out;
    out.reserve(secret.size());
    ASSERT_FALSE(sealer.OpenInto(sealed, "", out));
    const char* old = out.data();
    ASSERT_FALSE(sealer.SealInto(big, "", out));  // too small: grows
    ASSERT_NE(out.data(), old);
    std::string next;
    next.reserve(secret.size());
    if (next.data() != old) GTEST_SKIP() << "the allocator did not hand the freed buffer out again";
    const std::string_view reused(next.data(), next.capacity());
    EXPECT_EQ(reused.find(std::string_view(secret).substr(100, 32)), std::string_view::npos);
  }
}

}  // namespace
}  // namespace noltcrypt
