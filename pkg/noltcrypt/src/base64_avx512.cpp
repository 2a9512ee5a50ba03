// SPDX-License-Identifier: Apache-2.0
// AVX-512 loops of the base64 codec: 48 bytes to 64 characters and back per step.
//
// The method is Wojciech Muła and Daniel Lemire's, "Base64 encoding and decoding at almost
// the speed of a memory copy" (Software: Practice and Experience, 2020): byte permutes
// (vpermb) that spread the input and look characters up in the 64-entry alphabet, a
// multishift (vpmultishiftqb) that cuts out every sextet at once, and a two-register
// permute (vpermi2b) over a 128-entry table that both decodes and checks each character.
//
// It needs AVX512-VBMI besides AVX512-BW, and AVX512-VBMI2 (vpcompressb) to take line breaks
// out. Only these functions are built for them (through the target attribute), so the
// library still loads and runs on CPUs without.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base64_kernels.hpp"

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
#include <immintrin.h>
#endif

namespace noltcrypt::base64 {

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
namespace {

using Table = std::array<std::uint8_t, 64>;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Group k of the 16 in a block, bytes a b c from 3k, becomes the 32-bit word with bytes
// b a c b: its low half is a:b and its high half b:c, so each sextet lies whole in it.
constexpr Table kSpread = [] {
  Table t{};
  for (std::size_t k = 0; k < 16; ++k) {
    t[4 * k] = static_cast<std::uint8_t>(3 * k + 1);
    t[4 * k + 1] = static_cast<std::uint8_t>(3 * k);
    t[4 * k + 2] = static_cast<std::uint8_t>(3 * k + 2);
    t[4 * k + 3] = static_cast<std::uint8_t>(3 * k + 1);
  }
  return t;
}();

// Bit offsets of the four sextets in each such word, two words to a 64-bit lane. The two
// bits above each sextet come along; vpermb ignores them.
constexpr Table kSextetShifts = [] {
  Table t{};
  constexpr std::array<std::uint8_t, 8> kLane = {10, 4, 22, 16, 42, 36, 54, 48};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = kLane[i % 8];
  return t;
}();

constexpr Table kCharacters = [] {
  Table t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(kAlphabet[i]);
  return t;
}();

// Sextet of every 7-bit character, and 0x80 for those outside the alphabet; as two halves,
// for the low and the high 64 characters.
constexpr std::array<Table, 2> kValues = [] {
  std::array<Table, 2> t{};
  for (auto& half : t) half.fill(0x80);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(kAlphabet[i]);
    t[c / 64][c % 64] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// After the multiplies each 32-bit word holds its group's 24 bits, low byte first: the
// bytes 2, 1, 0 of each word in turn give the decoded bytes in order.
constexpr Table kPack = [] {
  Table t{};
  for (std::size_t k = 0; k < 16; ++k) {
    for (std::size_t j = 0; j < 3; ++j) t[3 * k + j] = static_cast<std::uint8_t>(4 * k + 2 - j);
  }
  return t;
}();

// g++ 12 takes the placeholder operand its own headers give unmasked AVX-512 intrinsics
// for an uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define NOLTCRYPT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2")))

NOLTCRYPT_AVX512 inline __m512i Load(const Table& t) noexcept {
  return _mm512_loadu_si512(t.data());
}

// The first `n` bits set, for n up to 64.
inline std::uint64_t LowBits(std::size_t n) noexcept {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

struct EncodeTables {
  __m512i spread, shifts, characters;
};

// The 48 bytes at the bottom of `in` to their 64 characters.
NOLTCRYPT_AVX512 inline __m512i EncodeBlock(__m512i in, const EncodeTables& t) noexcept {
  const __m512i words = _mm512_permutexvar_epi8(t.spread, in);
  const __m512i sextets = _mm512_multishift_epi64_epi8(t.shifts, words);
  return _mm512_permutexvar_epi8(sextets, t.characters);
}

NOLTCRYPT_AVX512 std::size_t Avx512Encode(const std::uint8_t* in, std::size_t n,
                                          char* out) noexcept {
  const EncodeTables t{Load(kSpread), Load(kSextetShifts), Load(kCharacters)};
  std::size_t i = 0;
  // Plain loads read 16 bytes past the 48 a block encodes.
  for (; n - i >= 96 + 16; i += 96, out += 128) {
    const __m512i a = EncodeBlock(_mm512_loadu_si512(in + i), t);
    const __m512i b = EncodeBlock(_mm512_loadu_si512(in + i + 48), t);
    _mm512_storeu_si512(out, a);
    _mm512_storeu_si512(out + 64, b);
  }
  // The last whole groups through masks, which touch no byte outside the buffers.
  while (n - i >= 3) {
    const std::size_t groups = (n - i) / 3 < 16 ? (n - i) / 3 : 16;
    const __m512i chars = EncodeBlock(_mm512_maskz_loadu_epi8(LowBits(3 * groups), in + i), t);
    _mm512_mask_storeu_epi8(out, LowBits(4 * groups), chars);
    i += 3 * groups;
    out += 4 * groups;
  }
  return i;
}

struct DecodeTables {
  __m512i low, high, pack;
};

// Sextets of 64 characters, with bit 7 set in each byte whose character is outside the
// alphabet (from the table, or the character's own from 0x80 up).
NOLTCRYPT_AVX512 inline __m512i Sextets(__m512i chars, const DecodeTables& t,
                                        __m512i& irregular) noexcept {
  const __m512i sextets = _mm512_permutex2var_epi8(t.low, chars, t.high);
  // irregular | sextets | chars
  irregular = _mm512_ternarylogic_epi32(irregular, sextets, chars, 0xfe);
  return sextets;
}

// 64 sextets to their 48 bytes, at the bottom of the result.
NOLTCRYPT_AVX512 inline __m512i DecodeBlock(__m512i sextets, const DecodeTables& t) noexcept {
  const __m512i twelve = _mm512_maddubs_epi16(sextets, _mm512_set1_epi32(0x01400140));
  const __m512i words = _mm512_madd_epi16(twelve, _mm512_set1_epi32(0x00011000));
  return _mm512_permutexvar_epi8(t.pack, words);
}

NOLTCRYPT_AVX512 inline bool AnyIrregular(__m512i irregular) noexcept {
  return _mm512_movepi8_mask(irregular) != 0;
}

NOLTCRYPT_AVX512 std::size_t Avx512Decode(const char* in, std::size_t n,
                                          std::uint8_t* out) noexcept {
  const DecodeTables t{Load(kValues[0]), Load(kValues[1]), Load(kPack)};
  std::size_t i = 0;
  // Two blocks a step, one test for both; the first block's 16 spare bytes of output are
  // overwritten by the second's, which is stored exactly.
  for (; n - i >= 128; i += 128, out += 96) {
    __m512i irregular = _mm512_setzero_si512();
    const __m512i a = Sextets(_mm512_loadu_si512(in + i), t, irregular);
    const __m512i b = Sextets(_mm512_loadu_si512(in + i + 64), t, irregular);
    if (AnyIrregular(irregular)) break;
    _mm512_storeu_si512(out, DecodeBlock(a, t));
    _mm512_mask_storeu_epi8(out + 48, LowBits(48), DecodeBlock(b, t));
  }
  // Fewer than 128 characters left, or a block that is not all alphabet: one block at a
  // time, the last one short, through masks that fill it up with 'A'. A block with an
  // irregular character still gives the whole groups before it (a padded last group, most
  // often), so that they need no scalar pass.
  while (n - i >= 4) {
    const std::size_t groups = (n - i) / 4 < 16 ? (n - i) / 4 : 16;
    __m512i irregular = _mm512_setzero_si512();
    const __m512i chars =
        _mm512_mask_loadu_epi8(_mm512_set1_epi8('A'), LowBits(4 * groups), in + i);
    const __m512i sextets = Sextets(chars, t, irregular);
    const std::uint64_t bad = _mm512_movepi8_mask(irregular);
    const std::size_t clean =
        bad == 0 ? groups : static_cast<std::size_t>(__builtin_ctzll(bad)) / 4;
    _mm512_mask_storeu_epi8(out, LowBits(3 * clean), DecodeBlock(sextets, t));
    i += 4 * clean;
    out += 3 * clean;
    if (clean < groups) break;
  }
  // The scalar loop takes the clean groups before an irregular one, so that the caller's
  // per-group path starts exactly where it must.
  return i + ScalarKernel().decode(in + i, n - i, out);
}

NOLTCRYPT_AVX512 std::size_t Avx512CountLineBreaks(const char* p, std::size_t n) noexcept {
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  std::size_t count = 0;
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const __m512i v = _mm512_loadu_si512(p + i);
    const std::uint64_t breaks = _mm512_cmpeq_epi8_mask(v, lf) | _mm512_cmpeq_epi8_mask(v, cr);
    count += static_cast<std::size_t>(__builtin_popcountll(breaks));
  }
  const __mmask64 tail = LowBits(n - i);
  const __m512i v = _mm512_maskz_loadu_epi8(tail, p + i);
  const std::uint64_t breaks =
      _mm512_mask_cmpeq_epi8_mask(tail, v, lf) | _mm512_mask_cmpeq_epi8_mask(tail, v, cr);
  return count + static_cast<std::size_t>(__builtin_popcountll(breaks));
}

NOLTCRYPT_AVX512 inline std::uint64_t LineBreakMask(__m512i chars, __mmask64 valid) noexcept {
  return _mm512_mask_cmpeq_epi8_mask(valid, chars, _mm512_set1_epi8('\n')) |
         _mm512_mask_cmpeq_epi8_mask(valid, chars, _mm512_set1_epi8('\r'));
}

// A block of up to 64 characters at a time: the line breaks before the first character
// outside both them and the alphabet are packed out (vpcompressb), the rest go out as they
// stand.
NOLTCRYPT_AVX512 Dropped Avx512DropLineBreaks(const char* in, std::size_t n, char* out) noexcept {
  const DecodeTables t{Load(kValues[0]), Load(kValues[1]), Load(kPack)};
  std::size_t i = 0;
  std::size_t written = 0;
  while (i < n) {
    const std::size_t size = n - i < 64 ? n - i : 64;
    const __mmask64 valid = LowBits(size);
    const __m512i chars = _mm512_maskz_loadu_epi8(valid, in + i);
    __m512i irregular = _mm512_setzero_si512();
    (void)Sextets(chars, t, irregular);
    const std::uint64_t breaks = LineBreakMask(chars, valid);
    const std::uint64_t stop = _mm512_movepi8_mask(irregular) & ~breaks & valid;
    const std::size_t clean = stop == 0 ? size : static_cast<std::size_t>(__builtin_ctzll(stop));
    const std::uint64_t keep = LowBits(clean) & ~breaks;
    const __m512i packed = _mm512_maskz_compress_epi8(keep, chars);
    const auto count = static_cast<std::size_t>(__builtin_popcountll(keep));
    // A whole block's 64 bytes end within out[0, n); a short one stores what it kept.
    if (size == 64) {
      _mm512_storeu_si512(out + written, packed);
    } else {
      _mm512_mask_storeu_epi8(out + written, LowBits(count), packed);
    }
    written += count;
    i += clean;
    if (clean < size) break;
  }
  return {i, written};
}

NOLTCRYPT_AVX512 std::size_t Avx512SkipLineBreaks(const char* in, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 64) {
    const std::size_t size = n - i < 64 ? n - i : 64;
    const __mmask64 valid = LowBits(size);
    const std::uint64_t others =
        ~LineBreakMask(_mm512_maskz_loadu_epi8(valid, in + i), valid) & valid;
    if (others != 0) return i + static_cast<std::size_t>(__builtin_ctzll(others));
  }
  return n;
}

#undef NOLTCRYPT_AVX512

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

constinit const Kernel kAvx512Kernel{"avx512",
                                     Avx512Encode,
                                     Avx512Decode,
                                     Avx512CountLineBreaks,
                                     Avx512DropLineBreaks,
                                     Avx512SkipLineBreaks};

#endif  // NOLTCRYPT_BASE64_X86_KERNELS

}  // namespace noltcrypt::base64
