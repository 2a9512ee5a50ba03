// SPDX-License-Identifier: Apache-2.0
// Every family lives in this one binary so that each ratio printed by bench/summary.py
// compares numbers taken in the same run, under the same machine load.
//
// Families (names are what summary.py looks up; keep them in step):
//   noltcrypt/{Encrypt,Decrypt,RoundTrip}/{aes128,aes256}/SIZE   the library, one call each
//   reference/RoundTrip/{aes128,aes256}/SIZE                    the plain OpenSSL way
//   floor/{Seal,Open,RoundTrip}/{aes128,aes256}/SIZE            one reused context, no base64
//   floor/Params/RoundTrip/aes256/SIZE                          the same, armed by parameters
//   floor/KeyedPerCall/RoundTrip/aes256/SIZE                    a context keyed per call
//   sealer/RoundTrip/aes256/SIZE                                the curve sizes only; the
//                                                               rest are in sealer_bench.cpp
//   libsodium/RoundTrip/aes256/SIZE                             its AES-GCM and its base64
//   libsodium/Precomputed/RoundTrip/aes256/SIZE                 the same, key expanded once
//   base64/{Encode,Decode}/{KERNEL,evp}/SIZE                    the codecs alone
//   threads/{noltcrypt,reference,floor}/RoundTrip/aes256/SIZE   1, 2, 4 and 8 threads
//   floor/ParamsText/RoundTrip/aes256/{13,1024}                 the same, with the library's
//                                                               nonce, base64 and new strings
//   nonce/{RAND_bytes,getrandom,noltcrypt,noltcrypt-batch}      12 bytes, 1 and 8 threads
//   nonce/process-check                                         the nonce source's per-call
//                                                               check that it runs in the
//                                                               process it took its state in
//   lines/{Decrypt,OpeningStream}/aes256/LAYOUT                 one sealed text laid out with
//                                                               line breaks (see kLayouts)
//   lines/base64/KERNEL/LAYOUT                                  its base64 decoding alone
//   stream/Open/aes256/{keystream,gcm}/SIZE                     an OpeningStream's two passes
//                                                               over a spool, pass 2 by AES-CTR
//                                                               (as a Sealer's streams do) or
//                                                               by GCM again
// SIZE is the plaintext (binary) size in bytes; bytes per second always count those bytes,
// so encode and decode, or a round trip and its floor, compare directly. The lines/ rows
// count the characters of their text instead, line breaks included. AES-256 round trips
// also run at the curve sizes, up to 256 MiB, for the throughput picture.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/random.h>

#if NOLTCRYPT_BENCH_SODIUM
#include <sodium.h>
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "engine/ssl_ptr.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "process.hpp"
#include "random.hpp"
#include "stream_access.hpp"

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Every family runs at these sizes.
constexpr std::array<std::size_t, 6> kSizes = {0, 13, kKiB, 64 * kKiB, kMiB, 16 * kMiB};
// AES-256 round trips run here too, so that the curve has no gaps. A 256 MiB round trip
// holds about 1 GiB (plaintext, sealed text, opened text and the reference's buffers).
// libsodium's base64 runs at about 100 MB/s, so its key-expanded-once row stops here.
constexpr std::size_t kMaxPrecomputedSize = 64 * kKiB;
constexpr std::array<std::size_t, 5> kCurveSizes = {256, 4 * kKiB, 256 * kKiB, 4 * kMiB,
                                                    256 * kMiB};
constexpr std::array<std::size_t, 2> kThreadSizes = {13, 1024};
constexpr std::array<int, 4> kThreadCounts = {1, 2, 4, 8};
constexpr std::array<int, 2> kNonceThreadCounts = {1, 8};

struct KeyKind {
  const char* label;
  const char* cipherName;
  std::size_t size;
};
constexpr std::array<KeyKind, 2> kKeyKinds = {{
    {"aes128", "AES-128-GCM", noltcrypt::kKeySize128},
    {"aes256", "AES-256-GCM", noltcrypt::kKeySize256},
}};

const unsigned char* U8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Inputs are built before any benchmark runs, so threads only ever read them.
struct Corpus {
  std::map<std::size_t, std::string> plaintext;                       // every size
  std::map<std::size_t, std::vector<std::uint8_t>> key;               // by key size
  std::map<std::pair<std::size_t, std::size_t>, std::string> sealed;  // (key size, kSizes)
  std::map<std::size_t, std::string> encoded;                         // base64, kSizes
  std::map<std::size_t, const EVP_CIPHER*> cipher;                    // by key size

  Corpus() {
    std::mt19937_64 rng(20240601);
    const auto fill = [&](std::size_t n) {
      std::string s(n, '\0');
      for (std::size_t i = 0; i < n; i += sizeof(std::uint64_t)) {
        const std::uint64_t r = rng();
        std::memcpy(s.data() + i, &r, std::min(sizeof r, n - i));
      }
      return s;
    };
    for (const KeyKind& k : kKeyKinds) {
      const std::string bytes = fill(k.size);
      key[k.size].assign(bytes.begin(), bytes.end());
      cipher[k.size] = EVP_CIPHER_fetch(nullptr, k.cipherName, nullptr);
    }
    for (std::size_t n : kSizes) {
      plaintext[n] = fill(n);
      std::string text(noltcrypt::base64::EncodedSize(n), '\0');
      noltcrypt::base64::Encode(U8(plaintext[n]), n, text.data(),
                                noltcrypt::base64::ScalarKernel());
      encoded[n] = std::move(text);
      for (const KeyKind& k : kKeyKinds) {
        auto [s, err] = noltcrypt::Encrypt(plaintext[n], key[k.size]);
        sealed[{k.size, n}] = std::move(s);
      }
    }
    for (std::size_t n : kCurveSizes) plaintext[n] = fill(n);
  }
  ~Corpus() {
    for (auto& [size, c] : cipher) EVP_CIPHER_free(const_cast<EVP_CIPHER*>(c));
  }
  Corpus(const Corpus&) = delete;
  Corpus& operator=(const Corpus&) = delete;
};

void CountBytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.SetItemsProcessed(state.iterations());
}

// A round trip's correctness check, run once per registered benchmark rather than once per
// run of it: at 256 MiB a check per repetition would cost as much as the timing.
class CheckOnce {
 public:
  template <typename Check>
  bool operator()(Check&& check) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!passed_) passed_ = check();
    return *passed_;
  }

 private:
  std::mutex mutex_;
  std::optional<bool> passed_;
};
using Checked = std::shared_ptr<CheckOnce>;

// ---- noltcrypt ------------------------------------------------------------------------

void NoltEncrypt(benchmark::State& state, const std::string& plaintext, Bytes key) {
  for (auto _ : state) {
    auto result = noltcrypt::Encrypt(plaintext, key);
    if (result.error) {
      state.SkipWithError(result.error.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result.value.data());
  }
  CountBytes(state, plaintext.size());
}

void NoltDecrypt(benchmark::State& state, const std::string& sealed, std::size_t size, Bytes key) {
  for (auto _ : state) {
    auto result = noltcrypt::Decrypt(sealed, key);
    if (result.error || result.value.size() != size) {
      state.SkipWithError("noltcrypt::Decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(result.value.data());
  }
  CountBytes(state, size);
}

void NoltRoundTrip(benchmark::State& state, const std::string& plaintext, Bytes key,
                   CheckOnce& check) {
  // Checked outside the timed loop; comparing 16 MiB per iteration would skew it.
  if (!check([&] {
        auto [s, e] = noltcrypt::Encrypt(plaintext, key);
        return !e && noltcrypt::Decrypt(s, key).value == plaintext;
      })) {
    state.SkipWithError("noltcrypt round trip does not give the plaintext back");
    return;
  }
  for (auto _ : state) {
    auto sealed = noltcrypt::Encrypt(plaintext, key);
    auto opened = noltcrypt::Decrypt(sealed.value, key);
    if (sealed.error || opened.error) {
      state.SkipWithError("noltcrypt round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened.value.data());
  }
  CountBytes(state, plaintext.size());
}

// One Sealer, made before the loop, as sealer_bench.cpp's rows do.
void SealerRoundTrip(benchmark::State& state, const std::string& plaintext, Bytes key,
                     CheckOnce& check) {
  // Not a structured binding: clang 14 cannot capture one in the lambda below.
  auto made = noltcrypt::Sealer::New(key);
  const noltcrypt::Sealer& sealer = made.value;
  if (made.error || !check([&] {
        auto [s, e] = sealer.Seal(plaintext);
        return !e && sealer.Open(s).value == plaintext &&
               noltcrypt::Decrypt(s, key).value == plaintext;
      })) {
    state.SkipWithError("Sealer round trip does not give the plaintext back");
    return;
  }
  for (auto _ : state) {
    auto sealed = sealer.Seal(plaintext);
    auto opened = sealer.Open(sealed.value);
    if (sealed.error || opened.error) {
      state.SkipWithError("Sealer round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened.value.data());
  }
  CountBytes(state, plaintext.size());
}

// ---- the plain OpenSSL way ------------------------------------------------------------
// What a caller writes without tuning: the cipher fetched once, a new context per call,
// RAND_bytes for the nonce, EVP_EncodeBlock/EVP_DecodeBlock for base64. Same format.

std::optional<std::string> ReferenceSeal(const EVP_CIPHER* cipher, Bytes key,
                                         std::string_view plaintext) {
  const std::size_t n = plaintext.size();
  std::vector<unsigned char> raw(noltcrypt::kNonceSize + n + noltcrypt::kTagSize);
  unsigned char* nonce = raw.data();
  unsigned char* body = nonce + noltcrypt::kNonceSize;
  if (RAND_bytes(nonce, static_cast<int>(noltcrypt::kNonceSize)) != 1) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  int len = 0;
  int finalLen = 0;
  const bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) == 1 &&
                  EVP_EncryptUpdate(ctx, body, &len, U8(plaintext), static_cast<int>(n)) == 1 &&
                  EVP_EncryptFinal_ex(ctx, body + len, &finalLen) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG,
                                      static_cast<int>(noltcrypt::kTagSize), body + n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string text(noltcrypt::base64::EncodedSize(raw.size()) + 1, '\0');
  const int textLen = EVP_EncodeBlock(U8(text), raw.data(), static_cast<int>(raw.size()));
  text.resize(static_cast<std::size_t>(textLen));
  return text;
}

std::optional<std::string> ReferenceOpen(const EVP_CIPHER* cipher, Bytes key,
                                         std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || n % 4 != 0) return std::nullopt;
  std::vector<unsigned char> raw(n / 4 * 3);
  const int decoded = EVP_DecodeBlock(raw.data(), U8(text), static_cast<int>(n));
  if (decoded < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that padding stands for; drop them.
  const std::size_t padding = std::size_t{text[n - 1] == '='} + std::size_t{text[n - 2] == '='};
  const std::size_t rawLen = static_cast<std::size_t>(decoded) - padding;
  if (rawLen < noltcrypt::kOverhead) return std::nullopt;
  const std::size_t ptLen = rawLen - noltcrypt::kOverhead;
  const unsigned char* nonce = raw.data();
  const unsigned char* body = nonce + noltcrypt::kNonceSize;
  std::string plaintext(ptLen, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  int len = 0;
  int finalLen = 0;
  const bool ok =
      EVP_DecryptInit_ex2(ctx, cipher, key.data(), nonce, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx, U8(plaintext), &len, body, static_cast<int>(ptLen)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(noltcrypt::kTagSize),
                          const_cast<unsigned char*>(body + ptLen)) == 1 &&
      EVP_DecryptFinal_ex(ctx, U8(plaintext) + len, &finalLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return plaintext;
}

// A peer's sealed text opens with the library, and the library's with the peer: both sides
// do the same work. One text at a time, so that 256 MiB checks stay near 1 GiB.
bool OpensWithLibrary(std::optional<std::string> sealed, Bytes key, const std::string& plaintext) {
  return sealed && noltcrypt::Decrypt(*sealed, key).value == plaintext;
}
template <typename PeerOpen>
bool OpensLibraryText(Bytes key, const std::string& plaintext, PeerOpen&& open) {
  auto ours = noltcrypt::Encrypt(plaintext, key);
  return !ours.error && open(ours.value) == plaintext;
}

void ReferenceRoundTrip(benchmark::State& state, const EVP_CIPHER* cipher,
                        const std::string& plaintext, Bytes key, CheckOnce& check) {
  // The reference writes the library's format: each opens what the other sealed.
  if (!check([&] {
        return OpensWithLibrary(ReferenceSeal(cipher, key, plaintext), key, plaintext) &&
               OpensLibraryText(key, plaintext, [&](std::string_view text) {
                 return ReferenceOpen(cipher, key, text);
               });
      })) {
    state.SkipWithError("reference round trip does not give the plaintext back");
    return;
  }
  for (auto _ : state) {
    auto sealed = ReferenceSeal(cipher, key, plaintext);
    std::optional<std::string> opened;
    if (sealed) opened = ReferenceOpen(cipher, key, *sealed);
    if (!opened) {
      state.SkipWithError("reference round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  CountBytes(state, plaintext.size());
}

// ---- the cipher's own floor -----------------------------------------------------------
// One context, keyed once, re-initialised with a new IV per seal; buffers reused. Nothing
// but GCM itself, which is what this OpenSSL can do at best.

enum class FloorMode { kSeal, kOpen, kRoundTrip };

// What both floors keep beside their contexts: the IV, counted up per seal, and whether
// their setup worked.
class FloorIv {
 public:
  [[nodiscard]] bool ok() const { return ok_; }
  void NextIv() {
    ++counter_;
    std::memcpy(iv_.data(), &counter_, sizeof counter_);
  }

 protected:
  unsigned char* iv() { return iv_.data(); }
  void SetOk(bool ok) { ok_ = ok; }

 private:
  std::array<unsigned char, noltcrypt::kNonceSize> iv_{};
  std::uint64_t counter_ = 0;
  bool ok_ = false;
};

class FloorCipher : public FloorIv {
 public:
  FloorCipher(const EVP_CIPHER* cipher, Bytes key) : ctx_(EVP_CIPHER_CTX_new()) {
    SetOk(ctx_ != nullptr && EVP_CipherInit_ex2(ctx_, cipher, key.data(), iv(), 1, nullptr) == 1);
  }
  ~FloorCipher() { EVP_CIPHER_CTX_free(ctx_); }
  FloorCipher(const FloorCipher&) = delete;
  FloorCipher& operator=(const FloorCipher&) = delete;

  bool Seal(const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag) {
    int len = 0;
    int finalLen = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv(), 1, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(ctx_, out + len, &finalLen) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(noltcrypt::kTagSize),
                               tag) == 1;
  }

  bool Open(const unsigned char* in, std::size_t n, unsigned char* tag, unsigned char* out) {
    int len = 0;
    int finalLen = 0;
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv(), 0, nullptr) == 1 &&
           EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(noltcrypt::kTagSize),
                               tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_, out + len, &finalLen) == 1;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The same floor armed without OpenSSL's initialisation path: a context keyed once per
// direction, the nonce set as a parameter (OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED of length
// (size_t)-1 replaces the whole IV), the tag got or set through parameter arrays; for an
// open the nonce and the tag go in one call. Same bytes as FloorCipher.
class ParamsFloorCipher : public FloorIv {
 public:
  ParamsFloorCipher(const EVP_CIPHER* cipher, Bytes key)
      : seal_(EVP_CIPHER_CTX_new()), open_(EVP_CIPHER_CTX_new()) {
    SetOk(seal_ != nullptr && open_ != nullptr &&
          EVP_CipherInit_ex2(seal_.get(), cipher, key.data(), nullptr, 1, nullptr) == 1 &&
          EVP_CipherInit_ex2(open_.get(), cipher, key.data(), nullptr, 0, nullptr) == 1);
  }

  bool Seal(const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag) {
    return SealWith(iv(), in, n, out, tag);
  }
  bool Open(const unsigned char* in, std::size_t n, unsigned char* tag, unsigned char* out) {
    return OpenWith(iv(), in, n, tag, out);
  }

  // The same under a nonce of the caller's.
  bool SealWith(const unsigned char* nonce, const unsigned char* in, std::size_t n,
                unsigned char* out, unsigned char* tag) {
    int len = 0;
    int finalLen = 0;
    const std::array<OSSL_PARAM, 2> arm = {IvParam(nonce), OSSL_PARAM_construct_end()};
    std::array<OSSL_PARAM, 2> get = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, noltcrypt::kTagSize),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(seal_.get(), arm.data()) == 1 &&
           EVP_EncryptUpdate(seal_.get(), out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_EncryptFinal_ex(seal_.get(), out + len, &finalLen) == 1 &&
           EVP_CIPHER_CTX_get_params(seal_.get(), get.data()) == 1;
  }

  bool OpenWith(const unsigned char* nonce, const unsigned char* in, std::size_t n,
                unsigned char* tag, unsigned char* out) {
    int len = 0;
    int finalLen = 0;
    const std::array<OSSL_PARAM, 3> arm = {
        IvParam(nonce),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, noltcrypt::kTagSize),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(open_.get(), arm.data()) == 1 &&
           EVP_DecryptUpdate(open_.get(), out, &len, in, static_cast<int>(n)) == 1 &&
           EVP_DecryptFinal_ex(open_.get(), out + len, &finalLen) == 1;
  }

 private:
  static OSSL_PARAM IvParam(const unsigned char* nonce) {
    return OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED,
                                             const_cast<unsigned char*>(nonce),
                                             static_cast<std::size_t>(-1));
  }

  noltcrypt::SslUniquePtr<EVP_CIPHER_CTX> seal_;
  noltcrypt::SslUniquePtr<EVP_CIPHER_CTX> open_;
};

template <typename Cipher = FloorCipher>
void Floor(benchmark::State& state, FloorMode mode, const EVP_CIPHER* cipher,
           const std::string& plaintext, Bytes key) {
  Cipher gcm(cipher, key);
  const std::size_t n = plaintext.size();
  // One spare byte keeps data() of an empty buffer distinct from nullptr.
  std::vector<unsigned char> sealed(n + 1);
  std::vector<unsigned char> opened(n + 1);
  std::array<unsigned char, noltcrypt::kTagSize> tag{};
  // Opening needs a real sealed text; the Open family reopens this one under its IV.
  if (!gcm.ok() || !gcm.Seal(U8(plaintext), n, sealed.data(), tag.data()) ||
      !gcm.Open(sealed.data(), n, tag.data(), opened.data()) ||
      std::memcmp(opened.data(), plaintext.data(), n) != 0) {
    state.SkipWithError("cipher floor setup failed");
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    if (mode != FloorMode::kOpen) {
      gcm.NextIv();
      ok = gcm.Seal(U8(plaintext), n, sealed.data(), tag.data());
    }
    if (ok && mode != FloorMode::kSeal) {
      ok = gcm.Open(sealed.data(), n, tag.data(), opened.data());
    }
    if (!ok) {
      state.SkipWithError("cipher floor failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
    benchmark::DoNotOptimize(tag.data());
    benchmark::ClobberMemory();
  }
  CountBytes(state, n);
}

// The floor armed by parameters, with the sealed text made the way the library makes it:
// the nonce from its source, its base64, a new string for every seal and every open; and
// nothing else (no checks, no pool, no policy, no error paths). What the Sealer's own path
// costs at the least on this OpenSSL: beside it, the library's own share shows.
class ParamsTextFloor {
 public:
  ParamsTextFloor(const EVP_CIPHER* cipher, Bytes key) : gcm_(cipher, key) {}
  [[nodiscard]] bool ok() const { return gcm_.ok(); }

  std::optional<std::string> Seal(std::string_view plaintext) {
    const std::size_t n = plaintext.size();
    if (n + noltcrypt::kOverhead > sealed_.size()) return std::nullopt;
    unsigned char* nonce = sealed_.data();
    if (noltcrypt::random::FillNonce(std::span<std::uint8_t, noltcrypt::kNonceSize>(nonce, 12)) ||
        !gcm_.SealWith(nonce, U8(plaintext), n, nonce + noltcrypt::kNonceSize,
                       nonce + noltcrypt::kNonceSize + n)) {
      return std::nullopt;
    }
    std::string text(noltcrypt::base64::EncodedSize(n + noltcrypt::kOverhead), '\0');
    noltcrypt::base64::Encode(nonce, n + noltcrypt::kOverhead, text.data());
    return text;
  }

  std::optional<std::string> Open(std::string_view text) {
    noltcrypt::base64::Decoder decoder(text);
    const std::size_t have = decoder.Decode(opened_);
    if (decoder.failed() || !decoder.done() || have < noltcrypt::kOverhead) return std::nullopt;
    const std::size_t n = have - noltcrypt::kOverhead;
    unsigned char* nonce = opened_.data();
    std::string plaintext(n, '\0');
    if (!gcm_.OpenWith(nonce, nonce + noltcrypt::kNonceSize, n, nonce + noltcrypt::kNonceSize + n,
                       U8(plaintext))) {
      return std::nullopt;
    }
    return plaintext;
  }

 private:
  ParamsFloorCipher gcm_;
  // The library's scratch of a call, on its stack too up to this size.
  std::array<unsigned char, 1536> sealed_{};
  std::array<unsigned char, 1536> opened_{};
};

void FloorParamsText(benchmark::State& state, const EVP_CIPHER* cipher,
                     const std::string& plaintext, Bytes key) {
  ParamsTextFloor floor(cipher, key);
  {
    auto sealed = floor.ok() ? floor.Seal(plaintext) : std::nullopt;
    if (!sealed || floor.Open(*sealed) != plaintext ||
        noltcrypt::Decrypt(*sealed, key).value != plaintext) {
      state.SkipWithError("params floor with text does not give the plaintext back");
      return;
    }
  }
  for (auto _ : state) {
    auto sealed = floor.Seal(plaintext);
    std::optional<std::string> opened;
    if (sealed) opened = floor.Open(*sealed);
    if (!opened) {
      state.SkipWithError("params floor with text failed");
      break;
    }
    benchmark::DoNotOptimize(opened->data());
  }
  CountBytes(state, plaintext.size());
}

// A context created and keyed for every seal and every open, as a call that takes the key
// must do; no base64, no nonce generation, no allocation but the context's. What Encrypt and
// Decrypt cost at the least.
bool KeyedPerCallRoundTrip(const EVP_CIPHER* cipher, Bytes key, const unsigned char* iv,
                           const std::string& plaintext, unsigned char* sealed, unsigned char* tag,
                           unsigned char* opened) {
  const int n = static_cast<int>(plaintext.size());
  constexpr int kTag = static_cast<int>(noltcrypt::kTagSize);
  int len = 0;
  int finalLen = 0;
  const noltcrypt::SslUniquePtr<EVP_CIPHER_CTX> enc(EVP_CIPHER_CTX_new());
  if (enc == nullptr || EVP_EncryptInit_ex2(enc.get(), cipher, key.data(), iv, nullptr) != 1 ||
      EVP_EncryptUpdate(enc.get(), sealed, &len, U8(plaintext), n) != 1 ||
      EVP_EncryptFinal_ex(enc.get(), sealed + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1) {
    return false;
  }
  const noltcrypt::SslUniquePtr<EVP_CIPHER_CTX> dec(EVP_CIPHER_CTX_new());
  return dec != nullptr && EVP_DecryptInit_ex2(dec.get(), cipher, key.data(), iv, nullptr) == 1 &&
         EVP_DecryptUpdate(dec.get(), opened, &len, sealed, n) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
         EVP_DecryptFinal_ex(dec.get(), opened + len, &finalLen) == 1;
}

void FloorKeyedPerCall(benchmark::State& state, const EVP_CIPHER* cipher,
                       const std::string& plaintext, Bytes key) {
  const std::size_t n = plaintext.size();
  std::vector<unsigned char> sealed(n + 1);
  std::vector<unsigned char> opened(n + 1);
  std::array<unsigned char, noltcrypt::kTagSize> tag{};
  std::array<unsigned char, noltcrypt::kNonceSize> iv{};
  std::uint64_t counter = 0;
  if (!KeyedPerCallRoundTrip(cipher, key, iv.data(), plaintext, sealed.data(), tag.data(),
                             opened.data()) ||
      std::memcmp(opened.data(), plaintext.data(), n) != 0) {
    state.SkipWithError("keyed-per-call floor setup failed");
    return;
  }
  for (auto _ : state) {
    ++counter;
    std::memcpy(iv.data(), &counter, sizeof counter);
    if (!KeyedPerCallRoundTrip(cipher, key, iv.data(), plaintext, sealed.data(), tag.data(),
                               opened.data())) {
      state.SkipWithError("keyed-per-call floor failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
    benchmark::ClobberMemory();
  }
  CountBytes(state, n);
}

// ---- libsodium ------------------------------------------------------------------------
// Its AES-256-GCM and its base64, written as a caller would: a random nonce from
// randombytes_buf, new buffers per call. Its output is the library's format.

#if NOLTCRYPT_BENCH_SODIUM
constexpr std::size_t kSodiumNonce = crypto_aead_aes256gcm_NPUBBYTES;
constexpr std::size_t kSodiumTag = crypto_aead_aes256gcm_ABYTES;
static_assert(kSodiumNonce == noltcrypt::kNonceSize && kSodiumTag == noltcrypt::kTagSize);

// Either a key expanded per call (`state` null) or one expanded once.
struct SodiumKey {
  Bytes key;
  const crypto_aead_aes256gcm_state* state = nullptr;
};

std::optional<std::string> SodiumSeal(const SodiumKey& k, std::string_view plaintext) {
  const std::size_t n = plaintext.size();
  std::vector<unsigned char> raw(kSodiumNonce + n + kSodiumTag);
  randombytes_buf(raw.data(), kSodiumNonce);
  unsigned char* body = raw.data() + kSodiumNonce;
  unsigned long long bodyLen = 0;
  const int rc =
      k.state == nullptr
          ? crypto_aead_aes256gcm_encrypt(body, &bodyLen, U8(plaintext), n, nullptr, 0, nullptr,
                                          raw.data(), k.key.data())
          : crypto_aead_aes256gcm_encrypt_afternm(body, &bodyLen, U8(plaintext), n, nullptr, 0,
                                                  nullptr, raw.data(), k.state);
  if (rc != 0 || bodyLen != n + kSodiumTag) return std::nullopt;
  // The encoded length counts a terminating NUL.
  std::string text(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::optional<std::string> SodiumOpen(const SodiumKey& k, std::string_view text) {
  std::vector<unsigned char> raw(text.size() / 4 * 3);
  std::size_t rawLen = 0;
  if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &rawLen, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      rawLen < kSodiumNonce + kSodiumTag) {
    return std::nullopt;
  }
  const unsigned char* body = raw.data() + kSodiumNonce;
  const std::size_t bodyLen = rawLen - kSodiumNonce;
  std::string plaintext(bodyLen - kSodiumTag, '\0');
  unsigned long long len = 0;
  const int rc =
      k.state == nullptr
          ? crypto_aead_aes256gcm_decrypt(U8(plaintext), &len, nullptr, body, bodyLen, nullptr, 0,
                                          raw.data(), k.key.data())
          : crypto_aead_aes256gcm_decrypt_afternm(U8(plaintext), &len, nullptr, body, bodyLen,
                                                  nullptr, 0, raw.data(), k.state);
  if (rc != 0 || len != plaintext.size()) return std::nullopt;
  return plaintext;
}

void SodiumRoundTrip(benchmark::State& state, const std::string& plaintext, Bytes key,
                     bool precomputed, CheckOnce& check) {
  // The state is aligned as libsodium requires, and wiped after.
  auto expanded = std::make_unique<crypto_aead_aes256gcm_state>();
  SodiumKey k{key, nullptr};
  if (precomputed) {
    crypto_aead_aes256gcm_beforenm(expanded.get(), key.data());
    k.state = expanded.get();
  }
  if (!check([&] {
        return OpensWithLibrary(SodiumSeal(k, plaintext), key, plaintext) &&
               OpensLibraryText(key, plaintext,
                                [&](std::string_view text) { return SodiumOpen(k, text); });
      })) {
    state.SkipWithError("libsodium round trip does not match the library's format");
  } else {
    for (auto _ : state) {
      auto sealed = SodiumSeal(k, plaintext);
      std::optional<std::string> opened;
      if (sealed) opened = SodiumOpen(k, *sealed);
      if (!opened) {
        state.SkipWithError("libsodium round trip failed");
        break;
      }
      benchmark::DoNotOptimize(opened->data());
    }
    CountBytes(state, plaintext.size());
  }
  sodium_memzero(expanded.get(), sizeof *expanded);
}
#endif

// ---- base64 alone ---------------------------------------------------------------------

void KernelEncode(benchmark::State& state, const noltcrypt::base64::Kernel& kernel,
                  const std::string& bytes) {
  std::string out(noltcrypt::base64::EncodedSize(bytes.size()), '\0');
  for (auto _ : state) {
    char* end = noltcrypt::base64::Encode(U8(bytes), bytes.size(), out.data(), kernel);
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  CountBytes(state, bytes.size());
}

void KernelDecode(benchmark::State& state, const noltcrypt::base64::Kernel& kernel,
                  const std::string& text, std::size_t size) {
  std::vector<std::uint8_t> out(noltcrypt::base64::MaxDecodedSize(text.size()) + 3);
  for (auto _ : state) {
    noltcrypt::base64::Decoder decoder(text, kernel);
    const std::size_t written = decoder.Decode(out);
    if (decoder.failed() || !decoder.done() || written != size) {
      state.SkipWithError("base64 decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  CountBytes(state, size);
}

void EvpEncode(benchmark::State& state, const std::string& bytes) {
  std::vector<unsigned char> out(noltcrypt::base64::EncodedSize(bytes.size()) + 1);
  for (auto _ : state) {
    const int len = EVP_EncodeBlock(out.data(), U8(bytes), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  CountBytes(state, bytes.size());
}

void EvpDecode(benchmark::State& state, const std::string& text, std::size_t size) {
  std::vector<unsigned char> out(noltcrypt::base64::MaxDecodedSize(text.size()) + 1);
  for (auto _ : state) {
    const int len = EVP_DecodeBlock(out.data(), U8(text), static_cast<int>(text.size()));
    if (len < 0) {
      state.SkipWithError("EVP_DecodeBlock failed");
      break;
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  CountBytes(state, size);
}

// ---- nonce sources --------------------------------------------------------------------

void NonceRandBytes(benchmark::State& state) {
  std::array<unsigned char, noltcrypt::kNonceSize> nonce{};
  for (auto _ : state) {
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      state.SkipWithError("RAND_bytes failed");
      break;
    }
    benchmark::DoNotOptimize(nonce.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void NonceGetrandom(benchmark::State& state) {
  std::array<unsigned char, noltcrypt::kNonceSize> nonce{};
  for (auto _ : state) {
    // Requests up to 256 bytes are never cut short once the pool is ready; check anyway.
    if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
      state.SkipWithError("getrandom failed");
      break;
    }
    benchmark::DoNotOptimize(nonce.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The library's own nonce source (the kernel's generator, through the vDSO where offered).
void NonceLibrary(benchmark::State& state) {
  std::array<std::uint8_t, noltcrypt::kNonceSize> nonce{};
  for (auto _ : state) {
    if (noltcrypt::random::Fill(nonce)) {
      state.SkipWithError("nonce source failed");
      break;
    }
    benchmark::DoNotOptimize(nonce.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The nonce of a seal: 12 bytes from the thread's batch, drawn ahead from its state.
void NonceBatch(benchmark::State& state) {
  std::array<std::uint8_t, noltcrypt::kNonceSize> nonce{};
  for (auto _ : state) {
    if (noltcrypt::random::FillNonce(nonce)) {
      state.SkipWithError("nonce source failed");
      break;
    }
    benchmark::DoNotOptimize(nonce.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// What the nonce source adds to every call to tell a child (however made) from its parent:
// the process number's read, and its comparison with the one the thread noted.
void NonceProcessCheck(benchmark::State& state) {
  const std::uint64_t noted = noltcrypt::process::Epoch();
  std::uint64_t same = 0;
  for (auto _ : state) {
    same += noltcrypt::process::Epoch() == noted;
    benchmark::DoNotOptimize(same);
  }
  if (same != static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("the process number changed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The cipher floor on every thread with nothing shared between threads: a library context,
// cipher object and reused context of each thread's own. How this scales is the most that
// any caller of this OpenSSL can get from threads on this machine.
void FloorIsolated(benchmark::State& state, const std::string& plaintext, Bytes key) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  EVP_CIPHER* cipher = lib != nullptr ? EVP_CIPHER_fetch(lib, "AES-256-GCM", nullptr) : nullptr;
  if (cipher == nullptr) {
    state.SkipWithError("own library context failed");
  } else {
    Floor(state, FloorMode::kRoundTrip, cipher, plaintext, key);
  }
  EVP_CIPHER_free(cipher);
  OSSL_LIB_CTX_free(lib);
}

// ---- line-broken texts ---------------------------------------------------------------
// The same sealed text (1 MiB of plaintext) opened by Decrypt and by an OpeningStream's
// first pass, laid out with line breaks in different ways: what the decoder does with them
// shows as the gap between a layout's row and the unbroken one.

constexpr std::size_t kLinesPlaintext = kMiB;

struct Layout {
  const char* label;
  std::string (*make)(const std::string& sealed);
};

std::string Wrapped(const std::string& sealed, std::size_t width, std::string_view eol) {
  std::string out;
  for (std::size_t i = 0; i < sealed.size(); i += width) {
    out.append(sealed, i, width);
    out.append(eol);
  }
  return out;
}

// A break after every 1 to 8 characters, each one LF, CR LF or CR.
std::string Ragged(const std::string& sealed) {
  std::mt19937 rng(5);
  constexpr std::array<std::string_view, 3> kBreaks = {"\n", "\r\n", "\r"};
  std::string out;
  for (std::size_t i = 0; i < sealed.size();) {
    const std::size_t n = 1 + rng() % 8;
    out.append(sealed, i, n);
    out.append(kBreaks[rng() % kBreaks.size()]);
    i += n;
  }
  return out;
}

const std::array<Layout, 6> kLayouts = {{
    {"none", [](const std::string& s) { return s; }},
    {"lf64", [](const std::string& s) { return Wrapped(s, 64, "\n"); }},
    {"lf76", [](const std::string& s) { return Wrapped(s, 76, "\n"); }},
    {"crlf76", [](const std::string& s) { return Wrapped(s, 76, "\r\n"); }},
    {"ragged", Ragged},
    // Almost nothing but line feeds: 16 MiB of them before the text of a 13-byte plaintext.
    {"lf-only", [](const std::string&) { return std::string(16 * kMiB, '\n'); }},
}};

struct LineTexts {
  noltcrypt::Sealer sealer;
  std::vector<std::uint8_t> key;
  std::map<std::string, std::string> text;     // by layout
  std::map<std::string, std::string> encoded;  // the plaintext's base64, by layout
  std::map<std::string, std::size_t> plaintextSize;

  explicit LineTexts(const Corpus& corpus) : key(corpus.key.at(noltcrypt::kKeySize256)) {
    sealer = noltcrypt::Sealer::New(key).value;
    const std::string sealed = sealer.Seal(corpus.plaintext.at(kLinesPlaintext)).value;
    const std::string small = sealer.Seal(std::string(13, 'x')).value;
    for (const Layout& layout : kLayouts) {
      const bool lfOnly = std::string_view(layout.label) == "lf-only";
      text[layout.label] = layout.make(sealed) + (lfOnly ? small : "");
      encoded[layout.label] =
          layout.make(corpus.encoded.at(kLinesPlaintext)) + (lfOnly ? "eHh4" : "");
      plaintextSize[layout.label] = lfOnly ? 13 : kLinesPlaintext;
    }
  }
};

void LinesDecrypt(benchmark::State& state, const LineTexts& t, const std::string& layout) {
  const std::string& text = t.text.at(layout);
  for (auto _ : state) {
    auto opened = noltcrypt::Decrypt(text, t.key);
    if (opened.error || opened.value.size() != t.plaintextSize.at(layout)) {
      state.SkipWithError("Decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(opened.value.data());
  }
  CountBytes(state, text.size());
}

// Pass 1, as a caller would feed a file: New, Update with 64 KiB pieces, Verify.
void LinesStream(benchmark::State& state, const LineTexts& t, const std::string& layout) {
  const std::string_view text = t.text.at(layout);
  std::string spool;
  spool.reserve(kLinesPlaintext + kLinesPlaintext / noltcrypt::kStreamWindow * 16 + 64);
  for (auto _ : state) {
    spool.clear();
    auto stream = noltcrypt::OpeningStream::New({&t.sealer, 1});
    bool ok = !stream.error;
    for (std::size_t at = 0; ok && at < text.size(); at += 64 * kKiB) {
      ok = !stream.value.Update(text.substr(at, 64 * kKiB), spool);
    }
    ok = ok && !stream.value.Verify(spool) &&
         stream.value.plaintextSize() == t.plaintextSize.at(layout);
    if (!ok) {
      state.SkipWithError("OpeningStream failed");
      break;
    }
    benchmark::DoNotOptimize(spool.data());
  }
  CountBytes(state, text.size());
}

void RegisterLines(const Corpus& corpus) {
  static const auto* texts = new LineTexts(corpus);  // read by the rows until exit
  for (const Layout& layout : kLayouts) {
    const std::string label = layout.label;
    const std::string& encoded = texts->encoded.at(label);
    const std::size_t size = std::string_view(layout.label) == "lf-only" ? 3 : kLinesPlaintext;
    for (const noltcrypt::base64::Kernel* kernel : noltcrypt::base64::AvailableKernels()) {
      benchmark::RegisterBenchmark(
          ("lines/base64/" + std::string(kernel->name) + "/" + label).c_str(),
          [kernel, &encoded, size](benchmark::State& s) {
            KernelDecode(s, *kernel, encoded, size);
            CountBytes(s, encoded.size());
          });
    }
    benchmark::RegisterBenchmark(("lines/Decrypt/aes256/" + label).c_str(),
                                 [label](benchmark::State& s) { LinesDecrypt(s, *texts, label); });
    benchmark::RegisterBenchmark(("lines/OpeningStream/aes256/" + label).c_str(),
                                 [label](benchmark::State& s) { LinesStream(s, *texts, label); });
  }
}

// ---- a stream's two passes ----------------------------------------------------------

// New, Update in 64 KiB pieces into a spool, Verify, then every record released.
void StreamOpen(benchmark::State& state, noltcrypt::SecondPass pass, std::size_t n) {
  auto made = noltcrypt::Sealer::New(std::vector<std::uint8_t>(32, 7));
  const std::string plaintext(n, 'p');
  const std::string sealed = made.value.Seal(plaintext).value;
  std::string spool;
  std::string out;
  spool.reserve(n + (n / noltcrypt::kStreamWindow + 1) * noltcrypt::kTagSize);
  out.reserve(n);
  for (auto _ : state) {
    spool.clear();
    out.clear();
    auto stream =
        noltcrypt::StreamAccess::NewOpening({&made.value, 1}, {}, noltcrypt::kSourceWindow, pass);
    bool ok = !stream.error;
    for (std::size_t at = 0; ok && at < sealed.size(); at += 64 * kKiB) {
      ok = !stream.value.Update(std::string_view(sealed).substr(at, 64 * kKiB), spool);
    }
    ok = ok && !stream.value.Verify(spool);
    std::size_t at = 0;
    while (ok) {
      const std::size_t size = stream.value.NextRecordSize();
      if (size == 0) break;
      ok = !stream.value.Release(std::string_view(spool).substr(at, size), out);
      at += size;
    }
    if (!ok || out.size() != n) {
      state.SkipWithError("OpeningStream failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  CountBytes(state, n);
}

void RegisterStreams() {
  for (const std::size_t n : {kMiB, 16 * kMiB}) {
    for (const auto& [name, pass] : {std::pair{"keystream", noltcrypt::SecondPass::kKeystream},
                                     std::pair{"gcm", noltcrypt::SecondPass::kGcm}}) {
      const noltcrypt::SecondPass p = pass;
      benchmark::RegisterBenchmark(
          ("stream/Open/aes256/" + std::string(name) + "/" + std::to_string(n)).c_str(),
          [p, n](benchmark::State& s) { StreamOpen(s, p, n); });
    }
  }
}

// ---- registration ---------------------------------------------------------------------

template <typename Fn>
benchmark::internal::Benchmark* Add(const std::string& name, Fn&& fn) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn));
}

// The round trips of one size and key.
void RegisterRoundTrips(const Corpus& corpus, const KeyKind& k, std::size_t n, bool withSodium) {
  const Bytes key = corpus.key.at(k.size);
  const EVP_CIPHER* cipher = corpus.cipher.at(k.size);
  const std::string& pt = corpus.plaintext.at(n);
  const std::string tail = std::string("/") + k.label + "/" + std::to_string(n);
  Add("noltcrypt/RoundTrip" + tail, [&pt, key, c = std::make_shared<CheckOnce>()](
                                        benchmark::State& s) { NoltRoundTrip(s, pt, key, *c); });
  Add("reference/RoundTrip" + tail,
      [&pt, key, cipher, c = std::make_shared<CheckOnce>()](benchmark::State& s) {
        ReferenceRoundTrip(s, cipher, pt, key, *c);
      });
  Add("floor/RoundTrip" + tail, [&pt, key, cipher](benchmark::State& s) {
    Floor(s, FloorMode::kRoundTrip, cipher, pt, key);
  });
  if (k.size != noltcrypt::kKeySize256) return;
  Add("floor/Params/RoundTrip" + tail, [&pt, key, cipher](benchmark::State& s) {
    Floor<ParamsFloorCipher>(s, FloorMode::kRoundTrip, cipher, pt, key);
  });
  if (n == 13 || n == kKiB) {
    Add("floor/ParamsText/RoundTrip" + tail,
        [&pt, key, cipher](benchmark::State& s) { FloorParamsText(s, cipher, pt, key); });
  }
  Add("floor/KeyedPerCall/RoundTrip" + tail,
      [&pt, key, cipher](benchmark::State& s) { FloorKeyedPerCall(s, cipher, pt, key); });
#if NOLTCRYPT_BENCH_SODIUM
  if (withSodium) {
    // Expanding the key once only matters on small texts, where the other rows are quick.
    for (const bool pre : {false, true}) {
      if (pre && n > kMaxPrecomputedSize) continue;
      Add(std::string("libsodium/") + (pre ? "Precomputed/" : "") + "RoundTrip" + tail,
          [&pt, key, pre, c = std::make_shared<CheckOnce>()](benchmark::State& s) {
            SodiumRoundTrip(s, pt, key, pre, *c);
          });
    }
  }
#else
  (void)withSodium;
#endif
}

void RegisterAll(const Corpus& corpus, bool withSodium) {
  for (const KeyKind& k : kKeyKinds) {
    const Bytes key = corpus.key.at(k.size);
    const EVP_CIPHER* cipher = corpus.cipher.at(k.size);
    const std::string suffix = std::string("/") + k.label + "/";
    for (std::size_t n : kSizes) {
      const std::string& pt = corpus.plaintext.at(n);
      const std::string& sealed = corpus.sealed.at({k.size, n});
      const std::string size = std::to_string(n);
      Add("noltcrypt/Encrypt" + suffix + size,
          [&pt, key](benchmark::State& s) { NoltEncrypt(s, pt, key); });
      Add("noltcrypt/Decrypt" + suffix + size,
          [&sealed, n, key](benchmark::State& s) { NoltDecrypt(s, sealed, n, key); });
      for (auto [label, mode] :
           {std::pair{"Seal", FloorMode::kSeal}, std::pair{"Open", FloorMode::kOpen}}) {
        Add(std::string("floor/") + label + suffix + size,
            [&pt, key, cipher, m = mode](benchmark::State& s) { Floor(s, m, cipher, pt, key); });
      }
      RegisterRoundTrips(corpus, k, n, withSodium);
    }
    if (k.size == noltcrypt::kKeySize256) {
      for (std::size_t n : kCurveSizes) {
        RegisterRoundTrips(corpus, k, n, withSodium);
        const std::string& pt = corpus.plaintext.at(n);
        Add("sealer/RoundTrip/aes256/" + std::to_string(n),
            [&pt, key, c = std::make_shared<CheckOnce>()](benchmark::State& s) {
              SealerRoundTrip(s, pt, key, *c);
            });
      }
    }
  }

  for (std::size_t n : kSizes) {
    const std::string& bytes = corpus.plaintext.at(n);
    const std::string& text = corpus.encoded.at(n);
    const std::string size = std::to_string(n);
    for (const noltcrypt::base64::Kernel* kernel : noltcrypt::base64::AvailableKernels()) {
      const std::string name = kernel->name;
      Add("base64/Encode/" + name + "/" + size,
          [kernel, &bytes](benchmark::State& s) { KernelEncode(s, *kernel, bytes); });
      Add("base64/Decode/" + name + "/" + size,
          [kernel, &text, n](benchmark::State& s) { KernelDecode(s, *kernel, text, n); });
    }
    Add("base64/Encode/evp/" + size, [&bytes](benchmark::State& s) { EvpEncode(s, bytes); });
    Add("base64/Decode/evp/" + size, [&text, n](benchmark::State& s) { EvpDecode(s, text, n); });
  }

  const Bytes key = corpus.key.at(noltcrypt::kKeySize256);
  const EVP_CIPHER* cipher = corpus.cipher.at(noltcrypt::kKeySize256);
  for (std::size_t n : kThreadSizes) {
    const std::string& pt = corpus.plaintext.at(n);
    const std::string size = std::to_string(n);
    auto* nolt = Add("threads/noltcrypt/RoundTrip/aes256/" + size,
                     [&pt, key, c = std::make_shared<CheckOnce>()](benchmark::State& s) {
                       NoltRoundTrip(s, pt, key, *c);
                     });
    auto* ref = Add("threads/reference/RoundTrip/aes256/" + size,
                    [&pt, key, cipher, c = std::make_shared<CheckOnce>()](benchmark::State& s) {
                      ReferenceRoundTrip(s, cipher, pt, key, *c);
                    });
    auto* floor = Add("threads/floor/RoundTrip/aes256/" + size,
                      [&pt, key](benchmark::State& s) { FloorIsolated(s, pt, key); });
    for (int t : kThreadCounts) {
      nolt->Threads(t);
      ref->Threads(t);
      floor->Threads(t);
    }
    nolt->UseRealTime();
    ref->UseRealTime();
    floor->UseRealTime();
  }

  auto* randBytes = Add("nonce/RAND_bytes", NonceRandBytes);
  auto* getRandom = Add("nonce/getrandom", NonceGetrandom);
  auto* library = Add("nonce/noltcrypt", NonceLibrary);
  auto* batch = Add("nonce/noltcrypt-batch", NonceBatch);
  for (auto* nonce : {randBytes, getRandom, library, batch}) {
    for (int t : kNonceThreadCounts) nonce->Threads(t);
    nonce->UseRealTime();
  }
  Add("nonce/process-check", NonceProcessCheck);

  RegisterLines(corpus);
  RegisterStreams();
}

std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}

// The flags that decide which kernels and which goals apply, from the kernel's view.
std::string CpuFeatures() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::string found;
    const std::string flags = line.substr(line.find(':') + 1) + " ";
    for (const char* want : {"aes", "pclmulqdq", "avx2", "avx512f", "avx512bw", "avx512vl",
                             "avx512vbmi", "avx512_vbmi2", "vaes", "vpclmulqdq"}) {
      if (flags.find(std::string(" ") + want + " ") != std::string::npos) {
        found += found.empty() ? want : std::string(",") + want;
      }
    }
    return found;
  }
  return "";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  const Corpus corpus;
  for (const auto& [size, cipher] : corpus.cipher) {
    if (cipher == nullptr) {
      std::fprintf(stderr, "noltcrypt_bench: cannot fetch AES-GCM from OpenSSL\n");
      return 1;
    }
  }
  for (const auto& [which, text] : corpus.sealed) {
    if (text.empty()) {
      std::fprintf(stderr, "noltcrypt_bench: noltcrypt::Encrypt failed while preparing\n");
      return 1;
    }
  }

  std::string kernels;
  for (const noltcrypt::base64::Kernel* kernel : noltcrypt::base64::AvailableKernels()) {
    kernels += kernels.empty() ? kernel->name : std::string(",") + kernel->name;
  }
  // libsodium's AES-GCM needs AES-NI and CLMUL; without them its rows are left out.
  bool withSodium = false;
  std::string sodium = "not built";
#if NOLTCRYPT_BENCH_SODIUM
  if (sodium_init() < 0) {
    sodium = std::string(sodium_version_string()) + ", failed to start: rows left out";
  } else if (crypto_aead_aes256gcm_is_available() == 0) {
    sodium = std::string(sodium_version_string()) + ", no AES-GCM on this CPU: rows left out";
  } else {
    withSodium = true;
    sodium = sodium_version_string();
  }
#endif
  benchmark::AddCustomContext("libsodium", sodium);
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("cpu_features", CpuFeatures());
  benchmark::AddCustomContext("load_average_at_start", LoadAverage());
  benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
  benchmark::AddCustomContext("noltcrypt", std::string(noltcrypt::kVersion));
  benchmark::AddCustomContext("base64_kernels", kernels);
  benchmark::AddCustomContext("base64_active", noltcrypt::base64::ActiveKernel().name);

  RegisterAll(corpus, withSodium);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
