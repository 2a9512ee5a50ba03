// SPDX-License-Identifier: Apache-2.0
// The elapsed-time text: for any int64_t it must parse back to exactly that count of
// nanoseconds, in its one canonical form (largest unit first, fractions trimmed).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "demo/duration.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Reads digits at `s`; aborts on none or on a leading zero of a multi-digit number.
unsigned __int128 Whole(std::string_view& s) {
  std::size_t n = 0;
  unsigned __int128 v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9')
    v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  Check(n > 0 && n <= 20 && !(n > 1 && s[0] == '0'));
  s.remove_prefix(n);
  return v;
}

// An optional fraction of at most `digits` digits, with no trailing zero, scaled to
// 10^digits.
unsigned __int128 Fraction(std::string_view& s, int digits) {
  if (s.empty() || s[0] != '.') return 0;
  s.remove_prefix(1);
  std::size_t n = 0;
  unsigned __int128 v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9')
    v = v * 10 + static_cast<unsigned>(s[n++] - '0');
  Check(n > 0 && n <= static_cast<std::size_t>(digits) && s[n - 1] != '0');
  for (std::size_t k = n; k < static_cast<std::size_t>(digits); ++k) v *= 10;
  s.remove_prefix(n);
  return v;
}

bool Eat(std::string_view& s, std::string_view suffix) {
  if (s.substr(0, suffix.size()) != suffix) return false;
  s.remove_prefix(suffix.size());
  return true;
}

unsigned __int128 ParseMagnitude(std::string_view t) {
  constexpr unsigned __int128 kSecond = 1'000'000'000;
  // Below a second: one unit, a whole part of 1 to 999 and a trimmed fraction.
  struct Small {
    std::string_view suffix;
    int digits;
    unsigned __int128 scale;
  };
  for (const Small& u :
       {Small{"ns", 0, 1}, Small{"\xC2\xB5s", 3, 1000}, Small{"ms", 6, 1'000'000}}) {
    if (!t.ends_with(u.suffix)) continue;
    t.remove_suffix(u.suffix.size());
    const unsigned __int128 whole = Whole(t);
    const unsigned __int128 frac = u.digits > 0 ? Fraction(t, u.digits) : 0;
    Check(t.empty() && whole >= 1 && whole < 1000);
    return whole * u.scale + frac;
  }
  // A second or more: [Hh][Mm]S[.f]s, every unit below the largest written.
  unsigned __int128 hours = 0, minutes = 0;
  unsigned __int128 n = Whole(t);
  const bool haveHours = Eat(t, "h");
  if (haveHours) {
    Check(n > 0);
    hours = n;
    n = Whole(t);
  }
  const bool haveMinutes = Eat(t, "m");
  if (haveMinutes) {
    Check(n < 60 && (haveHours || n > 0));
    minutes = n;
    n = Whole(t);
  }
  Check(!haveHours || haveMinutes);
  const unsigned __int128 frac = Fraction(t, 9);
  Check(Eat(t, "s") && t.empty() && n < 60);
  const unsigned __int128 total = ((hours * 60 + minutes) * 60 + n) * kSecond + frac;
  Check(total >= kSecond);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::int64_t)) return 0;
  std::int64_t d;
  std::memcpy(&d, data, sizeof d);
  const std::string text = noltcrypt::demo::FormatDuration(d);
  if (d == 0) {
    Check(text == "0s");
    return 0;
  }
  std::string_view s = text;
  const bool negative = Eat(s, "-");
  Check(negative == (d < 0));
  const unsigned __int128 magnitude =
      d < 0 ? static_cast<unsigned __int128>(-(static_cast<__int128>(d)))
            : static_cast<unsigned __int128>(d);
  Check(ParseMagnitude(s) == magnitude);
  return 0;
}
