// SPDX-License-Identifier: Apache-2.0
// The vector kernels of the base64 codec, each compiled for its own instruction set and
// offered only when the CPU running this process has it.
#ifndef NOLTCRYPT_BASE64_KERNELS_HPP
#define NOLTCRYPT_BASE64_KERNELS_HPP

#include "base64.hpp"

#if defined(__x86_64__) || defined(__i386__)
#define NOLTCRYPT_BASE64_X86_KERNELS 1
#endif

namespace noltcrypt::base64 {

#ifdef NOLTCRYPT_BASE64_X86_KERNELS
// Constants, so that the lists of kernels are too and need no guarded initialisation.
extern const Kernel kAvx2Kernel;
extern const Kernel kAvx512Kernel;

// Whether this CPU, and the operating system's saving of vector state, allow each kernel.
[[nodiscard]] bool CpuRunsAvx2() noexcept;
[[nodiscard]] bool CpuRunsAvx512() noexcept;  // AVX512F, BW, VBMI and VBMI2
#endif

}  // namespace noltcrypt::base64

#endif  // NOLTCRYPT_BASE64_KERNELS_HPP
