// SPDX-License-Identifier: Apache-2.0
// Big-endian loads and stores for the scalar base64 loops, which treat a run of bytes as
// one wide number with the first byte on top, whatever the host's byte order.
#ifndef NOLTCRYPT_BASE64_BYTES_HPP
#define NOLTCRYPT_BASE64_BYTES_HPP

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace noltcrypt::base64 {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

[[nodiscard]] constexpr std::uint64_t ToBigEndian(std::uint64_t w) noexcept {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
  return w;
}

// The 8 bytes at `in`, in[0] as the most significant.
[[nodiscard]] inline std::uint64_t LoadBigEndian64(const std::uint8_t* in) noexcept {
  std::uint64_t w;
  std::memcpy(&w, in, sizeof w);
  return ToBigEndian(w);
}

// The top `size` bytes of `w` (at most 8), most significant first.
inline void StoreBigEndian64(std::uint8_t* out, std::uint64_t w, std::size_t size) noexcept {
  const std::uint64_t bytes = ToBigEndian(w);
  std::memcpy(out, &bytes, size);
}

}  // namespace noltcrypt::base64

#endif  // NOLTCRYPT_BASE64_BYTES_HPP
