// SPDX-License-Identifier: Apache-2.0
// Elapsed-time text: 0s, 999ns, 1.5µs, 1.5ms, 1m30.5s, 1h0m0s, ...
#ifndef NOLTCRYPT_DEMO_DURATION_HPP
#define NOLTCRYPT_DEMO_DURATION_HPP

#include <cstdint>
#include <string>

namespace noltcrypt::demo {

// Writes a signed nanosecond count in the largest fitting unit below one second (ns, µs,
// ms; fraction trimmed of trailing zeros), or as hours, minutes and seconds from one second
// up, leaving out leading zero units. Negative values get a leading "-". Defined for every
// int64_t, INT64_MIN included. The micro sign is UTF-8 (C2 B5).
std::string FormatDuration(std::int64_t nanoseconds);

}  // namespace noltcrypt::demo

#endif  // NOLTCRYPT_DEMO_DURATION_HPP
