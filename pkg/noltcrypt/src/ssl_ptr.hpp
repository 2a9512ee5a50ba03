// SPDX-License-Identifier: Apache-2.0
// The one owner type for OpenSSL objects: SslUniquePtr<EVP_CIPHER_CTX> frees with
// EVP_CIPHER_CTX_free, and so on for each type listed here.
#ifndef NOLTCRYPT_SRC_SSL_PTR_HPP
#define NOLTCRYPT_SRC_SSL_PTR_HPP

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace noltcrypt {

template <typename T>
struct SslDeleter;

// A type argument cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define NOLTCRYPT_SSL_DELETER(Type, free_fn)                \
  template <>                                               \
  struct SslDeleter<Type> {                                 \
    void operator()(Type* p) const noexcept { free_fn(p); } \
  }
// NOLINTEND(bugprone-macro-parentheses)

NOLTCRYPT_SSL_DELETER(EVP_CIPHER, EVP_CIPHER_free);
NOLTCRYPT_SSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
NOLTCRYPT_SSL_DELETER(OSSL_LIB_CTX, OSSL_LIB_CTX_free);
NOLTCRYPT_SSL_DELETER(OSSL_PROVIDER, OSSL_PROVIDER_unload);

#undef NOLTCRYPT_SSL_DELETER

template <typename T>
using SslUniquePtr = std::unique_ptr<T, SslDeleter<T>>;

}  // namespace noltcrypt

#endif  // NOLTCRYPT_SRC_SSL_PTR_HPP
