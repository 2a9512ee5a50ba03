// SPDX-License-Identifier: Apache-2.0
#include "tools/common/environment.hpp"

#include <span>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::common {

std::size_t WipeFromEnvironment(char** env, std::string_view name) noexcept {
  std::size_t removed = 0;
  // `kept` never runs ahead of `entry`, so closing the gaps in place overwrites only slots already
  // read.
  char** kept = env;
  for (char** entry = env; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // With name "KEY", "KEY=x" matches but "KEYS=x" stays; the size test keeps the index in range.
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      noltcrypt::Wipe(std::span<char>(*entry, text.size()));
      ++removed;
    } else {
      *kept++ = *entry;
    }
  }
  *kept = nullptr;
  return removed;
}

}  // namespace noltcrypt::common
