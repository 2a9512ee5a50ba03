// SPDX-License-Identifier: Apache-2.0
// The library's base64 codec against the reference one: the same bytes, or the same error
// at the same offset, through windows of any size, whole and in pieces; every kernel this
// build carries and this CPU runs (scalar, AVX2, AVX-512) on every call the codec makes; and
// each kernel's bulk loops against the reference on their own.
//
// The codec runs over a checking kernel: each of its calls goes to every kernel, each
// answer (and what it wrote) must be the scalar kernel's, and the scalar's goes back. One
// pass of the decoder so checks every kernel on exactly the calls it would get alone; a
// pass per kernel did the same work again for each.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"
#include "exact_buffer.hpp"
#include "reference_base64.hpp"

namespace {

namespace base64 = noltcrypt::base64;
namespace reference = noltcrypt::reference;
namespace fuzzing = noltcrypt::fuzzing;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "base64_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The vector kernels write into this, with a guard after what they may write: a byte
// written past it would show. The checking code below is built as the reference is (see
// reference_base64.hpp), with plain loops: with the sanitizers and the tracing, or calls of
// memcmp through their interceptors, checking a 4-character call cost many times the call.
constexpr std::size_t kGuard = 64;  // more than any kernel's widest store spills
constexpr std::uint8_t kGuardByte = 0xa5;
std::vector<std::uint8_t>& Scratch(std::size_t size) {
  static auto* scratch = new std::vector<std::uint8_t>;
  if (scratch->size() < size + kGuard) scratch->resize(size + kGuard);
  return *scratch;
}
NOLTCRYPT_ORACLE void SetGuard(std::uint8_t* at) {
  for (std::size_t i = 0; i < kGuard; ++i) at[i] = kGuardByte;
}
NOLTCRYPT_ORACLE bool GuardHolds(const std::uint8_t* at) {
  for (std::size_t i = 0; i < kGuard; ++i) {
    if (at[i] != kGuardByte) return false;
  }
  return true;
}
NOLTCRYPT_ORACLE bool Same(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The vector kernels, as a plain list made once: a range over a span, or a function-local
// static, would be calls into instrumented code on every check.
struct KernelList {
  const base64::Kernel* const* items;
  std::size_t size;
};
const KernelList kVectorKernels{base64::AvailableKernels().data() + 1,
                                base64::AvailableKernels().size() - 1};

NOLTCRYPT_ORACLE std::size_t CheckedEncode(const std::uint8_t* in, std::size_t n,
                                           char* out) noexcept {
  const std::size_t used = base64::ScalarKernel().encode(in, n, out);  // every whole group
  REQUIRE(used == n / 3 * 3);
  for (std::size_t k = 0; k < kVectorKernels.size; ++k) {
    const base64::Kernel* kernel = kVectorKernels.items[k];
    std::vector<std::uint8_t>& other = Scratch(n / 3 * 4);
    SetGuard(other.data() + n / 3 * 4);
    // As many whole groups as it likes, the same characters for them.
    const std::size_t taken = kernel->encode(in, n, reinterpret_cast<char*>(other.data()));
    REQUIRE(taken % 3 == 0 && taken <= used);
    REQUIRE(Same(other.data(), out, taken / 3 * 4));
    REQUIRE(GuardHolds(other.data() + n / 3 * 4));
  }
  return used;
}

NOLTCRYPT_ORACLE std::size_t CheckedDecode(const char* in, std::size_t n,
                                           std::uint8_t* out) noexcept {
  const std::size_t used = base64::ScalarKernel().decode(in, n, out);
  // Whole groups, and no further than it may: the group after them holds a character
  // outside the alphabet (by the reference's own table), or is not whole.
  REQUIRE(used % 4 == 0 && used <= n);
  REQUIRE(n - used < 4 || reference::ValueOf(in[used]) < 0 ||
          reference::ValueOf(in[used + 1]) < 0 || reference::ValueOf(in[used + 2]) < 0 ||
          reference::ValueOf(in[used + 3]) < 0);
  for (std::size_t k = 0; k < kVectorKernels.size; ++k) {
    const base64::Kernel* kernel = kVectorKernels.items[k];
    std::vector<std::uint8_t>& other = Scratch(n / 4 * 3);
    SetGuard(other.data() + used / 4 * 3);
    REQUIRE(kernel->decode(in, n, other.data()) == used);
    REQUIRE(Same(other.data(), out, used / 4 * 3));
    REQUIRE(GuardHolds(other.data() + used / 4 * 3));
  }
  return used;
}

NOLTCRYPT_ORACLE std::size_t CheckedCount(const char* in, std::size_t n) noexcept {
  const std::size_t count = base64::ScalarKernel().countLineBreaks(in, n);
  for (std::size_t k = 0; k < kVectorKernels.size; ++k) {
    const base64::Kernel* kernel = kVectorKernels.items[k];
    REQUIRE(kernel->countLineBreaks(in, n) == count);
  }
  return count;
}

NOLTCRYPT_ORACLE base64::Dropped CheckedDrop(const char* in, std::size_t n, char* out) noexcept {
  const base64::Dropped dropped = base64::ScalarKernel().dropLineBreaks(in, n, out);
  for (std::size_t k = 0; k < kVectorKernels.size; ++k) {
    const base64::Kernel* kernel = kVectorKernels.items[k];
    std::vector<std::uint8_t>& other = Scratch(n);
    SetGuard(other.data() + n);
    const base64::Dropped got =
        kernel->dropLineBreaks(in, n, reinterpret_cast<char*>(other.data()));
    REQUIRE(got.read == dropped.read && got.written == dropped.written);
    REQUIRE(Same(other.data(), out, dropped.written));
    REQUIRE(GuardHolds(other.data() + n));
  }
  return dropped;
}

NOLTCRYPT_ORACLE std::size_t CheckedSkip(const char* in, std::size_t n) noexcept {
  const std::size_t run = base64::ScalarKernel().skipLineBreaks(in, n);
  for (std::size_t k = 0; k < kVectorKernels.size; ++k) {
    const base64::Kernel* kernel = kVectorKernels.items[k];
    REQUIRE(kernel->skipLineBreaks(in, n) == run);
  }
  return run;
}

constexpr base64::Kernel kChecked{"checked",    CheckedEncode, CheckedDecode,
                                  CheckedCount, CheckedDrop,   CheckedSkip};

// Exactly sized buffers from arenas kept for the process (see exact_buffer.hpp): the
// output windows, the pieces, the encoder's output, and the kernels' own outputs.
fuzzing::Arena& WindowArena() {
  static auto* arena = new fuzzing::Arena;
  return *arena;
}
fuzzing::Arena& PieceArena() {
  static auto* arena = new fuzzing::Arena;
  return *arena;
}
fuzzing::Arena& EncodedArena() {
  static auto* arena = new fuzzing::Arena;
  return *arena;
}
fuzzing::Arena& KernelArena() {
  static auto* arena = new fuzzing::Arena;
  return *arena;
}

// What the library's decoder gave, gathered here run after run (the capacity stays).
struct Got {
  bool ok = false;
  std::string bytes;
  std::size_t offset = 0;
};
Got& Gathered() {
  static auto* got = new Got;
  return *got;
}

// The same bytes as `bytes`, or the same error at the same offset.
void CheckSame(const Got& got, bool ok, std::string_view bytes, std::size_t offset) {
  REQUIRE(got.ok == ok);
  if (ok) {
    REQUIRE(got.bytes == bytes);
  } else {
    REQUIRE(got.offset == offset);
  }
}
void CheckSame(const Got& got, const reference::Decoded& want) {
  CheckSame(got, want.ok, want.bytes, want.offset);
}

// Decodes `text` through output windows of `window` bytes.
const Got& DecodeInWindows(std::string_view text, std::size_t window) {
  base64::Decoder decoder(text, kChecked);
  fuzzing::Arena& arena = WindowArena();
  arena.Reset();
  const std::span<std::uint8_t> buf(arena.Take(window), window);
  Got& got = Gathered();
  got.bytes.clear();
  // Each call with room for a group decodes one or finishes, so this bounds a hang.
  for (std::size_t calls = 0; !decoder.done(); ++calls) {
    REQUIRE(calls <= text.size() + 1);
    const std::size_t n = decoder.Decode(buf);
    REQUIRE(n <= buf.size());
    got.bytes.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  got.ok = !decoder.failed();
  got.offset = got.ok ? 0 : decoder.error_offset();
  if (!got.ok) got.bytes.clear();
  return got;
}

// Decodes `text` cut at `cuts`, each piece an exactly sized copy of its own (given up, as
// if freed, once the decoder has taken it), as a stream decoder takes it.
const Got& DecodeInPieces(std::string_view text, std::span<const std::size_t> cuts,
                          std::size_t window) {
  base64::StreamDecoder decoder(kChecked);
  WindowArena().Reset();
  const std::span<std::uint8_t> buf(WindowArena().Take(window), window);
  fuzzing::Arena& pieces = PieceArena();
  pieces.Reset();
  Got& got = Gathered();
  got.bytes.clear();
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !decoder.failed(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    auto* piece = reinterpret_cast<char*>(pieces.Take(to - from));
    std::copy(text.begin() + static_cast<std::ptrdiff_t>(from),
              text.begin() + static_cast<std::ptrdiff_t>(to), piece);
    std::string_view rest(piece, to - from);
    while (!rest.empty() && !decoder.failed()) {
      got.bytes.append(reinterpret_cast<const char*>(buf.data()), decoder.Decode(rest, buf));
    }
    fuzzing::Arena::Release(piece, to - from);
    from = to;
  }
  decoder.Finish();
  got.ok = !decoder.failed();
  got.offset = got.ok ? 0 : decoder.error_offset();
  if (!got.ok) got.bytes.clear();
  return got;
}

// The library's encoding of `bytes` through `kernel`, into a buffer of exactly its size.
std::string_view EncodeWith(std::string_view bytes, const base64::Kernel& kernel) {
  const std::size_t size = base64::EncodedSize(bytes.size());
  fuzzing::Arena& arena = EncodedArena();
  arena.Reset();
  auto* out = reinterpret_cast<char*>(arena.Take(size));
  char* end = base64::Encode(Bytes(bytes), bytes.size(), out, kernel);
  REQUIRE(end == out + size);
  return {out, size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static auto* want = new reference::Decoded;  // reused, as are the buffers below
  reference::DecodeInto(input, *want);

  const auto found = base64::FindError(input);
  REQUIRE(found.has_value() == !want->ok);
  if (found) REQUIRE(*found == want->offset);

  // 3 is the smallest window Decode works with, 3072 is FindError's, and the one between
  // varies with the input so that every boundary is tried over the run; with it the text
  // goes in pieces, cut where the input's own bytes say (none to three cuts), as a stream
  // decoder takes it.
  const std::size_t middle = 4 + size % 61;
  for (std::size_t window : {std::size_t{3}, std::size_t{3072}}) {
    CheckSame(DecodeInWindows(input, window), *want);
  }
  std::array<std::size_t, 3> cuts{};
  const std::size_t cutCount = size % 4;
  for (std::size_t i = 0; i < cutCount; ++i) cuts[i] = data[i * 7 % size] * 17 % (size + 1);
  std::sort(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(cutCount));
  CheckSame(DecodeInPieces(input, std::span(cuts.data(), cutCount), middle), *want);

  static auto* encoded = new std::string;
  reference::EncodeInto(input, *encoded);
  REQUIRE(EncodeWith(input, kChecked) == *encoded);
  CheckSame(DecodeInWindows(*encoded, middle), true, input, 0);
  // A text that decodes re-encodes to its canonical form, which decodes the same.
  if (want->ok) CheckSame(DecodeInWindows(EncodeWith(want->bytes, kChecked), 64), *want);

  // Each kernel's bulk loops alone, on exactly sized buffers. Decoding: every whole group of
  // alphabet characters up to the first group with any other character (ours never stop
  // sooner, so each vector loop hands over exactly where the rules take up), and the same
  // bytes as the reference. Encoding: whole groups, the reference's text for them.
  const std::size_t clean = std::min(input.find_first_not_of(reference::kAlphabet), size);
  static auto* prefix = new reference::Decoded;
  reference::DecodeInto(input.substr(0, clean / 4 * 4), *prefix);
  REQUIRE(prefix->ok);
  for (const base64::Kernel* kernel : base64::AvailableKernels()) {
    fuzzing::Arena& arena = KernelArena();
    arena.Reset();
    std::uint8_t* out = arena.Take(size / 4 * 3);
    REQUIRE(kernel->decode(input.data(), size, out) == clean / 4 * 4);
    REQUIRE(std::string_view(reinterpret_cast<const char*>(out), clean / 4 * 3) == prefix->bytes);

    auto* chars = reinterpret_cast<char*>(arena.Take(size / 3 * 4));
    const std::size_t taken = kernel->encode(Bytes(input), size, chars);
    REQUIRE(taken % 3 == 0 && taken <= size);
    REQUIRE(std::string_view(chars, taken / 3 * 4) ==
            std::string_view(*encoded).substr(0, taken / 3 * 4));
  }
  return 0;
}
