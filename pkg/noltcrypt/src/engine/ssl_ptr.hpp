// SPDX-License-Identifier: Apache-2.0
// The one owner type for OpenSSL objects: SslUniquePtr<EVP_CIPHER_CTX> frees with
// EVP_CIPHER_CTX_free, and so on for each type listed here.
#ifndef NOLTCRYPT_ENGINE_SSL_PTR_HPP
#define NOLTCRYPT_ENGINE_SSL_PTR_HPP

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

namespace noltcrypt {

template <typename T>
struct SslDeleter;

// Some free functions return a status (OSSL_PROVIDER_unload): it is of no use here.
template <typename T, auto Free>
struct SslFree {
  void operator()(T* p) const noexcept { (void)Free(p); }
};

template <>
struct SslDeleter<EVP_CIPHER> : SslFree<EVP_CIPHER, &EVP_CIPHER_free> {};
template <>
struct SslDeleter<EVP_CIPHER_CTX> : SslFree<EVP_CIPHER_CTX, &EVP_CIPHER_CTX_free> {};
template <>
struct SslDeleter<OSSL_LIB_CTX> : SslFree<OSSL_LIB_CTX, &OSSL_LIB_CTX_free> {};
template <>
struct SslDeleter<OSSL_PROVIDER> : SslFree<OSSL_PROVIDER, &OSSL_PROVIDER_unload> {};

template <typename T>
using SslUniquePtr = std::unique_ptr<T, SslDeleter<T>>;

}  // namespace noltcrypt

#endif  // NOLTCRYPT_ENGINE_SSL_PTR_HPP
