// SPDX-License-Identifier: Apache-2.0
#include "base64.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base64_bytes.hpp"
#include "base64_kernels.hpp"

namespace noltcrypt::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> kValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

// Two output characters per 12 input bits: one lookup instead of two shifts and two.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  }
  return t;
}();

// Per-position values already shifted into place; kBad survives the OR of all four.
constexpr std::uint32_t kBad = 0x01000000;
constexpr std::array<std::uint32_t, 256> DecodeTable(unsigned shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = kValue[c] == kInvalid ? kBad : std::uint32_t{kValue[c]} << shift;
  }
  return t;
}
constexpr auto kD0 = DecodeTable(18);
constexpr auto kD1 = DecodeTable(12);
constexpr auto kD2 = DecodeTable(6);
constexpr auto kD3 = DecodeTable(0);

inline void PutPair(char* out, std::uint32_t twelveBits) noexcept {
  std::memcpy(out, kPairs[twelveBits].data(), 2);
}

std::size_t ScalarEncode(const std::uint8_t* in, std::size_t n, char* out) noexcept {
  const std::size_t total = n / 3 * 3;
  std::size_t i = 0;
  // Two groups per step from one 8-byte load (only 6 of its bytes are used).
  for (; i + 8 <= n; i += 6, out += 8) {
    const std::uint64_t w = LoadBigEndian64(in + i);
    PutPair(out, static_cast<std::uint32_t>(w >> 52) & 0xfff);
    PutPair(out + 2, static_cast<std::uint32_t>(w >> 40) & 0xfff);
    PutPair(out + 4, static_cast<std::uint32_t>(w >> 28) & 0xfff);
    PutPair(out + 6, static_cast<std::uint32_t>(w >> 16) & 0xfff);
  }
  for (; i < total; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xfff);
  }
  return total;
}

std::size_t ScalarDecode(const char* in, std::size_t n, std::uint8_t* out) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(in);
  const auto group = [p](std::size_t i) {
    return kD0[p[i]] | kD1[p[i + 1]] | kD2[p[i + 2]] | kD3[p[i + 3]];
  };
  std::size_t i = 0;
  // Four groups a step: one test for all, and two stores of which the first may spill two
  // bytes that the second then overwrites, so nothing is written past the step's 12 bytes.
  const auto store = [](std::uint8_t* to, std::uint32_t a, std::uint32_t b, std::size_t size) {
    StoreBigEndian64(to, std::uint64_t{a} << 40 | std::uint64_t{b} << 16, size);
  };
  for (; i + 16 <= n; i += 16, out += 12) {
    const std::uint32_t a = group(i);
    const std::uint32_t b = group(i + 4);
    const std::uint32_t c = group(i + 8);
    const std::uint32_t d = group(i + 12);
    if ((a | b | c | d) & kBad) break;
    store(out, a, b, 8);
    store(out + 6, c, d, 6);
  }
  for (; i + 4 <= n; i += 4, out += 3) {
    const std::uint32_t x = group(i);
    if (x & kBad) break;
    out[0] = static_cast<std::uint8_t>(x >> 16);
    out[1] = static_cast<std::uint8_t>(x >> 8);
    out[2] = static_cast<std::uint8_t>(x);
  }
  return i;
}

bool IsLineBreak(char c) noexcept { return c == '\n' || c == '\r'; }

// A pass over the whole input before decoding it, so it has to run near memory speed.
std::size_t ScalarCountLineBreaks(const char* p, std::size_t n) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += IsLineBreak(p[i]) ? 1U : 0U;
  return count;
}

constexpr Kernel kScalar{"scalar", ScalarEncode, ScalarDecode, ScalarCountLineBreaks};

}  // namespace

std::string ErrorMessage(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

const Kernel& ScalarKernel() noexcept { return kScalar; }

namespace {

// Every list of kernels this build can offer, slowest first, by which vector kernels the CPU
// runs (bit 0 AVX2, bit 1 AVX-512). Constants picked afresh from the CPU's feature bits on
// each call: no once-flag or static guard, which a child forked while another thread held it
// would wait on for ever.
struct KernelList {
  std::array<const Kernel*, 3> items{};
  std::size_t size = 0;
};
#ifdef NOLTCRYPT_BASE64_X86_KERNELS
constexpr std::array<KernelList, 4> kLists{{
    {{&kScalar}, 1},
    {{&kScalar, &kAvx2Kernel}, 2},
    {{&kScalar, &kAvx512Kernel}, 2},
    {{&kScalar, &kAvx2Kernel, &kAvx512Kernel}, 3},
}};
#else
constexpr std::array<KernelList, 1> kLists{{{{&kScalar}, 1}}};
#endif

const KernelList& Kernels() noexcept {
#if defined(NOLTCRYPT_BASE64_X86_KERNELS) && !defined(NOLTCRYPT_FORCE_SCALAR_BASE64)
  return kLists[(CpuRunsAvx2() ? 1U : 0U) | (CpuRunsAvx512Vbmi() ? 2U : 0U)];
#else
  return kLists[0];
#endif
}

}  // namespace

std::span<const Kernel* const> AvailableKernels() noexcept {
  const KernelList& list = Kernels();
  return {list.items.data(), list.size};
}

const Kernel& ChooseKernel(const char* request) noexcept {
  const auto kernels = AvailableKernels();
  if (request != nullptr) {
    for (const Kernel* kernel : kernels) {
      if (std::strcmp(kernel->name, request) == 0) return *kernel;
    }
  }
  return *kernels.back();
}

namespace detail {

// Set on first use and never again: an atomic, not a once-flag, so a child forked while
// another thread chooses finds nothing held. Racing first calls agree on the first choice.
constinit std::atomic<const Kernel*> chosenKernel{nullptr};

const Kernel& ChooseActiveKernel() noexcept {
  const Kernel* pick = &ChooseKernel(std::getenv(kKernelVariable));
  const Kernel* kernel = nullptr;
  return chosenKernel.compare_exchange_strong(kernel, pick, std::memory_order_acq_rel,
                                              std::memory_order_acquire)
             ? *pick
             : *kernel;
}

}  // namespace detail

char* Encode(const std::uint8_t* in, std::size_t n, char* out, const Kernel& kernel) noexcept {
  std::size_t used = kernel.encode(in, n, out);
  used += ScalarEncode(in + used, n - used, out + used / 3 * 4);
  out += used / 3 * 4;
  in += used;
  switch (n - used) {
    case 2: {
      const std::uint32_t v = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8;
      PutPair(out, v >> 12);
      out[2] = kAlphabet[(v >> 6) & 63];
      out[3] = '=';
      out += 4;
      break;
    }
    case 1:
      PutPair(out, std::uint32_t{in[0]} << 4);
      out[2] = '=';
      out[3] = '=';
      out += 4;
      break;
    default:
      break;
  }
  return out;
}

std::size_t Decoder::Decode(std::span<std::uint8_t> out) noexcept {
  std::size_t written = 0;
  while (!done_ && out.size() - written >= 3) {
    const std::size_t room = out.size() - written;
    const std::size_t n = std::min(in_.size() - pos_, room / 3 * 4);
    const std::size_t used = kernel_->decode(in_.data() + pos_, n, out.data() + written);
    pos_ += used;
    written += used / 4 * 3;
    if (out.size() - written < 3) break;
    written += DecodeQuantum(out.data() + written);
  }
  return written;
}

std::size_t Decoder::DecodeQuantum(std::uint8_t* out) noexcept {
  const std::size_t len = in_.size();
  const auto skipLineBreaks = [&](std::size_t i) {
    while (i < len && IsLineBreak(in_[i])) ++i;
    return i;
  };
  std::array<std::uint32_t, 4> v{};
  std::size_t j = 0;
  std::size_t si = pos_;
  while (j < 4) {
    if (si == len) {
      if (j == 0) {
        done_ = true;
        pos_ = si;
        return 0;
      }
      Fail(len - j);  // ends inside a group, without padding
      return 0;
    }
    const char c = in_[si++];
    const std::uint8_t d = kValue[static_cast<std::uint8_t>(c)];
    if (d != kInvalid) {
      v[j++] = d;
      continue;
    }
    if (IsLineBreak(c)) continue;
    if (c != '=' || j < 2) {
      Fail(si - 1);
      return 0;
    }
    if (j == 2) {  // a second '=' must follow
      si = skipLineBreaks(si);
      if (si == len) {
        Fail(len);
        return 0;
      }
      if (in_[si] != '=') {
        Fail(si - 1);
        return 0;
      }
      ++si;
    }
    si = skipLineBreaks(si);
    if (si < len) {  // nothing may follow the padding
      Fail(si);
      return 0;
    }
    done_ = true;
    break;
  }
  pos_ = si;
  // The spare low bits of a padded group are ignored, not checked.
  const std::uint32_t x = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
  out[0] = static_cast<std::uint8_t>(x >> 16);
  if (j > 2) out[1] = static_cast<std::uint8_t>(x >> 8);
  if (j > 3) out[2] = static_cast<std::uint8_t>(x);
  return j - 1;
}

std::optional<std::size_t> FindError(std::string_view input) noexcept {
  Decoder decoder(input);
  std::array<std::uint8_t, 3072> sink;
  while (!decoder.done()) (void)decoder.Decode(sink);
  if (decoder.failed()) return decoder.error_offset();
  return std::nullopt;
}

namespace {

// The padding characters at the end, line breaks among them skipped.
std::size_t TrailingPadding(std::string_view input) noexcept {
  std::size_t padding = 0;
  for (std::size_t i = input.size(); i > 0 && padding < 2; --i) {
    if (input[i - 1] == '=') {
      ++padding;
    } else if (!IsLineBreak(input[i - 1])) {
      break;
    }
  }
  return padding;
}

std::size_t LessPadding(std::size_t size, std::string_view input) noexcept {
  const std::size_t padding = TrailingPadding(input);
  return size >= padding ? size - padding : 0;
}

}  // namespace

std::size_t DecodedSize(std::string_view input) noexcept {
  const std::size_t significant =
      input.size() - ActiveKernel().countLineBreaks(input.data(), input.size());
  return LessPadding(MaxDecodedSize(significant), input);
}

std::size_t DecodedSizeBound(std::string_view input) noexcept {
  return LessPadding(MaxDecodedSize(input.size()), input);
}

}  // namespace noltcrypt::base64
