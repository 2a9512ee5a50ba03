// SPDX-License-Identifier: Apache-2.0
// A SealingStream under a nonce the caller chooses, internal to noltcrypt: what
// SealingStream::New does once its nonce is drawn, and for tests that compare a stream with
// the explicit-nonce core.
#ifndef NOLTCRYPT_STREAM_ACCESS_HPP
#define NOLTCRYPT_STREAM_ACCESS_HPP

#include <string_view>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {

class StreamAccess {
 public:
  [[nodiscard]] static Result<SealingStream> NewSealing(const Sealer& sealer,
                                                        const aead::Nonce& nonce,
                                                        std::string_view associatedData) noexcept;
  [[nodiscard]] static Result<SealingStream> NewSealing(engine::Entry& entry, const Sealer& sealer,
                                                        const aead::Nonce& nonce,
                                                        std::string_view associatedData) noexcept;
};

}  // namespace noltcrypt

#endif  // NOLTCRYPT_STREAM_ACCESS_HPP
