// SPDX-License-Identifier: Apache-2.0
// Unbuffered standard output.
#ifndef NOLTCRYPT_DEMO_OUTPUT_HPP
#define NOLTCRYPT_DEMO_OUTPUT_HPP

#include <string_view>

namespace noltcrypt::demo {

// Hands `text` to the kernel for fd 1 in one write(2), now, whatever fd 1 is (terminal,
// pipe, file). The outcome is deliberately not examined: a gone reader or a full disk must
// not change what the program does next.
void WriteOut(std::string_view text) noexcept;

}  // namespace noltcrypt::demo

#endif  // NOLTCRYPT_DEMO_OUTPUT_HPP
