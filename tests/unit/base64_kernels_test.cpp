// SPDX-License-Identifier: Apache-2.0
// Every kernel this CPU can run against the scalar one: the same bytes, and through the
// decoder, whose rules alone decide the errors, the same errors at the same offsets, on every
// input; and each kernel's loops against what their contracts say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"

namespace noltcrypt::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kGuard = 0xa5;

bool InAlphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::string EncodeWith(const Kernel& kernel, const std::vector<std::uint8_t>& bytes) {
  std::vector<char> out(EncodedSize(bytes.size()));
  const char* end = Encode(bytes.data(), bytes.size(), out.data(), kernel);
  EXPECT_EQ(end, out.data() + out.size());
  return {out.begin(), out.end()};
}

// A line feed after every `width` characters.
std::string WithBreaks(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width)
    out.append(text.substr(i, width)).append("\n");
  return out;
}

struct Decoded {
  std::optional<std::vector<std::uint8_t>> bytes;  // nothing on failure
  std::size_t errorOffset = 0;
  bool operator==(const Decoded&) const = default;
};

std::string Describe(const Decoded& d) {
  if (!d.bytes) return "error at " + std::to_string(d.errorOffset);
  return std::to_string(d.bytes->size()) + " bytes";
}

// Decodes through windows of `window` bytes, from an exactly sized copy of `text` so
// that a sanitizer catches any read past its end.
Decoded DecodeWith(const Kernel& kernel, std::string_view text, std::size_t window) {
  const std::vector<char> exact(text.begin(), text.end());
  Decoder decoder({exact.data(), exact.size()}, kernel);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(window);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (decoder.failed()) return {std::nullopt, decoder.error_offset()};
  return {out, 0};
}

// The kernel's own promises, on exactly sized buffers: whole groups only, never past the
// first group holding a character outside the alphabet, output as the scalar kernel's
// and nothing written beyond what was consumed. Ours also go as far as they may: one
// that stopped early would be correct but would leave its vector loop untested here.
void CheckDecodeKernel(const Kernel& kernel, std::string_view text) {
  const std::vector<char> in(text.begin(), text.end());
  std::size_t clean = text.size() / 4 * 4;
  for (std::size_t i = 0; i < clean; ++i) {
    if (!InAlphabet(text[i])) clean = i / 4 * 4;
  }
  std::vector<std::uint8_t> expected(MaxDecodedSize(text.size()), kGuard);
  ASSERT_EQ(ScalarKernel().decode(in.data(), in.size(), expected.data()), clean);
  std::vector<std::uint8_t> out(MaxDecodedSize(text.size()), kGuard);
  ASSERT_EQ(kernel.decode(in.data(), in.size(), out.data()), clean)
      << kernel.name << ", " << text.size() << " characters";
  ASSERT_EQ(out, expected) << kernel.name << ", " << text.size() << " characters";
}

void CheckEncodeKernel(const Kernel& kernel, const std::vector<std::uint8_t>& bytes) {
  std::vector<char> out(EncodedSize(bytes.size()), static_cast<char>(kGuard));
  const std::size_t used = kernel.encode(bytes.data(), bytes.size(), out.data());
  ASSERT_EQ(used % 3, 0u) << kernel.name;
  ASSERT_LE(used, bytes.size()) << kernel.name;
  std::vector<char> expected(out.size(), static_cast<char>(kGuard));
  ASSERT_EQ(ScalarKernel().encode(bytes.data(), used, expected.data()), used);
  ASSERT_EQ(out, expected) << kernel.name << ", " << bytes.size() << " bytes, " << used
                           << " consumed";
}

// Compares one text through `kernel` and each window with the scalar result.
void ExpectSameDecoding(const Kernel& kernel, std::string_view text,
                        std::initializer_list<std::size_t> windows, const char* what) {
  for (const std::size_t window : windows) {
    const Decoded expected = DecodeWith(ScalarKernel(), text, window);
    const Decoded got = DecodeWith(kernel, text, window);
    ASSERT_TRUE(got == expected) << kernel.name << ": " << what << ", window " << window << ": got "
                                 << Describe(got) << ", scalar " << Describe(expected) << ", input "
                                 << testing::PrintToString(std::string(text));
  }
}

// The vector kernels and what each needs of the CPU, found independently of the library.
struct VectorKernel {
  const char* name;
  bool (*cpuRuns)();
};

bool CpuHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

bool CpuHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
         __builtin_cpu_supports("avx512vbmi") != 0 && __builtin_cpu_supports("avx512vbmi2") != 0;
#else
  return false;
#endif
}

void PrintTo(const VectorKernel& kernel, std::ostream* os) { *os << kernel.name; }

constexpr VectorKernel kVectorKernels[] = {{"avx2", CpuHasAvx2}, {"avx512", CpuHasAvx512}};

const Kernel* FindKernel(std::string_view name) {
  for (const Kernel* kernel : AvailableKernels()) {
    if (kernel->name == name) return kernel;
  }
  return nullptr;
}

TEST(Base64KernelList, StartsWithScalarAndHoldsWhatTheCpuRuns) {
  const auto kernels = AvailableKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), &ScalarKernel());
  for (const VectorKernel& vector : kVectorKernels) {
#ifdef NOLTCRYPT_FORCE_SCALAR_BASE64
    const bool expected = false;
#else
    const bool expected = vector.cpuRuns();
#endif
    EXPECT_EQ(FindKernel(vector.name) != nullptr, expected) << vector.name;
  }
  // Nothing else, slowest first, so that the one in use is the fastest the CPU runs.
  std::vector<std::string_view> listed;
  std::vector<std::string_view> expected;
  for (const Kernel* kernel : kernels.subspan(1)) listed.emplace_back(kernel->name);
  for (const VectorKernel& vector : kVectorKernels) {
    if (FindKernel(vector.name) != nullptr) expected.emplace_back(vector.name);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(&ActiveKernel(), kernels.back());
}

// Each test below runs once per vector kernel, and is reported skipped where this build or
// CPU lacks that kernel.
class Base64Kernels : public testing::TestWithParam<VectorKernel> {
 protected:
  void SetUp() override {
    kernel_ = FindKernel(GetParam().name);
    if (kernel_ == nullptr)
      GTEST_SKIP() << "no " << GetParam().name << " kernel on this CPU or build";
  }
  const Kernel& kernel() const { return *kernel_; }

 private:
  const Kernel* kernel_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Vector, Base64Kernels, testing::ValuesIn(kVectorKernels),
                         [](const testing::TestParamInfo<VectorKernel>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(Base64Kernels, ValidInputsOfEveryLengthEncodeAndDecodeAsScalar) {
  std::mt19937 rng(1);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (std::size_t n : {4095, 4096, 65536 + 7, (1 << 20) + 1}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    const std::vector<std::uint8_t> bytes = RandomBytes(n, rng);
    const std::string expected = EncodeWith(ScalarKernel(), bytes);
    ASSERT_NO_FATAL_FAILURE(CheckEncodeKernel(kernel(), bytes));
    ASSERT_EQ(EncodeWith(kernel(), bytes), expected) << kernel().name << ", " << n << " bytes";
    ASSERT_NO_FATAL_FAILURE(CheckDecodeKernel(kernel(), expected));
    const Decoded decoded = DecodeWith(kernel(), expected, 4096);
    ASSERT_TRUE(decoded.bytes == bytes) << kernel().name << ", " << n << " bytes";
  }
}

// Each byte value at each position of two steps of the widest loop (128 characters) and the
// short block after them: the vector loops must hand over the block that holds it, whatever
// the value, the lane and the block edge it stands next to.
TEST_P(Base64Kernels, AnyByteAtAnyPositionGivesTheScalarResult) {
  std::mt19937 rng(2);
  const std::string text = EncodeWith(ScalarKernel(), RandomBytes(216, rng));  // 288 chars
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    for (int value = 0; value < 256; ++value) {
      const char c = static_cast<char>(value);
      std::string replaced = text;
      replaced[pos] = c;
      std::string inserted = text;
      inserted.insert(pos, 1, c);
      ASSERT_NO_FATAL_FAILURE(CheckDecodeKernel(kernel(), replaced));
      ASSERT_NO_FATAL_FAILURE(CheckDecodeKernel(kernel(), inserted));
      ASSERT_NO_FATAL_FAILURE(ExpectSameDecoding(kernel(), replaced, {4096}, "replaced"));
      ASSERT_NO_FATAL_FAILURE(ExpectSameDecoding(kernel(), inserted, {4096}, "inserted"));
    }
  }
}

// The irregular characters that valid or nearly valid texts hold, through small windows
// that cut the input anywhere relative to the blocks.
TEST_P(Base64Kernels, IrregularCharactersThroughSmallWindows) {
  std::mt19937 rng(3);
  const std::string text = EncodeWith(ScalarKernel(), RandomBytes(300, rng));
  const char irregular[] = {'\n', '\r', '=', '\0', ' ', '-', '_', '@', '\x80', '\xff'};
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    for (const char c : irregular) {
      std::string replaced = text;
      replaced[pos] = c;
      ASSERT_NO_FATAL_FAILURE(
          ExpectSameDecoding(kernel(), replaced, {3, 5, 24, 25, 47, 48, 49, 96, 100}, "replaced"));
    }
  }
}

// Every prefix of texts of up to 600 characters, with both kinds of padding and none.
TEST_P(Base64Kernels, TextsOfEveryLengthUpTo600DecodeOrFailAsScalar) {
  std::mt19937 rng(4);
  for (const std::size_t n : {448, 449, 450}) {
    const std::string text = EncodeWith(ScalarKernel(), RandomBytes(n, rng));
    ASSERT_EQ(text.size(), 600u);
    for (std::size_t len = 0; len <= text.size(); ++len) {
      const std::string_view cut = std::string_view(text).substr(0, len);
      ASSERT_NO_FATAL_FAILURE(CheckDecodeKernel(kernel(), cut));
      ASSERT_NO_FATAL_FAILURE(ExpectSameDecoding(kernel(), cut, {3, 4096}, "truncated"));
    }
  }
}

// One line break of each kind at every position of several blocks: the bytes come back
// whole, as from the scalar code, through any window.
TEST_P(Base64Kernels, LineBreaksAtEveryPositionDecodeToTheSameBytes) {
  std::mt19937 rng(7);
  for (const std::size_t n : {150, 151, 152}) {
    const std::vector<std::uint8_t> bytes = RandomBytes(n, rng);
    const std::string encoded = EncodeWith(ScalarKernel(), bytes);
    for (const std::string_view lineBreak : {"\n", "\r", "\r\n", "\n\n\n\n"}) {
      for (std::size_t pos = 0; pos <= encoded.size(); ++pos) {
        std::string text = encoded;
        text.insert(pos, lineBreak);
        const Decoded decoded = DecodeWith(kernel(), text, 4096);
        ASSERT_TRUE(decoded.bytes == bytes)
            << kernel().name << ": break " << testing::PrintToString(std::string(lineBreak))
            << " at " << pos << " of " << encoded.size() << ": " << Describe(decoded);
        ASSERT_NO_FATAL_FAILURE(ExpectSameDecoding(kernel(), text, {3, 47, 4096}, "line break"));
      }
    }
  }
}

TEST_P(Base64Kernels, LineBrokenTextsDecodeAsScalar) {
  std::mt19937 rng(5);
  for (const std::size_t n : {0, 47, 48, 100, 1000, 3000}) {
    const std::vector<std::uint8_t> bytes = RandomBytes(n, rng);
    const std::string encoded = EncodeWith(ScalarKernel(), bytes);
    for (const std::size_t width : {1, 4, 31, 32, 33, 63, 64, 65, 76, 127, 128, 129}) {
      for (const std::string_view lineBreak : {"\n", "\r\n"}) {
        std::string text;
        for (std::size_t i = 0; i < encoded.size(); i += width) {
          text.append(encoded, i, width).append(lineBreak);
        }
        const Decoded decoded = DecodeWith(kernel(), text, 4096);
        ASSERT_TRUE(decoded.bytes == bytes)
            << kernel().name << ", " << n << " bytes, width " << width << ": " << Describe(decoded);
        ASSERT_NO_FATAL_FAILURE(
            ExpectSameDecoding(kernel(), text, {3, 7, 57, 4096}, "line-broken"));
      }
    }
  }
}

// Counted independently: a loop over the characters.
std::size_t NaiveLineBreaks(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (c == '\n' || c == '\r') ? 1U : 0U;
  return count;
}

// Breaks, and bytes one off a break, at random positions of texts of every length around
// the kernels' block sizes; each counted from every start offset, so unaligned too.
TEST(Base64LineBreaks, EveryKernelCountsAsANaiveLoop) {
  std::mt19937 rng(7);
  const std::string_view likely =
      "\n\r\x0b\x0c\x0e\t\x8a\x8d"
      "Az=";
  for (const Kernel* kernel : AvailableKernels()) {
    for (std::size_t n = 0; n <= 700; n += (n < 200 ? 1 : 37)) {
      std::string text(n, 'A');
      for (char& c : text) {
        if (rng() % 3 == 0) c = likely[rng() % likely.size()];
      }
      for (std::size_t start = 0; start < std::min<std::size_t>(n, 65) + 1; ++start) {
        const std::string_view part = std::string_view(text).substr(start);
        ASSERT_EQ(kernel->countLineBreaks(part.data(), part.size()), NaiveLineBreaks(part))
            << kernel->name << ", " << part.size() << " characters from " << start;
      }
    }
    const std::string big(255 * 64 * 2 + 17, '\n');  // past the byte lanes' limit
    EXPECT_EQ(kernel->countLineBreaks(big.data(), big.size()), big.size()) << kernel->name;
  }
}

// What dropLineBreaks and skipLineBreaks must give, from their contracts, a character at a
// time.
struct NaiveDrop {
  std::size_t read = 0;
  std::string written;
};
NaiveDrop DropNaively(std::string_view text) {
  NaiveDrop d;
  for (; d.read < text.size(); ++d.read) {
    const char c = text[d.read];
    if (InAlphabet(c)) {
      d.written += c;
    } else if (c != '\n' && c != '\r') {
      break;
    }
  }
  return d;
}
std::size_t SkipNaively(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// Both line-break loops of `kernel` on `text`, each from an exactly sized copy into an
// exactly sized buffer, so that a sanitizer catches any access past either end.
void CheckLineBreakLoops(const Kernel& kernel, std::string_view text) {
  const std::vector<char> in(text.begin(), text.end());
  std::vector<char> out(in.size());
  const NaiveDrop want = DropNaively(text);
  const Dropped got = kernel.dropLineBreaks(in.data(), in.size(), out.data());
  ASSERT_EQ(got.read, want.read) << kernel.name << ": "
                                 << testing::PrintToString(std::string(text));
  ASSERT_EQ(got.written, want.written.size()) << kernel.name;
  ASSERT_EQ(std::string_view(out.data(), got.written), want.written) << kernel.name;
  ASSERT_EQ(kernel.skipLineBreaks(in.data(), in.size()), SkipNaively(text))
      << kernel.name << ": " << testing::PrintToString(std::string(text));
}

// Texts of every length around the kernels' block sizes, mostly alphabet with line breaks
// and now and then something else, from every start offset: each loop stops where it must.
TEST(Base64LineBreaks, EveryKernelDropsAndSkipsAsANaiveLoop) {
  std::mt19937 rng(8);
  for (const Kernel* kernel : AvailableKernels()) {
    for (std::size_t n = 0; n <= 700; n += (n < 200 ? 1 : 37)) {
      for (const unsigned breakEvery : {2U, 9U, 70U}) {
        std::string text(n, 'A');
        for (char& c : text) {
          const unsigned r = rng() % 1000;
          c = r < 1000 / breakEvery ? "\n\r"[rng() % 2]
              : r == 999            ? "=*\x80 \t\x0b\x8a"[rng() % 7]
                                    : kAlphabet[rng() % kAlphabet.size()];
        }
        for (std::size_t start = 0; start < std::min<std::size_t>(n, 65) + 1; ++start) {
          ASSERT_NO_FATAL_FAILURE(
              CheckLineBreakLoops(*kernel, std::string_view(text).substr(start)));
        }
      }
      // A run of line breaks, then one other character, whatever it is.
      const std::string run = std::string(n, '\n') + "\r";
      for (const char after : {'A', '=', '*', '\0'}) {
        ASSERT_NO_FATAL_FAILURE(CheckLineBreakLoops(*kernel, run + after + "AAAA"));
      }
    }
  }
}

// Each byte value at each position of two 64-character blocks and a short one, among line
// breaks: the loops stop exactly at any byte outside the alphabet and the line breaks.
TEST(Base64LineBreaks, AnyByteAtAnyPositionStopsTheDropLoopWhereItMust) {
  std::mt19937 rng(9);
  const std::string text = [&] {
    std::string t = WithBreaks(EncodeWith(ScalarKernel(), RandomBytes(120, rng)), 13);
    return t.substr(0, 150);
  }();
  for (const Kernel* kernel : AvailableKernels()) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      for (int value = 0; value < 256; ++value) {
        std::string replaced = text;
        replaced[pos] = static_cast<char>(value);
        ASSERT_NO_FATAL_FAILURE(CheckLineBreakLoops(*kernel, replaced));
      }
    }
  }
}

// Random edits of random texts: several irregularities at once, in any order.
TEST_P(Base64Kernels, RandomlyDamagedTextsDecodeAsScalar) {
  std::mt19937 rng(6);
  const std::string_view likely = "AZaz09+/=\n\r\r\n -_.!\x7f\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text = EncodeWith(ScalarKernel(), RandomBytes(rng() % 700, rng));
    const unsigned edits = rng() % 4;
    for (unsigned e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t pos = rng() % text.size();
      const char c = rng() % 4 == 0 ? static_cast<char>(rng()) : likely[rng() % likely.size()];
      switch (rng() % 3) {
        case 0:
          text[pos] = c;
          break;
        case 1:
          text.insert(pos, 1, c);
          break;
        default:
          text.erase(pos, 1 + rng() % 3);
          break;
      }
    }
    const std::size_t window = 3 + rng() % 80;
    ASSERT_NO_FATAL_FAILURE(ExpectSameDecoding(kernel(), text, {window, 4096}, "damaged"));
  }
}

}  // namespace
}  // namespace noltcrypt::base64
