// SPDX-License-Identifier: Apache-2.0
// Standard padded base64 (RFC 4648 section 4), internal to noltcrypt.
//
// The error rules live in StreamDecoder alone, which every decoding path goes through;
// the bulk kernels only ever decode runs of clean alphabet characters and take line breaks
// out of them, so a faster kernel can replace the scalar one without any change to which
// inputs fail or where.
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

// What Kernel::dropLineBreaks did.
struct Dropped {
  std::size_t read;     // characters taken from the input
  std::size_t written;  // of those, the ones copied out
};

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
  // Copies the n characters at `in` to `out`, leaving out carriage returns and line feeds,
  // up to the first character that is neither one of those nor in the alphabet: everything
  // it copied is alphabet. May write anywhere in out[0, n).
  Dropped (*dropLineBreaks)(const char* in, std::size_t n, char* out) noexcept;
  // How many of the n characters at `in` are carriage returns or line feeds before the
  // first one that is not.
  std::size_t (*skipLineBreaks)(const char* in, std::size_t n) noexcept;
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

// The decoder: decodes a text that may come in pieces, by every rule there is. Carriage
// returns and line feeds are skipped wherever they stand. Offsets count from the start of
// the first piece; a group, its padding and a run of line breaks may span pieces.
class StreamDecoder {
 public:
  explicit StreamDecoder(const Kernel& kernel = ActiveKernel()) noexcept : kernel_(&kernel) {}

  // Decodes from the front of `in` into `out`, taking off `in` what it used, until `in` is
  // used up, the text fails, or fewer than 3 bytes of room remain. Returns bytes written.
  std::size_t Decode(std::string_view& in, std::span<std::uint8_t> out) noexcept;
  // The text ends here: fails when it ends inside a group or inside its padding.
  void Finish() noexcept;

  [[nodiscard]] bool failed() const noexcept { return failed_; }
  // Zero-based offset into the whole text that the error names; valid when failed().
  [[nodiscard]] std::uint64_t error_offset() const noexcept { return errorOffset_; }
  // Characters taken so far, line breaks included.
  [[nodiscard]] std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  enum class State : std::uint8_t { kGroups, kSecondPad, kPadded };

  // Whole groups in bulk, line breaks among them, up to a character that the rules must
  // look at (padding or one outside the alphabet) or the end of room. Needs kGroups.
  const char* Bulk(const char* p, const char* end, std::uint8_t*& out,
                   const std::uint8_t* outEnd) noexcept;
  // The character at `p`, `at` in the whole text (with the run of line breaks it starts),
  // by the full rules; `out` has room for 3. Returns where to go on.
  const char* Step(const char* p, const char* end, std::uint8_t*& out, std::uint64_t at) noexcept;
  void Push(std::uint8_t value, std::uint8_t*& out) noexcept;
  void Fail(std::uint64_t offset) noexcept {
    failed_ = true;
    errorOffset_ = offset;
  }

  const Kernel* kernel_;
  std::uint64_t consumed_ = 0;  // characters taken before the current piece
  std::uint64_t errorOffset_ = 0;
  std::uint32_t group_ = 0;  // values of the group under way, the first on top
  std::uint8_t have_ = 0;    // how many
  State state_ = State::kGroups;
  bool failed_ = false;
};

// A whole text through StreamDecoder, so that a caller can work through a large input one
// window at a time.
class Decoder {
 public:
  explicit Decoder(std::string_view input, const Kernel& kernel = ActiveKernel()) noexcept
      : rest_(input), decoder_(kernel) {}

  // Decodes into `out` until the input ends, fails, or fewer than 3 bytes of room remain.
  // Returns the bytes written.
  std::size_t Decode(std::span<std::uint8_t> out) noexcept {
    const std::size_t written = decoder_.Decode(rest_, out);
    if (rest_.empty() && !ended_) {
      decoder_.Finish();
      ended_ = true;
    }
    return written;
  }

  [[nodiscard]] bool done() const noexcept { return ended_ || decoder_.failed(); }
  [[nodiscard]] bool failed() const noexcept { return decoder_.failed(); }
  // Zero-based offset into the input that the error names; valid when failed().
  [[nodiscard]] std::size_t error_offset() const noexcept {
    return static_cast<std::size_t>(decoder_.error_offset());
  }

 private:
  std::string_view rest_;
  StreamDecoder decoder_;
  bool ended_ = false;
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
