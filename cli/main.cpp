// SPDX-License-Identifier: Apache-2.0
// noltcrypt: seal standard input, open a sealed text, or make a key, from the shell.
//
// The key comes from NOLTCRYPT_KEY or from --key-file, never from an argument: arguments are
// visible to every user in the process list. Exit status: 0 success, 1 a failed seal, open or
// key generation (reading and writing included), 2 wrong usage or a missing or malformed key.
#include <openssl/crypto.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.hpp"
#include "cli/key.hpp"
#include "cli/stream.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::cli {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kKeyVariable = "NOLTCRYPT_KEY";

void Say(const std::string& what, const std::string& why) {
  // Nothing more to do if standard error is gone too; the exit status still tells.
  (void)WriteAll(STDERR_FILENO, "noltcrypt: " + what + ": " + why + "\n");
}

// The keys of one run, first to last. New texts are sealed with the first.
using KeyRing = std::vector<Sealer>;

// Sets up `key` for `keys` and wipes the bytes. False after saying why.
bool AddKey(std::vector<std::uint8_t>& key, const std::string& source, KeyRing& keys) {
  Result<Sealer> sealer = Sealer::New(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (sealer.error) {
    Say(source, sealer.error.message());
    return false;
  }
  keys.push_back(std::move(sealer.value));
  return true;
}

// Fills `keys` from the files, or else from the environment. False after saying why.
bool LoadKeys(const std::vector<std::string>& files, KeyRing& keys) {
  for (const std::string& path : files) {
    std::vector<std::uint8_t> key;
    bool othersMayRead = false;
    const std::string problem = ReadKeyFile(path, key, othersMayRead);
    if (othersMayRead) {
      Say("warning", "key file " + path + " can be read by others than its owner (chmod 600 it)");
    }
    if (!problem.empty()) {
      Say("key file " + path, problem);
      return false;
    }
    if (!AddKey(key, "key file " + path, keys)) return false;
  }
  if (!files.empty()) return true;

  const char* text = std::getenv(kKeyVariable);
  if (text == nullptr) {
    Say("no key", std::string("set ") + kKeyVariable + " or pass --key-file PATH");
    return false;
  }
  const std::string source = std::string("the key in ") + kKeyVariable;
  std::vector<std::uint8_t> key;
  const std::string problem = DecodeKeyText(text, key);
  if (!problem.empty()) {
    Say(source, problem);
    return false;
  }
  return AddKey(key, source, keys);
}

bool WriteOutput(std::string_view text) {
  const std::string problem = WriteAll(STDOUT_FILENO, text);
  if (problem.empty()) return true;
  Say("writing standard output", problem);
  return false;
}

int Keygen(std::size_t size) {
  std::array<std::uint8_t, kKeySize256> key{};
  const std::span<std::uint8_t> bytes(key.data(), size);
  if (const Error error = GenerateKey(bytes)) {
    Say("making a key", error.message());
    return kFailed;
  }
  std::string text = EncodeHex(bytes);
  OPENSSL_cleanse(key.data(), key.size());
  text += '\n';
  const bool written = WriteOutput(text);
  Wipe(text);
  return written ? 0 : kFailed;
}

struct Options {
  std::string associatedData;
  std::size_t wrap = 0;
  std::vector<std::string> keyFiles;
};

StreamOptions ForStreams(const Options& options) {
  StreamOptions streams;
  streams.wrap = options.wrap;
  streams.report = Say;
  return streams;
}

int Seal(const Options& options) {
  KeyRing keys;
  if (!LoadKeys(options.keyFiles, keys)) return kUsage;
  return SealStream(keys.front(), options.associatedData, STDIN_FILENO, STDOUT_FILENO,
                    ForStreams(options));
}

int Open(const Options& options) {
  KeyRing keys;
  if (!LoadKeys(options.keyFiles, keys)) return kUsage;
  return OpenStream(keys, options.associatedData, STDIN_FILENO, STDOUT_FILENO, ForStreams(options));
}

int Reseal(const Options& options) {
  KeyRing keys;
  if (!LoadKeys(options.keyFiles, keys)) return kUsage;
  return ResealStream(keys, options.associatedData, STDIN_FILENO, STDOUT_FILENO,
                      ForStreams(options));
}

// The help of the command being parsed, ending in a line feed.
std::string HelpText(const CLI::App& app) {
  std::string text = app.help();
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// The parser quotes the arguments it refuses. A long one may be a key typed where it never
// belongs (`--key HEX`, `seal HEX`), so long words and values after "=" are not repeated.
std::string WithoutLongValues(std::string message, int argc, char** argv) {
  constexpr std::size_t kLongest = 15;  // shorter than any key's hex text
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (const auto eq = word.find('='); word.starts_with("-") && eq != std::string_view::npos) {
      word.remove_prefix(eq + 1);
    } else if (word.starts_with("-")) {
      continue;
    }
    if (word.size() <= kLongest) continue;
    for (auto at = message.find(word); at != std::string::npos; at = message.find(word, at)) {
      message.replace(at, word.size(), "(not shown)");
    }
  }
  return message;
}

int Run(int argc, char** argv) {
  CLI::App app("Seals texts with AES-GCM into one line of base64, and opens them again.",
               "noltcrypt");
  app.set_version_flag("--version", "noltcrypt " + std::string(kVersion));
  // At most one here, so that an unknown word is named as such; none is refused below.
  app.require_subcommand(0, 1);
  app.footer(
      "The key is hexadecimal text (32, 48 or 64 digits) in NOLTCRYPT_KEY or in a key file\n"
      "(--key-file), never an argument. Exit status: 0 success, 1 a failed seal, open, read\n"
      "or write, 2 wrong usage or a missing or malformed key.");

  std::size_t size = kKeySize256;
  CLI::App* keygen = app.add_subcommand("keygen", "Print a new random key as hexadecimal");
  keygen->add_option("--size", size, "Key size in bytes: 16, 24 or 32 (default 32)")
      ->check(CLI::IsMember({kKeySize128, kKeySize192, kKeySize256}));

  Options options;
  std::string sealKeyFile;
  const auto addAssociatedData = [&options](CLI::App* command) {
    command->add_option("--associated-data", options.associatedData,
                        "Text authenticated with the sealed text but not carried in it");
  };
  const auto addWrap = [&options](CLI::App* command) {
    command->add_option("--wrap", options.wrap, "Write the sealed text in lines of N characters")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
  };
  const std::string severalKeys =
      "Read a key from PATH; give it again for more keys, tried first to last";

  CLI::App* seal = app.add_subcommand("seal", "Seal standard input; print the sealed text");
  addAssociatedData(seal);
  addWrap(seal);
  seal->add_option("--key-file", sealKeyFile, "Read the key from PATH")->type_name("PATH");

  CLI::App* open = app.add_subcommand("open", "Open the sealed text on standard input");
  addAssociatedData(open);
  open->add_option("--key-file", options.keyFiles, severalKeys)->type_name("PATH");

  CLI::App* reseal = app.add_subcommand(
      "reseal", "Open the sealed text on standard input with any key; seal it with the first");
  addAssociatedData(reseal);
  addWrap(reseal);
  reseal->add_option("--key-file", options.keyFiles, severalKeys)->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return WriteOutput(HelpText(app)) ? 0 : kFailed;
  } catch (const CLI::CallForVersion& version) {
    return WriteOutput(std::string(version.what()) + "\n") ? 0 : kFailed;
  } catch (const CLI::ParseError& error) {
    (void)WriteAll(STDERR_FILENO, "noltcrypt: " + WithoutLongValues(error.what(), argc, argv) +
                                      "\n" + HelpText(app));
    return kUsage;
  }

  if (app.get_subcommands().empty()) {
    (void)WriteAll(
        STDERR_FILENO,
        "noltcrypt: a command is required: keygen, seal, open or reseal\n" + HelpText(app));
    return kUsage;
  }
  if (keygen->parsed()) return Keygen(size);
  if (seal->parsed()) {
    if (!sealKeyFile.empty()) options.keyFiles.push_back(sealKeyFile);
    return Seal(options);
  }
  if (open->parsed()) return Open(options);
  return Reseal(options);
}

}  // namespace
}  // namespace noltcrypt::cli

int main(int argc, char** argv) {
  // A reader that goes away makes writes fail with EPIPE, reported like any other failure,
  // instead of killing the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  noltcrypt::cli::HoldStandardDescriptors();
  try {
    return noltcrypt::cli::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    noltcrypt::cli::Say("out of memory", "the input does not fit");
  } catch (const std::exception& error) {
    noltcrypt::cli::Say("internal error", error.what());
  }
  return 1;
}
