// SPDX-License-Identifier: Apache-2.0
// A SealingStream under a nonce the caller chooses (what SealingStream::New does once its
// nonce is drawn), and an OpeningStream whose records read from the sealed text hold a chosen
// number of bytes, internal to noltcrypt (for tests that compare a stream with the
// explicit-nonce core, and that change every record of a small text).
#ifndef NOLTCRYPT_STREAM_ACCESS_HPP
#define NOLTCRYPT_STREAM_ACCESS_HPP

#include <cstddef>
#include <span>
#include <string_view>

#include "aead.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {

// How an OpeningStream's second pass deciphers records it has checked: with AES-CTR from
// the text's first counter block where the Sealer has it, or with GCM again (the way without
// it, chosen here by tests).
enum class SecondPass { kKeystream, kGcm };

class StreamAccess {
 public:
  [[nodiscard]] static Result<SealingStream> NewSealing(const Sealer& sealer,
                                                        const aead::Nonce& nonce,
                                                        std::string_view associatedData) noexcept;
  [[nodiscard]] static Result<SealingStream> NewSealing(engine::Entry& entry, const Sealer& sealer,
                                                        const aead::Nonce& nonce,
                                                        std::string_view associatedData) noexcept;
  // `sourceWindow`: a whole number of base64 groups (a multiple of 3), at most kSourceWindow.
  [[nodiscard]] static Result<OpeningStream> NewOpening(
      std::span<const Sealer> sealers, std::string_view associatedData, std::size_t sourceWindow,
      SecondPass secondPass = SecondPass::kKeystream) noexcept;
};

}  // namespace noltcrypt

#endif  // NOLTCRYPT_STREAM_ACCESS_HPP
