// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream: the same texts and the same errors as the one-shot calls,
// whatever the pieces, and nothing from pass 2 that pass 1 did not verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
  // The standard fixes mt19937's output for a given seed, so a failing cut can be repeated from
  // the seed alone.
  std::mt19937 rng(seed);
  // Both ends are always cuts, and pieces - 1 random ones join them. Text of 10 bytes in 3 pieces
  // might get cuts 0, 4, 7, 10 and so pieces of 4, 3 and 3. For an empty text every cut is 0, and
  // all the pieces are empty.
  std::vector<std::size_t> cuts{0, text.size()};
  for (std::size_t i = 0; i + 1 < pieces; ++i) cuts.push_back(rng() % (text.size() + 1));
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    out.push_back(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  // The views point into `text`, so the caller's buffer must outlive them.
  return out;
}

Sealer MakeSealer(std::size_t keySize, std::uint8_t seed = 1) {
  auto sealer = Sealer::New(test::MakeKey(keySize, seed));
  EXPECT_FALSE(sealer.error) << sealer.error;
  // A member is not moved implicitly on return, so the move is written out; without it the Sealer
  // would have to be copied.
  return std::move(sealer.value);
}

// Takes a stream from its first Update through Finish, so it needs a fresh one and leaves it
// ended. Errors are reported without stopping, and the caller still gets whatever came out.
std::string SealInPieces(SealingStream& stream, std::string_view text, unsigned seed,
                         std::size_t pieces) {
  std::string out;
  for (std::string_view piece : Split(text, seed, pieces)) {
    const std::size_t before = out.size();
    const Error error = stream.Update(piece, out);
    EXPECT_FALSE(error) << error;
    // Whole groups only: what came out so far is always valid unpadded base64.
    EXPECT_EQ(out.size() % 4, 0U);
    // A loose bound that holds for any call: 12 nonce bytes or up to 2 waiting ones join the
    // piece. An empty first piece may give 20 characters here and really gives 16. The exact
    // bounds are tested further down.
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
  // Set only once Verify has succeeded; after a failure the 0 means nothing.
  std::size_t keyIndex = 0;
};

// Pass 2's two ways: without GHASH, as a Sealer's streams do, and with GCM again.
constexpr std::array<SecondPass, 2> kBothPasses = {SecondPass::kKeystream, SecondPass::kGcm};

std::string PassName(SecondPass pass) {
  return pass == SecondPass::kKeystream ? "pass 2 by key stream" : "pass 2 by GCM";
}

// Pass 1 over `pieces`; then pass 2 unless it failed, over `spool` changed by `tamper`.
template <typename Tamper>
Streamed OpenInPieces(std::span<const Sealer> sealers, const std::vector<std::string_view>& pieces,
                      std::string_view ad, Tamper&& tamper,
                      SecondPass pass = SecondPass::kKeystream) {
  Streamed r;
  auto stream = StreamAccess::NewOpening(sealers, ad, kSourceWindow, pass);
  // The outer parentheses mark the assignment as intended: the error is stored and tested in one
  // step, here and in the loops below.
  if ((r.error = stream.error)) return r;
  for (std::string_view piece : pieces) {
    // Stops at the first error, which also skips Verify, so the error reported is the one that the
    // cut of the pieces led to first.
    if ((r.error = stream.value.Update(piece, r.spool))) break;
  }
  const std::size_t beforeVerify = r.spool.size();
  if (!r.error) r.error = stream.value.Verify(r.spool);
  if (!r.error) {
    // Verify's one record: what is left of the ciphertext past whole windows, and its tag.
    const std::uint64_t n = stream.value.plaintextSize();
    // For 2 * kStreamWindow + 17 bytes of plaintext this is 17 + 16 = 33 bytes. For a whole number
    // of windows, zero included, the last record is a bare 16-byte tag.
    EXPECT_EQ(r.spool.size() - beforeVerify, n % kStreamWindow + kTagSize);
  }
  if (r.error) {
    // After a failed pass 1 the stream must offer no record and refuse Release even when handed
    // the spool it wrote itself.
    EXPECT_EQ(stream.value.NextRecordSize(), 0U);
    std::string none;
    EXPECT_TRUE(stream.value.Release(r.spool, none));
    EXPECT_TRUE(none.empty());
    return r;
  }
  r.keyIndex = stream.value.keyIndex();
  // `tamper` works on a copy, so `r.spool` still shows what pass 1 wrote and callers can check it.
  std::string spool = r.spool;
  tamper(spool);
  std::size_t at = 0;
  // The stream decides each record's size, and a successful Release moves it on. Zero means that
  // all records are done.
  while (const std::size_t n = stream.value.NextRecordSize()) {
    // substr throws when its start is past the end, hence the min. A spool that was cut yields a
    // short or empty record, which is left for Release to refuse.
    const std::string_view record = std::string_view(spool).substr(std::min(at, spool.size()), n);
    at += n;
    // On failure `r.text` keeps what earlier records released, so callers can check exactly how
    // much got out.
    if ((r.error = stream.value.Release(record, r.text))) break;
  }
  if (!r.error) {
    // Records that the stream never asked for would otherwise go unnoticed.
    EXPECT_EQ(at, spool.size()) << "records left over";
  }
  return r;
}

Streamed OpenInPieces(std::span<const Sealer> sealers, std::string_view sealed, unsigned seed,
                      std::size_t pieces, std::string_view ad = {}) {
  // The views from Split point into `sealed`, which stays alive for the whole call.
  return OpenInPieces(sealers, Split(sealed, seed, pieces), ad, [](std::string&) {});
}

// The last line gets its break too, even when it is short: "abcdef" at width 4 with "\n" becomes
// "abcd\nef\n". An empty text stays empty.
std::string WithLineBreaks(std::string_view text, std::size_t width, std::string_view eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) {
    out.append(text.substr(i, width));
    out.append(eol);
  }
  return out;
}

// The small sizes give each remainder of a base64 group. The others sit one below, on and one
// above the edges of both window sizes, and the last runs past two stream windows into a short
// third record.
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
    // Both sides need the same nonce for their texts to be comparable, so the stream is made
    // through StreamAccess; one from SealingStream::New draws its own.
    const aead::Nonce nonce = test::MakeNonce(test::MakeKey(kNonceSize, 9));
    for (const std::size_t size : kSizes) {
      const std::string plaintext = test::RandomText(size, static_cast<unsigned>(size));
      for (const std::string_view ad : {std::string_view{}, std::string_view{"header"}}) {
        const auto expected = test::SealWithNonce(plaintext, test::MakeKey(keySize), nonce, ad);
        ASSERT_FALSE(expected.error);
        // With 300 pieces the short texts consist mostly of empty pieces, which must not change
        // the output.
        for (const std::size_t pieces : {1, 2, 7, 300}) {
          // Finish ends a stream, so each way of cutting needs a new one: 288 streams over all the
          // loops.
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
  // Both streams are open at once on one Sealer, and neither may disturb the other.
  auto a = SealingStream::New(sealer, "ad");
  auto b = SealingStream::New(sealer, "ad");
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  const std::string sa = SealInPieces(a.value, plaintext, 1, 5);
  const std::string sb = SealInPieces(b.value, plaintext, 2, 5);
  // The 12-byte nonce fills exactly the first 16 characters, so comparing these compares the
  // nonces and nothing else.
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
  // A default-constructed stream has no key; it must report an error from each call instead of
  // using what is not there.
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
  // The one byte sealed first puts the next piece over the limit: kMaxPlaintextSize bytes would be
  // allowed alone, but 1 more is too many. This shows that the running total is checked, not just
  // the piece.
  ASSERT_FALSE(big.value.Update({&byte, 1}, sealed));
  const std::string_view tooLong(&byte, static_cast<std::size_t>(kMaxPlaintextSize));
  const Error error = big.value.Update(tooLong, sealed);
  EXPECT_EQ(error.code(), ErrorCode::kMessageTooLong);
  EXPECT_EQ(error.message(), "gcm: plaintext longer than 68719476704 bytes");
  // After the refusal the stream cannot be finished, so no valid text can come from input that was
  // only partly taken.
  EXPECT_EQ(big.value.Finish(sealed).code(), ErrorCode::kInternal) << "a failed stream ends";
}

// The bounds the header gives, as functions of the piece: reached at their edges.
std::size_t MostFromFirstUpdate(std::size_t piece) { return 4 * ((piece + 12) / 3); }
// Up to 2 bytes wait from earlier calls, and only whole groups come out. One byte gives 4
// characters when 2 were waiting and none otherwise.
std::size_t MostFromLaterUpdate(std::size_t piece) { return 4 * ((piece + 2) / 3); }
// A nonce and a tag are 28 bytes, which take 10 groups with padding: 40 characters.
constexpr std::size_t kMostFromFinishFirst = 40;  // no Update before it
// The nonce is already out, so 0 to 2 waiting bytes and the 16-byte tag remain. 16, 17 and 18
// bytes all take 6 groups, so 24 is the exact length as well as the limit.
constexpr std::size_t kMostFromFinishLater = 24;
// Up to 3 characters may wait for their group, so the piece completes at most (piece + 3) / 4
// groups of 3 bytes. The division by the window rounds up because bytes held from before can
// complete one more record.
std::size_t MostRecordsFromUpdate(std::size_t piece) {
  return ((piece + 3) / 4 * 3 + kStreamWindow - 1) / kStreamWindow;
}

TEST(SealingStream, EachCallAppendsNoMoreThanTheHeaderSaysAndReachesItAtTheEdge) {
  const Sealer sealer = MakeSealer(kKeySize128);
  const aead::Nonce nonce = test::MakeNonce(test::MakeKey(kNonceSize, 4));
  // Staying under a bound proves little if the bound is too generous. These flags record that each
  // one was met exactly at least once.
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
      // The calls go on in the same stream, so how many bytes are waiting changes from one to the
      // next and the later bound is tried from different states.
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
  // The only case where Finish has to write the nonce itself, so the whole text is compared with
  // the core's, not just its length.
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
  // The first part must end on a whole group for the character count below to be exact; its 12
  // nonce bytes and 15 extra bytes add up to 27.
  ASSERT_EQ(firstBytes % 3, 0U);
  const std::size_t firstChars = firstBytes / 3 * 4 + 3;
  const std::size_t secondChars = (kStreamWindow + 2) / 3 * 4 - 3;
  // The two character counts add up to whole groups, as the 3 added to one are taken from the
  // other. One group more is made than is used, and a length divisible by 3 needs no padding.
  std::vector<std::uint8_t> bytes((firstChars + secondChars) / 4 * 3 + 3);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  const std::string text = test::OpenSslBase64(bytes);
  ASSERT_GE(text.size(), firstChars + secondChars);
  auto stream = OpeningStream::New({&sealer, 1});
  ASSERT_FALSE(stream.error);
  std::string spool;
  ASSERT_FALSE(stream.value.Update(std::string_view(text).substr(0, firstChars), spool));
  // Three windows have arrived, but only 15 bytes follow the third. With 16 needed for a possible
  // tag, that record has to wait.
  ASSERT_EQ(spool.size(), 2 * kStreamRecordSize);
  const std::string_view second = std::string_view(text).substr(firstChars, secondChars);
  ASSERT_FALSE(stream.value.Update(second, spool));
  // Takes off the two records from the first call. The second brings a window and 2 bytes to the
  // window and 15 held back, 2 windows and 17 bytes in all: enough for two records with 16 bytes
  // still behind them.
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
    // The same text unbroken and in lines of 64 and 77 characters. 77 is not a multiple of 4, so
    // those breaks fall inside groups, and a cut can also separate CR from LF.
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
        // There is one record for each whole window and one for the rest, even if the rest is
        // empty: exactly two windows make three records, the last just a tag.
        const std::size_t records = size / kStreamWindow + 1;
        ASSERT_EQ(r.spool.size(), size + records * kTagSize);
        for (std::size_t i = 0; i < records; ++i) {
          const std::size_t at = i * kStreamWindow;
          const std::size_t n = std::min(kStreamWindow, size - at);
          // Each earlier record put a 16-byte tag into the spool, so record i starts i * kTagSize
          // later there than in the ciphertext. In the decoded text only the nonce comes before
          // it.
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
  // The keys differ in size as well as in bytes, so trying them in turn has to cope with more than
  // one AES variant in a single pass.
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
    // Only the keys after the right one are offered. For the last key that is an empty list, which
    // New refuses with kInvalidKeySize, so the check below leaves it out.
    const Streamed others =
        OpenInPieces(std::span<const Sealer>(keys).subspan(i + 1), sealed.value, 4, 9);
    if (i + 1 < keys.size()) {
      EXPECT_EQ(others.error.code(), ErrorCode::kAuthenticationFailed);
      EXPECT_TRUE(others.text.empty());
    }
  }
  const Sealer empty;
  EXPECT_EQ(OpeningStream::New(std::span<const Sealer>{}).error.code(), ErrorCode::kInvalidKeySize);
  EXPECT_EQ(OpeningStream::New(std::span<const Sealer>(&empty, 1)).error.code(),
            ErrorCode::kInvalidKeySize);
}

// Every way a text can fail, cut anywhere: the same code and message as Decrypt.
TEST(OpeningStream, SameErrorsAsDecryptWhereverTheTextIsCut) {
  // This has to be the key that MakeSealer builds from its default seed, as Decrypt supplies each
  // expected result.
  const std::vector<std::uint8_t> key = test::MakeKey(kKeySize256);
  const Sealer sealer = MakeSealer(kKeySize256);
  // 200 + 28 bytes are 76 whole groups, so this text has no padding: one more "=" is an error, and
  // dropping a character leaves a broken group. The sealed empty text is 28 bytes and ends in
  // "==".
  const std::string good = sealer.Seal(test::RandomText(200, 5), "ad").value;
  const std::string big = sealer.Seal(test::RandomText(kStreamWindow + 100, 6), "ad").value;
  const std::string empty = sealer.Seal("", "ad").value;
  // No expected outcome is written down, since Decrypt gives it for each row; a new row needs only
  // its text. Some rows open successfully, such as the good text with a line break after it.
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
    // Either choice is a valid base64 character and differs from the old one, so the text still
    // decodes and the tag has to catch the change.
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
    // 40 pieces cut the short inputs nearly everywhere, so a group, its padding or a line break
    // can be split between calls.
    for (const std::size_t pieces : {1, 2, 5, 40}) {
      // The seed depends on both the input and the piece count, so the inputs are not all cut in
      // the same places.
      const Streamed r =
          OpenInPieces(keys, input, static_cast<unsigned>(i * 7 + pieces), pieces, "ad");
      EXPECT_EQ(r.error.code(), expected.error.code()) << "input " << i << " pieces " << pieces;
      EXPECT_EQ(r.error.message(), expected.error.message()) << "input " << i;
      EXPECT_EQ(r.text, expected.value) << "input " << i;
    }
  }
  // Other associated data, and none.
  for (const std::string_view ad : {"", "ae"}) {
    // "ae" has the length of "ad" and differs in one letter, so a check of the length alone would
    // let it through.
    const Streamed r = OpenInPieces(keys, good, 1, 3, ad);
    EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_TRUE(r.text.empty());
  }
}

TEST(OpeningStream, ASpoolChangedBetweenThePassesReleasesNothingUnverified) {
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::span<const Sealer> keys(&sealer, 1);
  // Three full windows and a short rest make four records, numbered 0 to 3 in the cases below.
  const std::string plaintext = test::RandomText(3 * kStreamWindow + 1000, 11);
  const std::string sealed = sealer.Seal(plaintext).value;
  const std::vector<std::string_view> pieces = Split(sealed, 3, 20);
  // A second stream over the same text: its records are under another key of its own.
  const std::string otherSpool = OpenInPieces(keys, pieces, {}, [](std::string&) {}).spool;
  ASSERT_EQ(otherSpool.size(), plaintext.size() + 4 * kTagSize);
  struct Case {
    const char* name;
    std::function<void(std::string&)> tamper;
    // The number of records that come out before the changed one is reached. Swapped records 1 and
    // 2 fail at the first of them, so only record 0 counts.
    std::size_t releasedRecords;  // before the failure
  };
  const std::vector<Case> cases = {
      {"bit in record 1", [](std::string& s) { s[kStreamRecordSize + 7] ^= 1; }, 1},
      {"bit in last tag", [](std::string& s) { s.back() ^= 0x80; }, 3},
      {"records 1 and 2 swapped",
       [](std::string& s) {
         // Both records are intact and made by this stream. They must fail because each is bound
         // to its position, not because any byte is wrong.
         std::swap_ranges(s.begin() + kStreamRecordSize, s.begin() + 2 * kStreamRecordSize,
                          s.begin() + 2 * kStreamRecordSize);
       },
       1},
      {"record 2 left out",
       [](std::string& s) { s.erase(2 * kStreamRecordSize, kStreamRecordSize); }, 2},
      {"last record cut short", [](std::string& s) { s.pop_back(); }, 3},
      {"another stream's spool", [&](std::string& s) { s = otherSpool; }, 0},
  };
  for (const SecondPass pass : kBothPasses) {
    for (const Case& c : cases) {
      // Pass 1 runs anew for each case on the unchanged pieces, so the tampered spool is the one
      // thing that can make it fail.
      const Streamed r = OpenInPieces(keys, pieces, {}, c.tamper, pass);
      EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed)
          << c.name << ", " << PassName(pass);
      // What came out before the failure is the authentic start, and nothing more.
      EXPECT_TRUE(r.text == plaintext.substr(0, c.releasedRecords * kStreamWindow))
          << c.name << ", " << PassName(pass);
    }
    // The same input without a change must succeed, which ties the failures above to the
    // tampering. Comparing inside EXPECT_TRUE keeps a failure from printing two texts of several
    // windows.
    const Streamed clean = OpenInPieces(
        keys, pieces, {}, [](std::string&) {}, pass);
    EXPECT_FALSE(clean.error) << clean.error;
    EXPECT_TRUE(clean.text == plaintext) << PassName(pass);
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
  // A Release that comes too early is refused but does not end the stream: the Verify below still
  // succeeds.
  const Error early = stream.value.Release(spool, text);
  EXPECT_EQ(early.code(), ErrorCode::kInternal);
  EXPECT_EQ(early.message(), "stream: Release before Verify succeeded");
  ASSERT_FALSE(stream.value.Verify(spool));
  EXPECT_EQ(stream.value.plaintextSize(), 14U);
  // Pass 1 is over once Verify has succeeded. The refused calls must leave the stream usable, as
  // the Release further down shows.
  EXPECT_EQ(stream.value.Update("AAAA", spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(stream.value.Verify(spool).code(), ErrorCode::kInternal);
  // The only record is 14 + 16 = 30 bytes. Equality with the whole spool also shows that the
  // refused calls appended nothing.
  ASSERT_EQ(stream.value.NextRecordSize(), spool.size());
  ASSERT_FALSE(stream.value.Release(spool, text));
  EXPECT_EQ(text, "attack at dawn");
  EXPECT_EQ(stream.value.NextRecordSize(), 0U);
  // The record cannot be released twice, and the text after it shows that nothing was added.
  EXPECT_EQ(stream.value.Release(spool, text).code(), ErrorCode::kInternal);
  EXPECT_EQ(text, "attack at dawn");

  OpeningStream unset;
  EXPECT_EQ(unset.Update(sealed, spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(unset.Verify(spool).code(), ErrorCode::kInternal);
  EXPECT_EQ(unset.NextRecordSize(), 0U);
}

// ---- Pass 2 from the sealed text itself ------------------------------------------------

// What the two passes without a spool gave.
struct FromSource {
  Error error;       // the first error, from whichever call
  std::string text;  // plaintext released
  // Where each record lies in the sealed text, in characters. It is noted before the record is
  // released, so a record that fails is listed too.
  std::vector<OpeningStream::Place> places;
  std::size_t released = 0;  // records released whole
  // As in Streamed, this counts only after Verify has succeeded.
  std::size_t keyIndex = 0;
};

// Pass 1 over `pieces` of `sealed`; then pass 2 over `changed` (the sealed text as pass 2
// finds it), each record read where NextRecord() says, in `cut` pieces.
FromSource OpenFromSource(Result<OpeningStream> stream, std::string_view sealed,
                          std::string_view changed, unsigned seed, std::size_t pieces,
                          std::size_t cut = 1) {
  // The stream comes in by value and is used up here, so each call needs a new one. This also lets
  // callers choose the record size and the way of pass 2.
  FromSource r;
  if ((r.error = stream.error)) return r;
  for (std::string_view piece : Split(sealed, seed, pieces)) {
    // Without a spool argument the stream keeps no records for the caller to store; pass 2 has to
    // read the sealed text again.
    if ((r.error = stream.value.Update(piece))) break;
  }
  if (!r.error) r.error = stream.value.Verify();
  if (r.error) {
    EXPECT_EQ(stream.value.NextRecord().size, 0U);
    std::string none;
    EXPECT_TRUE(stream.value.Release(sealed, none));
    EXPECT_TRUE(none.empty());
    return r;
  }
  r.keyIndex = stream.value.keyIndex();
  while (true) {
    // Size 0 ends the loop, after the last record as well as after an error.
    const OpeningStream::Place whole = stream.value.NextRecord();
    if (whole.size == 0) break;
    r.places.push_back(whole);
    // The clamp keeps substr from throwing when `changed` ends before the record starts. A record
    // cut by the end of the text comes out shorter than `whole.size`.
    const std::string_view record =
        changed.substr(std::min<std::size_t>(whole.offset, changed.size()), whole.size);
    const std::size_t before = r.text.size();
    std::size_t given = 0;
    for (std::string_view piece : Split(record, seed + 1, cut)) {
      // Split may leave empty pieces at the end. Passing one on would be a call for the next
      // record, or one past the last.
      if (given == whole.size) break;  // only empty pieces are left
      if ((r.error = stream.value.Release(piece, r.text))) break;
      given += piece.size();
      if (given < whole.size) {  // the rest of the same record
        // While a record is partly read, NextRecord gives only what is still needed: after 10 of
        // 64 characters, an offset 10 further on and a size of 54.
        const OpeningStream::Place rest = stream.value.NextRecord();
        EXPECT_EQ(rest.offset, whole.offset + given);
        EXPECT_EQ(rest.size, whole.size - given);
        EXPECT_EQ(r.text.size(), before) << "no plaintext before the record is whole";
      }
    }
    if (r.error) {
      // A record is released whole or not at all, so the length from before it must still hold.
      EXPECT_EQ(r.text.size(), before) << "nothing of a failed record";
      EXPECT_EQ(stream.value.NextRecord().size, 0U);
      std::string none;
      EXPECT_TRUE(stream.value.Release(record, none)) << "every call fails after an error";
      break;
    }
    // The stream reports no error here, as it is still waiting for the rest of the record. Only
    // the reader knows that the text has ended, so it has to treat this as a failure itself.
    if (record.size() < whole.size) {  // the text as found is shorter: the record is not whole
      r.error = Error(ErrorCode::kAuthenticationFailed, "cut short");
      break;
    }
    ++r.released;
  }
  return r;
}

// `window` counts the plaintext bytes in a record. A small one gives many records from a short
// text, so every edge can be tried cheaply. The text must have been sealed without associated
// data.
Result<OpeningStream> SmallRecords(const Sealer& sealer, std::size_t window,
                                   SecondPass pass = SecondPass::kKeystream) {
  return StreamAccess::NewOpening(std::span<const Sealer>(&sealer, 1), {}, window, pass);
}

TEST(OpeningStreamFromSource, OpensWhateverThePiecesLineBreaksAndRecordSize) {
  const Sealer sealer = MakeSealer(kKeySize256);
  std::vector<std::size_t> sizes = kSizes;
  // The last two sizes are about the tag: with its 16 bytes, the last record decodes to exactly
  // one window for 2 * kSourceWindow - 16 and to one byte more for - 15.
  for (const std::size_t n : {kSourceWindow - 1, kSourceWindow, kSourceWindow + 1,
                              2 * kSourceWindow - 16, 2 * kSourceWindow - 15}) {
    sizes.push_back(n);
  }
  for (const std::size_t size : sizes) {
    const std::string plaintext = test::RandomText(size, static_cast<unsigned>(size) + 3);
    const auto sealed = sealer.Seal(plaintext, "ad");
    ASSERT_FALSE(sealed.error);
    // The third text also has line breaks before its first character and extra ones at the end, so
    // records cannot be located by counting base64 characters alone.
    for (const std::string& text : {sealed.value, WithLineBreaks(sealed.value, 64, "\n"),
                                    "\n\r\n" + WithLineBreaks(sealed.value, 77, "\r\n") + "\n\n"}) {
      for (const std::size_t pieces : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "size " << size << ", " << text.size() << " characters, "
                                        << pieces << " pieces");
        // `pieces` is used twice: for the cuts of pass 1 and for the parts in which each record is
        // handed to Release.
        const FromSource r = OpenFromSource(OpeningStream::New(sealer, "ad"), text, text,
                                            static_cast<unsigned>(size + pieces), pieces, pieces);
        ASSERT_FALSE(r.error) << r.error;
        EXPECT_TRUE(r.text == plaintext);
        // The records follow each other to the end of the text; the first starts after the
        // nonce's 16 characters, the last holds the tag.
        ASSERT_EQ(r.places.size(), size / kSourceWindow + 1);
        // The last record reaches to the very end, so line breaks after the final group belong to
        // it and a reader has nothing left over.
        EXPECT_EQ(r.places.back().offset + r.places.back().size, text.size());
        for (std::size_t i = 0; i + 1 < r.places.size(); ++i) {
          // Records leave no gap and do not overlap, so a reader can go through the text from
          // front to back without seeking.
          EXPECT_EQ(r.places[i].offset + r.places[i].size, r.places[i + 1].offset);
        }
        // Takes the line breaks before the first record off its offset. With "\n\r\n" in front the
        // record starts at 19, and 19 - 3 = 16.
        const std::size_t nonceChars =
            text.size() - text.substr(r.places[0].offset).size() -
            static_cast<std::size_t>(
                std::count(text.begin(), text.begin() + r.places[0].offset, '\n') +
                std::count(text.begin(), text.begin() + r.places[0].offset, '\r'));
        EXPECT_EQ(nonceChars, 16U);
      }
    }
  }
  // Records of one group up to many, a counter block's part up to many blocks: every size
  // of text around them, deciphered either way.
  for (const SecondPass pass : kBothPasses) {
    // All three are multiples of 3, so each record begins on a whole base64 group. 3 bytes are
    // less than an AES block, 48 are exactly three blocks, and 300 end inside one, so records also
    // begin in the middle of key stream blocks.
    for (const std::size_t window : {std::size_t{3}, std::size_t{48}, std::size_t{300}}) {
      // The smallest window tries every size from 0 to 48; the larger ones step by 7, which still
      // shifts the end of the text against both blocks and groups.
      for (std::size_t size = 0; size<3 * window + 40; size += window> 3 ? 7 : 1) {
        SCOPED_TRACE(PassName(pass) + ", window " + std::to_string(window) + ", size " +
                     std::to_string(size));
        const std::string plaintext = test::RandomText(size, static_cast<unsigned>(size));
        // Lines of 5 characters put breaks at changing positions inside the groups of 4.
        const std::string text = WithLineBreaks(sealer.Seal(plaintext).value, 5, "\n");
        const FromSource r =
            OpenFromSource(SmallRecords(sealer, window, pass), text, text, 3, 7, 2);
        ASSERT_FALSE(r.error) << r.error;
        EXPECT_EQ(r.text, plaintext);
        EXPECT_EQ(r.places.size(), size / window + 1);
      }
    }
  }
}

TEST(OpeningStream, EveryKeySizeOpensEitherWayOfPassTwoWithOrWithoutASpool) {
  for (const std::size_t keySize : kKeySizes) {
    const Sealer sealer = MakeSealer(keySize, static_cast<std::uint8_t>(keySize));
    const std::span<const Sealer> keys(&sealer, 1);
    // Past two records either way, ending part way into a counter block.
    const std::string plaintext = test::RandomText(2 * kStreamWindow + 21, 31);
    const std::string sealed = sealer.Seal(plaintext, "ad").value;
    for (const SecondPass pass : kBothPasses) {
      SCOPED_TRACE(std::to_string(keySize) + "-byte key, " + PassName(pass));
      // The spooled run and the one below it from the sealed text use the same key and way of pass
      // 2, so a failure in just one points to how its records are read.
      const Streamed spooled = OpenInPieces(
          keys, Split(sealed, 5, 9), "ad", [](std::string&) {}, pass);
      ASSERT_FALSE(spooled.error) << spooled.error;
      EXPECT_TRUE(spooled.text == plaintext);
      const FromSource read = OpenFromSource(
          StreamAccess::NewOpening(keys, "ad", kSourceWindow, pass), sealed, sealed, 6, 5, 3);
      ASSERT_FALSE(read.error) << read.error;
      EXPECT_TRUE(read.text == plaintext);
    }
  }
}

TEST(OpeningStreamFromSource, OneSealerOrSeveralAsWithASpool) {
  std::vector<Sealer> keys;
  keys.push_back(MakeSealer(kKeySize128, 1));
  keys.push_back(MakeSealer(kKeySize256, 2));
  const std::string plaintext = test::RandomText(kStreamWindow + 5, 8);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string sealed = keys[i].Seal(plaintext).value;
    const FromSource r = OpenFromSource(OpeningStream::New(keys), sealed, sealed, 4, 9);
    ASSERT_FALSE(r.error) << r.error;
    EXPECT_EQ(r.keyIndex, i);
    EXPECT_TRUE(r.text == plaintext);
    // The one-Sealer form is the list of one.
    const FromSource one = OpenFromSource(OpeningStream::New(keys[i]), sealed, sealed, 4, 9);
    ASSERT_FALSE(one.error) << one.error;
    EXPECT_TRUE(one.text == plaintext);
    // With two keys, 1 - i picks the wrong one. The failure must come from Verify, before anything
    // is released.
    const FromSource other = OpenFromSource(OpeningStream::New(keys[1 - i]), sealed, sealed, 4, 9);
    EXPECT_EQ(other.error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_TRUE(other.text.empty());
    std::string spool;
    auto withSpool = OpeningStream::New(keys[i]);
    ASSERT_FALSE(withSpool.error);
    ASSERT_FALSE(withSpool.value.Update(sealed, spool));
    ASSERT_FALSE(withSpool.value.Verify(spool));
    // With a spool, places count bytes in the spool, not characters in the sealed text. The first
    // record therefore starts at 0, and it is full-sized because the plaintext is longer than one
    // window.
    EXPECT_EQ(withSpool.value.NextRecord().offset, 0U);
    EXPECT_EQ(withSpool.value.NextRecord().size, kStreamRecordSize);
  }
  const Sealer empty;
  EXPECT_EQ(OpeningStream::New(empty).error.code(), ErrorCode::kInvalidKeySize);
}

// Pass 1 fails as with a spool: the same code and message as Decrypt, wherever it is cut.
TEST(OpeningStreamFromSource, SameErrorsAsDecrypt) {
  const std::vector<std::uint8_t> key = test::MakeKey(kKeySize256);
  const Sealer sealer = MakeSealer(kKeySize256);
  const std::string good = sealer.Seal(test::RandomText(200, 5), "ad").value;
  // Just over one source window, so pass 1 crosses the edge of a record before most of the faults
  // below are reached.
  const std::string big = sealer.Seal(test::RandomText(kSourceWindow + 100, 6), "ad").value;
  std::vector<std::string> inputs = {"",
                                     "\r\n",
                                     "AB=",
                                     "AB=\n",
                                     "AB==A",
                                     "ABC=\nA",
                                     "ABCDEFGHIJKLMNOP",
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn",
                                     good + "\nA",
                                     good + "=",
                                     good.substr(0, good.size() - 1),
                                     big.substr(0, big.size() - 4),
                                     big.substr(0, 200000) + "*" + big.substr(200000),
                                     WithLineBreaks(big, 76, "\n") + "x"};
  std::string altered = big;
  altered[big.size() / 2] = altered[big.size() / 2] == 'A' ? 'B' : 'A';
  inputs.push_back(altered);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // As in the spool test, Decrypt provides the code, message and value, so a new row needs only
    // its text.
    const auto expected = Decrypt(inputs[i], key, "ad");
    for (const std::size_t pieces : {1, 5}) {
      // Both passes get the same text, so a difference from Decrypt cannot come from a change
      // between them.
      const FromSource r = OpenFromSource(OpeningStream::New(sealer, "ad"), inputs[i], inputs[i],
                                          static_cast<unsigned>(i + pieces), pieces);
      EXPECT_EQ(r.error.code(), expected.error.code()) << "input " << i;
      EXPECT_EQ(r.error.message(), expected.error.message()) << "input " << i;
      EXPECT_EQ(r.text, expected.value) << "input " << i;
    }
  }
}

// The sealed text changed between the passes, at every record: the records before it come
// out, authentic, and nothing of it or after it.
TEST(OpeningStreamFromSource, ATextChangedBetweenThePassesAtEveryRecordReleasesNothingUnverified) {
  const Sealer sealer = MakeSealer(kKeySize256);
  constexpr std::size_t kWindow = 48;  // 64 characters a record
  constexpr std::size_t kRecords = 9;
  // Eight full records of 48 bytes and a last one of 20: 404 bytes in all. With its tag, the last
  // record decodes to 36 bytes.
  const std::string plaintext = test::RandomText((kRecords - 1) * kWindow + 20, 21);
  // Lines of 60 characters against records of 64 move the breaks to a different place in each
  // record.
  const std::string text = WithLineBreaks(sealer.Seal(plaintext).value, 60, "\n");
  // Every record is checked before either way of pass 2 deciphers it.
  for (const SecondPass pass : kBothPasses) {
    SCOPED_TRACE(PassName(pass));
    // A run without changes gives the places that the changes below aim at. They stay valid
    // because the record layout depends on the text and window alone.
    const FromSource clean = OpenFromSource(SmallRecords(sealer, kWindow, pass), text, text, 1, 1);
    ASSERT_FALSE(clean.error) << clean.error;
    ASSERT_EQ(clean.places.size(), kRecords);
    // A character of the record's own that carries six bits: not a line break, not padding,
    // and not the character before the padding, whose low bits are spare.
    const auto carrying = [&](std::size_t at) {
      while (text[at] == '\n' || text[at + 1] == '=') ++at;
      // `at` only moves forward, so the caller must start where a suitable character still
      // follows.
      return at;
    };
    struct Change {
      const char* name;
      // Must be given a reference into `clean.places`, not a copy: the last change works out the
      // record's index from the address.
      std::function<std::string(const OpeningStream::Place&)> make;
    };
    const std::vector<Change> changes = {
        {"one character",
         [&](const OpeningStream::Place& p) {
           std::string t = text;
           const std::size_t at = carrying(static_cast<std::size_t>(p.offset + p.size / 2));
           // The new character always differs and stays within base64, so it is the record's check
           // that has to notice, not the decoder.
           t[at] = t[at] == 'A' ? 'B' : 'A';
           return t;
         }},
        {"its first character",
         [&](const OpeningStream::Place& p) {
           std::string t = text;
           const std::size_t at = carrying(static_cast<std::size_t>(p.offset));
           t[at] = t[at] == 'z' ? 'y' : 'z';
           return t;
         }},
        {"a character left out",
         [&](const OpeningStream::Place& p) {
           std::string t = text;
           // Everything after the gap moves up by one. Pass 2 still reads at the places fixed in
           // pass 1, so this record takes in a character of the next one, while the records before
           // it are unaffected.
           t.erase(carrying(static_cast<std::size_t>(p.offset + 3)), 1);
           return t;
         }},
        {"a character put in",
         [&](const OpeningStream::Place& p) {
           // The added character pushes the record's last one out of its place, so the characters
           // read there are no longer the ones pass 1 saw.
           const auto at = static_cast<std::size_t>(p.offset + 5);
           return text.substr(0, at) + "A" + text.substr(at);
         }},
        {"a character not of base64",
         [&](const OpeningStream::Place& p) {
           std::string t = text;
           // Pass 1 would report such a character as a base64 error. In pass 2 it must count as a
           // changed text, and so as an authentication failure.
           t[carrying(static_cast<std::size_t>(p.offset + 1))] = '*';
           return t;
         }},
        {"cut inside it",
         [&](const OpeningStream::Place& p) {
           // The records before the cut are complete. For this one OpenFromSource itself reports
           // that the text ended too soon.
           return text.substr(0, static_cast<std::size_t>(p.offset + p.size / 2));
         }},
        {"the record before it in its place",
         [&](const OpeningStream::Place& p) {
           std::string t = text;
           // Adding kRecords - 1 before the remainder steps back by one and wraps: record 3 gets
           // record 2, and record 0 gets record 8.
           const auto& before = clean.places[(&p - clean.places.data() + kRecords - 1) % kRecords];
           // As many characters go in as come out, so the length stays the same and no later
           // record moves.
           t.replace(
               static_cast<std::size_t>(p.offset), std::min(p.size, before.size),
               text.substr(static_cast<std::size_t>(before.offset), std::min(p.size, before.size)));
           return t;
         }},
    };
    for (const Change& change : changes) {
      for (std::size_t k = 0; k < kRecords; ++k) {
        SCOPED_TRACE(std::string(change.name) + " in record " + std::to_string(k));
        const std::string changed = change.make(clean.places[k]);
        // Guards the test itself: a change that changed nothing would make the failure expected
        // below meaningless.
        ASSERT_NE(changed, text);
        for (const std::size_t cut : {1, 3}) {
          // Pass 1 verifies the true text and pass 2 reads the changed one. With 2 ways, 7
          // changes, 9 records and 2 cuts, that makes 252 runs.
          const FromSource r =
              OpenFromSource(SmallRecords(sealer, kWindow, pass), text, changed, 1, 1, cut);
          EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed) << r.error;
          EXPECT_EQ(r.released, k);
          // Exactly the k records before the change come out. Fewer would mean that good records
          // were refused, more that something unverified got through.
          EXPECT_EQ(r.text, plaintext.substr(0, k * kWindow));
        }
      }
    }
    // The tag's characters are in the last record too.
    std::string tag = text;
    // Eight characters from the end lies within the tag. The altered character may or may not be
    // base64, and both must end in the same error.
    tag[carrying(text.size() - 8)] ^= 0x01;
    const FromSource r = OpenFromSource(SmallRecords(sealer, kWindow, pass), text, tag, 1, 1);
    EXPECT_EQ(r.error.code(), ErrorCode::kAuthenticationFailed);
    EXPECT_EQ(r.text, plaintext.substr(0, (kRecords - 1) * kWindow));
    // Line breaks that come and go where they were (CR for LF) change no byte: the same text.
    std::string crs = text;
    // One character replaces one, so every offset from pass 1 still fits. What is checked is the
    // decoded bytes, not the line breaks around them.
    std::replace(crs.begin(), crs.end(), '\n', '\r');
    const FromSource same = OpenFromSource(SmallRecords(sealer, kWindow, pass), text, crs, 1, 1);
    EXPECT_FALSE(same.error) << same.error;
    EXPECT_EQ(same.text, plaintext);
  }
}

TEST(OpeningStreamFromSource, CallsOutOfOrderOrOfBothWaysFail) {
  const Sealer sealer = MakeSealer(kKeySize128);
  const std::string sealed = sealer.Seal("attack at dawn").value;
  std::string spool;
  std::string text;
  {
    auto stream = OpeningStream::New(sealer);
    ASSERT_FALSE(stream.error);
    ASSERT_FALSE(stream.value.Update(sealed.substr(0, 8)));
    // The first part went in without a spool, so records from here on would leave the spool
    // without its beginning. The stream refuses to mix the two ways.
    const Error mixed = stream.value.Update(sealed.substr(8), spool);
    EXPECT_EQ(mixed.code(), ErrorCode::kInternal);
    EXPECT_EQ(mixed.message(), "stream: pass 1 both with and without a spool");
    EXPECT_EQ(stream.value.Verify().code(), ErrorCode::kInternal) << "a failed stream ends";
  }
  {
    auto stream = OpeningStream::New(sealer);
    ASSERT_FALSE(stream.error);
    ASSERT_FALSE(stream.value.Update(sealed, spool));
    // The mix is caught at Verify too: the spool would lack its last record.
    EXPECT_EQ(stream.value.Verify().code(), ErrorCode::kInternal);
  }
  auto stream = OpeningStream::New(sealer);
  ASSERT_FALSE(stream.error);
  ASSERT_FALSE(stream.value.Update(sealed));
  EXPECT_EQ(stream.value.NextRecord().size, 0U);
  // Too early, but the stream stays usable, and the Verify that follows succeeds.
  EXPECT_EQ(stream.value.Release(sealed, text).code(), ErrorCode::kInternal);
  ASSERT_FALSE(stream.value.Verify());
  EXPECT_EQ(stream.value.plaintextSize(), 14U);
  const OpeningStream::Place place = stream.value.NextRecord();
  // The 12-byte nonce takes the first 16 characters and there are no line breaks. The rest, 14 +
  // 16 = 30 bytes, is 40 characters long.
  EXPECT_EQ(place.offset, 16U);
  EXPECT_EQ(place.size, sealed.size() - 16);
  EXPECT_EQ(stream.value.NextRecordSize(), sealed.size() - 16);
  // More than the record holds is not this record.
  const Error tooMuch = stream.value.Release(sealed.substr(16) + "\n", text);
  // One extra character is enough, even a line break, which carries no data. The size from
  // NextRecord is exact, and going over it ends the stream.
  EXPECT_EQ(tooMuch.code(), ErrorCode::kAuthenticationFailed);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(stream.value.NextRecord().size, 0U);
}

#ifndef NOLTCRYPT_SANITIZED
struct SmallStackWork {
  const Sealer* sealer = nullptr;
  std::string text;
  // Starts false, so a run that never reaches its end counts as failed.
  bool ok = false;
};

// Has the form of a thread's start function and reports through `work` instead of test assertions.
// The texts and the spool live on the heap, so the small stack carries only the calls and the
// stream objects.
void* StreamBothWays(void* arg) {
  auto* work = static_cast<SmallStackWork*>(arg);
  auto sealing = SealingStream::New(*work->sealer, "ad");
  std::string sealed;
  // From here on `ok` guards every step: once one has failed, the rest are skipped and no failed
  // stream is used.
  bool ok = !sealing.error;
  for (std::size_t at = 0; ok && at < work->text.size(); at += 100000) {
    // substr shortens the last piece by itself, so the length need not be a multiple of 100,000.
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
    // `n` is read before this call because Release moves the stream on to the next record.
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
  // The work holds just a pointer, so the Sealer must outlive the run; both are locals of this
  // test.
  work.sealer = &sealer;
  // Past two stream windows, so the run includes full records and a short last one.
  work.text = test::RandomText(2 * kStreamWindow + 3, 12);
  // OpenSSL's own first-use setup is not what is measured here.
  ASSERT_EQ(sealer.Open(sealer.Seal("warm").value).value, "warm");
  // The run happens in a child process. Overflowing the stack would kill only that child and show
  // up as a wrong exit status, without taking the other tests down.
  EXPECT_EXIT(test::ExitAfterSmallStackRun(StreamBothWays, work, 20 * 1024),
              testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace noltcrypt
