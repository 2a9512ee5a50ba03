// SPDX-License-Identifier: Apache-2.0
// Calls every public entry of the library from an atexit handler registered before the
// first call, which therefore runs after OpenSSL's own cleanup: on objects made in main (a
// Sealer, streams part way through, a stream ready to release) and on new ones. Prints one
// line per call, "name code message" (or what a call that reaches no OpenSSL gives back),
// then destroys what main made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace {

const std::uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Made in main, used and destroyed at exit; never destroyed before.
struct Made {
  noltcrypt::Sealer sealer;
  std::string sealed;  // by `sealer`, of "hello"
  noltcrypt::SealingStream sealing;
  noltcrypt::OpeningStream opening;   // half-way through `sealed`
  noltcrypt::OpeningStream verified;  // verified, its records not yet released
  std::string spool;
};
Made* gMade = nullptr;

void Line(const char* name, const noltcrypt::Error& error) {
  std::printf("%s %d %s\n", name, static_cast<int>(error.code()), error.message().c_str());
}
void Value(const char* name, unsigned long long value) { std::printf("%s = %llu\n", name, value); }

void AtExit() {
  using namespace noltcrypt;
  Made& m = *gMade;
  const std::span<const std::uint8_t> key(kKey);
  const std::span<const Sealer> one(&m.sealer, 1);
  std::string out = "held";

  Line("Encrypt", Encrypt("x", key).error);
  Line("Encrypt+ad", Encrypt("x", key, "ad").error);
  Line("Decrypt", Decrypt(m.sealed, key).error);
  Line("Decrypt+ad", Decrypt(m.sealed, key, "ad").error);
  std::vector<std::uint8_t> fresh(32, 9);
  Line("GenerateKey", GenerateKey(fresh));
  Line("Sealer::New", Sealer::New(key).error);
  Line("Sealer::Seal", m.sealer.Seal("x").error);
  Line("Sealer::Open", m.sealer.Open(m.sealed).error);
  Line("Sealer::SealInto", m.sealer.SealInto("x", {}, out));
  Value("  out.size()", out.size());
  out = "held";
  Line("Sealer::OpenInto", m.sealer.OpenInto(m.sealed, {}, out));
  Value("  out.size()", out.size());
  Value("Sealer::SealCount", m.sealer.SealCount());
  Line("OpenWithAny", OpenWithAny(one, m.sealed).error);
  Line("SealingStream::New", SealingStream::New(m.sealer).error);
  out.clear();
  Line("SealingStream::Update", m.sealing.Update("more", out));
  Line("SealingStream::Finish", m.sealing.Finish(out));
  Value("  out.size()", out.size());
  Line("OpeningStream::New", OpeningStream::New(one).error);
  std::string spool;
  Line("OpeningStream::Update", m.opening.Update(std::string_view(m.sealed).substr(10), spool));
  Line("OpeningStream::Verify", m.opening.Verify(spool));
  Value("  spool.size()", spool.size());
  Value("OpeningStream::keyIndex", m.verified.keyIndex());
  Value("OpeningStream::plaintextSize", m.verified.plaintextSize());
  Value("OpeningStream::NextRecordSize", m.verified.NextRecordSize());
  std::string plaintext;
  Line("OpeningStream::Release", m.verified.Release(m.spool, plaintext));
  Value("  plaintext.size()", plaintext.size());
  std::vector<std::uint8_t> secret(4, 0xff);
  Wipe(secret);
  Value("Wipe", secret[0] | secret[1] | secret[2] | secret[3]);
  Value("SealedTextSize", SealedTextSize(5));
  Value("IsKeySize", IsKeySize(kKeySizes[0]) ? 1 : 0);
  std::ostringstream printed;
  printed << Error(ErrorCode::kInternal, "shown");
  std::printf("operator<< %s\n", printed.str().c_str());

  delete gMade;  // frees what main made, after OpenSSL's cleanup
  std::printf("destroyed\n");
  std::fflush(stdout);
}

// Fails the helper before exit: what main needs must work.
void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exit_entries_helper: %s\n", what);
  std::_Exit(3);
}

}  // namespace

int main() {
  std::atexit(AtExit);  // before the library's first call: runs after OpenSSL's cleanup
  using namespace noltcrypt;
  gMade = new Made;
  Made& m = *gMade;
  auto sealer = Sealer::New(kKey);
  Require(sealer.ok(), "Sealer::New");
  m.sealer = std::move(sealer.value);
  auto sealed = m.sealer.Seal("hello");
  Require(sealed.ok(), "Seal");
  m.sealed = std::move(sealed.value);
  std::string out;
  auto sealing = SealingStream::New(m.sealer);
  Require(sealing.ok() && !sealing.value.Update("part", out), "SealingStream");
  m.sealing = std::move(sealing.value);
  const std::span<const Sealer> one(&m.sealer, 1);
  auto opening = OpeningStream::New(one);
  Require(opening.ok() && !opening.value.Update(std::string_view(m.sealed).substr(0, 10), m.spool),
          "OpeningStream part way");
  m.opening = std::move(opening.value);
  auto verified = OpeningStream::New(one);
  Require(verified.ok(), "OpeningStream");
  m.verified = std::move(verified.value);
  m.spool.clear();
  Require(!m.verified.Update(m.sealed, m.spool) && !m.verified.Verify(m.spool), "Verify");
  return 0;
}
