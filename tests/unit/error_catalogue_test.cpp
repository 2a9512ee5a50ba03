// SPDX-License-Identifier: Apache-2.0
// The error catalogue: the exact code and message built from each internal Status, the
// OpenSSL step names included, which come from the engine's table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errors.hpp"
#include "status.hpp"

namespace noltcrypt {
namespace {

using Fault = Status::Fault;

struct Case {
  Status status;
  ErrorCode code;
  const char* message;
};

TEST(ErrorCatalogue, EachStatusGivesItsExactMessage) {
  const Case cases[] = {
      {Status::Of(Fault::kOpenSslInit), ErrorCode::kInternal,
       "openssl: OPENSSL_init_crypto failed"},
      {Status::Failed(Fault::kOpenSsl, Step::kCipherCtxNew, 0), ErrorCode::kInternal,
       "openssl: EVP_CIPHER_CTX_new failed"},
      {Status::Failed(Fault::kRandom, Step::kGetrandom, EIO), ErrorCode::kRandomSource,
       "random: getrandom failed: Input/output error"},
      {Status::Of(Fault::kZeroNonce), ErrorCode::kRandomSource,
       "random: the source gave an all-zero nonce"},
      {Status::Of(Fault::kExiting), ErrorCode::kInternal, "process is exiting"},
      {Status::Of(Fault::kStreamWaysMixed), ErrorCode::kInternal,
       "stream: pass 1 both with and without a spool"},
      {Status::KeySize(20), ErrorCode::kInvalidKeySize, "aes: invalid key size 20"},
  };
  for (const Case& c : cases) {
    const Error error = ToError(c.status);
    EXPECT_EQ(error.code(), c.code) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
  EXPECT_FALSE(ToError(Status{}));
}

}  // namespace
}  // namespace noltcrypt
