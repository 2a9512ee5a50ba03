// SPDX-License-Identifier: Apache-2.0
// The vector kernels of the base64 codec, each compiled for its own instruction set and
// offered only when the CPU running this process has it.
#ifndef NOLTCRYPT_BASE64_KERNELS_HPP
#define NOLTCRYPT_BASE64_KERNELS_HPP

#include "base64.hpp"

namespace noltcrypt::base64 {

// Nothing when this CPU (or this build's target) lacks AVX2.
[[nodiscard]] const Kernel* Avx2Kernel() noexcept;

}  // namespace noltcrypt::base64

#endif  // NOLTCRYPT_BASE64_KERNELS_HPP
