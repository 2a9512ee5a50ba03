// SPDX-License-Identifier: Apache-2.0
// Whole-stream reads and writes on file descriptors.
#ifndef NOLTCRYPT_CLI_IO_HPP
#define NOLTCRYPT_CLI_IO_HPP

#include <cstdint>
#include <string>
#include <string_view>

namespace noltcrypt::cli {

// Gives each of descriptors 0, 1 and 2 that is closed a stand-in, so that no file opened later
// takes its number (a key file read as standard input would be sealed). Reads and writes on
// the stand-in fail with EBADF, as they would on the closed descriptor.
void HoldStandardDescriptors() noexcept;

// Reads `fd` to its end into `out`, retrying after EINTR and taking short reads as they come.
// Returns "" or the problem; past `limit` bytes it stops and says so. The buffer grows by
// doubling, and each one outgrown is wiped before it is freed: the input may be a secret.
std::string ReadAll(int fd, std::uint64_t limit, std::string& out);

// Writes all of `text` to `fd`, across short writes and EINTR. Returns "" or the problem.
std::string WriteAll(int fd, std::string_view text);

// Overwrites the bytes of `text` that it holds now.
void Wipe(std::string& text) noexcept;

}  // namespace noltcrypt::cli

#endif  // NOLTCRYPT_CLI_IO_HPP
