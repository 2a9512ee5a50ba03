// SPDX-License-Identifier: Apache-2.0
// Sealing and opening between file descriptors in bounded memory, whatever the input's size.
#ifndef NOLTCRYPT_CLI_STREAM_HPP
#define NOLTCRYPT_CLI_STREAM_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::cli {

// Sealed inputs up to this size are opened in memory in one pass; bigger ones are read twice
// from a regular file, or spooled from anything else.
inline constexpr std::size_t kInMemoryOpen = std::size_t{16} << 20;
// Progress is shown for inputs bigger than this.
inline constexpr std::uint64_t kProgressFrom = std::uint64_t{64} << 20;
// Bytes read from the input at a time.
inline constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Said after the library's message when a text does not verify: what to check.
inline constexpr std::string_view kOpenHint =
    "(wrong key, other associated data, or the text was altered or cut)";
// A file read twice that was not the same the second time.
inline constexpr std::string_view kInputChanged = "the input changed while it was being opened";

struct StreamOptions {
  std::size_t wrap = 0;  // sealed output in lines of this many characters; 0: one line
  bool progress = true;  // on standard error, when it is a terminal (false: --quiet)
  std::optional<std::uint64_t> inputSize;  // when known; else a regular file's is taken
  std::string spoolDirectory;              // "": $TMPDIR, else /tmp
  std::string inputName = "standard input";
  std::string outputName = "standard output";
  // Told what failed and why, e.g. ("opening", "gcm: message authentication failed").
  std::function<void(const std::string& what, const std::string& why)> report;
};

// Each returns 0, or 1 after reporting why. Open and reseal write nothing unless the whole
// text verified; a read or write that fails part way through leaves what was written.
int SealStream(const Sealer& sealer, std::string_view associatedData, int inFd, int outFd,
               const StreamOptions& options);
int OpenStream(std::span<const Sealer> sealers, std::string_view associatedData, int inFd,
               int outFd, const StreamOptions& options);
// Opens with any of `sealers` and seals again with the first.
int ResealStream(std::span<const Sealer> sealers, std::string_view associatedData, int inFd,
                 int outFd, const StreamOptions& options);

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_STREAM_HPP
