// SPDX-License-Identifier: Apache-2.0
// Runs the built noltcrypt command as a child process, with a controlled environment and
// standard input, and checks both output streams and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

constexpr const char* kCli = NOLTCRYPT_CLI_BINARY;

const std::string kKey128 = "000102030405060708090a0b0c0d0e0f";
const std::string kKey192 = kKey128 + "1011121314151617";
const std::string kKey256 = kKey192 + "18191a1b1c1d1e1f";
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

enum class Stdin { kPipe, kFile, kClosed };
enum class Stdout { kPipe, kClosed, kFull, kReaderGone };

struct Invocation {
  std::vector<std::string> args;  // after the program's name
  std::vector<std::string> env;   // the whole environment
  std::string input;
  Stdin in = Stdin::kPipe;
  Stdout out = Stdout::kPipe;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // as from waitpid

  [[nodiscard]] int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Every key these tests use, in both cases: none may show in any output.
void ExpectNoKeyIn(const Outcome& outcome) {
  for (std::string key : {kKey128, kKey192, kKey256, kOtherKey}) {
    for (int upper = 0; upper < 2; ++upper) {
      if (upper == 1) std::transform(key.begin(), key.end(), key.begin(), ::toupper);
      EXPECT_EQ(outcome.out.find(key), std::string::npos) << "the key is on standard output";
      EXPECT_EQ(outcome.err.find(key), std::string::npos) << "the key is on standard error";
    }
  }
}

Outcome RunCli(Invocation run) {
  Outcome outcome;
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return outcome;
  }
  int childIn = inPipe[0];
  if (run.in == Stdin::kFile) {
    childIn = memfd_create("stdin", MFD_CLOEXEC);
    if (write(childIn, run.input.data(), run.input.size()) !=
            static_cast<ssize_t>(run.input.size()) ||
        lseek(childIn, 0, SEEK_SET) != 0) {
      ADD_FAILURE() << "could not fill the input file";
    }
  }
  int childOut = outPipe[1];
  if (run.out == Stdout::kFull) childOut = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (run.out == Stdout::kReaderGone) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }

  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<char*> argp = CStrings(argv);
  std::vector<char*> envp = CStrings(run.env);
  struct sigaction defaultAction = {};
  defaultAction.sa_handler = SIG_DFL;
  sigset_t noSignals;
  sigemptyset(&noSignals);

  const pid_t pid = fork();
  if (pid == 0) {
    // Async-signal-safe calls only. SIGPIPE at its default, so that the command's own
    // handling of a gone reader is what is tested.
    sigaction(SIGPIPE, &defaultAction, nullptr);
    sigprocmask(SIG_SETMASK, &noSignals, nullptr);
    if (run.in == Stdin::kClosed) {
      close(STDIN_FILENO);
    } else if (dup2(childIn, STDIN_FILENO) < 0) {
      _exit(125);
    }
    if (run.out == Stdout::kClosed) {
      close(STDOUT_FILENO);
    } else if (dup2(childOut, STDOUT_FILENO) < 0) {
      _exit(125);
    }
    if (dup2(errPipe[1], STDERR_FILENO) < 0) _exit(125);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  if (childIn != inPipe[0]) close(childIn);
  close(outPipe[1]);
  if (childOut != outPipe[1]) close(childOut);
  close(errPipe[1]);
  if (run.out != Stdout::kPipe && outPipe[0] >= 0) {
    close(outPipe[0]);
    outPipe[0] = -1;
  }
  int inFd = inPipe[1];
  if (run.in != Stdin::kPipe || run.input.empty()) {
    close(inFd);
    inFd = -1;
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return outcome;
  }

  // Feed standard input while reading both outputs, so that no pipe fills up and stalls.
  if (inFd >= 0) fcntl(inFd, F_SETFL, O_NONBLOCK);
  std::size_t fed = 0;
  std::vector<std::pair<int, std::string*>> reads = {{errPipe[0], &outcome.err}};
  if (outPipe[0] >= 0) reads.emplace_back(outPipe[0], &outcome.out);
  struct sigaction ignore = {};
  struct sigaction oldPipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);  // the child may stop reading early
  while (!reads.empty() || inFd >= 0) {
    std::vector<pollfd> fds;
    for (const auto& r : reads) fds.push_back({r.first, POLLIN, 0});
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && fds.back().revents != 0) {
      const ssize_t n = write(inFd, run.input.data() + fed,
                              std::min<std::size_t>(run.input.size() - fed, 1 << 16));
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = run.input.size();
      if (fed == run.input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    for (std::size_t i = reads.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) reads[i].second->append(buffer, static_cast<std::size_t>(n));
      if (n <= 0) {
        close(reads[i].first);
        reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  sigaction(SIGPIPE, &oldPipe, nullptr);
  while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
  }
  ExpectNoKeyIn(outcome);
  return outcome;
}

std::vector<std::string> KeyEnv(const std::string& key) { return {"NOLTCRYPT_KEY=" + key}; }

Outcome Seal(const std::string& input, const std::string& key, std::vector<std::string> args = {},
             Stdin in = Stdin::kPipe) {
  args.insert(args.begin(), "seal");
  return RunCli({args, KeyEnv(key), input, in});
}

Outcome Open(const std::string& input, const std::string& key, std::vector<std::string> args = {},
             Stdin in = Stdin::kPipe) {
  args.insert(args.begin(), "open");
  return RunCli({args, KeyEnv(key), input, in});
}

void ExpectSuccess(const Outcome& outcome) {
  EXPECT_EQ(outcome.ExitCode(), 0) << "wait status " << outcome.status << ": " << outcome.err;
  EXPECT_EQ(outcome.err, "");
}

void ExpectFailure(const Outcome& outcome, int code, const std::string& err) {
  EXPECT_EQ(outcome.ExitCode(), code) << "wait status " << outcome.status;
  EXPECT_EQ(outcome.err, err);
  EXPECT_EQ(outcome.out.size(), 0u) << "standard output is not empty";
}

// One sealed line without its line feed; "" (and a failure) if the output is not that.
std::string SealedLine(const Outcome& outcome) {
  const std::string& out = outcome.out;
  const bool oneLine = !out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1;
  EXPECT_TRUE(oneLine) << "not one line: " << out.substr(0, 200);
  return oneLine ? out.substr(0, out.size() - 1) : "";
}

std::string AllByteValues() {
  std::string bytes;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  }
  return std::string(5, '\0') + bytes + std::string(5, '\0');
}

std::string Pattern(std::size_t n) {
  std::string text(n, '\0');
  std::uint32_t x = 99;
  for (char& c : text) {
    x = x * 1664525U + 1013904223U;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

TEST(CliKeygen, PrintsARandomKeyOfTheAskedSize) {
  struct Case {
    std::vector<std::string> args;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {{"keygen"}, 32},
      {{"keygen", "--size", "16"}, 16},
      {{"keygen", "--size", "24"}, 24},
      {{"keygen", "--size=32"}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Outcome first = RunCli({c.args, {}, ""});
    const Outcome second = RunCli({c.args, {}, ""});
    for (const Outcome* outcome : {&first, &second}) {
      ExpectSuccess(*outcome);
      const std::string hex = SealedLine(*outcome);
      ASSERT_EQ(hex.size(), 2 * c.bytes);
      EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char ch) {
        return std::isdigit(ch) || (ch >= 'a' && ch <= 'f');
      })) << hex;
      // It is a key the command itself takes.
      const std::string sealed = SealedLine(Seal("x", hex));
      EXPECT_EQ(Decrypt(sealed, test::FromHex(hex)).value, "x");
    }
    EXPECT_NE(first.out, second.out);
  }
}

// Seal then open through the command: every size of key, binary text, large text, the input
// from a pipe (short reads) or from a file, with and without associated data and wrapping.
TEST(CliRoundTrip, OpensWhatItSealedByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string key;
    std::vector<std::string> sealArgs;
    std::vector<std::string> openArgs;
    Stdin in;
  };
  const std::vector<Case> cases = {
      {"empty", "", kKey256, {}, {}, Stdin::kPipe},
      {"empty from a file", "", kKey256, {}, {}, Stdin::kFile},
      {"AES-128", "hello, world!", kKey128, {}, {}, Stdin::kPipe},
      {"AES-192", "hello, world!", kKey192, {}, {}, Stdin::kPipe},
      {"a line feed of its own", "text\n", kKey256, {}, {}, Stdin::kPipe},
      {"every byte value and NULs", AllByteValues(), kKey256, {}, {}, Stdin::kPipe},
      {"associated data",
       "a value",
       kKey256,
       {"--associated-data", "user:42"},
       {"--associated-data", "user:42"},
       Stdin::kPipe},
      {"empty associated data is none",
       "a value",
       kKey256,
       {"--associated-data", ""},
       {},
       Stdin::kPipe},
      {"wrapped at 64", AllByteValues(), kKey256, {"--wrap", "64"}, {}, Stdin::kPipe},
      {"wrapped at 1", "abc", kKey256, {"--wrap", "1"}, {}, Stdin::kPipe},
      {"16 MiB from a pipe", Pattern(16 << 20), kKey256, {}, {}, Stdin::kPipe},
      {"16 MiB from a file", Pattern(16 << 20), kKey128, {"--wrap", "76"}, {}, Stdin::kFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome sealed = Seal(c.input, c.key, c.sealArgs, c.in);
    ExpectSuccess(sealed);
    const Outcome opened = Open(sealed.out, c.key, c.openArgs, c.in);
    ExpectSuccess(opened);
    EXPECT_EQ(opened.out.size(), c.input.size());
    EXPECT_TRUE(opened.out == c.input);
  }
}

// Short texts live inside the string object itself, longer ones on the heap: every length
// across that border and the first blocks of the cipher.
TEST(CliRoundTrip, EveryShortLength) {
  for (std::size_t n = 0; n <= 48; ++n) {
    SCOPED_TRACE(testing::Message() << n << " bytes");
    const std::string input = Pattern(n);
    const Outcome sealed = Seal(input, kKey256);
    ExpectSuccess(sealed);
    const Outcome opened = Open(sealed.out, kKey256);
    ExpectSuccess(opened);
    EXPECT_EQ(opened.out.size(), n);
    EXPECT_TRUE(opened.out == input);
  }
}

// A short text and one long enough to go out in several writes.
TEST(CliSeal, WritesOneLineOrLinesOfTheAskedWidth) {
  for (const std::string& input : {AllByteValues(), Pattern(100000)}) {
    const std::size_t size = SealedTextSize(input.size());
    for (const std::size_t wrap : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{76},
                                   size - 1, size, size + 1}) {
      SCOPED_TRACE(testing::Message() << input.size() << " bytes, wrap " << wrap);
      std::vector<std::string> args;
      if (wrap != 0) args = {"--wrap", std::to_string(wrap)};
      args.emplace_back("--associated-data=row 7");
      const Outcome outcome = Seal(input, kKey256, args);
      ExpectSuccess(outcome);
      // Every line but the last is `wrap` long; all end in a line feed.
      std::string joined;
      std::size_t at = 0;
      while (at < outcome.out.size()) {
        const std::size_t end = outcome.out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
        const std::size_t width = end - at;
        if (end + 1 < outcome.out.size()) {
          EXPECT_EQ(width, wrap);
        }
        if (wrap != 0) {
          EXPECT_LE(width, wrap);
        }
        joined += outcome.out.substr(at, width);
        at = end + 1;
      }
      EXPECT_EQ(joined.size(), size);
      // The library opens it, wrapped as it is.
      const auto opened = Decrypt(outcome.out, test::FromHex(kKey256), "row 7");
      EXPECT_FALSE(opened.error) << opened.error.message();
      EXPECT_TRUE(opened.value == input);
    }
  }
}

TEST(CliOpen, OpensTextsTheLibrarySealed) {
  const auto key = test::FromHex(kKey192);
  const std::string plaintext = AllByteValues();
  for (const std::string& ad : {std::string(), std::string("tenant=9")}) {
    const std::string sealed = Encrypt(plaintext, key, ad).value;
    ASSERT_FALSE(sealed.empty());
    std::string wrappedLf;
    std::string wrappedCrLf;
    for (std::size_t at = 0; at < sealed.size(); at += 64) {
      wrappedLf += sealed.substr(at, 64) + "\n";
      wrappedCrLf += sealed.substr(at, 64) + "\r\n";
    }
    const std::vector<std::pair<const char*, std::string>> forms = {
        {"as it is", sealed},
        {"with a line feed", sealed + "\n"},
        {"in lines with line feeds", wrappedLf},
        {"in lines with CR LF", wrappedCrLf},
    };
    for (const auto& [name, text] : forms) {
      SCOPED_TRACE(testing::Message() << name << (ad.empty() ? "" : ", associated data"));
      std::vector<std::string> args;
      if (!ad.empty()) args = {"--associated-data", ad};
      const Outcome outcome = Open(text, kKey192, args);
      ExpectSuccess(outcome);
      EXPECT_TRUE(outcome.out == plaintext);
    }
  }
}

TEST(CliOpen, FailsWithTheLibrarysMessageAndWritesNothing) {
  const std::string sealed = Encrypt("a secret", test::FromHex(kKey256), "ad").value;
  ASSERT_EQ(sealed.size(), 48u);
  const std::string kAuth = "noltcrypt: opening: gcm: message authentication failed\n";
  struct Case {
    const char* name;
    std::string input;
    std::string key;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the wrong key", sealed, kOtherKey, {"--associated-data", "ad"}, kAuth},
      {"a key of the wrong size", sealed, kKey128, {"--associated-data", "ad"}, kAuth},
      {"other associated data", sealed, kKey256, {"--associated-data", "AD"}, kAuth},
      {"no associated data", sealed, kKey256, {}, kAuth},
      {"truncated by a group", sealed.substr(0, 44), kKey256, {"--associated-data", "ad"}, kAuth},
      {"truncated to two groups",
       sealed.substr(0, 8),
       kKey256,
       {"--associated-data", "ad"},
       "noltcrypt: opening: gcm: sealed text too short to hold a nonce\n"},
      {"empty",
       "",
       kKey256,
       {},
       "noltcrypt: opening: gcm: sealed text too short to hold a nonce\n"},
      {"truncated by a character",
       sealed.substr(0, 47),
       kKey256,
       {"--associated-data", "ad"},
       "noltcrypt: opening: illegal base64 data at input byte 44\n"},
      {"a bad character",
       sealed.substr(0, 10) + "*" + sealed.substr(11),
       kKey256,
       {},
       "noltcrypt: opening: illegal base64 data at input byte 10\n"},
      {"a space after it",
       sealed + " ",
       kKey256,
       {},
       "noltcrypt: opening: illegal base64 data at input byte 48\n"},
      {"two line feeds after it", sealed + "\n\n", kKey256, {"--associated-data", "ad"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Open(c.input, c.key, c.args);
    if (c.err.empty()) {
      ExpectSuccess(outcome);  // line breaks are skipped wherever they are
      EXPECT_EQ(outcome.out, "a secret");
    } else {
      ExpectFailure(outcome, 1, c.err);
    }
  }
}

TEST(CliKey, AMissingOrMalformedKeyIsAUsageError) {
  const std::string kLength = " characters; a key is 32, 48 or 64 hexadecimal digits\n";
  const std::string kNotHex = "holds a character that is not a hexadecimal digit (0-9, a-f, A-F)\n";
  const std::string kInEnv = "noltcrypt: the key in NOLTCRYPT_KEY: ";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unset", {}, "noltcrypt: no key: set NOLTCRYPT_KEY or pass --key-file PATH\n"},
      {"unset, a look-alike set",
       {"NOLTCRYPT_KEYS=" + kKey256, "noltcrypt_key=" + kKey256},
       "noltcrypt: no key: set NOLTCRYPT_KEY or pass --key-file PATH\n"},
      {"empty", KeyEnv(""), kInEnv + "has 0" + kLength},
      {"31 digits", KeyEnv(kKey128.substr(1)), kInEnv + "has 31" + kLength},
      {"65 digits", KeyEnv(kKey256 + "0"), kInEnv + "has 65" + kLength},
      {"two trailing line feeds", KeyEnv(kKey256 + "\n\n"), kInEnv + "has 65" + kLength},
      {"0x prefix", KeyEnv("0x" + kKey256.substr(2)), kInEnv + kNotHex},
      {"a space inside", KeyEnv(kKey128.substr(0, 16) + " " + kKey128.substr(17)),
       kInEnv + kNotHex},
      {"upper-case G at the end", KeyEnv(kKey256.substr(0, 63) + "G"), kInEnv + kNotHex},
  };
  for (const Case& c : cases) {
    for (const char* command : {"seal", "open", "reseal"}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << command);
      // The input is not even read: a key problem comes first.
      ExpectFailure(RunCli({{command}, c.env, "text"}), 2, c.err);
    }
  }
  // Good keys with one trailing line break, as a file read into the variable might have.
  for (const std::string& ending : {std::string("\n"), std::string("\r\n")}) {
    const Outcome outcome = Seal("x", kKey256 + ending);
    ExpectSuccess(outcome);
    EXPECT_EQ(Decrypt(SealedLine(outcome), test::FromHex(kKey256)).value, "x");
  }
}

TEST(CliUsage, WrongUsageFailsWithStatusTwoAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* what;  // expected in the first line of standard error
  };
  const std::vector<Case> cases = {
      {{}, "a command is required: keygen, seal, open or reseal"},
      {{"encrypt"}, "encrypt"},
      {{"seal", "--key", kKey128.substr(0, 8)}, "--key"},
      {{"seal", "file", "extra"}, "extra"},
      {{"seal", "--wrap", "0"}, "--wrap"},
      {{"seal", "--wrap", "-3"}, "--wrap"},
      {{"seal", "--wrap", "x"}, "--wrap"},
      {{"seal", "--wrap"}, "--wrap"},
      {{"seal", "--key-file", "a", "--key-file", "b"}, "--key-file"},
      {{"keygen", "--size", "20"}, "20"},
      {{"keygen", "--size", "0"}, "0"},
      {{"keygen", "--associated-data", "x"}, "--associated-data"},
      {{"open", "--wrap", "64"}, "--wrap"},
      {{"seal", "open", "file"}, "file"},
      // A key typed where it never belongs is refused without being repeated.
      {{"seal", "--key", kKey256}, "--key"},
      {{"seal", "--key=" + kKey256}, "--key"},
      {{"open", "file", kKey128}, "(not shown)"},
      {{"seal", "--wrap", kKey192}, "--wrap"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome outcome = RunCli({c.args, KeyEnv(kKey256), "text"});
    EXPECT_EQ(outcome.ExitCode(), 2);
    EXPECT_EQ(outcome.out, "");
    for (const std::string& key : {kKey128, kKey192, kKey256}) {
      EXPECT_EQ(outcome.err.find(key), std::string::npos) << outcome.err;
    }
    const std::string firstLine = outcome.err.substr(0, outcome.err.find('\n'));
    EXPECT_TRUE(firstLine.starts_with("noltcrypt: ")) << outcome.err;
    EXPECT_NE(firstLine.find(c.what), std::string::npos) << outcome.err;
    // One line, and one that names the help: no help dump.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 2) << outcome.err;
    EXPECT_NE(outcome.err.find("' for usage.\n"), std::string::npos) << outcome.err;
  }
}

TEST(CliUsage, HelpAndVersionGoToStandardOutput) {
  const Outcome version = RunCli({{"--version"}, {}, ""});
  ExpectSuccess(version);
  EXPECT_EQ(version.out, "noltcrypt " + std::string(kVersion) + "\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {"Usage: noltcrypt", "keygen", "seal", "open", "reseal", "NOLTCRYPT_KEY"}},
      {{"-h"}, {"Usage: noltcrypt", "keygen", "seal", "open", "reseal"}},
      {{"keygen", "--help"}, {"Usage: noltcrypt keygen", "--size"}},
      {{"seal", "--help"}, {"Usage: noltcrypt seal", "--associated-data", "--wrap", "--key-file"}},
      {{"open", "-h"}, {"Usage: noltcrypt open", "--associated-data", "--key-file"}},
      {{"reseal", "--help"}, {"Usage: noltcrypt reseal", "--wrap", "--key-file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome outcome = RunCli({c.args, {}, ""});
    ExpectSuccess(outcome);
    EXPECT_TRUE(outcome.out.ends_with(".\n")) << outcome.out;
    for (const std::string& mention : c.mentions) {
      EXPECT_NE(outcome.out.find(mention), std::string::npos) << mention << "\n" << outcome.out;
    }
  }
}

class CliKeyFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/noltcrypt-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& path : files_) std::remove(path.c_str());
    rmdir(dir_.c_str());
  }
  std::string File(const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/key" + std::to_string(files_.size());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(fchmod(fd, mode), 0);
    close(fd);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(CliKeyFile, TakesTheKeyFromAFileAndWarnsWhenOthersMayReadIt) {
  struct Case {
    const char* name;
    mode_t mode;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"owner only", 0600, false},
      {"owner read-only", 0400, false},
      {"group may read", 0640, true},
      {"anyone may read", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(kKey192 + "\n", c.mode);
    const std::string warning = c.warns
                                    ? "noltcrypt: warning: key file " + path +
                                          " can be read by others than its owner (chmod 600 it)\n"
                                    : "";
    // The file wins over the environment.
    const Outcome sealed = RunCli({{"seal", "--key-file", path}, KeyEnv(kOtherKey), "from a file"});
    EXPECT_EQ(sealed.ExitCode(), 0);
    EXPECT_EQ(sealed.err, warning);
    EXPECT_EQ(Decrypt(SealedLine(sealed), test::FromHex(kKey192)).value, "from a file");
    const Outcome opened = RunCli({{"open", "--key-file=" + path}, {}, sealed.out});
    EXPECT_EQ(opened.ExitCode(), 0);
    EXPECT_EQ(opened.err, warning);
    EXPECT_EQ(opened.out, "from a file");
  }
}

TEST_F(CliKeyFile, AnUnreadableOrMalformedFileIsAUsageError) {
  const std::string missing = dir_ + "/missing";
  const std::string shortKey = File(kKey128.substr(2) + "\n");
  const std::string notHex = File(std::string(64, 'x'));
  const std::string good = File(kKey256);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"seal", "--key-file", missing},
       "noltcrypt: key file " + missing + ": No such file or directory\n"},
      {{"seal", "--key-file", dir_}, "noltcrypt: key file " + dir_ + ": Is a directory\n"},
      {{"open", "--key-file", shortKey},
       "noltcrypt: key file " + shortKey +
           ": has 30 characters; a key is 32, 48 or 64 hexadecimal digits\n"},
      // Every file must be good, not only the first.
      {{"open", "--key-file", good, "--key-file", notHex},
       "noltcrypt: key file " + notHex +
           ": holds a character that is not a hexadecimal digit (0-9, a-f, A-F)\n"},
      {{"reseal", "--key-file", good, "--key-file", missing},
       "noltcrypt: key file " + missing + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ExpectFailure(RunCli({c.args, KeyEnv(kKey256), "text"}), 2, c.err);
  }
}

TEST_F(CliKeyFile, OpenTriesEveryKeyAndResealMovesATextToTheFirst) {
  const std::vector<std::string> keys = {kKey256, kKey128, kOtherKey};
  std::vector<std::string> args;
  for (const std::string& key : keys) {
    args.emplace_back("--key-file");
    args.push_back(File(key + "\n"));
  }
  args.emplace_back("--associated-data=doc");
  const auto withCommand = [&args](const char* command) {
    std::vector<std::string> all = {command};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sealed under key " << i);
    const std::string text = "text " + std::to_string(i);
    const std::string sealed = Encrypt(text, test::FromHex(keys[i]), "doc").value;
    const Outcome opened = RunCli({withCommand("open"), {}, sealed + "\n"});
    ExpectSuccess(opened);
    EXPECT_EQ(opened.out, text);

    std::vector<std::string> resealArgs = withCommand("reseal");
    resealArgs.emplace_back("--wrap=20");
    const Outcome resealed = RunCli({resealArgs, {}, sealed});
    ExpectSuccess(resealed);
    EXPECT_NE(resealed.out.find('\n'), resealed.out.size() - 1) << "not wrapped";
    // Now under the first key alone, with the same associated data, and a fresh nonce.
    EXPECT_EQ(Decrypt(resealed.out, test::FromHex(keys[0]), "doc").value, text);
    if (i != 0) {
      EXPECT_TRUE(Decrypt(resealed.out, test::FromHex(keys[i]), "doc").error);
    }
    EXPECT_NE(resealed.out.substr(0, 16), sealed.substr(0, 16));
  }

  const std::string underNone = Encrypt("x", test::FromHex(kKey192), "doc").value;
  for (const char* command : {"open", "reseal"}) {
    SCOPED_TRACE(command);
    ExpectFailure(RunCli({withCommand(command), {}, underNone}), 1,
                  "noltcrypt: opening: gcm: message authentication failed\n");
    ExpectFailure(RunCli({withCommand(command), {}, "AAAA!AAA"}), 1,
                  "noltcrypt: opening: illegal base64 data at input byte 4\n");
  }
}

TEST(CliOutput, AStandardOutputThatFailsEndsWithStatusOneAndAMessage) {
  const std::string sealed = Encrypt(Pattern(1 << 20), test::FromHex(kKey256)).value;
  struct Case {
    const char* name;
    Stdout out;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"closed", Stdout::kClosed, "Bad file descriptor"},
      {"full", Stdout::kFull, "No space left on device"},
      {"reader gone", Stdout::kReaderGone, "Broken pipe"},
  };
  for (const Case& c : cases) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> runs = {
        {{"keygen"}, ""}, {{"seal"}, Pattern(1 << 20)}, {{"open"}, sealed}, {{"reseal"}, sealed},
        {{"--help"}, ""}, {{"--version"}, ""},
    };
    for (const auto& [args, input] : runs) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << args.front());
      Invocation run{args, KeyEnv(kKey256), input};
      run.out = c.out;
      const Outcome outcome = RunCli(run);
      EXPECT_FALSE(WIFSIGNALED(outcome.status)) << "killed by signal " << WTERMSIG(outcome.status);
      EXPECT_EQ(outcome.ExitCode(), 1);
      EXPECT_EQ(outcome.err, "noltcrypt: writing standard output: " + c.reason + "\n");
    }
  }
}

TEST_F(CliKeyFile, AClosedStandardInputIsAFailedSealNotTheKeyFile) {
  const std::string path = File(kKey256 + "\n");
  for (const char* command : {"seal", "open", "reseal"}) {
    SCOPED_TRACE(command);
    Invocation run{{command, "--key-file", path}, {}, ""};
    run.in = Stdin::kClosed;
    ExpectFailure(RunCli(run), 1, "noltcrypt: reading standard input: Bad file descriptor\n");
  }
}

}  // namespace
}  // namespace noltcrypt
