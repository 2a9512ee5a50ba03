// SPDX-License-Identifier: Apache-2.0
#include "engine/engine.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>

#include "engine/lifecycle.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace engine {

Status Failed(Step step, Status::Fault fault, std::uint64_t detail) noexcept {
  const lifecycle::ForkFence fence;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // OpenSSL 3 packs an error in 32 bits: library, reason and the system-error flag.
  return Status::Failed(fault, step, static_cast<std::uint32_t>(code), detail);
}

void ReasonText(std::uint32_t reason, std::span<char> out) noexcept {
  if (out.empty()) return;
  const lifecycle::ForkFence fence;
  ERR_error_string_n(reason, out.data(), out.size());
}

const char* StepName(Step step) noexcept {
  switch (step) {
    case Step::kNone:
      break;
    case Step::kInitCrypto:
      return "OPENSSL_init_crypto";
    case Step::kCipherCtxNew:
      return "EVP_CIPHER_CTX_new";
    case Step::kCipherInit:
      return "EVP_CipherInit_ex2";
    case Step::kCipherCtxCopy:
      return "EVP_CIPHER_CTX_copy";
    case Step::kSetParams:
      return "EVP_CIPHER_CTX_set_params";
    case Step::kGetParams:
      return "EVP_CIPHER_CTX_get_params";
    case Step::kEncryptUpdate:
      return "EVP_EncryptUpdate";
    case Step::kDecryptUpdate:
      return "EVP_DecryptUpdate";
    case Step::kEncryptFinal:
      return "EVP_EncryptFinal_ex";
    case Step::kRandBytes:
      return "RAND_bytes";
    case Step::kGetrandom:
      return "getrandom";
  }
  return "(unnamed step)";
}

void Cleanse(void* p, std::size_t n) noexcept {
  if (n != 0) OPENSSL_cleanse(p, n);
}

Status RandomBytes(std::span<std::uint8_t> out) noexcept {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) {
    return Status::Failed(Status::Fault::kRandom, Step::kRandBytes, E2BIG);
  }
  {
    const lifecycle::ForkFence fence;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return {};
  }
  return Failed(Step::kRandBytes, Status::Fault::kRandomOpenSsl);
}

}  // namespace engine

void Wipe(std::span<std::uint8_t> bytes) noexcept { engine::Cleanse(bytes.data(), bytes.size()); }

void Wipe(std::span<char> text) noexcept { engine::Cleanse(text.data(), text.size()); }

}  // namespace noltcrypt
