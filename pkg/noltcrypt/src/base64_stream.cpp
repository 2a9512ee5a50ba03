// SPDX-License-Identifier: Apache-2.0
#include "base64_stream.hpp"

#include <algorithm>

namespace noltcrypt::base64 {
namespace {

// Sextets stop at 63, so 0xff can't collide with a decoded value.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> kValue = [] {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

bool IsLineBreak(char c) noexcept { return c == '\n' || c == '\r'; }

}  // namespace

// Collects sextets in group_ across calls, so a group may span pieces or line breaks; bytes come
// out only when its fourth character or first '=' arrives.
std::size_t StreamDecoder::Step(char c, std::uint8_t* out) noexcept {
  // Counted before any check, so line breaks and rejected characters also advance the offsets.
  const std::uint64_t at = consumed_++;
  if (IsLineBreak(c)) return 0;
  switch (state_) {
    case State::kPadded:  // nothing but line breaks after complete padding
      Fail(at);
      return 0;
    case State::kSecondPad:  // "xx=" must go on with "="; at fault: just before the other
      if (c != '=') {
        Fail(at - 1);
        return 0;
      }
      state_ = State::kPadded;
      return 0;
    case State::kGroups:
      break;
  }
  const std::uint8_t d = kValue[static_cast<std::uint8_t>(c)];
  if (d != kInvalid) {
    group_[have_++] = d;
    if (have_ < 4) return 0;
    have_ = 0;
    const std::uint32_t x = group_[0] << 18 | group_[1] << 12 | group_[2] << 6 | group_[3];
    out[0] = static_cast<std::uint8_t>(x >> 16);
    out[1] = static_cast<std::uint8_t>(x >> 8);
    out[2] = static_cast<std::uint8_t>(x);
    return 3;
  }
  // Padding needs at least two sextets, since one holds only 6 bits, less than a byte.
  if (c != '=' || have_ < 2) {
    Fail(at);
    return 0;
  }
  // The spare low bits of a padded group are ignored, not checked.
  const std::uint32_t x = group_[0] << 18 | group_[1] << 12 | group_[2] << 6;
  // With have_ == 2, group_[2] is left from an earlier group, but it reaches only bits 6 to 11,
  // below this byte. "TQ==" gives 19 << 18 | 16 << 12, whose top byte is 77, 'M'.
  out[0] = static_cast<std::uint8_t>(x >> 16);
  if (have_ == 3) out[1] = static_cast<std::uint8_t>(x >> 8);
  const std::size_t written = have_ - 1;
  state_ = have_ == 2 ? State::kSecondPad : State::kPadded;
  have_ = 0;
  return written;
}

std::size_t StreamDecoder::Decode(std::string_view& in, std::span<std::uint8_t> out) noexcept {
  std::size_t written = 0;
  while (!failed_ && !in.empty() && out.size() - written >= 3) {
    // The kernel knows nothing of a half-filled group_ or of padding, so it may run only on a
    // group boundary.
    if (have_ == 0 && state_ == State::kGroups) {
      // Whole groups of clean characters go through the kernel.
      const std::size_t n = std::min(in.size(), (out.size() - written) / 3 * 4);
      // Room for 10 bytes caps n at 12 characters, which decode to 9.
      const std::size_t used = kernel_->decode(in.data(), n, out.data() + written);
      in.remove_prefix(used);
      consumed_ += used;
      written += used / 4 * 3;
      // Step may write 3 bytes, so the room is checked again after the kernel's output.
      if (in.empty() || out.size() - written < 3) break;
    }
    written += Step(in.front(), out.data() + written);
    in.remove_prefix(1);
  }
  return written;
}

void StreamDecoder::Finish() noexcept {
  if (failed_) return;
  if (state_ == State::kSecondPad) {
    Fail(consumed_);
  } else if (state_ == State::kGroups && have_ > 0) {
    // For "TWFuTQ" this is 6 - 2 = 4, where the unfinished group starts.
    Fail(consumed_ - have_);  // ends inside a group, without padding
  }
}

}  // namespace noltcrypt::base64
