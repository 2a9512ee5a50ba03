// SPDX-License-Identifier: Apache-2.0
// The keyed Sealer and OpenWithAny, linked into the one benchmark binary so that their rows
// are taken in the same run as the one-shot calls and the floors they are compared with.
//
// Families (names are what the summary looks up):
//   sealer/{Seal,Open,RoundTrip}/{aes128,aes256}/SIZE    one Sealer made before the loop
//   threads/sealer/RoundTrip/aes256/13                  one Sealer shared by 1 to 8 threads
//   rotation/OpenWithAny/third-of-three/1024            two wrong keys tried first
//   rotation/SealerOpen/right-key/1024                  the same text, its own Sealer
//   sealer/Into/RoundTrip/aes256/SIZE                   SealInto + OpenInto, kept strings
//                                                       (13 B, 1 KiB, 1, 16 and 256 MiB)
//   sealer/SealUncounted/aes256/13                      Seal's path without the count
//   decode/DecodedSize/SIZE                             the line-break count before Decrypt
//   sealer/New/{aes128,aes256}                          a Sealer made and freed
// SIZE is the plaintext size in bytes, as in the other families.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base64.hpp"
#include "engine/keyed.hpp"
#include "errors.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "sealer_pool.hpp"

namespace {

constexpr std::array<std::size_t, 6> kSizes = {0,         13,          1024,
                                               64 * 1024, 1024 * 1024, 16 * 1024 * 1024};
constexpr std::size_t kRotationSize = 1024;
// SealInto/OpenInto round trips with kept strings; 256 MiB holds about 1 GiB at once.
constexpr std::array<std::size_t, 5> kIntoSizes = {13, 1024, 1024 * 1024, 16 * 1024 * 1024,
                                                   256 * 1024 * 1024};

struct KeyKind {
  const char* label;
  std::size_t size;
};
constexpr std::array<KeyKind, 2> kKeyKinds = {
    {{"aes128", noltcrypt::kKeySize128}, {"aes256", noltcrypt::kKeySize256}}};

// Built on first use, before any timed loop, and only read after that.
struct Corpus {
  std::map<std::size_t, std::string> plaintext;
  std::map<std::size_t, std::vector<std::uint8_t>> key;
  std::map<std::size_t, noltcrypt::Sealer> sealer;                    // by key size
  std::map<std::pair<std::size_t, std::size_t>, std::string> sealed;  // (key size, size)
  std::array<noltcrypt::Sealer, 3> rotation;                          // newest first
  std::string sealedUnderThird;
  std::string bigPlaintext;  // 256 MiB

  // The plaintexts of kSizes, and 256 MiB beyond them.
  const std::string& IntoPlaintext(std::size_t n) const {
    return n <= kSizes.back() ? plaintext.at(n) : bigPlaintext;
  }

  Corpus() {
    std::mt19937_64 rng(20240602);
    const auto fill = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    };
    for (const KeyKind& k : kKeyKinds) {
      const std::string bytes = fill(k.size);
      key[k.size].assign(bytes.begin(), bytes.end());
      sealer[k.size] = noltcrypt::Sealer::New(key[k.size]).value;
    }
    for (std::size_t n : kSizes) {
      plaintext[n] = fill(n);
      for (const KeyKind& k : kKeyKinds)
        sealed[{k.size, n}] = sealer[k.size].Seal(plaintext[n]).value;
    }
    for (noltcrypt::Sealer& s : rotation) {
      const std::string bytes = fill(noltcrypt::kKeySize256);
      s = noltcrypt::Sealer::New(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).value;
    }
    sealedUnderThird = rotation[2].Seal(plaintext.at(kRotationSize)).value;
    // Eight random bytes a draw: the big one is made in a fraction of a second.
    bigPlaintext.resize(kIntoSizes.back());
    for (std::size_t i = 0; i < bigPlaintext.size(); i += sizeof(std::uint64_t)) {
      const std::uint64_t r = rng();
      std::memcpy(bigPlaintext.data() + i, &r, sizeof r);
    }
  }
};

const Corpus& Data() {
  static const Corpus* corpus = new Corpus;  // never freed: benchmarks run to process exit
  return *corpus;
}

void CountBytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.SetItemsProcessed(state.iterations());
}

enum class Mode { kSeal, kOpen, kRoundTrip };

void SealerRun(benchmark::State& state, Mode mode, std::size_t keySize, std::size_t n) {
  const Corpus& data = Data();
  const noltcrypt::Sealer& sealer = data.sealer.at(keySize);
  const std::string& plaintext = data.plaintext.at(n);
  const std::string& sealed = data.sealed.at({keySize, n});
  if (sealer.Open(sealer.Seal(plaintext).value).value != plaintext ||
      sealer.Open(sealed).value != plaintext) {
    state.SkipWithError("Sealer round trip does not give the plaintext back");
    return;
  }
  for (auto _ : state) {
    if (mode == Mode::kOpen) {
      auto opened = sealer.Open(sealed);
      benchmark::DoNotOptimize(opened.value.data());
      continue;
    }
    auto s = sealer.Seal(plaintext);
    if (mode == Mode::kRoundTrip) {
      auto opened = sealer.Open(s.value);
      benchmark::DoNotOptimize(opened.value.data());
    }
    benchmark::DoNotOptimize(s.value.data());
  }
  CountBytes(state, n);
}

// SealInto and OpenInto with both strings kept across iterations, as a loop over many
// texts keeps them: after the first iteration nothing is allocated and no page is faulted in.
void IntoRoundTrip(benchmark::State& state, std::size_t n) {
  const Corpus& data = Data();
  const noltcrypt::Sealer& sealer = data.sealer.at(noltcrypt::kKeySize256);
  const std::string& plaintext = data.IntoPlaintext(n);
  std::string sealed;
  std::string opened;
  if (sealer.SealInto(plaintext, {}, sealed) || sealer.OpenInto(sealed, {}, opened) ||
      opened != plaintext || sealer.Open(sealed).value != plaintext) {
    state.SkipWithError("SealInto/OpenInto round trip does not give the plaintext back");
    return;
  }
  for (auto _ : state) {
    if (sealer.SealInto(plaintext, {}, sealed) || sealer.OpenInto(sealed, {}, opened)) {
      state.SkipWithError("SealInto/OpenInto round trip failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  CountBytes(state, n);
}

// Sealer::Seal's own path, but through a lender that does not count: beside sealer/Seal,
// what the count costs.
noltcrypt::Result<std::string> SealUncountedOnce(const noltcrypt::Sealer& sealer,
                                                 std::string_view plaintext) {
  noltcrypt::Result<std::string> result;
  noltcrypt::engine::Entry entry;
  if (const noltcrypt::Status status = noltcrypt::SealerAccess::Seal(
          entry, sealer, plaintext, {}, result.value, noltcrypt::SealerAccess::Counting::kOff)) {
    result.error = noltcrypt::ToError(status);
  }
  return result;
}

void SealUncounted(benchmark::State& state, std::size_t n) {
  const Corpus& data = Data();
  const noltcrypt::Sealer& sealer = data.sealer.at(noltcrypt::kKeySize256);
  const std::string& plaintext = data.plaintext.at(n);
  const std::uint64_t before = sealer.SealCount();
  {
    auto s = SealUncountedOnce(sealer, plaintext);
    if (s.error || sealer.Open(s.value).value != plaintext || sealer.SealCount() != before) {
      state.SkipWithError("uncounted seal does not open, or was counted");
      return;
    }
  }
  for (auto _ : state) {
    auto s = SealUncountedOnce(sealer, plaintext);
    benchmark::DoNotOptimize(s.value.data());
  }
  CountBytes(state, n);
}

void OpenThirdOfThree(benchmark::State& state) {
  const Corpus& data = Data();
  const std::span<const noltcrypt::Sealer> sealers(data.rotation);
  auto check = noltcrypt::OpenWithAny(sealers, data.sealedUnderThird);
  if (check.error || check.value.keyIndex != 2) {
    state.SkipWithError("OpenWithAny did not open with the third key");
    return;
  }
  for (auto _ : state) {
    auto opened = noltcrypt::OpenWithAny(sealers, data.sealedUnderThird);
    benchmark::DoNotOptimize(opened.value.text.data());
  }
  CountBytes(state, kRotationSize);
}

void OpenRightKey(benchmark::State& state) {
  const Corpus& data = Data();
  for (auto _ : state) {
    auto opened = data.rotation[2].Open(data.sealedUnderThird);
    benchmark::DoNotOptimize(opened.value.data());
  }
  CountBytes(state, kRotationSize);
}

void CountLineBreaks(benchmark::State& state, std::size_t n) {
  const std::string& text = Data().sealed.at({noltcrypt::kKeySize256, n});
  for (auto _ : state) benchmark::DoNotOptimize(noltcrypt::base64::DecodedSize(text));
  CountBytes(state, n);
}

void NewSealer(benchmark::State& state, std::size_t keySize) {
  const std::vector<std::uint8_t> key(keySize, 9);
  for (auto _ : state) {
    auto made = noltcrypt::Sealer::New(key);
    if (made.error) {
      state.SkipWithError("Sealer::New failed");
      break;
    }
    benchmark::DoNotOptimize(made.value);
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const KeyKind& k : kKeyKinds) {
    for (std::size_t n : kSizes) {
      const std::string suffix = std::string("/") + k.label + "/" + std::to_string(n);
      for (auto [label, mode] : {std::pair{"Seal", Mode::kSeal}, std::pair{"Open", Mode::kOpen},
                                 std::pair{"RoundTrip", Mode::kRoundTrip}}) {
        benchmark::RegisterBenchmark(
            (std::string("sealer/") + label + suffix).c_str(),
            [m = mode, size = k.size, n](benchmark::State& s) { SealerRun(s, m, size, n); });
      }
    }
  }
  for (std::size_t n : kIntoSizes) {
    benchmark::RegisterBenchmark(("sealer/Into/RoundTrip/aes256/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { IntoRoundTrip(s, n); });
  }
  benchmark::RegisterBenchmark("sealer/SealUncounted/aes256/13",
                               [](benchmark::State& s) { SealUncounted(s, 13); });
  auto* threads = benchmark::RegisterBenchmark(
      "threads/sealer/RoundTrip/aes256/13",
      [](benchmark::State& s) { SealerRun(s, Mode::kRoundTrip, noltcrypt::kKeySize256, 13); });
  threads->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("rotation/OpenWithAny/third-of-three/1024", OpenThirdOfThree);
  benchmark::RegisterBenchmark("rotation/SealerOpen/right-key/1024", OpenRightKey);
  for (std::size_t n : {std::size_t{1024 * 1024}, std::size_t{16 * 1024 * 1024}}) {
    benchmark::RegisterBenchmark(("decode/DecodedSize/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { CountLineBreaks(s, n); });
  }
  for (const KeyKind& k : kKeyKinds) {
    benchmark::RegisterBenchmark((std::string("sealer/New/") + k.label).c_str(),
                                 [size = k.size](benchmark::State& s) { NewSealer(s, size); });
  }
  return true;
}();

}  // namespace
