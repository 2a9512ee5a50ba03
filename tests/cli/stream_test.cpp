// SPDX-License-Identifier: Apache-2.0
// The built command on big inputs, from and to files and pipes: bounded memory, nothing
// written from an altered text, the sealed text's line width, progress on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt {
namespace {

namespace fs = std::filesystem;

// The path is a macro that the build defines as a string literal; the tests run that binary as a
// separate process and use the library only to check its results.
constexpr const char* kCli = NOLTCRYPT_CLI_BINARY;
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Stands for a key that did not seal the text: the altered-text cases use it as the wrong key, and
// the reseal test as the new one.
const std::string kOtherKeyHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
constexpr std::size_t kMiB = std::size_t{1} << 20;
// Past the command's in-memory limit (16 MiB of sealed text), so that open spools.
constexpr std::size_t kSpooled = 20 * kMiB + 5;

// With kFile the command's descriptor is the file itself, so it can learn the size and read again;
// with kPipe a Pump thread carries the bytes between the file and a pipe, so it can do neither.
enum class Via { kFile, kPipe };

// `exit` stays -1 when the setup fails and is also -1 when a signal ended the command. 125 and 127
// come from the forked child, when dup2 or execve failed. `err` is everything read from standard
// error or from the terminal in its place.
struct Done {
  int exit = -1;
  std::string err;
  long maxRssKiB = 0;
};

// A folder of its own under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs a writable buffer, and path_ can be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "noltcrypt-stream-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // The destructor deletes the folder, so a copy would delete it while the other object still used
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The overload with an error code reports a failed removal there, where the other one would
    // throw out of a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Gives a string and not a path, so that the result can be appended to text such as "TMPDIR="
  // and stored directly in Run's fields.
  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns void because ASSERT_TRUE needs that. A failure here leaves only this function; the
// calling test goes on and is marked as failed.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so callers check
// the exit code or the size as well.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of `n` bytes of any value, quickly: a random MiB repeated with a counter in it.
void MakeText(const std::string& path, std::size_t n, unsigned seed) {
  const std::string block = test::RandomText(kMiB, seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // For 3 MiB + 1 bytes this writes four pieces, the last of one byte; for 0 it writes none and
  // leaves an empty file. The counter makes the pieces differ, so that a MiB lost, repeated or out
  // of order shows up in the comparison.
  for (std::size_t at = 0, i = 0; at < n; at += kMiB, ++i) {
    std::string piece = block.substr(0, std::min(kMiB, n - at));
    // The last piece may be shorter than the counter, hence the smaller of the two sizes.
    std::memcpy(piece.data(), &i, std::min(sizeof i, piece.size()));
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  ASSERT_TRUE(out.good());
}

// Copies from one descriptor to another until the end, then closes both.
void Pump(int from, int to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A write to a pipe may take only part of the buffer, so the rest is offered again from `done`
    // on.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // Typically EPIPE, because the command stopped reading. What is left is dropped without a
      // test failure: the exit code and messages are what the tests judge.
      if (w < 0) {
        close(from);
        close(to);
        return;
      }
      done += w;
    }
  }
  // Closing `to` is what tells a command reading from the pipe that its input has ended; without
  // it, it would wait forever.
  close(from);
  close(to);
}

// The tests fill this by position, so the order of the fields matters. Braces that stop early keep
// the defaults: files both ways, kKeyHex as the key, no terminal.
struct Run {
  std::vector<std::string> args;
  std::string in;   // a file
  std::string out;  // a file
  Via inVia = Via::kFile;
  Via outVia = Via::kFile;
  // The command's whole environment, since execve gets nothing else. An explicit `{}` in this
  // place means an empty environment, not this default.
  std::vector<std::string> env = {"NOLTCRYPT_KEY=" + kKeyHex};
  bool errOnTerminal = false;
};

// Runs the command once and returns when it has ended and its output file is complete. Both files
// are opened here, whatever the route; for a pipe, a thread moves the bytes while this thread
// collects standard error. SIGPIPE stays ignored in the test process afterwards, and in the
// command too, because an ignored signal remains ignored across execve.
Done RunCli(const Run& run) {
  // The command may stop reading early; the feeding thread sees EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  Done done;
  const int inFile = open(run.in.c_str(), O_RDONLY | O_CLOEXEC);
  // O_TRUNC empties what an earlier run left, so a size of 0 after a failed run means that this
  // run wrote nothing.
  const int outFile = open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (inFile < 0 || outFile < 0) {
    ADD_FAILURE() << "cannot open " << run.in << " or " << run.out;
    return done;
  }
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  // O_CLOEXEC keeps the original descriptors out of the command, which gets just the copies dup2
  // makes. Were it to inherit inPipe[1], it would hold its own input open and never see the end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0 ||
      (run.errOnTerminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)) {
    ADD_FAILURE() << "pipe2 or openpty failed";
    return done;
  }
  // openpty has no flag for close-on-exec, so it is set afterwards. `master` is still -1 when no
  // terminal was asked for.
  if (master >= 0) {
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  const int childIn = run.inVia == Via::kFile ? inFile : inPipe[0];
  const int childOut = run.outVia == Via::kFile ? outFile : outPipe[1];
  const int childErr = run.errOnTerminal ? slave : errPipe[1];
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env = run.env;
  // The pointers refer to the strings in `argv` and `env`, which must not change from here on. All
  // of it is built before the fork, so that the child has nothing to allocate before execve.
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit and not exit: the child is a copy of the test process and must not flush its buffers
    // or run its exit handlers.
    if (dup2(childIn, 0) < 0 || dup2(childOut, 1) < 0 || dup2(childErr, 2) < 0) _exit(125);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  // The parent must give up the command's ends. While it held a write end, the drainer and the
  // loop over standard error would never see the end; while it held inPipe[0], the feeder would
  // block on a full pipe and not get EPIPE.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (slave >= 0) close(slave);
  std::thread feeder;
  std::thread drainer;
  // The threads start after the fork, and each Pump owns the two descriptors it is given and
  // closes them. On the file route nobody here needs them, so they are closed at once.
  if (run.inVia == Via::kPipe) {
    feeder = std::thread(Pump, inFile, inPipe[1]);
  } else {
    close(inFile);
    close(inPipe[1]);
  }
  if (run.outVia == Via::kPipe) {
    drainer = std::thread(Pump, outPipe[0], outFile);
  } else {
    close(outFile);
    close(outPipe[0]);
  }
  // Standard error is read to its end before wait4. The other way round, a command that filled the
  // pipe would block in its write while this process waited for it to exit.
  const int errFd = run.errOnTerminal ? master : errPipe[0];
  char buf[4096];
  for (;;) {
    const ssize_t n = read(errFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a pty's master reads EIO once the child is gone
    done.err.append(buf, static_cast<std::size_t>(n));
  }
  close(errFd);
  int status = 0;
  rusage usage = {};
  // wait4 reports the usage of this one child, where getrusage for children would give the largest
  // peak of all the runs so far. ru_maxrss is in KiB on Linux.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Until the drainer is joined, the tail of the output may not be in the file yet. The feeder
  // ends too, since the pipe has no reader once the command is gone.
  if (feeder.joinable()) feeder.join();
  if (drainer.joinable()) drainer.join();
  done.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done.maxRssKiB = usage.ru_maxrss;
  return done;
}

std::vector<std::uint8_t> KeyBytes(const std::string& hex) { return test::FromHex(hex); }

const char* Name(Via via) { return via == Via::kFile ? "file" : "pipe"; }

TEST(CliStream, RoundTripsFromAndToFilesAndPipes) {
  const TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 3 * kMiB + 1, kSpooled}) {
    MakeText(dir / "text", size, static_cast<unsigned>(size));
    const std::string text = ReadFile(dir / "text");
    for (const Via in : {Via::kFile, Via::kPipe}) {
      for (const Via out : {Via::kFile, Via::kPipe}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, in " + Name(in) + ", out " + Name(out));
        const Done sealed = RunCli({{"seal"}, dir / "text", dir / "sealed", in, out});
        ASSERT_EQ(sealed.exit, 0) << sealed.err;
        EXPECT_EQ(sealed.err, "");
        const std::string line = ReadFile(dir / "sealed");
        // The extra one is the line feed. With the first line feed found at the last position, the
        // text is a single line.
        ASSERT_EQ(line.size(), SealedTextSize(size) + 1);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        EXPECT_EQ(Decrypt(line, KeyBytes(kKeyHex)).value, text);

        const Done opened = RunCli({{"open"}, dir / "sealed", dir / "opened", in, out});
        ASSERT_EQ(opened.exit, 0) << opened.err;
        EXPECT_EQ(opened.err, "");
        // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 20 MiB.
        EXPECT_TRUE(ReadFile(dir / "opened") == text);
      }
    }
  }
}

TEST(CliStream, WrapsLinesAndOpensWrappedTextWhateverItsSize) {
  const TempDir dir;
  MakeText(dir / "text", kSpooled, 4);
  for (const std::string wrap : {"1", "64", "76", "1000000"}) {
    SCOPED_TRACE("--wrap " + wrap);
    const Done sealed = RunCli({{"seal", "--wrap", wrap}, dir / "text", dir / "sealed"});
    ASSERT_EQ(sealed.exit, 0) << sealed.err;
    const std::string text = ReadFile(dir / "sealed");
    const std::size_t width = std::stoul(wrap);
    std::size_t lines = 0;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size(); ++lines) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "the last line ends in a line feed";
      const std::size_t n = end - at;
      // With width 2, "AB\nC\n" gives a line of 2 at 0, which must be full because more text
      // follows, and a line of 1 at 3, which ends the text and may be short.
      if (end + 1 < text.size()) {
        ASSERT_EQ(n, width) << "line " << lines;
      } else {
        // Refuses an empty last line, which a line feed too many would leave when the length is an
        // exact multiple of the width.
        ASSERT_GE(n, 1U);
        ASSERT_LE(n, width);
      }
      chars += n;
      at = end + 1;
    }
    EXPECT_EQ(chars, SealedTextSize(kSpooled));
    const Done opened = RunCli({{"open"}, dir / "sealed", dir / "opened", Via::kPipe});
    ASSERT_EQ(opened.exit, 0) << opened.err;
    EXPECT_TRUE(ReadFile(dir / "opened") == ReadFile(dir / "text"));
  }
}

// An altered text that must be spooled: exit 1 and not one byte out, from a file or a pipe,
// for open and reseal, with the library's own message.
TEST(CliStream, AnAlteredBigTextWritesNothing) {
  const TempDir dir;
  MakeText(dir / "text", kSpooled, 5);
  ASSERT_EQ(RunCli({{"seal", "--wrap", "76"}, dir / "text", dir / "sealed"}).exit, 0);
  const std::string sealed = ReadFile(dir / "sealed");
  struct Case {
    const char* name;
    std::string text;
    std::string why;
    std::vector<std::string> env;
  };
  const std::string key = "NOLTCRYPT_KEY=" + kKeyHex;
  // A character that carries six bits of its own (never a line break, the padding, or the
  // character before it whose low bits are spare): the first at or after `at`, or the
  // sixth from the end.
  const auto altered = [&](std::optional<std::size_t> at) {
    // In the backward search, a tail of `ABCDEFG=\n` skips the line feed and the `=`, counts G, F,
    // E, D, C and B, and so picks B.
    std::string text = sealed;
    std::size_t i = at.value_or(text.size());
    if (at) {
      while (text[i] == '\n') ++i;
    } else {
      for (int found = 0; found < 6;) found += text[--i] != '\n' && text[i] != '=' ? 1 : 0;
    }
    // Always a change, and always to a character of the base64 alphabet, so the text still decodes
    // and the failure has to come from authentication.
    text[i] = text[i] == 'A' ? 'g' : 'A';
    return text;
  };
  const std::string middle = altered(sealed.size() / 2);
  const std::string tag = altered(std::nullopt);
  std::string bad = sealed;
  // `*` is outside the base64 alphabet. So close to the end, it is met only after nearly all of
  // the text has been taken in.
  bad[sealed.size() - 1000] = '*';
  // Cutting 5 characters removes the final line feed and one whole group of four; lines of 76 hold
  // whole groups, so what remains still decodes and fails only at authentication.
  const std::vector<Case> cases = {
      {"one character in the middle", middle, "gcm: message authentication failed", {key}},
      {"one character of the tag", tag, "gcm: message authentication failed", {key}},
      {"cut short by one group",
       sealed.substr(0, sealed.size() - 5),
       "gcm: message authentication failed",
       {key}},
      {"not base64 near the end", bad, Decrypt(bad, KeyBytes(kKeyHex)).error.message(), {key}},
      {"another key",
       sealed,
       "gcm: message authentication failed",
       {"NOLTCRYPT_KEY=" + kOtherKeyHex}},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "altered", c.text);
    for (const std::string command : {"open", "reseal"}) {
      for (const Via in : {Via::kFile, Via::kPipe}) {
        for (const Via out : {Via::kFile, Via::kPipe}) {
          SCOPED_TRACE(std::string(c.name) + ", " + command + ", in " + Name(in) + ", out " +
                       Name(out));
          const Done done = RunCli({{command}, dir / "altered", dir / "out", in, out, c.env});
          EXPECT_EQ(done.exit, 1);
          // The hint belongs to failed authentication alone; a decoding error is expected to
          // appear with the library's message and nothing more.
          const std::string hint =
              c.why == "gcm: message authentication failed"
                  ? " (wrong key, other associated data, or the text was altered or cut)"
                  : "";
          EXPECT_EQ(done.err, "noltcrypt: opening: " + c.why + hint + "\n");
          EXPECT_EQ(fs::file_size(dir / "out"), 0U);
        }
      }
    }
  }
}

TEST(CliStream, ResealsABigTextUnderTheFirstKey) {
  const TempDir dir;
  MakeText(dir / "text", kSpooled, 6);
  ASSERT_EQ(RunCli({{"seal"}, dir / "text", dir / "sealed"}).exit, 0);
  WriteFile(dir / "new.key", kOtherKeyHex + "\n");
  WriteFile(dir / "old.key", kKeyHex + "\n");
  chmod((dir / "new.key").c_str(), 0600);
  chmod((dir / "old.key").c_str(), 0600);
  // The empty environment leaves the two key files as the only source of keys. The new key is
  // given first and seals; the text was sealed under the old one, given second.
  const Done resealed = RunCli(
      {{"reseal", "--wrap", "64", "--key-file", dir / "new.key", "--key-file", dir / "old.key"},
       dir / "sealed",
       dir / "resealed",
       Via::kPipe,
       Via::kPipe,
       {}});
  ASSERT_EQ(resealed.exit, 0) << resealed.err;
  const std::string text = ReadFile(dir / "resealed");
  // 64 characters and then the line feed, at index 64 of the first 65.
  EXPECT_EQ(text.substr(0, 65).find('\n'), 64U);
  EXPECT_TRUE(Decrypt(text, KeyBytes(kOtherKeyHex)).value == ReadFile(dir / "text"));
  // Opening under the old key must fail, or the text would merely have been passed on.
  EXPECT_TRUE(Decrypt(text, KeyBytes(kKeyHex)).error);
}

TEST(CliStream, TheSpoolIsUnnamedAndInTmpdirAndOnlyForPipes) {
  const TempDir dir;
  MakeText(dir / "text", kSpooled, 7);
  ASSERT_EQ(RunCli({{"seal"}, dir / "text", dir / "sealed"}).exit, 0);
  fs::create_directory(dir / "spool");
  const std::string tmpdir = "TMPDIR=" + (dir / "spool");
  const Done opened = RunCli({{"open"},
                              dir / "sealed",
                              dir / "opened",
                              Via::kPipe,
                              Via::kFile,
                              {"NOLTCRYPT_KEY=" + kKeyHex, tmpdir}});
  ASSERT_EQ(opened.exit, 0) << opened.err;
  // Shows that no named file is left behind. That the spool really goes to TMPDIR is shown by the
  // next run, which fails because the folder is missing.
  EXPECT_TRUE(fs::is_empty(dir / "spool"));
  // From a pipe there is no other way; a file is read twice instead.
  const std::vector<std::string> nowhereEnv = {"NOLTCRYPT_KEY=" + kKeyHex,
                                               "TMPDIR=" + (dir / "missing")};
  const Done nowhere =
      RunCli({{"open"}, dir / "sealed", dir / "opened", Via::kPipe, Via::kFile, nowhereEnv});
  EXPECT_EQ(nowhere.exit, 1);
  EXPECT_EQ(nowhere.err, "noltcrypt: making a spool file: " + (dir / "missing") +
                             ": No such file or directory\n");
  // The run before left the whole text in this file; it was emptied when opened for this run and
  // nothing was written since.
  EXPECT_EQ(fs::file_size(dir / "opened"), 0U);
  // The same unusable TMPDIR does no harm here, which shows that input from a file needs no spool.
  const Done fromFile =
      RunCli({{"open"}, dir / "sealed", dir / "opened", Via::kFile, Via::kFile, nowhereEnv});
  EXPECT_EQ(fromFile.exit, 0) << fromFile.err;
  EXPECT_TRUE(ReadFile(dir / "opened") == ReadFile(dir / "text"));
}

// Memory does not grow with the input: 160 MiB through a pipe and from a file each way,
// in less than the 64 MiB that holding even half of it would take.
TEST(CliStream, PeakMemoryStaysBoundedWhateverTheSize) {
#ifdef NOLTCRYPT_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory is not the command's";
#endif
  const TempDir dir;
  MakeText(dir / "text", 160 * kMiB, 8);
  for (const Via in : {Via::kFile, Via::kPipe}) {
    SCOPED_TRACE(std::string("from a ") + Name(in));
    const Done sealed = RunCli({{"seal"}, dir / "text", dir / "sealed", in, Via::kPipe});
    ASSERT_EQ(sealed.exit, 0) << sealed.err;
    // The limit is in KiB: 64 * 1024 is 64 MiB, against a text of 160 MiB and a sealed text that
    // is longer still.
    EXPECT_LT(sealed.maxRssKiB, 64 * 1024);
    const Done opened = RunCli({{"open"}, dir / "sealed", dir / "opened", in, Via::kPipe});
    ASSERT_EQ(opened.exit, 0) << opened.err;
    EXPECT_LT(opened.maxRssKiB, 64 * 1024);
    EXPECT_EQ(fs::file_size(dir / "opened"), 160 * kMiB);
  }
  // The bytes are compared once, after the loop, so they are those of the pipe round; the file
  // round is checked by its size.
  EXPECT_TRUE(ReadFile(dir / "opened") == ReadFile(dir / "text"));
}

// One line redrawn in place on a terminal, with percent when the size is known; nothing when
// standard error is not a terminal, or when the input is small.
TEST(CliStream, ProgressOnATerminalOnly) {
  const TempDir dir;
  MakeText(dir / "text", 65 * kMiB, 9);
  const Done sealed = RunCli({{"seal"},
                              dir / "text",
                              dir / "sealed",
                              Via::kFile,
                              Via::kFile,
                              {"NOLTCRYPT_KEY=" + kKeyHex},
                              true});
  EXPECT_EQ(sealed.exit, 0);
  // A terminal turns "\n" into "\r\n" on output.
  EXPECT_EQ(sealed.err.rfind("\rnoltcrypt: sealing ", 0), 0U) << sealed.err;
  EXPECT_NE(sealed.err.find("\rnoltcrypt: sealing 100% 65.0 of 65.0 MiB, "), std::string::npos)
      << sealed.err;
  EXPECT_TRUE(sealed.err.ends_with(" MiB/s\r\n")) << sealed.err;
  // Redrawing uses carriage returns, so the only line feed is the one that closes the finished
  // line.
  EXPECT_EQ(sealed.err.find('\n'), sealed.err.size() - 1) << "one line";

  const Done piped = RunCli({{"seal"},
                             dir / "text",
                             dir / "sealed2",
                             Via::kPipe,
                             Via::kFile,
                             {"NOLTCRYPT_KEY=" + kKeyHex},
                             true});
  EXPECT_EQ(piped.exit, 0);
  EXPECT_NE(piped.err.find("noltcrypt: sealing 65.0 MiB, "), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find('%'), std::string::npos) << "no size, no percent";

  const Done opened = RunCli({{"open"},
                              dir / "sealed",
                              dir / "opened",
                              Via::kFile,
                              Via::kFile,
                              {"NOLTCRYPT_KEY=" + kKeyHex},
                              true});
  EXPECT_EQ(opened.exit, 0);
  // Opening from a file reads it twice, and each pass has its own label: first verifying, then
  // writing.
  EXPECT_NE(opened.err.find("\rnoltcrypt: verifying "), std::string::npos) << opened.err;
  EXPECT_NE(opened.err.find("\rnoltcrypt: writing 100% 65.0 of 65.0 MiB"), std::string::npos);
  EXPECT_EQ(opened.err.find('\n'), opened.err.size() - 1) << "one line";
  EXPECT_TRUE(ReadFile(dir / "opened") == ReadFile(dir / "text"));

  // Each round has one reason for silence: first the 65 MiB text without a terminal, then 3 MiB
  // with one.
  for (const bool terminal : {false, true}) {
    const std::string small = terminal ? dir / "small" : dir / "text";
    if (terminal) MakeText(small, 3 * kMiB, 10);
    const Done quiet = RunCli({{"seal"},
                               small,
                               dir / "sealed3",
                               Via::kFile,
                               Via::kFile,
                               {"NOLTCRYPT_KEY=" + kKeyHex},
                               terminal});
    EXPECT_EQ(quiet.exit, 0);
    EXPECT_EQ(quiet.err, "") << (terminal ? "small input" : "not a terminal");
  }
}

}  // namespace
}  // namespace noltcrypt
