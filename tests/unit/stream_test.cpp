// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream: the same texts and the same errors as the one-shot calls,
// whatever the pieces, and nothing from pass 2 that pass 1 did not verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../core_util.hpp"
#include "../test_util.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "stream_access.hpp"

namespace noltcrypt {
namespace {

// `text` cut at random places; some pieces are empty.
std::vector<std::string_view> Split(std::string_view text, unsigned seed, std::size_t pieces) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> cuts{0, text.size()};
  for (std::size_t i = 0; i + 1 < pieces; ++i) cuts.push_back(rng() % (text.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    out.push_back(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  return out;
}

Sealer MakeSealer(std::size_t keySize, std::uint8_t seed = 1) {
  auto sealer = Sealer::New(test::MakeKey(keySize, seed));
  EXPECT_FALSE(sealer.error) << sealer.error;
  return std::move(sealer.value);
}

std::string SealInPieces(SealingStream& stream, std::string_view text, unsigned seed,
                         std::size_t pieces) {
  std::string out;
  for (std::string_view piece : Split(text, seed, pieces)) {
    const std::size_t before = out.size();
    const Error error = stream.Update(piece, out);
    EXPECT_FALSE(error) << error;
    // Whole groups only: what came out so far is always valid unpadded base64.
    EXPECT_EQ(out.size() % 4, 0U);
    EXPECT_LE(out.size() - before, (piece.size() + 14) / 3 * 4 + 4);
  }
  const Error error = stream.Finish(out);
  EXPECT_FALSE(error) << error;
  return out;
}

// What pass 1 and pass 2 gave.
struct Streamed {
  Error error;        // the first error, from whichever call
  std::string text;   // plaintext released
  std::string spool;  // records, as pass 1 made them
  std::size_t keyIndex = 0;
};

// Pass 1 over `pieces`; then pass 2 unless it failed, over `spool` changed by `tamper`.
template <typename Tamper>
Streamed OpenInPieces(std::span<const Sealer> sealers, const std::vector<std::string_view>& pieces,
                      std::string_view ad, Tamper&& tamper) {
  Streamed r;
  auto stream = OpeningStream::New(sealers, ad);
  if ((r.error = stream.error)) return r;
  for (std::string_view piece : pieces) {
    if ((r.error = stream.value.Update(piece, r.spool))) break;
  }
  const std::size_t beforeVerify = r.spool.size();
  if (!r.error) r.error = stream.value.Verify(r.spool);
  if (!r.error) {
    // Verify's one record: what is left of the ciphertext past whole windows, and its tag.
    const std::uint64_t n = stream.value.plaintextSize();
    EXPECT_EQ(r.spool.size() - beforeVerify, n % kStreamWindow + kTagSize);
  }
  if (r.error) {
    EXPECT_EQ(stream.value.NextRecordSize(), 0U);
    std::string none;
    EXPECT_TRUE(stream.value.Release(r.spool, none));
    EXPECT_TRUE(none.empty());
    return r;
  }
  r.keyIndex = stream.value.keyIndex();
  std::string spool = r.spool;
  tamper(spool);
  std::size_t at = 0;
  while (const std::size_t n = stream.value.NextRecordSize()) {
    const std::string_view record = std::string_view(spool).substr(std::min(at, spool.size()), n);
    at += n;
    if ((r.error = stream.value.Release(record, r.text))) break;
  }
  if (!r.error) {
    EXPECT_EQ(at, spool.size()) << "records left over";
  }
  return r;
}

Streamed OpenInPieces(std::span<const Sealer> sealers, std::string_view sealed, unsigned seed,
                      std::size_t pieces, std::string_view ad = {}) {
  return OpenInPieces(sealers, Split(sealed, seed, pieces), ad, [](std::string&) {});
}

std::string WithLineBreaks(std::string_view text, std::size_t width, std::string_view eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(eol);
  }
  return out;
}

const std::vector<std::size_t> kSizes = {0,
                                         1,
                                         2,
                                         3,
                                         13,
                                         aead::kWindow - 1,
                                         aead::kWindow,
                                         aead::kWindow + 1,
                                         kStreamWindow - 1,
                                         kStreamWindow,
                                         kStreamWindow + 1,
                                         2 * kStreamWindow + 17};

TEST(SealingStream, SameTextAsTheCoreForTheSameNonceWhateverThePieces) {
  for (const std::size_t keySize : {kKeySize128, kKeySize192, kKeySize256}) {
    const Sealer sealer = MakeSealer(keySize);
    const aead::Nonce nonce = test::MakeNonce(test::MakeKey(kNonceSize, 9));
    for (const std::size_t size : kSizes) {
      const std::string plaintext = test::RandomText(size, static_cast<unsigned>(size));
      for (const std::string_view ad : {std::string_view{}, std::string_view{"header"}}) {
        const auto expected = test::SealWithNonce(plaintext, test::MakeKey(keySize), nonce, ad);
        ASSERT_FALSE(expected.error);
        for (const std::size_t pieces : {1, 2, 7, 300}) {
          auto stream = StreamAccess::NewSealing(sealer, nonce, ad);
          ASSERT_FALSE(stream.error) << stream.error;
          EXPECT_EQ(
              SealInPieces(stream.value, plaintext, static_cast<unsigned>(size + pieces), pieces),
              expected.value)
              << "key " << keySize << " size " << size << " pieces " << pieces;
        }
      }
    }
  }
}

TEST(SealingStream, FreshNonceEachStreamAndOpensOneShot) {
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::string plaintext = test::RandomText(100000, 3);
  auto a = SealingStream::New(sealer, "ad");
  auto b = SealingStream::New(sealer, "ad");
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  const std::string sa = SealInPieces(a.value, plaintext, 1, 5);
  const std::string sb = SealInPieces(b.value, plaintext, 2, 5);
  EXPECT_NE(sa.substr(0, 16), sb.substr(0, 16));
  for (const std::string& sealed : {sa, sb}) {
    const auto opened = sealer.Open(sealed, "ad");
    ASSERT_FALSE(opened.error) << opened.error;
    EXPECT_EQ(opened.value, plaintext);
    EXPECT_EQ(Decrypt(sealed, test::MakeKey(kKeySize256), "ad").value, plaintext);
  }
}

TEST(SealingStream, RefusesEmptySealerUseAfterEndAndTooMuch) {
  const Sealer empty;
  auto none = SealingStream::New(empty);
  EXPECT_EQ(none.error.code(), ErrorCode::kInvalidKeySize);
  EXPECT_EQ(none.error.message(), "aes: invalid key size 0");

  std::string out;
  SealingStream unset;
  EXPECT_EQ(unset.Update("x", out).code(), ErrorCode::kInternal);
  EXPECT_EQ(unset.Finish(out).code(), ErrorCode::kInternal);

  const Sealer sealer = MakeSealer(kKeySize128);
  auto stream = SealingStream::New(sealer);
  ASSERT_FALSE(stream.error);
  ASSERT_FALSE(stream.value.Update("abc", out));
  ASSERT_FALSE(stream.value.Finish(out));
  EXPECT_EQ(stream.value.Update("x", out).code(), ErrorCode::kInternal);
  EXPECT_EQ(stream.value.Finish(out).code(), ErrorCode::kInternal);

  // The length is checked before a byte is read, so the view never needs to be backed.
  auto big = SealingStream::New(sealer);
  ASSERT_FALSE(big.error);
  std::string sealed;
  const char byte = 'x';
  ASSERT_FALSE(big.value.Update({&byte, 1}, sealed));
  const std::string_view tooLong(&byte, static_cast<std::size_t>(kMaxPlaintextSize));
  const Error error = big.value.Update(tooLong, sealed);
  EXPECT_EQ(error.code(), ErrorCode::kMessageTooLong);
  EXPECT_EQ(error.message(), "gcm: plaintext longer than 68719476704 bytes");
  EXPECT_EQ(big.value.Finish(sealed).code(), ErrorCode::kInternal) << "a failed stream ends";
}

// The bounds the header gives, as functions of the piece: reached at their edges.
std::size_t MostFromFirstUpdate(std::size_t piece) { return 4 * ((piece + 12) / 3); }
std::size_t MostFromLaterUpdate(std::size_t piece) { return 4 * ((piece + 2) / 3); }
constexpr std::size_t kMostFromFinishFirst = 40;  // no Update before it
constexpr std::size_t kMostFromFinishLater = 24;
std::size_t MostRecordsFromUpdate(std::size_t piece) {
  return ((piece + 3) / 4 * 3 + kStreamWindow - 1) / kStreamWindow;
}

TEST(SealingStream, EachCallAppendsNoMoreThanTheHeaderSaysAndReachesItAtTheEdge) {
  const Sealer sealer = MakeSealer(kKeySize128);
  const aead::Nonce nonce = test::MakeNonce(test::MakeKey(kNonceSize, 4));
  bool firstReached = false;
  bool laterReached = false;
  for (std::size_t first = 0; first <= 7; ++first) {
    auto stream = StreamAccess::NewSealing(sealer, nonce, {});
    ASSERT_FALSE(stream.error);
    std::string out;
    ASSERT_FALSE(stream.value.Update(std::string(first, 'a'), out));
    EXPECT_LE(out.size(), MostFromFirstUpdate(first)) << first;
    firstReached = firstReached || out.size() == MostFromFirstUpdate(first);
    // 0 to 2 bytes wait after it, as many as (12 + first) % 3.
    for (std::size_t later = 0; later <= 7; ++later) {
      const std::size_t before = out.size();
      ASSERT_FALSE(stream.value.Update(std::string(later, 'b'), out));
      EXPECT_LE(out.size() - before, MostFromLaterUpdate(later)) << first << " then " << later;
      laterReached = laterReached || out.size() - before == MostFromLaterUpdate(later);
    }
    const std::size_t before = out.size();
    ASSERT_FALSE(stream.value.Finish(out));
    EXPECT_LE(out.size() - before, kMostFromFinishLater);
    EXPECT_EQ(out.size() - before, kMostFromFinishLater) << "every Finish after an Update";
  }
  EXPECT_TRUE(firstReached && laterReached) << "the Update bounds are not tight";
  // Finish straight after New: the nonce and the tag, 28 bytes.
  auto stream = StreamAccess::NewSealing(sealer, nonce, {});
  ASSERT_FALSE(stream.error);
  std::string out;
  ASSERT_FALSE(stream.value.Finish(out));
  EXPECT_LE(out.size(), kMostFromFinishFirst);
  EXPECT_EQ(out.size(), kMostFromFinishFirst);
  EXPECT_EQ(out, test::SealWithNonce("", test::MakeKey(kKeySize128), nonce, {}).value);
}

// The most records one Update can append is reached when the last one left 15 bytes short
// of a record and its tag, with three characters of a group under way, and the piece then
// completes groups of one window and 2 bytes. Pass 1 does not need an authentic text.
TEST(OpeningStream, OneUpdateAppendsNoMoreRecordsThanTheHeaderSaysAndReachesIt) {
  const Sealer sealer = MakeSealer(kKeySize256);
  std::mt19937 rng(14);
  // Two records and 15 bytes after the nonce: 3 * kStreamWindow + 27 bytes in all, 3 more
  // characters, then one window and 2 bytes' worth of characters less those 3.
  const std::size_t firstBytes = kNonceSize + 3 * kStreamWindow + 15;
  ASSERT_EQ(firstBytes % 3, 0U);
  const std::size_t firstChars = firstBytes / 3 * 4 + 3;
  const std::size_t secondChars = (kStreamWindow + 2) / 3 * 4 - 3;
  std::vector<std::uint8_t> bytes((firstChars + secondChars) / 4 * 3 + 3);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string text = test::OpenSslBase64(bytes);
  ASSERT_GE(text.size(), firstChars + secondChars);
  auto stream = OpeningStream::New({&sealer, 1});
  ASSERT_FALSE(stream.error);
  std::string spool;
  ASSERT_FALSE(stream.value.Update(std::string_view(text).substr(0, firstChars), spool));
  ASSERT_EQ(spool.size(), 2 * kStreamRecordSize);
  const std::string_view second = std::string_view(text).substr(firstChars, secondChars);
  ASSERT_FALSE(stream.value.Update(second, spool));
  const std::size_t records = spool.size() / kStreamRecordSize - 2;
  EXPECT_LE(records, MostRecordsFromUpdate(second.size()));
  EXPECT_EQ(records, MostRecordsFromUpdate(second.size()));
}

TEST(OpeningStream, OpensWhatEitherSealWhateverThePiecesAndLineBreaks) {
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::span<const Sealer> keys(&sealer, 1);
  for (const std::size_t size : kSizes) {
    const std::string plaintext = test::RandomText(size, static_cast<unsigned>(size) + 1);
    const auto sealed = sealer.Seal(plaintext, "ad");
    ASSERT_FALSE(sealed.error);
    for (const std::string& text : {sealed.value, WithLineBreaks(sealed.value, 64, "\n"),
                                    WithLineBreaks(sealed.value, 77, "\r\n")}) {
      for (const std::size_t pieces : {1, 3, 50}) {
        const Streamed r =
            OpenInPieces(keys, text, static_cast<unsigned>(pieces + size), pieces, "ad");
        ASSERT_FALSE(r.error) << r.error << " size " << size;
        EXPECT_EQ(r.text, plaintext) << "size " << size;
        // The spool holds the sealed text's ciphertext, never its plaintext, in as many
        // records as the header says (these sizes include its edges: 0, and around one and
        // two windows).
        const std::vector<std::uint8_t> decoded = test::OpenSslUnbase64(sealed.value);
        const std::size_t records = size / kStreamWindow + 1;
        ASSERT_EQ(r.spool.size(), size + records * kTagSize);
        for (std::size_t i = 0; i < records; ++i) {
          const std::size_t at = i * kStreamWindow;
          const std::size_t n = std::min(kStreamWindow, size - at);
          EXPECT_EQ(
              r.spool.substr(at + i * kTagSize, n),
              std::string(decoded.begin() + static_cast<std::ptrdiff_t>(kNonceSize + at),
                          decoded.begin() + static_cast<std::ptrdiff_t>(kNonceSize + at + n)));
        }
      }
    }
  }
}

TEST(OpeningStream, TriesEachKeyInOrder) {
  std::vector<Sealer> keys;
  keys.push_back(MakeSealer(kKeySize128, 1));
  keys.push_back(MakeSealer(kKeySize256, 2));
  keys.push_back(MakeSealer(kKeySize192, 3));
  const std::string plaintext = test::RandomText(kStreamWindow + 5, 8);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto sealed = keys[i].Seal(plaintext);
    ASSERT_FALSE(sealed.error);
    const Streamed r = OpenInPieces(keys, sealed.value, 4, 9);
    ASSERT_FALSE(r.error) << r.error;
    EXPECT_EQ(r.keyIndex, i);
    EXPECT_EQ(r.text, plaintext);
    const Streamed others =
        OpenInPieces(std::span<const Sealer>(keys).subspan(i + 1), sealed.value, 4, 9);
    if (i + 1 < keys.size()) {
      EXPECT_EQ(others.error.code(), ErrorCode::kAuthenticationFailed);
      EXPECT_TRUE(others.text.empty());
    }
  }
  const Sealer empty;
  EXPECT_EQ(OpeningStream::New({}).error.code(), ErrorCode::kInvalidKeySize);
  EXPECT_EQ(OpeningStream::New(std::span<const Sealer>(&empty, 1)).error.code(),
            ErrorCode::kInvalidKeySize);
}

// Every way a text can fail, cut anywhere: the same code and message as Decrypt.
TEST(OpeningStream, SameErrorsAsDecryptWhereverTheTextIsCut) {
  const std::vector<std::uint8_t> key = test::MakeKey(kKeySize256);
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::string good = sealer.Seal(test::RandomText(200, 5), "ad").value;
  const std::string big = sealer.Seal(test::RandomText(kStreamWindow + 100, 6), "ad").value;
  const std::string empty = sealer.Seal("", "ad").value;
  std::vector<std::string> inputs = {
      "",
      "\r\n",
      "A",
      "AB",
      "ABC",
      "ABCD",
      "ABCD!",
      "!ABC",
      "====",
      "A===",
      "AB=",
      "AB=\n",
      "AB=C",
      "AB==A",
      "AB=\r\n=",
      "AB=\r\n=\n\nx",
      "ABC=",
      "ABC=\nA",
      "ABC=\r\n",
      "AB\nC",
      "AB\r\nC\nD",
      "ABCDEFGHIJKLMNOP",                          // 12 bytes: no room for a tag
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn",  // 30 bytes of no text of ours
      good,
      good + "\n",
      good + "\nA",
      good + "=",
      good.substr(0, good.size() - 1),
      good.substr(0, good.size() - 2),
      WithLineBreaks(good, 10, "\r\n"),
      empty,
      empty.substr(0, empty.size() - 2),
      big,
      big.substr(0, big.size() - 4),
      big.substr(0, kStreamWindow) + "*" + big.substr(kStreamWindow),
      WithLineBreaks(big, 76, "\n") + "x"};
  // Altered characters, at the nonce, the ciphertext and the tag.
  for (const std::size_t at : {std::size_t{0}, std::size_t{20}, good.size() - 3}) {
    std::string altered = good;
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    inputs.push_back(altered);
  }
  std::string alteredBig = big;
  alteredBig[big.size() / 2] = alteredBig[big.size() / 2] == 'A' ? 'B' : 'A';
  inputs.push_back(alteredBig);
  const std::span<const Sealer> keys(&sealer, 1);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    const auto expected = Decrypt(input, key, "ad");
    for (const std::size_t pieces : {1, 2, 5, 40}) {
      const Streamed r =
          OpenInPieces(keys, input, static_cast<unsigned>(i * 7 + pieces), pieces, "ad");
      EXPECT_EQ(r.error.code(), expected.error.code()) << "input " << i << " pieces " << pieces;
      EXPECT_EQ(r.error.message(), expected.error.message()) << "input " << i;
      EXPECT_EQ(r.text, expected.value) << "input " << i;
    }
  }
  // Other associated data, and none.
  for (const std::string_view ad : {"", "ae"}) {
    const Streamed r = OpenInPieces(keys, good, 1, 3, ad);
    EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST(OpeningStream, ASpoolChangedBetweenThePassesReleasesNothingUnverified) {
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::span<const Sealer> keys(&sealer, 1);
  const std::string plaintext = test::RandomText(3 * kStreamWindow + 1000, 11);
  const std::string sealed = sealer.Seal(plaintext).value;
  const std::vector<std::string_view> pieces = Split(sealed, 3, 20);
  // A second stream over the same text: its records are under another key of its own.
  const std::string otherSpool = OpenInPieces(keys, pieces, {}, [](std::string&) {}).spool;
  ASSERT_EQ(otherSpool.size(), plaintext.size() + 4 * kTagSize);
  struct Case {
    const char* name;
    std::function<void(std::string&)> tamper;
    std::size_t releasedRecords;  // before the failure
  };
  const std::vector<Case> cases = {
      {"bit in record 1", [](std::string& s) { s[kStreamRecordSize + 7] ^= 1; }, 1},
      {"bit in last tag", [](std::string& s) { s.back() ^= 0x80; }, 3},
      {"records 1 and 2 swapped",
       [](std::string& s) {
         std::swap_ranges(s.begin() + kStreamRecordSize, s.begin() + 2 * kStreamRecordSize,
                          s.begin() + 2 * kStreamRecordSize);
       },
       1},
      {"record 2 left out",
       [](std::string& s) { s.erase(2 * kStreamRecordSize, kStreamRecordSize); }, 2},
      {"last record cut short", [](std::string& s) { s.pop_back(); }, 3},
      {"another stream's spool", [&](std::string& s) { s = otherSpool; }, 0},
  };
  for (const Case& c : cases) {
    const Streamed r = OpenInPieces(keys, pieces, {}, c.tamper);
    EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed) << c.name;
    // What came out before the failure is the authentic start, and nothing more.
    EXPECT_EQ(r.text, plaintext.substr(0, c.releasedRecords * kStreamWindow)) << c.name;
  }
}

TEST(OpeningStream, CallsOutOfOrderFail) {
  const Sealer sealer = MakeSealer(kKeySize128);
  const std::span<const Sealer> keys(&sealer, 1);
  const std::string sealed = sealer.Seal("attack at dawn").value;
  auto stream = OpeningStream::New(keys);
  ASSERT_FALSE(stream.error);
  std::string spool;
  std::string text;
  ASSERT_FALSE(stream.value.Update(sealed, spool));
  EXPECT_TRUE(spool.empty()) << "a short text's only record comes with Verify";
  EXPECT_EQ(stream.value.NextRecordSize(), 0U);
  const Error early = stream.value.Release(spool, text);
  EXPECT_EQ(early.code(), ErrorCode::kInternal);
  EXPECT_EQ(early.message(), "stream: Release before Verify succeeded");
  ASSERT_FALSE(stream.value.Verify(spool));
  EXPECT_EQ(stream.value.plaintextSize(), 14U);
  EXPECT_EQ(stream.value.Update("AAAA", spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(stream.value.Verify(spool).code(), ErrorCode::kInternal);
  ASSERT_EQ(stream.value.NextRecordSize(), spool.size());
  ASSERT_FALSE(stream.value.Release(spool, text));
  EXPECT_EQ(text, "attack at dawn");
  EXPECT_EQ(stream.value.NextRecordSize(), 0U);
  EXPECT_EQ(stream.value.Release(spool, text).code(), ErrorCode::kInternal);
  EXPECT_EQ(text, "attack at dawn");

  OpeningStream unset;
  EXPECT_EQ(unset.Update(sealed, spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(unset.Verify(spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(unset.NextRecordSize(), 0U);
}

#ifndef NOLTCRYPT_SANITIZED
struct SmallStackWork {
  const Sealer* sealer = nullptr;
  std::string text;
  bool ok = false;
};

void* StreamBothWays(void* arg) {
  auto* work = static_cast<SmallStackWork*>(arg);
  auto sealing = SealingStream::New(*work->sealer, "ad");
  std::string sealed;
  bool ok = !sealing.error;
  for (std::size_t at = 0; ok && at < work->text.size(); at += 100000) {
    ok = !sealing.value.Update(std::string_view(work->text).substr(at, 100000), sealed);
  }
  ok = ok && !sealing.value.Finish(sealed);
  auto opening = OpeningStream::New({work->sealer, 1}, "ad");
  std::string spool;
  ok = ok && !opening.error && !opening.value.Update(sealed, spool) && !opening.value.Verify(spool);
  std::string text;
  std::size_t at = 0;
  while (ok && opening.value.NextRecordSize() != 0) {
    const std::size_t n = opening.value.NextRecordSize();
    ok = !opening.value.Release(std::string_view(spool).substr(at, n), text);
    at += n;
  }
  work->ok = ok && text == work->text;
  return nullptr;
}
#endif

// As the one-shot calls: a thread of 20 KiB of stack streams 2 MiB both ways.
TEST(Streams, FitOnATwentyKibStack) {
#ifdef NOLTCRYPT_SANITIZED
  GTEST_SKIP() << "sanitizers need far more stack of their own";
#else
  const Sealer sealer = MakeSealer(kKeySize256);
  SmallStackWork work;
  work.sealer = &sealer;
  work.text = test::RandomText(2 * kStreamWindow + 3, 12);
  // OpenSSL's own first-use setup is not what is measured here.
  ASSERT_EQ(sealer.Open(sealer.Seal("warm").value).value, "warm");
  EXPECT_EXIT(test::ExitAfterSmallStackRun(StreamBothWays, work, 20 * 1024),
              testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace noltcrypt
