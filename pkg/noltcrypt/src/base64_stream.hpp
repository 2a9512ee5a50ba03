// SPDX-License-Identifier: Apache-2.0
// Standard padded base64 decoded from pieces of a text, internal to noltcrypt. Same rules,
// errors and offsets as Decoder over the whole text; offsets count from the first piece.
#ifndef NOLTCRYPT_BASE64_STREAM_HPP
#define NOLTCRYPT_BASE64_STREAM_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base64.hpp"

namespace noltcrypt::base64 {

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
  // Characters taken so far.
  [[nodiscard]] std::uint64_t consumed() const noexcept { return consumed_; }

 private:
  enum class State { kGroups, kSecondPad, kPadded };
  // One character by the full rules; `out` has room for 3. Returns the bytes written.
  std::size_t Step(char c, std::uint8_t* out) noexcept;
  void Fail(std::uint64_t offset) noexcept {
    failed_ = true;
    errorOffset_ = offset;
  }

  const Kernel* kernel_;
  std::uint64_t consumed_ = 0;
  std::uint64_t errorOffset_ = 0;
  std::array<std::uint32_t, 4> group_{};
  std::size_t have_ = 0;  // alphabet characters of the group under way
  State state_ = State::kGroups;
  bool failed_ = false;
};

}  // namespace noltcrypt::base64

#endif  // NOLTCRYPT_BASE64_STREAM_HPP
