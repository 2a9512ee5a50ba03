// SPDX-License-Identifier: Apache-2.0
// The library's base64 codec against the reference one: the same bytes, or the same error
// at the same offset, through every kernel this build carries and this CPU runs (scalar, AVX2,
// AVX-512) and through windows of any size; and each kernel's bulk loops against the
// reference on their own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base64.hpp"
#include "reference_base64.hpp"

namespace {

namespace base64 = noltcrypt::base64;
namespace reference = noltcrypt::reference;

[[noreturn]] void Fail(const char* what, int line) {
  std::fprintf(stderr, "base64_fuzz: check failed at line %d: %s\n", line, what);
  std::abort();
}
#define REQUIRE(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

const std::uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Decodes `text` through output windows of `window` bytes.
reference::Decoded DecodeInWindows(std::string_view text, const base64::Kernel& kernel,
                                   std::size_t window) {
  base64::Decoder decoder(text, kernel);
  std::vector<std::uint8_t> buf(window);
  std::string out;
  // Each call with room for a group decodes one or finishes, so this bounds a hang.
  for (std::size_t calls = 0; !decoder.done(); ++calls) {
    REQUIRE(calls <= text.size() + 1);
    const std::size_t n = decoder.Decode(buf);
    REQUIRE(n <= buf.size());
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  if (decoder.failed()) return {false, {}, decoder.error_offset()};
  return {true, out, 0};
}

std::string EncodeWith(std::string_view bytes, const base64::Kernel& kernel) {
  std::string out(base64::EncodedSize(bytes.size()), '\0');
  char* end = base64::Encode(Bytes(bytes), bytes.size(), out.data(), kernel);
  REQUIRE(end == out.data() + out.size());
  return out;
}

void CheckSame(const reference::Decoded& got, const reference::Decoded& want) {
  REQUIRE(got.ok == want.ok);
  if (want.ok) {
    REQUIRE(got.bytes == want.bytes);
  } else {
    REQUIRE(got.offset == want.offset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const reference::Decoded want = reference::Decode(input);

  const auto found = base64::FindError(input);
  REQUIRE(found.has_value() == !want.ok);
  if (found) REQUIRE(*found == want.offset);

  const std::string encoded = reference::Encode(input);
  const reference::Decoded roundTrip{true, std::string(input), 0};

  for (const base64::Kernel* kernel : base64::AvailableKernels()) {
    // 3 is the smallest window Decode works with, 3072 is FindError's, and the one between
    // varies with the input so that every boundary is tried over the run.
    const std::size_t middle = 4 + size % 61;
    for (std::size_t window : {std::size_t{3}, middle, std::size_t{3072}}) {
      CheckSame(DecodeInWindows(input, *kernel, window), want);
    }
    CheckSame(DecodeInWindows(encoded, *kernel, middle), roundTrip);

    // The bulk decode loop alone: every whole group of alphabet characters up to the first
    // group with any other character (ours never stop sooner, so each vector loop hands
    // over exactly where the per-group rules take up), and the same bytes as the reference.
    std::vector<std::uint8_t> out(size / 4 * 3);
    const std::size_t used = kernel->decode(input.data(), size, out.data());
    const std::size_t clean = input.find_first_not_of(reference::kAlphabet);
    REQUIRE(used == (clean == std::string_view::npos ? size : clean) / 4 * 4);
    const reference::Decoded prefix = reference::Decode(input.substr(0, used));
    REQUIRE(prefix.ok);
    REQUIRE(std::string_view(reinterpret_cast<const char*>(out.data()), used / 4 * 3) ==
            prefix.bytes);

    // The bulk encode loop alone, then the whole encoder.
    std::string chars(size / 3 * 4, '\0');
    const std::size_t taken = kernel->encode(Bytes(input), size, chars.data());
    REQUIRE(taken % 3 == 0 && taken <= size);
    REQUIRE(std::string_view(chars.data(), taken / 3 * 4) ==
            reference::Encode(input.substr(0, taken)));
    REQUIRE(EncodeWith(input, *kernel) == encoded);

    // A text that decodes re-encodes to its canonical form, which decodes the same.
    if (want.ok) {
      CheckSame(DecodeInWindows(EncodeWith(want.bytes, *kernel), *kernel, 64), want);
    }
  }
  return 0;
}
