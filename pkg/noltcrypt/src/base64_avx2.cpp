// SPDX-License-Identifier: Apache-2.0
// AVX2 loops of the base64 codec: 24 bytes to 32 characters and back per step.
//
// The method is Wojciech Muła and Daniel Lemire's, "Faster Base64 Encoding and Decoding
// Using AVX2 Instructions" (ACM Transactions on the Web, 2018): multiplies that split the
// bytes into sextets, a range table that maps them to characters, and a check of each
// character by the table entries of its two nibbles.
//
// Only these functions are built for AVX2 (through the target attribute, not a flag on
// the file), so the library still loads and runs on CPUs without it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "base64_kernels.hpp"

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
#include <immintrin.h>
#endif

namespace noltcrypt::base64 {

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
namespace {

#define NOLTCRYPT_AVX2 __attribute__((target("avx2")))

NOLTCRYPT_AVX2 inline __m256i BothLanes(__m128i v) noexcept {
  return _mm256_broadcastsi128_si256(v);
}

// 24 input bytes, 12 per lane, to the 32 sextets they hold, one per byte in output order.
NOLTCRYPT_AVX2 inline __m256i Sextets(__m256i in) noexcept {
  // Each group of three bytes a b c becomes the 32-bit word with bytes b a c b, so that the
  // 16-bit halves are a:b and b:c and every sextet is one mask and one multiply away.
  const __m256i spread = _mm256_shuffle_epi8(
      in, BothLanes(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
  // First and third sextets: shifted down into the low byte of each half.
  const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)),
                                           _mm256_set1_epi32(0x04000040));
  // Second and fourth: shifted up into the high byte of each half.
  const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)),
                                            _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first, second);
}

// Sextets to alphabet characters: each of the five ranges of the alphabet is the sextet
// plus a constant, picked by a 16-entry table from a small index.
NOLTCRYPT_AVX2 inline __m256i ToAscii(__m256i sextets) noexcept {
  // 0..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12; then 0..25 -> 13.
  __m256i index = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
  index = _mm256_or_si256(index, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
  const __m256i offsets =
      BothLanes(_mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0));
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, index));
}

// Bytes in[0..12) to the low lane and in[12..24) to the high one; reads in[0..28).
NOLTCRYPT_AVX2 inline __m256i LoadGroups(const std::uint8_t* in) noexcept {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
}

NOLTCRYPT_AVX2 std::size_t Avx2Encode(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  // A step reads 4 bytes past the 24 it encodes.
  for (; n - i >= 52; i += 48, out += 64) {
    const __m256i a = ToAscii(Sextets(LoadGroups(in + i)));
    const __m256i b = ToAscii(Sextets(LoadGroups(in + i + 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
  }
  for (; n - i >= 28; i += 24, out += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ToAscii(Sextets(LoadGroups(in + i))));
  }
  return i;
}

// A character is in the alphabet when the table entries of its two nibbles share no bit.
// Each high nibble names one class; the low-nibble entry holds every class for which that
// low nibble is out of the alphabet. Bytes from 0x80 up have high nibbles 8..15: class 1.
//   class 1: high 0, 1, 8..15   nothing valid
//   class 2: high 2             only '+' (b) and '/' (f)
//   class 4: high 3             digits, low 0..9
//   class 8: high 4, 6          letters, low 1..15
//   class 16: high 5, 7         letters, low 0..10
// The result is zero in every byte whose character is in the alphabet.
NOLTCRYPT_AVX2 inline __m256i Irregular(__m256i chars, __m256i high) noexcept {
  const __m256i lowClasses = BothLanes(_mm_setr_epi8(
      1 | 2 | 8, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2 | 4,
      1 | 4 | 16, 1 | 2 | 4 | 16, 1 | 2 | 4 | 16, 1 | 2 | 4 | 16, 1 | 4 | 16));
  const __m256i highClasses =
      BothLanes(_mm_setr_epi8(1, 1, 2, 4, 8, 16, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m256i low = _mm256_and_si256(chars, _mm256_set1_epi8(0x0f));
  return _mm256_and_si256(_mm256_shuffle_epi8(lowClasses, low),
                          _mm256_shuffle_epi8(highClasses, high));
}

NOLTCRYPT_AVX2 inline __m256i HighNibbles(__m256i chars) noexcept {
  return _mm256_and_si256(_mm256_srli_epi32(chars, 4), _mm256_set1_epi8(0x0f));
}

// 32 alphabet characters to their 24 bytes, in the low 24 bytes of the result.
NOLTCRYPT_AVX2 inline __m256i DecodeBlock(__m256i chars, __m256i high) noexcept {
  // The character plus this, by high nibble, is its sextet; '/' borrows entry 1 because
  // it shares its high nibble with '+'.
  const __m256i offsets =
      BothLanes(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i slash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('/'));
  const __m256i sextets =
      _mm256_add_epi8(chars, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
  // Pairs of sextets into 12 bits, pairs of those into 24, then the three bytes of each
  // 32-bit word in big-endian order, packed to the low 12 bytes of each lane.
  const __m256i twelve = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(twelve, _mm256_set1_epi32(0x00011000));
  const __m256i packed = _mm256_shuffle_epi8(
      words, BothLanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// Exactly 24 bytes: the caller's buffer may end right after them.
NOLTCRYPT_AVX2 inline void Store24(std::uint8_t* out, __m256i bytes) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
}

NOLTCRYPT_AVX2 inline __m256i Load32(const char* in) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
}

NOLTCRYPT_AVX2 std::size_t Avx2Decode(const char* in, std::size_t n, std::uint8_t* out) noexcept {
  std::size_t i = 0;
  // Two blocks a step, one test for both; the first block's 8 spare bytes of output are
  // overwritten by the second's.
  for (; n - i >= 64; i += 64, out += 48) {
    const __m256i a = Load32(in + i);
    const __m256i b = Load32(in + i + 32);
    const __m256i highA = HighNibbles(a);
    const __m256i highB = HighNibbles(b);
    const __m256i bad = _mm256_or_si256(Irregular(a, highA), Irregular(b, highB));
    if (!_mm256_testz_si256(bad, bad)) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), DecodeBlock(a, highA));
    Store24(out + 24, DecodeBlock(b, highB));
  }
  for (; n - i >= 32; i += 32, out += 24) {
    const __m256i chars = Load32(in + i);
    const __m256i high = HighNibbles(chars);
    const __m256i bad = Irregular(chars, high);
    if (!_mm256_testz_si256(bad, bad)) break;
    Store24(out, DecodeBlock(chars, high));
  }
  // The scalar loop takes the tail and the clean groups before an irregular one, so that
  // the caller's per-group path starts exactly where it must.
  return i + ScalarKernel().decode(in + i, n - i, out);
}

NOLTCRYPT_AVX2 std::size_t Avx2CountLineBreaks(const char* p, std::size_t n) noexcept {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i zero = _mm256_setzero_si256();
  std::size_t count = 0;
  std::size_t i = 0;
  while (n - i >= 64) {
    // Byte lanes count up to 255 before they are summed.
    const std::size_t blocks = std::min<std::size_t>((n - i) / 64, 255);
    __m256i acc0 = zero;
    __m256i acc1 = zero;
    for (std::size_t b = 0; b < blocks; ++b, i += 64) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      acc0 = _mm256_sub_epi8(acc0,
                             _mm256_or_si256(_mm256_cmpeq_epi8(v0, lf), _mm256_cmpeq_epi8(v0, cr)));
      acc1 = _mm256_sub_epi8(acc1,
                             _mm256_or_si256(_mm256_cmpeq_epi8(v1, lf), _mm256_cmpeq_epi8(v1, cr)));
    }
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(acc0, zero), _mm256_sad_epu8(acc1, zero));
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(half)) +
             static_cast<std::size_t>(_mm_extract_epi64(half, 1));
  }
  return count + ScalarKernel().countLineBreaks(p + i, n - i);
}

NOLTCRYPT_AVX2 inline std::uint32_t LineBreakMask(__m256i chars) noexcept {
  const __m256i breaks = _mm256_or_si256(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('\n')),
                                         _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('\r')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(breaks));
}

// For each 8-bit mask, the byte shuffle that packs the bytes whose bits are set to the front.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kPackBytes = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (std::size_t mask = 0; mask < t.size(); ++mask) {
    std::size_t k = 0;
    for (std::size_t bit = 0; bit < 8; ++bit) {
      if ((mask >> bit) & 1) t[mask][k++] = static_cast<std::uint8_t>(bit);
    }
    while (k < 8) t[mask][k++] = 0x80;
  }
  return t;
}();

// The 8 bytes of `half` from `from` on whose bits are set in `keep`, packed to `out`; all 8
// bytes at `out` are written. Returns how many were kept.
NOLTCRYPT_AVX2 inline std::size_t PackEight(__m128i half, int from, std::uint32_t keep,
                                            char* out) noexcept {
  __m128i shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackBytes[keep].data()));
  shuffle = _mm_add_epi8(shuffle, _mm_set1_epi8(static_cast<char>(from)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(half, shuffle));
  return static_cast<std::size_t>(__builtin_popcount(keep));
}

NOLTCRYPT_AVX2 Dropped Avx2DropLineBreaks(const char* in, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  std::size_t written = 0;
  while (n - i >= 32) {
    const __m256i chars = Load32(in + i);
    const __m256i irregular = Irregular(chars, HighNibbles(chars));
    const auto outside = ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(irregular, _mm256_setzero_si256())));
    const std::uint32_t breaks = LineBreakMask(chars);
    const std::uint32_t stop = outside & ~breaks;
    const std::size_t clean = stop == 0 ? 32 : static_cast<std::size_t>(__builtin_ctz(stop));
    // The characters before the stop (all 32 without one), and those less the line breaks.
    const std::uint32_t before = stop == 0 ? ~std::uint32_t{0} : (stop & (0U - stop)) - 1;
    const std::uint32_t keep = before & ~breaks;
    if (keep == before) {
      // No line break among them: they go out as they stand.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), chars);
      written += clean;
    } else {
      const __m128i low = _mm256_castsi256_si128(chars);
      const __m128i high = _mm256_extracti128_si256(chars, 1);
      written += PackEight(low, 0, keep & 0xff, out + written);
      written += PackEight(low, 8, (keep >> 8) & 0xff, out + written);
      written += PackEight(high, 0, (keep >> 16) & 0xff, out + written);
      written += PackEight(high, 8, keep >> 24, out + written);
    }
    i += clean;
    if (clean < 32) return {i, written};
  }
  const Dropped tail = ScalarKernel().dropLineBreaks(in + i, n - i, out + written);
  return {i + tail.read, written + tail.written};
}

NOLTCRYPT_AVX2 std::size_t Avx2SkipLineBreaks(const char* in, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const std::uint32_t others = ~LineBreakMask(Load32(in + i));
    if (others != 0) return i + static_cast<std::size_t>(__builtin_ctz(others));
  }
  return i + ScalarKernel().skipLineBreaks(in + i, n - i);
}

#undef NOLTCRYPT_AVX2

}  // namespace

constinit const Kernel kAvx2Kernel{
    "avx2", Avx2Encode, Avx2Decode, Avx2CountLineBreaks, Avx2DropLineBreaks, Avx2SkipLineBreaks};

#endif  // NOLTCRYPT_BASE64_X86_KERNELS

}  // namespace noltcrypt::base64
