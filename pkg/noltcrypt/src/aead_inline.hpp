// SPDX-License-Identifier: Apache-2.0
// The core's one-shot seal and open under a keyed context the caller holds, inline, so that
// each public call's path is one function down to OpenSSL's calls; internal to noltcrypt.
// Included by the library's own sources only: they size strings the way their language
// level allows (overwrite.hpp), and every one of them is built at the same level.
#ifndef NOLTCRYPT_AEAD_INLINE_HPP
#define NOLTCRYPT_AEAD_INLINE_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "aead.hpp"
#include "engine/engine.hpp"
#include "engine/keyed.hpp"
#include "overwrite.hpp"
#include "status.hpp"

namespace noltcrypt::aead {

namespace detail {

// Whether `in` lies anywhere in the buffer of `out`.
[[nodiscard]] inline bool Overlaps(const std::string& out, std::string_view in) noexcept {
  const std::less<const char*> before;
  return !in.empty() && before(in.data(), out.data() + out.capacity()) &&
         before(out.data(), in.data() + in.size());
}

// What `out` held that the next `n` bytes written from its start will not overwrite is
// wiped now: past `n`, or all of it when the buffer must grow (so that growing copies
// none of it into the new buffer, and frees the old one wiped). Returns how many of the
// bytes it held are left for the caller to overwrite or, on failure, wipe.
[[nodiscard]] std::size_t Ready(std::string& out, std::size_t n) noexcept;

// Per-call scratch: on the stack when small, else once on the heap, so that no call puts
// much more than this buffer's size of its own on the stack.
class Scratch {
 public:
  explicit Scratch(std::size_t n) noexcept {
    if (n <= local_.size()) [[likely]] {
      data_ = local_.data();
    } else {
      heap_.reset(new (std::nothrow) std::uint8_t[n]);
      data_ = heap_.get();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() = default;
  [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  std::array<std::uint8_t, 1536> local_;  // uninitialised: only written bytes are read
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* data_ = nullptr;
};

// SealInto and OpenInto for an `out` that holds an input: through a new string.
[[nodiscard]] Status SealThroughNewString(Entry& entry, Keyed& keyed, const Nonce& nonce,
                                          std::string_view plaintext,
                                          std::string_view associatedData,
                                          std::string& out) noexcept;
[[nodiscard]] Status OpenThroughNewString(Entry& entry, Keyed& keyed, std::string_view sealedText,
                                          std::string_view associatedData,
                                          std::string& out) noexcept;

// The part of an open that holds the scratch window, in a frame of its own (not inlined),
// so that the search for a base64 error (FindError, with a buffer of its own) never stacks
// on top of it. Writes the plaintext into `out`. Two outcomes are only provisional,
// kBeyondGcmLimit and kDecodedMoreThanCounted, which SettleOpen turns into the error to
// give once this frame is gone.
[[nodiscard, gnu::noinline]] Status OpenWindows(Entry& entry, Keyed& keyed,
                                                std::string_view sealedText,
                                                std::string_view associatedData,
                                                std::string& out) noexcept;
[[nodiscard]] Status SettleOpen(std::string_view sealedText, Status status) noexcept;

}  // namespace detail

// Seals under `nonce` with `keyed` (keyed to seal; the caller has checked the key size and
// the length) into `out`, whose contents are replaced: its buffer is reused when big enough,
// never zero-filled, and what it held is wiped where the text does not overwrite it (all of
// it when the buffer must grow, or the call fails: `out` is then empty). `out` may hold the
// inputs. The text is exactly SealedTextSize(plaintext.size()) long. Inline: each public
// call's path is one function down to OpenSSL's calls.
[[nodiscard]] inline Status SealInto(Entry& entry, Keyed& keyed, const Nonce& nonce,
                                     std::string_view plaintext, std::string_view associatedData,
                                     std::string& out) noexcept {
  if (detail::Overlaps(out, plaintext) || detail::Overlaps(out, associatedData)) [[unlikely]] {
    return detail::SealThroughNewString(entry, keyed, nonce, plaintext, associatedData, out);
  }
  const detail::Scratch buf(std::min(plaintext.size(), kWindow) + 32);
  if (!buf) [[unlikely]]
    return Emptied(out, Status::Of(Status::Fault::kOutOfMemory));
  SealWindows windows(buf.data());
  if (Status status = windows.Start(entry, keyed, nonce, associatedData)) [[unlikely]]
    return Emptied(out, status);
  const std::size_t textSize = SealedTextSize(plaintext.size());
  (void)detail::Ready(out, textSize);
  Status status;
  try {
    Overwrite(out, textSize, [&](char* o, std::size_t /*room*/) noexcept -> std::size_t {
      char* const start = o;
      status = windows.Add(entry, keyed, plaintext, o, true);
      if (!status) [[likely]]
        status = windows.Finish(entry, keyed, o);
      if (!status) [[likely]]
        return textSize;
      engine::Cleanse(start, textSize);  // what `out` held, and what was written over it
      return 0;
    });
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    status = Status::Of(Status::Fault::kOutOfMemory);
  }
  return Emptied(out, status);
}

// Opens a sealed text into `out` with `keyed` (keyed to open), as SealInto writes: contents
// replaced, buffer reused, what it held wiped where not overwritten, empty and wiped on
// failure; `out` may hold the inputs. Errors in this order: kInvalidBase64, kTooShort,
// kAuthenticationFailed, kInternal. The result is sized once, to what the text decodes to;
// no plaintext is returned, or left in memory, unless the tag verifies. A text that fits in
// one window is armed with its nonce and its tag in one call.
[[nodiscard]] inline Status OpenInto(Entry& entry, Keyed& keyed, std::string_view sealedText,
                                     std::string_view associatedData, std::string& out) noexcept {
  if (detail::Overlaps(out, sealedText) || detail::Overlaps(out, associatedData)) [[unlikely]] {
    return detail::OpenThroughNewString(entry, keyed, sealedText, associatedData, out);
  }
  Status status = detail::OpenWindows(entry, keyed, sealedText, associatedData, out);
  if (status.fault() == Status::Fault::kBeyondGcmLimit ||
      status.fault() == Status::Fault::kDecodedMoreThanCounted) [[unlikely]] {
    status = detail::SettleOpen(sealedText, status);
  }
  return Emptied(out, status);
}

}  // namespace noltcrypt::aead

#endif  // NOLTCRYPT_AEAD_INLINE_HPP
