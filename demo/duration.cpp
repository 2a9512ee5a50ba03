// SPDX-License-Identifier: Apache-2.0
#include "demo/duration.hpp"

#include <string_view>

namespace noltcrypt::demo {
namespace {

// Appends `whole`, then `fraction` as `digits` fraction digits with trailing zeros (and a
// bare point) dropped.
void AppendFixed(std::string& out, std::uint64_t whole, std::uint64_t fraction, int digits) {
  out += std::to_string(whole);
  if (fraction == 0) return;
  // Filled from the last digit back, so unused places on the left stay '0': fraction 50 with 3
  // digits becomes "050", and 1050 ns ends up as 1.05, not 1.5.
  std::string tail(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    tail[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // The early return for a zero fraction means a nonzero digit is found here, as long as fraction
  // is below 10 to the power of digits.
  tail.erase(tail.find_last_not_of('0') + 1);
  out += '.';
  out += tail;
}

}  // namespace

std::string FormatDuration(std::int64_t nanoseconds) {
  // Without this, zero would take the nanosecond branch and come out as "0ns".
  if (nanoseconds == 0) return "0s";

  // The magnitude in unsigned arithmetic: -INT64_MIN does not fit in int64_t.
  const std::uint64_t magnitude = nanoseconds < 0
                                      ? std::uint64_t{0} - static_cast<std::uint64_t>(nanoseconds)
                                      : static_cast<std::uint64_t>(nanoseconds);
  std::string out;
  if (nanoseconds < 0) out += '-';

  constexpr std::uint64_t kMicro = 1'000;
  constexpr std::uint64_t kMilli = 1'000'000;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (magnitude < kMicro) {
    out += std::to_string(magnitude);
    out += "ns";
  } else if (magnitude < kMilli) {
    AppendFixed(out, magnitude / kMicro, magnitude % kMicro, 3);
    // The \xB5 escape ends before the s because s is not a hexadecimal digit.
    out += "\xC2\xB5s";
  } else if (magnitude < kSecond) {
    AppendFixed(out, magnitude / kMilli, magnitude % kMilli, 6);
    out += "ms";
  } else {
    const std::uint64_t totalSeconds = magnitude / kSecond;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Once hours are written, zero minutes are too: 3600 s gives "1h0m0s", while 5 s gives just
    // "5s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    AppendFixed(out, totalSeconds % 60, magnitude % kSecond, 9);
    out += 's';
  }
  return out;
}

}  // namespace noltcrypt::demo
