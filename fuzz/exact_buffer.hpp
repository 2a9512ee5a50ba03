// SPDX-License-Identifier: Apache-2.0
// Buffers of an exact size for the fuzz targets, without an allocation per run: one arena,
// kept for the process, in which AddressSanitizer sees only the bytes handed out. Every
// byte around them is poisoned, as the redzones of a heap block of that size are, so a
// read or write one byte past the end (or before the start) is reported just as it would
// be for `new std::uint8_t[n]`; a region given up is poisoned again, as freed memory is.
// A malloc and a free under the sanitizer (each recording its stack) cost more than most
// of the calls these buffers are handed to.
#ifndef NOLTCRYPT_FUZZ_EXACT_BUFFER_HPP
#define NOLTCRYPT_FUZZ_EXACT_BUFFER_HPP

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace noltcrypt::fuzzing {

class Arena {
 public:
  // A redzone wider than any vector store a kernel makes, on both sides of each region.
  static constexpr std::size_t kRedzone = 64;

  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Forgets every region: the whole arena is poisoned again.
  void Reset() noexcept {
    if (used_ > 0) ASAN_POISON_MEMORY_REGION(base_.get(), used_);
    used_ = 0;
  }

  // A new region of exactly `n` bytes after those already given, not initialised. Regions
  // given since the last Reset stay valid unless Release'd.
  std::uint8_t* Take(std::size_t n) {
    const std::size_t start = Align(used_ + kRedzone);
    const std::size_t end = start + n;
    if (end + kRedzone > capacity_) Grow(end + kRedzone);
    ASAN_UNPOISON_MEMORY_REGION(base_.get() + start, n);
    used_ = end;
    return base_.get() + start;
  }

  // Poisons a region again, as free does: a pointer kept into it is then caught.
  static void Release(const void* region, std::size_t n) noexcept {
    ASAN_POISON_MEMORY_REGION(region, n);
  }

 private:
  static constexpr std::size_t Align(std::size_t n) noexcept { return (n + 63) / 64 * 64; }

  // Only between runs' regions: nothing handed out survives it.
  void Grow(std::size_t need) {
    if (base_) ASAN_UNPOISON_MEMORY_REGION(base_.get(), capacity_);  // so that it can be freed
    const std::size_t capacity = Align(need * 2);
    base_.reset(new std::uint8_t[capacity]);
    capacity_ = capacity;
    ASAN_POISON_MEMORY_REGION(base_.get(), capacity_);
    used_ = 0;
  }

  std::unique_ptr<std::uint8_t[]> base_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;  // bytes from the start that may hold unpoisoned regions
};

}  // namespace noltcrypt::fuzzing

#endif  // NOLTCRYPT_FUZZ_EXACT_BUFFER_HPP
