// SPDX-License-Identifier: Apache-2.0
// noltcrypt: seal a text, open a sealed text, or make a key, from the shell.
//
// The key comes from NOLTCRYPT_KEY or from --key-file, never from an argument: arguments are
// visible to every user in the process list. Exit status: 0 success, 1 a failed seal, open or
// key generation (reading and writing included), 2 wrong usage or a missing or malformed key.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.hpp"
#include "cli/key.hpp"
#include "cli/stream.hpp"
#include "noltcrypt/noltcrypt.hpp"
#include "tools/common/environment.hpp"

namespace noltcrypt::cli {
namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kKeyVariable = "NOLTCRYPT_KEY";
constexpr std::size_t kMostWrap = 1000000;
// The longest text --lines takes in one line; its sealed form is the longest sealed line.
constexpr std::size_t kMostLineText = std::size_t{1} << 20;

void Say(const std::string& what, const std::string& why) {
  // Nothing more to do if standard error is gone too; the exit status still tells. Whatever
  // slipped through that looks like a key is hidden here, last.
  (void)WriteAll(STDERR_FILENO, HideKeyLikeRuns("noltcrypt: " + what + ": " + why) + "\n");
}

// A path as messages name it: one that could be a key typed in the wrong place is not shown.
std::string Shown(const std::string& path) {
  return LooksLikeKey(path) ? "(path not shown: looks like a key)" : path;
}

// The key text from the environment, taken once and removed from it at the start.
struct EnvironmentKey {
  bool present = false;
  std::string text;
  EnvironmentKey() = default;
  EnvironmentKey(const EnvironmentKey&) = delete;
  EnvironmentKey& operator=(const EnvironmentKey&) = delete;
  ~EnvironmentKey() { Wipe(text); }
};

// The keys of one run, first to last. New texts are sealed with the first.
using KeyRing = std::vector<Sealer>;

// Sets up `key` for `keys` and wipes the bytes. False after saying why.
bool AddKey(std::vector<std::uint8_t>& key, const std::string& source, KeyRing& keys) {
  Result<Sealer> sealer = Sealer::New(key);
  noltcrypt::Wipe(key);
  if (sealer.error) {
    Say(source, sealer.error.message());
    return false;
  }
  keys.push_back(std::move(sealer.value));
  return true;
}

// Fills `keys` from the files, or else from the environment. False after saying why.
bool LoadKeys(const std::vector<std::string>& files, const EnvironmentKey& fromEnvironment,
              KeyRing& keys) {
  for (const std::string& path : files) {
    std::vector<std::uint8_t> key;
    bool othersMayRead = false;
    const std::string problem = ReadKeyFile(path, key, othersMayRead);
    const std::string source = "key file " + Shown(path);
    if (othersMayRead) {
      Say("warning", source + " can be read by others than its owner (chmod 600 it)");
    }
    if (!problem.empty()) {
      Say(source, problem);
      return false;
    }
    if (!AddKey(key, source, keys)) return false;
  }
  if (!files.empty()) return true;

  if (!fromEnvironment.present) {
    Say("no key", std::string("set ") + kKeyVariable + " or pass --key-file PATH");
    return false;
  }
  const std::string source = std::string("the key in ") + kKeyVariable;
  std::vector<std::uint8_t> key;
  const std::string problem = DecodeKeyText(fromEnvironment.text, key);
  if (!problem.empty()) {
    Say(source, problem);
    return false;
  }
  return AddKey(key, source, keys);
}

// Where a command reads and writes: descriptors and the names messages give them.
struct Ends {
  int in = STDIN_FILENO;
  std::string inName = "standard input";
  int out = STDOUT_FILENO;
  std::string outName = "standard output";
};

bool Write(const Ends& ends, std::string_view text) {
  const std::string problem = WriteAll(ends.out, text);
  if (problem.empty()) return true;
  Say("writing " + ends.outName, problem);
  return false;
}

enum class Command { kSeal, kOpen, kReseal };

struct Options {
  std::string associatedData;
  std::size_t wrap = 0;
  std::vector<std::string> keyFiles;
  bool lines = false;
  bool quiet = false;  // no progress display
  std::string input;   // "": standard input
  std::string output;  // "": standard output
};

StreamOptions ForStreams(const Options& options, const Ends& ends) {
  StreamOptions streams;
  streams.wrap = options.wrap;
  streams.progress = !options.quiet;
  streams.inputName = ends.inName;
  streams.outputName = ends.outName;
  streams.report = Say;
  return streams;
}

// The whole input is one text, from ends.in to ends.out, in windows: memory stays bounded
// whatever its size, and open and reseal write nothing until the text has verified.
int RunWhole(Command command, const Options& options, const KeyRing& keys, const Ends& ends) {
  const StreamOptions streams = ForStreams(options, ends);
  switch (command) {
    case Command::kSeal:
      return SealStream(keys.front(), options.associatedData, ends.in, ends.out, streams);
    case Command::kOpen:
      return OpenStream(keys, options.associatedData, ends.in, ends.out, streams);
    case Command::kReseal:
      return ResealStream(keys, options.associatedData, ends.in, ends.out, streams);
  }
  return kFailed;
}

// Every input line is one text, and makes one output line, written before the next is read.
int RunLines(Command command, const Options& options, const KeyRing& keys, const Ends& ends) {
  const std::size_t longest =
      command == Command::kSeal ? kMostLineText : SealedTextSize(kMostLineText) + 1;
  LineReader reader(ends.in, longest);
  std::string out;
  for (std::uint64_t number = 1;; ++number) {
    const auto fail = [number](const std::string& why) {
      Say("line " + std::to_string(number), why);
      return kFailed;
    };
    std::string_view line;
    std::string problem;
    const LineReader::Status status = reader.Next(line, problem);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kFailed) {
      Say("reading " + ends.inName, problem);
      return kFailed;
    }
    if (status == LineReader::Status::kTooLong) {
      return fail("longer than " + std::to_string(longest) + " bytes, the most --lines takes");
    }
    std::string plaintext;
    if (command == Command::kSeal) {
      plaintext.assign(line);  // a CR before the line feed is part of the text
    } else {
      if (line.ends_with('\r')) line.remove_suffix(1);
      Result<Opened> opened = OpenWithAny(keys, line, options.associatedData);
      if (opened.error) {
        const bool unverified = opened.error.code() == ErrorCode::kAuthenticationFailed;
        return fail(opened.error.message() + (unverified ? " " + std::string(kOpenHint) : ""));
      }
      plaintext.swap(opened.value.text);
    }
    if (command == Command::kOpen) {
      if (plaintext.find('\n') != std::string::npos) {
        Wipe(plaintext);
        return fail("the opened text holds a line break, which would split the output's lines");
      }
      // Into `out`, which is wiped after every line: growing it frees only wiped bytes.
      out.reserve(plaintext.size() + 1);
      out.assign(plaintext);
      out += '\n';
      Wipe(plaintext);
      const bool written = Write(ends, out);
      Wipe(out);
      if (!written) return kFailed;
      continue;
    }
    const Result<std::string> sealed = keys.front().Seal(plaintext, options.associatedData);
    Wipe(plaintext);
    if (sealed.error) return fail(sealed.error.message());
    out.assign(sealed.value);
    out += '\n';
    if (!Write(ends, out)) return kFailed;
  }
  return 0;
}

// Opens the input file, if one is named. False after saying why.
bool OpenInputFile(const std::string& path, Ends& ends) {
  if (path.empty() || path == "-") return true;  // "-": standard input, as usual
  ends.inName = Shown(path);
  ends.in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (ends.in >= 0) return true;
  Say("reading " + ends.inName, std::strerror(errno));
  return false;
}

int RunText(Command command, const Options& options, const EnvironmentKey& fromEnvironment) {
  KeyRing keys;
  if (!LoadKeys(options.keyFiles, fromEnvironment, keys)) return kUsage;
  Ends ends;
  if (!OpenInputFile(options.input, ends)) return kFailed;
  FileBeside file;
  const bool toFile = !options.output.empty() && options.output != "-";  // "-": standard output
  if (toFile) {
    ends.outName = Shown(options.output);
    const std::string problem = file.Begin(options.output);
    if (!problem.empty()) {
      Say("writing " + ends.outName, problem);
      return kFailed;
    }
    ends.out = file.fd();
  }
  RaisePipeBuffer(ends.in);
  RaisePipeBuffer(ends.out);
  const int status = options.lines ? RunLines(command, options, keys, ends)
                                   : RunWhole(command, options, keys, ends);
  if (ends.in != STDIN_FILENO) ::close(ends.in);
  if (status != 0 || !toFile) return status;
  const std::string problem = file.Commit();
  if (problem.empty()) return 0;
  Say("writing " + ends.outName, problem);
  return kFailed;
}

int Keygen(std::size_t size, const std::string& output) {
  std::array<std::uint8_t, kKeySize256> key{};
  const std::span<std::uint8_t> bytes(key.data(), size);
  if (const Error error = GenerateKey(bytes)) {
    Say("making a key", error.message());
    return kFailed;
  }
  std::string text = EncodeHex(bytes);
  noltcrypt::Wipe(key);
  text += '\n';
  bool written = false;
  if (output.empty() || output == "-") {
    written = Write(Ends{}, text);
  } else {
    const std::string problem = CreatePrivateFile(output, text);
    written = problem.empty();
    if (!written) {
      const bool exists = problem == std::strerror(EEXIST);
      Say("writing the key to " + Shown(output),
          exists ? "the file exists; a key file is never overwritten" : problem);
    }
  }
  Wipe(text);
  return written ? 0 : kFailed;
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

constexpr std::array<std::string_view, 4> kCommands = {"keygen", "seal", "open", "reseal"};

// Edits (insertions, deletions, changes, swaps of neighbours) from `a` to `b`.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The first word that is not an option, when it is not a command: "" if there is none.
std::string UnknownCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word.starts_with("-")) continue;
    if (std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end()) return "";
    if (LooksLikeKey(word) || word.size() > 20) return "(not shown) is not a command";
    std::string message = "'" + std::string(word) + "' is not a command";
    std::string_view nearest;
    std::size_t best = 3;  // two edits at most, and fewer than the word has letters
    for (const std::string_view command : kCommands) {
      const std::size_t distance = Distance(word, command);
      if (distance < best && distance < word.size()) {
        best = distance;
        nearest = command;
      }
    }
    if (!nearest.empty()) return message + "; did you mean '" + std::string(nearest) + "'?";
    return message + " (keygen, seal, open or reseal)";
  }
  return "";
}

// The first long option after the command that `command` does not know, as a usage message
// naming the nearest it knows; "" if there is none. Checked before the parser, which would
// list the option's value or the FILE beside it as unexpected too.
std::string UnknownOption(const CLI::App& command, int argc, char** argv) {
  std::vector<std::string> names;  // without the dashes
  std::vector<std::string> takesValue;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back(name);
      if (option->get_items_expected_min() > 0) takesValue.push_back(name);
    }
  }
  bool afterCommand = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return "";  // what follows is no option
    if (!afterCommand) {
      afterCommand = word == command.get_name();
      continue;
    }
    if (!word.starts_with("--")) continue;
    const std::string name(word.substr(
        2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      // Its value is the next word, unless it came after "=".
      const bool valueNext =
          word.find('=') == std::string_view::npos &&
          std::find(takesValue.begin(), takesValue.end(), name) != takesValue.end();
      if (valueNext) ++i;
      continue;
    }
    if (LooksLikeKey(name) || name.size() > 30) return "unknown option --(not shown)";
    std::string message = "unknown option --" + name;
    std::string nearest;
    std::size_t best = 3;  // two edits at most, and fewer than the word has letters
    for (const std::string& known : names) {
      // A known name the word begins is nearest of all, e.g. --key for --key-file.
      const std::size_t distance =
          name.size() >= 2 && known.starts_with(name) ? 0 : Distance(name, known);
      if (distance < best && distance < name.size()) {
        best = distance;
        nearest = known;
      }
    }
    if (!nearest.empty()) message += "; did you mean --" + nearest + "?";
    return message;
  }
  return "";
}

// A usage error: one line, and one naming the help of the command it was meant for.
int UsageError(const std::string& message, const std::string& command) {
  const std::string help =
      command.empty() ? "noltcrypt --help" : "noltcrypt " + command + " --help";
  (void)WriteAll(STDERR_FILENO, HideKeyLikeRuns("noltcrypt: " + message) + "\n" +
                                    "noltcrypt: see '" + help + "' for usage.\n");
  return kUsage;
}

// N for --wrap: digits only, 1 to kMostWrap; 0 when it is not.
std::size_t ParseWrap(const std::string& text) {
  if (text.empty() || text.size() > 7 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const std::size_t n = std::stoul(text);
  return n <= kMostWrap ? n : 0;
}

// The help of the command being parsed, ending in a line feed.
std::string HelpText(const CLI::App& app) {
  std::string text = app.help();
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

int Run(int argc, char** argv, const EnvironmentKey& fromEnvironment) {
  CLI::App app("Seals texts with AES-GCM into one line of base64, and opens them again.",
               "noltcrypt");
  app.set_version_flag("--version", "noltcrypt " + std::string(kVersion));
  // At most one here, so that an unknown word is named as such; none is refused below.
  app.require_subcommand(0, 1);
  app.footer("The key is hexadecimal text (" + KeySizesText(2) +
             " digits) in NOLTCRYPT_KEY or in a key file\n"
             "(--key-file), never an argument. A key file holds the digits and at most one line\n"
             "break (LF or CR LF): no byte order mark, no spaces; it must be a regular file, and\n"
             "one that others may read draws a warning. Exit status: 0 success, 1 a failed seal,\n"
             "open, read or write, 2 wrong usage or a missing or malformed key.");

  std::size_t size = kKeySize256;
  std::string keyOutput;
  CLI::App* keygen = app.add_subcommand("keygen", "Print a new random key as hexadecimal");
  keygen
      ->add_option(
          "--size", size,
          "Key size in bytes: " + KeySizesText() + " (default " + std::to_string(kKeySize256) + ")")
      ->check(CLI::IsMember(std::vector<std::size_t>(kKeySizes.begin(), kKeySizes.end())));
  keygen
      ->add_option("-o,--output", keyOutput,
                   "Write the key to a new FILE of mode 0600; never overwrites one")
      ->type_name("FILE");

  Options options;
  std::string sealKeyFile;
  std::string wrap;
  const auto addCommon = [&options](CLI::App* command, const char* input) {
    command->add_option("--associated-data", options.associatedData,
                        "Text authenticated with the sealed text but not carried in it");
    command->add_flag("--lines", options.lines,
                      "Each input line (at most 1 MiB) is one text and makes one output line");
    command->add_flag("--quiet", options.quiet, "Show no progress on standard error");
    command
        ->add_option("-o,--output", options.output,
                     "Write to FILE (mode 0600), replaced only when all went well")
        ->type_name("FILE");
    command->add_option("FILE", options.input, input)->type_name("");
  };
  const auto addWrap = [&wrap](CLI::App* command) {
    command->add_option("--wrap", wrap, "Write the sealed text in lines of N characters")
        ->type_name("N");
  };
  const std::string severalKeys =
      "Read a key from PATH; give it again for more keys, tried first to last";

  CLI::App* seal = app.add_subcommand("seal", "Seal standard input or FILE; print the sealed text");
  addCommon(seal, "The text to seal (default, or -: standard input)");
  addWrap(seal);
  seal->add_option("--key-file", sealKeyFile, "Read the key from PATH")->type_name("PATH");

  CLI::App* open = app.add_subcommand("open", "Open the sealed text on standard input or FILE");
  addCommon(open, "The sealed text (default, or -: standard input)");
  open->add_option("--key-file", options.keyFiles, severalKeys)
      ->type_name("PATH")
      ->allow_extra_args(false);

  CLI::App* reseal = app.add_subcommand(
      "reseal",
      "Open the sealed text on standard input or FILE with any key; seal it with the first");
  addCommon(reseal, "The sealed text (default, or -: standard input)");
  addWrap(reseal);
  reseal->add_option("--key-file", options.keyFiles, severalKeys)
      ->type_name("PATH")
      ->allow_extra_args(false);

  // --version on every command, as on the program itself.
  for (CLI::App* command : {keygen, seal, open, reseal}) {
    command->set_version_flag("--version", "noltcrypt " + std::string(kVersion));
  }

  const auto commandOf = [&]() -> std::string {
    for (const CLI::App* command : {keygen, seal, open, reseal}) {
      if (command->parsed()) return command->get_name();
    }
    return "";
  };
  if (const std::string unknown = UnknownCommand(argc, argv); !unknown.empty()) {
    return UsageError(unknown, "");
  }
  for (const CLI::App* command : {keygen, seal, open, reseal}) {
    if (const std::string unknown = UnknownOption(*command, argc, argv); !unknown.empty()) {
      return UsageError(unknown, command->get_name());
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Write(Ends{}, HelpText(app)) ? 0 : kFailed;
  } catch (const CLI::CallForVersion& version) {
    return Write(Ends{}, std::string(version.what()) + "\n") ? 0 : kFailed;
  } catch (const CLI::ParseError& error) {
    std::string message = WithoutLongValues(error.what(), argc, argv);
    message = message.substr(0, message.find('\n'));
    return UsageError(message, commandOf());
  }

  if (app.get_subcommands().empty()) {
    return UsageError("a command is required: keygen, seal, open or reseal", "");
  }
  if (keygen->parsed()) return Keygen(size, keyOutput);
  if (!wrap.empty() && options.lines) {
    return UsageError("--wrap and --lines do not go together: each sealed line is one text",
                      commandOf());
  }
  if (!wrap.empty()) {
    options.wrap = ParseWrap(wrap);
    if (options.wrap == 0) {
      return UsageError("--wrap takes a whole number of characters from 1 to 1000000", commandOf());
    }
  }
  if (seal->parsed()) {
    if (!sealKeyFile.empty()) options.keyFiles.push_back(sealKeyFile);
    return RunText(Command::kSeal, options, fromEnvironment);
  }
  if (open->parsed()) return RunText(Command::kOpen, options, fromEnvironment);
  return RunText(Command::kReseal, options, fromEnvironment);
}

// The whole run; every object it makes is gone when it returns.
int Main(int argc, char** argv) {
  try {
    EnvironmentKey fromEnvironment;
    if (const char* text = std::getenv(kKeyVariable); text != nullptr) {
      fromEnvironment.present = true;
      fromEnvironment.text = text;
    }
    // Read once; nobody may find it in /proc or inherit it after this.
    common::WipeFromEnvironment(environ, kKeyVariable);
    return Run(argc, argv, fromEnvironment);
  } catch (const std::bad_alloc&) {
    Say("out of memory", "the input does not fit");
  } catch (const std::exception& error) {
    Say("internal error", error.what());
  }
  return kFailed;
}

}  // namespace
}  // namespace noltcrypt::cli

int main(int argc, char** argv) {
  // No core file: it would hold the key's text and bytes. Not dumpable also keeps other
  // processes of the same user out of /proc/PID/mem and /proc/PID/environ.
  const struct rlimit noCore = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &noCore);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A reader that goes away makes writes fail with EPIPE, reported like any other failure,
  // instead of killing the process.
  (void)std::signal(SIGPIPE, SIG_IGN);
  noltcrypt::cli::RemoveOnSignal();
  noltcrypt::cli::HoldStandardDescriptors();
  const int status = noltcrypt::cli::Main(argc, argv);
  // Everything is written (with write(2), no stdio buffers), every file committed or removed
  // and every key wiped by the destructors above. What exit() would still do is free memory
  // the system takes back anyway, OpenSSL's tables above all: about a twentieth of a seal
  // of a short text.
  std::_Exit(status);
}
