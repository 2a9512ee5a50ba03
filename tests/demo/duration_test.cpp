// SPDX-License-Identifier: Apache-2.0
#include "demo/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace noltcrypt::demo {
namespace {

// Nanosecond counts per unit, so a case can be written as a boundary plus an offset: kUs + 1 is
// 1001 ns and must print as 1.001 microseconds. The tests compare FormatDuration's whole string,
// so a change of unit, trimming or sign shows as a text difference.
constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kHour = 60 * kMin;
// U+00B5 as its two UTF-8 bytes, escaped so that the expected text does not depend on the source
// file's encoding.
const std::string kMicroSign = "\xC2\xB5";

struct DurationCase {
  std::int64_t nanoseconds;
  std::string text;
};

// Below a minute one unit is used, with trailing zeros cut from the fraction. From a minute up,
// the smaller units stay even when zero, as in 1h0m0s, and hours never roll into days. The int64_t
// maximum is 2562047 whole hours with 2836.854775807 s left, which is 47m16.854775807s.
TEST(FormatDuration, UnitsBoundariesAndTrimming) {
  const std::vector<DurationCase> cases = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {kUs, "1" + kMicroSign + "s"},
      {kUs + 1, "1.001" + kMicroSign + "s"},
      {1'010, "1.01" + kMicroSign + "s"},
      {1'500, "1.5" + kMicroSign + "s"},
      {999'999, "999.999" + kMicroSign + "s"},
      {kMs, "1ms"},
      {kMs + 1, "1.000001ms"},
      {1'500'000, "1.5ms"},
      {2'678'416, "2.678416ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {kS + 1, "1.000000001s"},
      {1'500'000'000, "1.5s"},
      {59 * kS + 999'999'999, "59.999999999s"},
      {kMin, "1m0s"},
      {kMin + 1, "1m0.000000001s"},
      {90 * kS + 500 * kMs, "1m30.5s"},
      {59 * kMin + 59 * kS + 999'999'999, "59m59.999999999s"},
      {kHour, "1h0m0s"},
      {kHour + 500 * kMs, "1h0m0.5s"},
      {kHour + kMin, "1h1m0s"},
      {kHour + kS, "1h0m1s"},
      {3'661 * kS, "1h1m1s"},
      {100 * kHour, "100h0m0s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(FormatDuration(c.nanoseconds), c.text) << c.nanoseconds;
  }
}

// One minus leads the whole text instead of one per unit, so -(90 s + 500 ms) gives -1m30.5s.
TEST(FormatDuration, NegativeIsTheMagnitudeWithAMinus) {
  const std::vector<DurationCase> cases = {
      {-1, "-1ns"},
      {-999, "-999ns"},
      {-kUs, "-1" + kMicroSign + "s"},
      {-999'999, "-999.999" + kMicroSign + "s"},
      {-1'500'000, "-1.5ms"},
      {-kS, "-1s"},
      {-(90 * kS + 500 * kMs), "-1m30.5s"},
      {-3'661 * kS, "-1h1m1s"},
      {std::numeric_limits<std::int64_t>::min() + 1, "-2562047h47m16.854775807s"},
      // Its magnitude does not fit in int64_t.
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const DurationCase& c : cases) {
    EXPECT_EQ(FormatDuration(c.nanoseconds), c.text) << c.nanoseconds;
  }
}

}  // namespace
}  // namespace noltcrypt::demo
