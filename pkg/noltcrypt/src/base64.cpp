// SPDX-License-Identifier: Apache-2.0
#include "base64.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "base64_bytes.hpp"
#include "base64_kernels.hpp"

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
#include <cpuid.h>
#endif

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

// The hot loops index the tables through data(): a build without inlining (the sanitizer and
// fuzzing builds) would otherwise make a call of every lookup.
inline void PutPair(char* out, std::uint32_t twelveBits) noexcept {
  std::memcpy(out, kPairs.data()[twelveBits].data(), 2);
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

// The four characters at `p` as 24 bits, kBad set if any is outside the alphabet.
[[gnu::always_inline]] inline std::uint32_t Group(const std::uint8_t* p) noexcept {
  return kD0.data()[p[0]] | kD1.data()[p[1]] | kD2.data()[p[2]] | kD3.data()[p[3]];
}

std::size_t ScalarDecode(const char* in, std::size_t n, std::uint8_t* out) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(in);
  std::size_t i = 0;
  // Four groups a step: one test for all, and two stores of which the first may spill two
  // bytes that the second then overwrites, so nothing is written past the step's 12 bytes.
  const auto store = [](std::uint8_t* to, std::uint32_t a, std::uint32_t b, std::size_t size) {
    StoreBigEndian64(to, std::uint64_t{a} << 40 | std::uint64_t{b} << 16, size);
  };
  for (; i + 16 <= n; i += 16, out += 12) {
    const std::uint32_t a = Group(p + i);
    const std::uint32_t b = Group(p + i + 4);
    const std::uint32_t c = Group(p + i + 8);
    const std::uint32_t d = Group(p + i + 12);
    if ((a | b | c | d) & kBad) break;
    store(out, a, b, 8);
    store(out + 6, c, d, 6);
  }
  for (; i + 4 <= n; i += 4, out += 3) {
    const std::uint32_t x = Group(p + i);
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

// What each character is to the rules that dropLineBreaks follows.
enum : std::uint8_t { kAlphabetChar, kLineBreakChar, kOtherChar };
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = kValue[c] != kInvalid    ? kAlphabetChar
           : c == '\n' || c == '\r' ? kLineBreakChar
                                    : kOtherChar;
  }
  return t;
}();

Dropped ScalarDropLineBreaks(const char* in, std::size_t n, char* out) noexcept {
  const std::uint8_t* const classes = kClass.data();
  std::size_t written = 0;
  std::size_t i = 0;
  // Eight at a time while none of them stops the loop: one test for the eight, and no branch
  // for each (an alphabet character counts 1 - 0, a line break 1 - 1).
  static_assert(kAlphabetChar == 0 && kLineBreakChar == 1 && kOtherChar == 2);
  for (; i + 8 <= n; i += 8) {
    std::array<std::uint8_t, 8> kinds;
    unsigned any = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      kinds[j] = classes[static_cast<std::uint8_t>(in[i + j])];
      any |= kinds[j];
    }
    if ((any & kOtherChar) != 0) break;
    for (std::size_t j = 0; j < 8; ++j) {
      out[written] = in[i + j];  // a line break is written over by the next character
      written += 1U - kinds[j];
    }
  }
  for (; i < n; ++i) {
    const std::uint8_t kind = classes[static_cast<std::uint8_t>(in[i])];
    if (kind == kOtherChar) break;
    out[written] = in[i];
    written += 1U - kind;
  }
  return {i, written};
}

std::size_t ScalarSkipLineBreaks(const char* in, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n && IsLineBreak(in[i])) ++i;
  return i;
}

constexpr Kernel kScalar{"scalar",
                         ScalarEncode,
                         ScalarDecode,
                         ScalarCountLineBreaks,
                         ScalarDropLineBreaks,
                         ScalarSkipLineBreaks};

}  // namespace

std::string ErrorMessage(std::size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

const Kernel& ScalarKernel() noexcept { return kScalar; }

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
namespace {

// What the CPU and the operating system's saving of vector state allow, read with cpuid
// on first use. Not __builtin_cpu_supports: that links in a constructor which reads a dozen
// cpuid leaves in every process that loads the library, whether it ever encodes or not, and
// each cpuid is a trap to the hypervisor on a virtual machine (about 8 us each on the KVM guest
// measured). An atomic, not a once-flag: racing first calls read the same bits and store the same
// value.
constexpr unsigned kKnown = 1U;
constexpr unsigned kAvx2 = 2U;
constexpr unsigned kAvx512 = 4U;  // AVX512F, BW, VBMI and VBMI2
constinit std::atomic<unsigned> cpuBits{0};

unsigned ReadCpuBits() noexcept {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return kKnown;
  __cpuid(1, eax, ebx, ecx, edx);
  constexpr unsigned kOsxsave = 1U << 27;
  constexpr unsigned kAvx = 1U << 28;
  if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return kKnown;
  // XCR0: which register state the operating system saves on a context switch.
  unsigned xcr0 = 0;
  unsigned xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  constexpr unsigned kYmmState = 0x6;   // SSE and AVX
  constexpr unsigned kZmmState = 0xe6;  // and the opmask and upper ZMM registers
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  unsigned bits = kKnown;
  if ((xcr0 & kYmmState) == kYmmState && (ebx & (1U << 5)) != 0) bits |= kAvx2;
  constexpr unsigned kF = 1U << 16;
  constexpr unsigned kBw = 1U << 30;
  constexpr unsigned kVbmi = 1U << 1;
  constexpr unsigned kVbmi2 = 1U << 6;
  if ((xcr0 & kZmmState) == kZmmState && (ebx & (kF | kBw)) == (kF | kBw) &&
      (ecx & (kVbmi | kVbmi2)) == (kVbmi | kVbmi2)) {
    bits |= kAvx512;
  }
  return bits;
}

unsigned CpuBits() noexcept {
  unsigned bits = cpuBits.load(std::memory_order_relaxed);
  if (bits == 0) {
    bits = ReadCpuBits();
    cpuBits.store(bits, std::memory_order_relaxed);
  }
  return bits;
}

}  // namespace

bool CpuRunsAvx2() noexcept { return (CpuBits() & kAvx2) != 0; }
bool CpuRunsAvx512() noexcept { return (CpuBits() & kAvx512) != 0; }
#endif  // NOLTCRYPT_BASE64_X86_KERNELS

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
  return kLists[(CpuRunsAvx2() ? 1U : 0U) | (CpuRunsAvx512() ? 2U : 0U)];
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

namespace {

// Characters per block of line-broken text, gathered without their line breaks before the
// kernel decodes them; small enough for the callers' stack limits.
constexpr std::size_t kBlock = 512;

}  // namespace

std::size_t StreamDecoder::Decode(std::string_view& in, std::span<std::uint8_t> out) noexcept {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  std::uint8_t* o = out.data();
  const std::uint8_t* const outEnd = o + out.size();
  while (!failed_ && p != end && outEnd - o >= 3) {
    if (state_ == State::kGroups) {
      p = Bulk(p, end, o, outEnd);
      if (p == end || outEnd - o < 3) break;
    }
    p = Step(p, end, o, consumed_ + static_cast<std::uint64_t>(p - begin));
  }
  const auto used = static_cast<std::size_t>(p - begin);
  consumed_ += used;
  in.remove_prefix(used);
  return static_cast<std::size_t>(o - out.data());
}

const char* StreamDecoder::Bulk(const char* p, const char* end, std::uint8_t*& out,
                                const std::uint8_t* outEnd) noexcept {
  std::array<char, kBlock> block;  // not zeroed: written before it is read
  bool broken = false;             // the last block held line breaks: so may the next
  while (p != end) {
    std::size_t groups = static_cast<std::size_t>(outEnd - out) / 3;
    if (groups == 0) break;
    if (have_ == 0 && !broken) {
      // A run without line breaks goes to the kernel as it stands.
      const std::size_t used =
          kernel_->decode(p, std::min(static_cast<std::size_t>(end - p), groups * 4), out);
      p += used;
      out += used / 4 * 3;
      groups -= used / 4;
      if (p == end || groups == 0) break;
      if (kClass[static_cast<std::uint8_t>(*p)] == kOtherChar) break;
    }
    // Else a line break stands at or near `p`: the next block without its line breaks,
    // after the characters of the group under way, again in their alphabet form.
    for (std::size_t i = 0; i < have_; ++i) {
      block[i] = kAlphabet[(group_ >> (6 * (have_ - 1 - i))) & 63];
    }
    const std::size_t take =
        std::min(static_cast<std::size_t>(end - p), std::min(kBlock, groups * 4) - have_);
    const Dropped dropped = kernel_->dropLineBreaks(p, take, block.data() + have_);
    p += dropped.read;
    const std::size_t total = have_ + dropped.written;
    const std::size_t whole = total / 4 * 4;
    // All alphabet, so all of it is decoded: no kernel decides where a text fails.
    [[maybe_unused]] const std::size_t used = kernel_->decode(block.data(), whole, out);
    assert(used == whole);
    out += whole / 4 * 3;
    group_ = 0;
    have_ = static_cast<std::uint8_t>(total - whole);
    for (std::size_t i = whole; i < total; ++i) {
      group_ = group_ << 6 | kValue[static_cast<std::uint8_t>(block[i])];
    }
    if (dropped.read < take) break;  // a character for the rules
    // A block of nothing but line breaks: the run they are part of, at the kernel's pace.
    if (dropped.written == 0) p += kernel_->skipLineBreaks(p, static_cast<std::size_t>(end - p));
    broken = dropped.written < dropped.read;
  }
  return p;
}

void StreamDecoder::Push(std::uint8_t value, std::uint8_t*& out) noexcept {
  group_ = group_ << 6 | value;
  if (++have_ < 4) return;
  out[0] = static_cast<std::uint8_t>(group_ >> 16);
  out[1] = static_cast<std::uint8_t>(group_ >> 8);
  out[2] = static_cast<std::uint8_t>(group_);
  out += 3;
  group_ = 0;
  have_ = 0;
}

const char* StreamDecoder::Step(const char* p, const char* end, std::uint8_t*& out,
                                std::uint64_t at) noexcept {
  const char c = *p;
  if (IsLineBreak(c)) return p + kernel_->skipLineBreaks(p, static_cast<std::size_t>(end - p));
  switch (state_) {
    case State::kPadded:  // nothing but line breaks after complete padding
      Fail(at);
      return p;
    case State::kSecondPad:  // "xx=" must go on with "="; at fault: just before the other
      if (c != '=') {
        Fail(at - 1);
        return p;
      }
      state_ = State::kPadded;
      return p + 1;
    case State::kGroups:
      break;
  }
  const std::uint8_t value = kValue[static_cast<std::uint8_t>(c)];
  if (value != kInvalid) {
    Push(value, out);
    return p + 1;
  }
  if (c != '=' || have_ < 2) {
    Fail(at);
    return p;
  }
  // The spare low bits of a padded group are ignored, not checked.
  const std::uint32_t x = group_ << (6 * (4 - have_));
  out[0] = static_cast<std::uint8_t>(x >> 16);
  if (have_ == 3) out[1] = static_cast<std::uint8_t>(x >> 8);
  out += have_ - 1;
  state_ = have_ == 2 ? State::kSecondPad : State::kPadded;
  group_ = 0;
  have_ = 0;
  return p + 1;
}

void StreamDecoder::Finish() noexcept {
  if (failed_) return;
  if (state_ == State::kSecondPad) {
    Fail(consumed_);
  } else if (state_ == State::kGroups && have_ > 0) {
    Fail(consumed_ - have_);  // ends inside a group, without padding
  }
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
