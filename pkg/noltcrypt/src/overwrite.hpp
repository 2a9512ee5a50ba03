// SPDX-License-Identifier: Apache-2.0
// Sizing a result string without zero-filling it first, where the standard library can.
// Included by the library's own sources only, which are all built with one language level.
#ifndef NOLTCRYPT_OVERWRITE_HPP
#define NOLTCRYPT_OVERWRITE_HPP

#include <cstddef>
#include <string>
#include <utility>

namespace noltcrypt {

// Makes room for `n` characters in `s` and lets `op(char* data, std::size_t room)` write
// them; `op` returns how many it kept (at most n; 0 on failure) and must not throw. `room`
// is not to be trusted: libstdc++ 12 passes the new capacity there when it grows a short
// string (16 to 29 characters get 30). Throws what allocation throws.
template <typename Op>
void Overwrite(std::string& s, std::size_t n, Op&& op) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(n, std::forward<Op>(op));
#else
  s.resize(n);
  s.resize(op(s.data(), n));
#endif
}

}  // namespace noltcrypt

#endif  // NOLTCRYPT_OVERWRITE_HPP
