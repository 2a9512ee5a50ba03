// SPDX-License-Identifier: Apache-2.0
// SealingStream and OpeningStream against the whole-text calls. From its input the target
// takes a key size, a nonce, associated data, a plaintext and where to cut, then:
//   - seals the plaintext in those pieces and holds the text to Seal's under the same nonce;
//   - opens, in pieces, that text or one changed as the input says (a byte flipped, line
//     breaks put in, cut short, a character from outside the alphabet), or the input's own
//     bytes as a text, and holds the outcome to Decrypt's (OpenWithAny's, under several
//     keys): the same error code and message (so the same offset), the same plaintext, and
//     nothing released when Verify failed, or past a spool record changed between passes.
// Every call's output is held to the bounds the public header gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "stream_access.hpp"

namespace {

using noltcrypt::ErrorCode;
using noltcrypt::kStreamRecordSize;
using noltcrypt::kStreamWindow;
using noltcrypt::kTagSize;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "stream_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

std::vector<std::uint8_t> FuzzKey(std::size_t size) {
  std::vector<std::uint8_t> key(size);
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(0x51 + size + 5 * i);
  return key;
}

const std::array<std::vector<std::uint8_t>, 3> kKeys = {FuzzKey(16), FuzzKey(24), FuzzKey(32)};

// Made once: a Sealer keys itself once, and the streams borrow its copies.
const std::array<noltcrypt::Sealer, 3>& Sealers() {
  static const auto* sealers = new std::array<noltcrypt::Sealer, 3>{
      noltcrypt::Sealer::New(kKeys[0]).value, noltcrypt::Sealer::New(kKeys[1]).value,
      noltcrypt::Sealer::New(kKeys[2]).value};
  return *sealers;
}

// The header's bounds.
std::size_t MostFromSealingUpdate(std::size_t piece, bool first) {
  return 4 * ((piece + (first ? 12 : 2)) / 3);
}
std::size_t MostRecordsFromUpdate(std::size_t piece) {
  return ((piece + 3) / 4 * 3 + kStreamWindow - 1) / kStreamWindow;
}

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// What the input asks for, beyond the plaintext.
struct Plan {
  std::size_t key = 0;
  noltcrypt::aead::Nonce nonce{};
  std::string associatedData;
  bool openInputItself = false;  // else the sealed text, changed
  bool allKeys = false;          // open under all three sealers, else the one that sealed
  bool big = false;              // the plaintext stretched past a window or two
  bool tamperSpool = false;
  bool finishOnly = false;  // an empty plaintext sealed by Finish alone, without an Update
  std::uint32_t spoolByte = 0;
  std::vector<std::uint32_t> cuts;
  struct Change {
    std::uint8_t kind, value, count;
    std::uint32_t at;
  };
  std::vector<Change> changes;
};

Plan ReadPlan(FuzzedDataProvider& in) {
  Plan plan;
  plan.key = in.ConsumeIntegralInRange<std::size_t>(0, 2);
  const std::vector<std::uint8_t> nonce = in.ConsumeBytes<std::uint8_t>(plan.nonce.size());
  std::copy(nonce.begin(), nonce.end(), plan.nonce.begin());
  plan.associatedData = in.ConsumeRandomLengthString(64);
  const auto flags = in.ConsumeIntegral<std::uint8_t>();
  plan.openInputItself = (flags & 3) == 3;
  plan.allKeys = (flags & 4) != 0;
  plan.big = (flags & 0x38) == 0x38;  // one time in eight: a big text costs a lot
  plan.tamperSpool = (flags & 0x40) != 0;
  plan.finishOnly = (flags & 0x80) != 0;
  plan.spoolByte = in.ConsumeIntegral<std::uint32_t>();
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 12); n > 0; --n) {
    plan.cuts.push_back(in.ConsumeIntegral<std::uint32_t>());
  }
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n) {
    Plan::Change change{};
    change.kind = in.ConsumeIntegral<std::uint8_t>();
    change.value = in.ConsumeIntegral<std::uint8_t>();
    change.count = in.ConsumeIntegral<std::uint8_t>();
    change.at = in.ConsumeIntegral<std::uint32_t>();
    plan.changes.push_back(change);
  }
  return plan;
}

// The text changed as the plan says; `marks` gets where each change was made.
std::string Change(std::string text, const Plan& plan, std::vector<std::size_t>& marks) {
  static constexpr std::array<std::string_view, 4> kBreaks = {"\n", "\r", "\r\n", "\n\n\r\n"};
  for (const Plan::Change& c : plan.changes) {
    const std::size_t at = c.at % (text.size() + 1);
    marks.push_back(at);
    switch (c.kind % 6) {
      case 0:  // a byte flipped, whatever it becomes
        if (!text.empty()) text[at % text.size()] ^= static_cast<char>(c.value | 1);
        break;
      case 1: {  // line breaks put in
        std::string breaks;
        for (std::size_t i = 0; i <= c.count % 8; ++i) breaks += kBreaks[(c.value + i) % 4];
        text.insert(at, breaks);
        break;
      }
      case 2:  // a long run of line feeds
        text.insert(at, std::size_t{c.count} * 16 + c.value, '\n');
        break;
      case 3:  // cut short
        text.resize(at);
        break;
      case 4: {  // a character from outside the alphabet, or padding, put in
        const char foreign =
            InAlphabet(static_cast<char>(c.value)) ? '=' : static_cast<char>(c.value);
        text.insert(at, 1, foreign);
        break;
      }
      default:  // characters taken out
        text.erase(at, std::size_t{c.count} % 8 + 1);
        break;
    }
  }
  return text;
}

// Where to cut a text of `size` characters: the plan's points, some of them near a change,
// where a piece boundary matters most.
std::vector<std::size_t> CutsFor(std::size_t size, const Plan& plan,
                                 const std::vector<std::size_t>& marks) {
  std::vector<std::size_t> cuts;
  for (const std::uint32_t seed : plan.cuts) {
    std::size_t at = seed % (size + 1);
    if ((seed & 0x80000000U) != 0 && !marks.empty()) {
      const std::size_t mark = marks[(seed >> 8) % marks.size()];
      const std::size_t delta = (seed >> 4) % 8;
      at = std::min(size, mark + delta >= 3 ? mark + delta - 3 : 0);
    }
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::vector<std::string_view> Pieces(std::string_view text, const std::vector<std::size_t>& cuts) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

void CheckSealing(const Plan& plan, std::string_view plaintext, std::string& sealed) {
  auto stream =
      noltcrypt::StreamAccess::NewSealing(Sealers()[plan.key], plan.nonce, plan.associatedData);
  REQUIRE(!stream.error);
  sealed.reserve(noltcrypt::SealedTextSize(plaintext.size()));  // no copying as it grows
  const std::vector<std::size_t> none;
  std::vector<std::string_view> pieces = Pieces(plaintext, CutsFor(plaintext.size(), plan, none));
  if (plaintext.empty() && plan.finishOnly) pieces.clear();
  bool first = true;
  for (const std::string_view piece : pieces) {
    const std::size_t before = sealed.size();
    REQUIRE(!stream.value.Update(piece, sealed));
    const std::size_t grown = sealed.size() - before;
    REQUIRE(grown % 4 == 0 && grown <= MostFromSealingUpdate(piece.size(), first));
    first = false;
  }
  const std::size_t before = sealed.size();
  REQUIRE(!stream.value.Finish(sealed));
  REQUIRE(sealed.size() - before == (first ? 40U : 24U));
  REQUIRE(stream.value.Update("x", sealed).code() == ErrorCode::kInternal);

  // The explicit-nonce core, with the key set up as Encrypt sets it up.
  noltcrypt::engine::Entry entry;
  std::string whole;
  REQUIRE(!noltcrypt::aead::SealWithKey(entry, kKeys[plan.key], plan.nonce, plaintext,
                                        plan.associatedData, whole));
  REQUIRE(sealed == whole);
}

// Returns what the whole-text call gave.
noltcrypt::Result<noltcrypt::Opened> CheckOpening(const Plan& plan, std::string_view text,
                                                  const std::vector<std::size_t>& cuts) {
  const std::span<const noltcrypt::Sealer> sealers =
      plan.allKeys ? std::span<const noltcrypt::Sealer>(Sealers())
                   : std::span<const noltcrypt::Sealer>(&Sealers()[plan.key], 1);
  noltcrypt::Result<noltcrypt::Opened> whole;
  if (plan.allKeys) {
    whole = noltcrypt::OpenWithAny(sealers, text, plan.associatedData);
  } else {
    auto opened = noltcrypt::Decrypt(text, kKeys[plan.key], plan.associatedData);
    whole.value.text = std::move(opened.value);
    whole.error = std::move(opened.error);
  }

  auto stream = noltcrypt::OpeningStream::New(sealers, plan.associatedData);
  REQUIRE(!stream.error);
  std::string spool;
  spool.reserve(text.size() / 4 * 3 + 64);  // more than the spool of any text this long
  noltcrypt::Error error;
  for (const std::string_view piece : Pieces(text, cuts)) {
    const std::size_t before = spool.size();
    error = stream.value.Update(piece, spool);
    if (error) break;
    const std::size_t grown = spool.size() - before;
    REQUIRE(grown % kStreamRecordSize == 0);
    REQUIRE(grown / kStreamRecordSize <= MostRecordsFromUpdate(piece.size()));
  }
  const std::size_t beforeVerify = spool.size();
  if (!error) error = stream.value.Verify(spool);
  REQUIRE(error.code() == whole.error.code());
  REQUIRE(error.message() == whole.error.message());

  std::string released;
  if (error) {
    REQUIRE(stream.value.NextRecordSize() == 0);
    REQUIRE(stream.value.Release(spool, released));
    REQUIRE(released.empty());
    return whole;
  }
  const std::uint64_t n = stream.value.plaintextSize();
  REQUIRE(n == whole.value.text.size());
  REQUIRE(stream.value.keyIndex() == (plan.allKeys ? whole.value.keyIndex : 0));
  REQUIRE(spool.size() - beforeVerify == n % kStreamWindow + kTagSize);
  REQUIRE(spool.size() == n + kTagSize * (n / kStreamWindow + 1));

  // Pass 2, over the spool as made or with one byte changed.
  const std::size_t changed = plan.tamperSpool ? plan.spoolByte % spool.size() : spool.size();
  if (changed < spool.size()) spool[changed] ^= static_cast<char>(1 << (plan.spoolByte >> 29));
  std::size_t at = 0;
  noltcrypt::Error releaseError;
  while (const std::size_t size = stream.value.NextRecordSize()) {
    REQUIRE(at + size <= spool.size());
    releaseError = stream.value.Release(std::string_view(spool).substr(at, size), released);
    if (releaseError) break;
    at += size;
  }
  if (changed == spool.size()) {
    REQUIRE(!releaseError && at == spool.size() && released == whole.value.text);
    return whole;
  }
  // The record that holds the changed byte fails; what came before it is authentic.
  REQUIRE(releaseError.code() == ErrorCode::kAuthenticationFailed);
  REQUIRE(at == changed / kStreamRecordSize * kStreamRecordSize);
  REQUIRE(
      released ==
      std::string_view(whole.value.text).substr(0, changed / kStreamRecordSize * kStreamWindow));
  REQUIRE(stream.value.NextRecordSize() == 0);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Plan plan = ReadPlan(in);
  std::string plaintext = in.ConsumeRemainingBytesAsString();
  if (plan.big) {
    // Around one or two windows, so that records and their edges meet the piece boundaries.
    const std::size_t target = kStreamWindow * (1 + plan.spoolByte % 2) + plan.spoolByte % 64 - 32;
    if (plaintext.empty()) plaintext = "x";
    std::string stretched = plaintext;
    stretched.reserve(target);
    while (stretched.size() < target) {
      stretched.append(stretched, 0, std::min(stretched.size(), target - stretched.size()));
    }
    plaintext = std::move(stretched);
  }

  std::string sealed;
  CheckSealing(plan, plaintext, sealed);

  std::vector<std::size_t> marks;
  const std::string text = plan.openInputItself ? plaintext : Change(sealed, plan, marks);
  const auto opened = CheckOpening(plan, text, CutsFor(text.size(), plan, marks));
  // The text as sealed, here or in pieces cut near where the changes were: the plaintext.
  const auto unchanged =
      text == sealed ? opened : CheckOpening(plan, sealed, CutsFor(sealed.size(), plan, marks));
  REQUIRE(!unchanged.error && unchanged.value.text == plaintext);
  return 0;
}
