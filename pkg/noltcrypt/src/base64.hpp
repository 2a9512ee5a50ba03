// SPDX-License-Identifier: Apache-2.0
// Standard padded base64 (RFC 4648 section 4), internal to noltcrypt.
//
// The error rules live in Decoder alone; the bulk kernels only ever see runs of clean
// alphabet characters, so a faster kernel can replace the scalar one without any change
// to which inputs fail or where.
#ifndef NOLTCRYPT_BASE64_HPP
#define NOLTCRYPT_BASE64_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace noltcrypt::base64 {

[[nodiscard]] constexpr std::size_t EncodedSize(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// An upper bound on the decoded size of `n` input characters.
[[nodiscard]] constexpr std::size_t MaxDecodedSize(std::size_t n) noexcept { return n / 4 * 3; }

// "illegal base64 data at input byte N"
[[nodiscard]] std::string ErrorMessage(std::size_t offset);

// One implementation of the inner loops.
struct Kernel {
  const char* name;
  // Encodes whole 3-byte groups from the start of `in` (n bytes), as many as it likes.
  // Returns the input bytes consumed, a multiple of 3; writes 4/3 of that to `out`.
  std::size_t (*encode)(const std::uint8_t* in, std::size_t n, char* out) noexcept;
  // Decodes whole 4-character groups from the start of `in` (n characters) while every
  // character is in the alphabet; stops at or before the first group that holds any other
  // character. Returns the characters consumed, a multiple of 4; writes 3/4 of that.
  std::size_t (*decode)(const char* in, std::size_t n, std::uint8_t* out) noexcept;
  // How many of the n characters at `in` are carriage returns or line feeds.
  std::size_t (*countLineBreaks)(const char* in, std::size_t n) noexcept;
};

// Names the kernel to use instead of the fastest: scalar, avx2 or avx512. Read once, at the
// first call that needs a kernel. A name that is unknown, or names a kernel this build does
// not carry or this CPU cannot run, is ignored: the fastest kernel is used, as without it.
inline constexpr const char* kKernelVariable = "NOLTCRYPT_BASE64_KERNEL";

[[nodiscard]] const Kernel& ScalarKernel() noexcept;
// Every kernel that this build carries and this CPU can run, scalar first.
[[nodiscard]] std::span<const Kernel* const> AvailableKernels() noexcept;
// The kernel of AvailableKernels() named `request` (kKernelVariable's value; may be null),
// else the fastest.
[[nodiscard]] const Kernel& ChooseKernel(const char* request) noexcept;
// The kernel chosen once for this process, ChooseKernel(getenv(kKernelVariable)), for
// coding and for counting line breaks alike.
[[nodiscard]] inline const Kernel& ActiveKernel() noexcept;

namespace detail {
// Null until the first call that needs a kernel chooses one; never changed after that.
extern constinit std::atomic<const Kernel*> chosenKernel;
[[nodiscard]] const Kernel& ChooseActiveKernel() noexcept;
}  // namespace detail

inline const Kernel& ActiveKernel() noexcept {
  const Kernel* kernel = detail::chosenKernel.load(std::memory_order_acquire);
  return kernel != nullptr ? *kernel : detail::ChooseActiveKernel();
}

// Encodes n bytes with padding; `out` must hold EncodedSize(n). Returns the end of output.
char* Encode(const std::uint8_t* in, std::size_t n, char* out,
             const Kernel& kernel = ActiveKernel()) noexcept;

// Decodes a text in pieces, so that a caller can work through a large input one window
// at a time. Carriage returns and line feeds are skipped wherever they stand.
class Decoder {
 public:
  explicit Decoder(std::string_view input, const Kernel& kernel = ActiveKernel()) noexcept
      : in_(input), kernel_(&kernel) {}

  // Decodes into `out` until the input ends, fails, or fewer than 3 bytes of room remain.
  // Returns the bytes written.
  std::size_t Decode(std::span<std::uint8_t> out) noexcept;

  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // Zero-based offset into the input that the error names; valid when failed().
  [[nodiscard]] std::size_t error_offset() const noexcept { return error_offset_; }

 private:
  // Decodes one group of four (or the final, padded or empty one) at in_[pos_] by the full
  // rules. Returns the bytes written to out (room for 3).
  std::size_t DecodeQuantum(std::uint8_t* out) noexcept;
  void Fail(std::size_t offset) noexcept {
    failed_ = done_ = true;
    error_offset_ = offset;
  }

  std::string_view in_;
  const Kernel* kernel_;
  std::size_t pos_ = 0;
  std::size_t error_offset_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

// The offset of the first error in `input`, or nothing when it is valid base64.
[[nodiscard]] std::optional<std::size_t> FindError(std::string_view input) noexcept;

// What `input` decodes to when it is valid: its characters other than line breaks, in
// bytes, less the padding. For invalid input some size that decoding may exceed.
[[nodiscard]] std::size_t DecodedSize(std::string_view input) noexcept;
// At least DecodedSize(input), found without looking at more than its last characters:
// exact for a valid text without line breaks.
[[nodiscard]] std::size_t DecodedSizeBound(std::string_view input) noexcept;

}  // namespace noltcrypt::base64

#endif  // NOLTCRYPT_BASE64_HPP
