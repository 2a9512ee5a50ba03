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

template <typename T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const noexcept { Free(p); }
};

// OSSL_PROVIDER_unload returns int; the wrapper gives it the deleter's shape.
inline void UnloadProvider(OSSL_PROVIDER* p) noexcept { (void)OSSL_PROVIDER_unload(p); }

template <>
struct SslDeleter<EVP_CIPHER> : FreeWith<EVP_CIPHER, EVP_CIPHER_free> {};
template <>
struct SslDeleter<EVP_CIPHER_CTX> : FreeWith<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> {};
template <>
struct SslDeleter<OSSL_LIB_CTX> : FreeWith<OSSL_LIB_CTX, OSSL_LIB_CTX_free> {};
template <>
struct SslDeleter<OSSL_PROVIDER> : FreeWith<OSSL_PROVIDER, UnloadProvider> {};

template <typename T>
using SslUniquePtr = std::unique_ptr<T, SslDeleter<T>>;

}  // namespace noltcrypt

#endif  // NOLTCRYPT_SRC_SSL_PTR_HPP
