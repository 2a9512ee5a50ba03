/*
 * Fills a buffer from OpenSSL's generator and turns its queued error into the returned message.
 */
#include "noltcrypt/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

namespace noltcrypt::random {

Error Fill(std::span<std::uint8_t> out) noexcept {
  // RAND_bytes counts in int, so the cast below must not narrow.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return {ErrorCode::kRandomSource, "random: request too large"};
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  const unsigned long code = ERR_get_error();
  // Entries left queued would surface in this thread's later OpenSSL error checks.
  ERR_clear_error();
  try {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return {ErrorCode::kRandomSource, std::string("random: RAND_bytes failed: ") + text};
  } catch (...) {
    // Building the message can throw, which would terminate a noexcept function.
    return {ErrorCode::kRandomSource, {}};
  }
}

}  // namespace noltcrypt::random
