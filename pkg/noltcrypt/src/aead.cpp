// SPDX-License-Identifier: Apache-2.0
#include "aead.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "aead_inline.hpp"
#include "engine/engine.hpp"

namespace noltcrypt::aead {
namespace {

using Fault = Status::Fault;

// Runs `into` on a new string and gives `out` its result: for inputs that live in `out`,
// which writing over would destroy while they are read.
template <typename Into>
Status ThroughNewString(std::string& out, Into&& into) noexcept {
  std::string made;
  const Status status = into(made);
  Discard(out);
  out.swap(made);  // `made` now holds the old buffer, wiped, and frees it
  return status;
}

}  // namespace

void Discard(std::string& out) noexcept {
  if (out.empty()) return;  // most often a new string: nothing to wipe
  engine::Cleanse(out.data(), out.size());
  out.clear();
}

Status OpenRefused(std::string_view sealedText, Status why) noexcept {
  if (auto offset = base64::FindError(sealedText)) return Status::Base64(*offset);
  return why;
}

namespace detail {

std::size_t Ready(std::string& out, std::size_t n) noexcept {
  if (out.capacity() < n) {
    Discard(out);
    return 0;
  }
  if (out.size() > n) {
    engine::Cleanse(out.data() + n, out.size() - n);
    return n;
  }
  return out.size();
}

Status SealThroughNewString(Entry& entry, Keyed& keyed, const Nonce& nonce,
                            std::string_view plaintext, std::string_view associatedData,
                            std::string& out) noexcept {
  return ThroughNewString(out, [&](std::string& made) noexcept {
    return SealInto(entry, keyed, nonce, plaintext, associatedData, made);
  });
}

Status OpenThroughNewString(Entry& entry, Keyed& keyed, std::string_view sealedText,
                            std::string_view associatedData, std::string& out) noexcept {
  return ThroughNewString(out, [&](std::string& made) noexcept {
    return OpenInto(entry, keyed, sealedText, associatedData, made);
  });
}

Status SettleOpen(std::string_view sealedText, Status status) noexcept {
  // Either way the text cannot be authentic; whether it is base64 at all comes first.
  if (status.fault() == Fault::kBeyondGcmLimit) {
    return OpenRefused(sealedText, Status::Of(Fault::kAuthentication));
  }
  return OpenRefused(sealedText, status);
}

Status OpenWindows(Entry& entry, Keyed& keyed, std::string_view sealedText,
                   std::string_view associatedData, std::string& out) noexcept {
  // Decoded bytes: first the nonce, then windows of ciphertext. The last kTagSize bytes
  // decoded so far may be the tag, so they are held back until the input ends. A text that
  // fits in one window is decoded in one go (the decoder needs 3 bytes of room to see its
  // end), and then its size is known without counting its line breaks.
  const std::size_t bound = base64::MaxDecodedSize(sealedText.size());
  const std::size_t bufSize = std::clamp(bound, kOverhead, kWindow + kOverhead) + 3;
  const Scratch buf(bufSize);
  if (!buf) return Status::Of(Fault::kOutOfMemory);
  base64::Decoder decoder(sealedText);
  std::size_t have = decoder.Decode({buf.data(), bufSize});
  if (decoder.failed()) return Status::Base64(decoder.error_offset());
  const bool whole = decoder.done();
  if (whole && have < kNonceSize) return Status::Of(Fault::kTooShort);
  if (whole && have < kOverhead) return Status::Of(Fault::kAuthentication);

  // A text decoded whole shows its tag now: armed with it, it is not set again at the end.
  if (Status status = Begin(entry, keyed, buf.data(),
                            whole ? buf.data() + have - kTagSize : nullptr, associatedData)) {
    return status;
  }

  // Sized once from the count of what is not a line break: exact for a valid text. A kept
  // string whose buffer holds what any text this long can decode to is written as far as
  // the text goes instead, and the count (a pass over all of the text) is not needed.
  const std::size_t most = whole ? have : base64::DecodedSizeBound(sealedText);
  const bool roomy = !whole && most >= kOverhead && out.capacity() >= most - kOverhead;
  const std::size_t decodedSize = whole ? have : roomy ? most : base64::DecodedSize(sealedText);
  const std::size_t expected = decodedSize >= kOverhead ? decodedSize - kOverhead : 0;
  Status status;
  const std::size_t held = Ready(out, expected);
  const auto decipher = [&](char* o, std::size_t /*room*/) noexcept -> std::size_t {
    auto* const plain = reinterpret_cast<std::uint8_t*>(o);
    std::size_t written = 0;
    std::size_t start = kNonceSize;
    for (;;) {
      const std::size_t feed = have - start - kTagSize;
      if (written + feed > expected) {
        status = Status::Of(Fault::kDecodedMoreThanCounted);
        break;
      }
      // Past the GCM bound no text can be authentic; OpenSSL would refuse it as well.
      if (written + feed > kMaxPlaintextSize) {
        status = Status::Of(Fault::kBeyondGcmLimit);
        break;
      }
      if ((status = keyed.Update(entry, buf.data() + start, feed, plain + written))) break;
      written += feed;
      if (decoder.done()) {
        status = keyed.OpenFinal(entry, whole ? nullptr : buf.data() + have - kTagSize);
        if (status) break;
        // Sized from the bound, the text may end short of what `out` held.
        if (held > written) engine::Cleanse(o + written, held - written);
        return written;
      }
      std::memmove(buf.data(), buf.data() + have - kTagSize, kTagSize);
      have = kTagSize;
      start = 0;
      have += decoder.Decode({buf.data() + have, bufSize - have});
      if (decoder.failed()) {
        status = Status::Base64(decoder.error_offset());
        break;
      }
    }
    // What was deciphered, and what `out` held.
    engine::Cleanse(o, std::max(written, held));
    return 0;
  };
  try {
    Overwrite(out, expected, decipher);
  } catch (...) {  // std::bad_alloc or std::length_error from the result string
    return Status::Of(Fault::kOutOfMemory);
  }
  return status;
}

}  // namespace detail

Status SealWithKey(Entry& entry, std::span<const std::uint8_t> key, const Nonce& nonce,
                   std::string_view plaintext, std::string_view associatedData,
                   std::string& out) noexcept {
  if (Status status = CheckSeal(key.size(), plaintext.size())) return Emptied(out, status);
  Keyed keyed;
  if (Status status = Keyed::Make(entry, key, Direction::kSeal, keyed)) {
    return Emptied(out, status);
  }
  return SealInto(entry, keyed, nonce, plaintext, associatedData, out);
}

Status OpenWithKey(Entry& entry, std::span<const std::uint8_t> key, std::string_view sealedText,
                   std::string_view associatedData, std::string& out) noexcept {
  Keyed keyed;
  if (Status status = Keyed::Make(entry, key, Direction::kOpen, keyed)) {
    return Emptied(out, OpenRefused(sealedText, status));
  }
  return OpenInto(entry, keyed, sealedText, associatedData, out);
}

Status DecodeSealed(std::string_view sealedText, Decoded& decoded) noexcept {
  const std::size_t room = base64::DecodedSize(sealedText) + 3;
  decoded.bytes.reset(new (std::nothrow) std::uint8_t[room]);
  decoded.size = 0;
  if (!decoded.bytes) return Status::Of(Fault::kOutOfMemory);
  base64::Decoder decoder(sealedText);
  while (!decoder.done()) {
    const std::size_t n = decoder.Decode({decoded.bytes.get() + decoded.size, room - decoded.size});
    decoded.size += n;
    if (n == 0 && !decoder.done()) {
      return OpenRefused(sealedText, Status::Of(Fault::kDecodedMoreThanCounted));
    }
  }
  if (decoder.failed()) return Status::Base64(decoder.error_offset());
  if (decoded.size < kNonceSize) return Status::Of(Fault::kTooShort);
  if (decoded.size < kOverhead) return Status::Of(Fault::kAuthentication);
  return {};
}

Status OpenDecoded(Entry& entry, Keyed& keyed, std::span<const std::uint8_t> sealed,
                   std::string_view associatedData, char* out) noexcept {
  if (Status status = Begin(entry, keyed, sealed.data(), sealed.data() + sealed.size() - kTagSize,
                            associatedData)) {
    return status;
  }
  const std::span<const std::uint8_t> text = sealed.subspan(kNonceSize, sealed.size() - kOverhead);
  Status status =
      keyed.Update(entry, text.data(), text.size(), reinterpret_cast<std::uint8_t*>(out));
  if (!status) status = keyed.OpenFinal(entry);
  // All of `out`: a failed update may have written part of its piece.
  if (status) engine::Cleanse(out, text.size());
  return status;
}

}  // namespace noltcrypt::aead
