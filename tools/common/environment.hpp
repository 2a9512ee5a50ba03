// SPDX-License-Identifier: Apache-2.0
// Taking a secret out of the process's environment once it has been read.
#ifndef NOLTCRYPT_TOOLS_COMMON_ENVIRONMENT_HPP
#define NOLTCRYPT_TOOLS_COMMON_ENVIRONMENT_HPP

#include <cstddef>
#include <string_view>

namespace noltcrypt::common {

// Removes every "NAME=..." entry from `env`, a null-terminated array like `environ`, after
// overwriting the entry's bytes with zeros. The kernel shows the environment block the
// process started with in /proc/PID/environ for as long as it runs, and children get the
// array, so both must lose the key. Returns how many entries were removed.
std::size_t WipeFromEnvironment(char** env, std::string_view name) noexcept;

}  // namespace noltcrypt::common

#endif  // NOLTCRYPT_TOOLS_COMMON_ENVIRONMENT_HPP
