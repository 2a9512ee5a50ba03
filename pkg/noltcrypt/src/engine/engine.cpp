// SPDX-License-Identifier: Apache-2.0
#include "engine/engine.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>

#include "engine/lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace engine {

Status Failed(Step step, Status::Fault fault, std::uint64_t detail) noexcept {
  const lifecycle::ForkFence fence;
  // Read before clearing: the oldest entry is the one reported, and the clear drops the rest. With
  // nothing queued the code is 0, and the status still names the step and fault.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // OpenSSL 3 packs an error in 32 bits: library, reason and the system-error flag.
  return Status::Failed(fault, step, static_cast<std::uint32_t>(code), detail);
}

void ReasonText(std::uint32_t reason, std::span<char> out) noexcept {
  // An empty span has no room even for the closing NUL.
  if (out.empty()) return;
  const lifecycle::ForkFence fence;
  ERR_error_string_n(reason, out.data(), out.size());
}

namespace {

// By Step, in its order.
constexpr std::array<const char*, 12> kStepNames = {
    "(unnamed step)",
    "OPENSSL_init_crypto",
    "EVP_CIPHER_CTX_new",
    "EVP_CipherInit_ex2",
    "EVP_CIPHER_CTX_copy",
    "EVP_CIPHER_CTX_set_params",
    "EVP_CIPHER_CTX_get_params",
    "EVP_EncryptUpdate",
    "EVP_DecryptUpdate",
    "EVP_EncryptFinal_ex",
    "RAND_bytes",
    "getrandom",
};
// Ties the table's length to the last step: one inserted before kGetrandom without a name here
// stops the build. Only the count is checked, not the order.
static_assert(static_cast<std::size_t>(Step::kGetrandom) + 1 == kStepNames.size());

}  // namespace

const char* StepName(Step step) noexcept {
  const auto i = static_cast<std::size_t>(step);
  // A value past the table gets entry 0, so the result is never null.
  return i < kStepNames.size() ? kStepNames[i] : kStepNames[0];
}

void Cleanse(void* p, std::size_t n) noexcept {
  if (n != 0) OPENSSL_cleanse(p, n);
}

Status RandomBytes(std::span<std::uint8_t> out) noexcept {
  // RAND_bytes counts in int. A larger size is refused before OpenSSL is called, so the detail is
  // an errno value and no queue is read.
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return Status::Failed(Status::Fault::kRandom, Step::kRandBytes, E2BIG);
  }
  {
    // The inner block ends this fence before Failed opens its own.
    const lifecycle::ForkFence fence;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  }
  return Failed(Step::kRandBytes, Status::Fault::kRandomOpenSsl);
}

}  // namespace engine

void Wipe(std::span<std::uint8_t> bytes) noexcept { engine::Cleanse(bytes.data(), bytes.size()); }

void Wipe(std::span<char> text) noexcept { engine::Cleanse(text.data(), text.size()); }

}  // namespace noltcrypt
