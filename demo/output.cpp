// SPDX-License-Identifier: Apache-2.0
#include "demo/output.hpp"

#include <unistd.h>

namespace noltcrypt::demo {

void WriteOut(std::string_view text) noexcept {
  // Named rather than cast to void: glibc marks write() warn_unused_result under
  // _FORTIFY_SOURCE, and a cast does not silence that.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace noltcrypt::demo
