// SPDX-License-Identifier: Apache-2.0
// Runs command-line test scripts: runner PROGRAM SCRIPT...
//
// A script is a list of lines, one directive each; '#' starts a comment line. Each `run`
// starts PROGRAM in a fresh working directory shared by the script ($WORK), and the lines
// after it check that run. What a run's checks leave unsaid must hold too: status 0, an
// empty standard output, an empty standard error. No key set in NOLTCRYPT_KEY or named by
// `secret` may show in either stream, in either case.
//
// `stdout ~REGEX` and `stderr ~REGEX` take the rest of the line as an ECMAScript pattern,
// searched for in the stream, backslashes and all. Other words are split at spaces; 'single' and
// "double" quotes group, and inside words \n \r \t
// \\ \" \' \xHH and \s (a space) are escapes. ${NAME} is a variable set by `set`, or one of
// VERSION (the library's), WORK, CPUS (how many CPUs this process may use), NONHEX (every byte
// value but NUL that is not a hex digit), and ${REPEAT:N:TEXT} is TEXT N times.
//
//   set NAME VALUE            a variable
//   pattern NAME REST         a variable holding the rest of the line as written, for patterns
//   env NAME=VALUE | unenv NAME     the child's environment (it starts empty)
//   secret TEXT               never to be shown
//   file NAME TEXT            write a file in $WORK
//   gen NAME N [SEED]         N pseudo-random bytes; `gen NAME allbytes` every byte value
//   chmod MODE NAME | fifo NAME | mkdir NAME
//   sealfile NAME KEY SRC [AD]       the library's sealed text of SRC
//   stdin NAME | stdin-file NAME | stdin closed    for the next run: a pipe, a file, none
//   stdin-path NAME           for the next run: file NAME itself, opened for reading
//   signal-while-reading SIG  for the next run: standard input held open, and the signal
//                             (a number) sent once the child waits in a read of it
//   read-fifo NAME DST        for the next run: FIFO NAME read to its end into file DST
//   link NAME TO              a symbolic link NAME to TO
//   device NAME null|full     a character device like /dev/null or /dev/full, made in $WORK
//                             (as root; otherwise a link to the system's own)
//   kind NAME file|link|fifo|char     what NAME is, not following a link
//   stdout-to closed|full|gone       for the next run
//   cpus first|last|three            for the next run: its affinity set
//   at-pread NAME alter AT | at-pread NAME cut N    for the next run: as it first preads file
//                             NAME, its byte AT becomes another base64 character ('A' becomes
//                             'B', anything else 'A'), or it is cut to N bytes
//   run ARGS...
//   status N
//   stdout TEXT | stdout ~REGEX | stdout any | stdout-file NAME     (stderr alike)
//   save NAME                 the last run's standard output as a file, checked through it
//   load NAME                 file NAME stands for the last standard output in the checks after
//   decrypts KEY SRC [AD]     the last standard output opens, with the library, to SRC
//   decrypts-lines KEY SRC [AD]      each output line opens to the same line of SRC
//   decrypts-after PREFIX KEY TEXT   the rest of the output line starting with PREFIX
//   cat DST SRC...            SRC files one after the other
//   cut DST SRC N             the first N bytes of SRC
//   poke DST SRC AT TEXT      SRC with TEXT written over it from byte AT
//   append NAME TEXT | wrap DST SRC WIDTH EOL       (EOL ends every WIDTH bytes of SRC)
//   cmp A B | differ A B | mode NAME MODE | exists NAME | missing NAME | files NAME...
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../test_util.hpp"
#include "child.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Visible(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, 600)) {
    if (c == '\n') {
      shown += "\\n";
    } else if (std::isprint(static_cast<unsigned char>(c)) != 0) {
      shown += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      shown += hex;
    }
  }
  return text.size() > 600 ? shown + "..." : shown;
}

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

const std::set<std::string> kVerbs = {"set",
                                      "env",
                                      "unenv",
                                      "secret",
                                      "file",
                                      "gen",
                                      "chmod",
                                      "fifo",
                                      "mkdir",
                                      "sealfile",
                                      "stdin",
                                      "stdin-file",
                                      "stdout-to",
                                      "cpus",
                                      "run",
                                      "status",
                                      "stdout",
                                      "stderr",
                                      "stdout-file",
                                      "stderr-file",
                                      "save",
                                      "decrypts",
                                      "decrypts-lines",
                                      "decrypts-after",
                                      "differ",
                                      "cat",
                                      "cut",
                                      "poke",
                                      "append",
                                      "wrap",
                                      "load",
                                      "cmp",
                                      "mode",
                                      "exists",
                                      "missing",
                                      "files",
                                      "at-pread",
                                      "stdin-path",
                                      "signal-while-reading",
                                      "read-fifo",
                                      "link",
                                      "kind",
                                      "device"};

class Script {
 public:
  Script(std::string program, std::string path)
      : program_(std::move(program)), path_(std::move(path)) {}

  // True when every check held.
  bool Run() {
    char pattern[] = "/tmp/noltcrypt-script-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return Fail("cannot make a working directory");
    work_ = pattern;
    std::ifstream in(path_);
    if (!in) return Fail("cannot read the script");
    for (std::string line; std::getline(in, line);) {
      ++number_;
      if (line.empty() || line.front() == '#') continue;
      std::vector<std::string> words;
      if (line.starts_with("pattern ")) {
        const std::size_t space = line.find(' ', 8);
        vars_[line.substr(8, space - 8)] =
            space == std::string::npos ? "" : Expand(line.substr(space + 1));
        continue;
      }
      if (line.starts_with("stdout ~") || line.starts_with("stderr ~")) {
        // A pattern is the rest of the line as written: its backslashes are the regex's.
        Directive({line.substr(0, 6), Expand(line.substr(7))});
        continue;
      }
      if (!Split(line, words)) {
        Fail("cannot read this line");
        continue;
      }
      if (!words.empty()) Directive(words);
    }
    Finish();
    std::filesystem::remove_all(work_);
    return failures_ == 0;
  }

 private:
  bool Fail(const std::string& what) {
    ++failures_;
    std::cerr << path_ << ":" << number_ << ": " << what << "\n";
    return false;
  }

  std::string Expand(const std::string& word) {
    std::string out;
    for (std::size_t at = 0; at < word.size();) {
      if (word.compare(at, 2, "${") != 0) {
        out += word[at++];
        continue;
      }
      const std::size_t end = word.find('}', at);
      const std::string name = word.substr(at + 2, end - at - 2);
      at = end == std::string::npos ? word.size() : end + 1;
      if (name == "VERSION") {
        out += kVersion;
      } else if (name == "WORK") {
        out += work_;
      } else if (name == "CPUS") {
        out += std::to_string(AllowedCpus().size());
      } else if (name == "NONHEX") {
        for (int c = 1; c < 256; ++c) {
          if (std::isxdigit(c) == 0) out += static_cast<char>(c);
        }
      } else if (name.starts_with("REPEAT:")) {
        const std::size_t colon = name.find(':', 7);
        const std::size_t n = std::stoul(name.substr(7, colon - 7));
        for (std::size_t i = 0; i < n; ++i) out += name.substr(colon + 1);
      } else if (const auto v = vars_.find(name); v != vars_.end()) {
        out += v->second;
      } else {
        Fail("no variable " + name);
      }
    }
    return out;
  }

  bool Split(const std::string& line, std::vector<std::string>& words) {
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote == 0 && c == ' ') {
        if (inWord) words.push_back(Expand(word));
        word.clear();
        inWord = false;
        continue;
      }
      inWord = true;
      if (quote == 0 && (c == '\'' || c == '"')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size()) {
        const char e = line[++i];
        switch (e) {
          case 'n':
            word += '\n';
            break;
          case 'r':
            word += '\r';
            break;
          case 't':
            word += '\t';
            break;
          case 's':
            word += ' ';
            break;
          case 'x':
            word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
          default:
            word += e;
        }
      } else {
        word += c;
      }
    }
    if (quote != 0) return false;
    if (inWord) words.push_back(Expand(word));
    return true;
  }

  std::string Path(const std::string& name) const {
    return name.starts_with("/") ? name : work_ + "/" + name;
  }

  void Directive(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    const auto need = [&](std::size_t n) {
      if (w.size() >= n + 1) return true;
      Fail(verb + " needs " + std::to_string(n) + " arguments");
      return false;
    };
    if (verb == "set" && need(2)) {
      vars_[w[1]] = w[2];
    } else if (verb == "env" && need(1)) {
      const std::string name = w[1].substr(0, w[1].find('='));
      Unenv(name);
      env_.push_back(w[1]);
      if (name == "NOLTCRYPT_KEY") AddSecret(w[1].substr(name.size() + 1));
    } else if (verb == "unenv" && need(1)) {
      Unenv(w[1]);
    } else if (verb == "secret" && need(1)) {
      AddSecret(w[1]);
    } else if (verb == "file" && need(2)) {
      WriteFile(Path(w[1]), w[2]);
    } else if (verb == "gen" && need(2)) {
      WriteFile(Path(w[1]), w[2] == "allbytes"
                                ? AllByteValues()
                                : Pattern(std::stoul(w[2]), w.size() > 3 ? std::stoul(w[3]) : 99));
    } else if (verb == "chmod" && need(2)) {
      if (chmod(Path(w[2]).c_str(), static_cast<mode_t>(std::stoul(w[1], nullptr, 8))) != 0) {
        Fail("chmod failed");
      }
    } else if (verb == "fifo" && need(1)) {
      if (mkfifo(Path(w[1]).c_str(), 0600) != 0) Fail("mkfifo failed");
    } else if (verb == "mkdir" && need(1)) {
      if (mkdir(Path(w[1]).c_str(), 0700) != 0) Fail("mkdir failed");
    } else if (verb == "sealfile" && need(3)) {
      const auto sealed = Encrypt(ReadFile(Path(w[3])), FromHex(w[2]), w.size() > 4 ? w[4] : "");
      if (sealed.error) Fail("sealfile: " + sealed.error.message());
      WriteFile(Path(w[1]), sealed.value);
    } else if (verb == "stdin" && need(1)) {
      next_.in = w[1] == "closed" ? Stdin::kClosed : Stdin::kPipe;
      if (w[1] != "closed") next_.input = ReadFile(Path(w[1]));
    } else if (verb == "stdin-file" && need(1)) {
      next_.in = Stdin::kFile;
      next_.input = ReadFile(Path(w[1]));
    } else if (verb == "signal-while-reading" && need(1)) {
      const int signal = std::stoi(w[1]);
      next_.in = Stdin::kHeldOpen;
      next_.whileBlocked = [signal](pid_t pid) { kill(pid, signal); };
    } else if (verb == "read-fifo" && need(2)) {
      fifoPath_ = Path(w[1]);
      fifoCopy_ = Path(w[2]);
    } else if (verb == "link" && need(2)) {
      if (symlink(w[2].c_str(), Path(w[1]).c_str()) != 0) Fail("symlink failed");
    } else if (verb == "device" && need(2)) {
      // Its own node, so that a program that replaced what it should write to harms no
      // device of the system's.
      const bool full = w[2] == "full";
      if (mknod(Path(w[1]).c_str(), S_IFCHR | 0666, makedev(1, full ? 7 : 3)) != 0 &&
          symlink(full ? "/dev/full" : "/dev/null", Path(w[1]).c_str()) != 0) {
        Fail("cannot make device " + w[1]);
      }
    } else if (verb == "kind" && need(2)) {
      struct stat info = {};
      const std::map<std::string, mode_t> kinds = {
          {"file", S_IFREG}, {"link", S_IFLNK}, {"fifo", S_IFIFO}, {"char", S_IFCHR}};
      if (lstat(Path(w[1]).c_str(), &info) != 0) {
        Fail(w[1] + " is missing");
      } else if (kinds.count(w[2]) == 0 || (info.st_mode & S_IFMT) != kinds.at(w[2])) {
        Fail(w[1] + " is not a " + w[2]);
      }
    } else if (verb == "stdin-path" && need(1)) {
      next_.in = Stdin::kPath;
      next_.inputPath = Path(w[1]);
    } else if (verb == "stdout-to" && need(1)) {
      const std::map<std::string, Stdout> ways = {{"closed", Stdout::kClosed},
                                                  {"full", Stdout::kFull},
                                                  {"gone", Stdout::kReaderGone},
                                                  {"leaves", Stdout::kReaderLeavesEarly}};
      if (ways.count(w[1]) == 0) {
        Fail("no such stdout-to");
      } else {
        next_.out = ways.at(w[1]);
      }
    } else if (verb == "cpus" && need(1)) {
      const std::vector<int> allowed = AllowedCpus();
      if (w[1] == "first") next_.cpus = {allowed.front()};
      if (w[1] == "last") next_.cpus = {allowed.back()};
      if (w[1] == "three" && allowed.size() >= 3) next_.cpus = {allowed[0], allowed[1], allowed[2]};
      vars_["SETCPUS"] = std::to_string(next_.cpus.empty() ? allowed.size() : next_.cpus.size());
    } else if (verb == "at-pread" && need(3)) {
      const std::string path = Path(w[1]);
      const std::string how = w[2];
      const std::size_t at = std::stoul(w[3]);
      next_.preadPath = path;
      next_.beforeFirstPread = [path, how, at] {
        std::string text = ReadFile(path);
        if (how == "cut") {
          text.resize(std::min(at, text.size()));
        } else if (at < text.size()) {
          text[at] = text[at] == 'A' ? 'B' : 'A';
        }
        // In place, as another program writing to the file would change it.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (how == "cut") std::filesystem::resize_file(path, text.size());
      };
    } else if (verb == "run") {
      Finish();
      Child child = next_;
      next_ = Child{};
      child.argv = {program_};
      child.argv.insert(child.argv.end(), w.begin() + 1, w.end());
      child.env = env_;
      child.dir = work_;
      // The FIFO's reader runs beside the child: it opens it once the child does.
      std::thread fifoReader;
      if (!fifoPath_.empty()) {
        fifoReader =
            std::thread([path = fifoPath_, copy = fifoCopy_] { WriteFile(copy, ReadFile(path)); });
        fifoPath_.clear();
      }
      last_ = RunChild(child);
      if (fifoReader.joinable()) fifoReader.join();
      ran_ = true;
      runLine_ = number_;
      if (!last_.problem.empty()) Fail(last_.problem);
      for (const std::string& secret : secrets_) {
        if (last_.out.find(secret) != std::string::npos) Fail("a secret is on standard output");
        if (last_.err.find(secret) != std::string::npos) Fail("a secret is on standard error");
      }
    } else if (verb == "status" && need(1)) {
      statusChecked_ = true;
      if (last_.Code() != std::stoi(w[1])) {
        Fail("status " + std::to_string(last_.Code()) + ", not " + w[1] +
             "; stderr: " + Visible(last_.err));
      }
    } else if ((verb == "stdout" || verb == "stderr") && need(1)) {
      const bool out = verb == "stdout";
      (out ? outChecked_ : errChecked_) = true;
      const std::string& seen = out ? last_.out : last_.err;
      const std::string& want = w[1];
      if (w.size() > 2) Fail(verb + " takes one word: quote the text");
      if (want == "any") return;
      if (want.starts_with("~")) {
        if (!std::regex_search(seen, std::regex(want.substr(1)))) {
          Fail(verb + " does not match " + Visible(want) + ": " + Visible(seen));
        }
      } else if (seen != want) {
        Fail(verb + " is " + Visible(seen) + ", not " + Visible(want));
      }
    } else if ((verb == "stdout-file" || verb == "stderr-file") && need(1)) {
      const bool out = verb == "stdout-file";
      (out ? outChecked_ : errChecked_) = true;
      if ((out ? last_.out : last_.err) != ReadFile(Path(w[1]))) {
        Fail(verb.substr(0, 6) + " differs from " + w[1]);
      }
    } else if (verb == "load" && need(1)) {
      last_.out = ReadFile(Path(w[1]));
    } else if (verb == "save" && need(1)) {
      outChecked_ = true;  // what it holds is checked through the file
      WriteFile(Path(w[1]), last_.out);
    } else if (verb == "decrypts" && need(2)) {
      Decrypts(last_.out, w[1], ReadFile(Path(w[2])), w.size() > 3 ? w[3] : "");
    } else if (verb == "decrypts-lines" && need(2)) {
      std::vector<std::string> want;
      std::istringstream lines(ReadFile(Path(w[2])));
      for (std::string l; std::getline(lines, l);) want.push_back(l);
      std::vector<std::string> got;
      std::istringstream outLines(last_.out);
      for (std::string l; std::getline(outLines, l);) got.push_back(l);
      outChecked_ = true;
      if (got.size() != want.size() || !last_.out.ends_with('\n')) {
        Fail(std::to_string(got.size()) + " output lines for " + std::to_string(want.size()));
        return;
      }
      std::set<std::string> distinct(got.begin(), got.end());
      if (distinct.size() != got.size()) Fail("two output lines are the same");
      for (std::size_t i = 0; i < got.size(); ++i) {
        Decrypts(got[i], w[1], want[i], w.size() > 3 ? w[3] : "");
      }
    } else if (verb == "decrypts-after" && need(3)) {
      std::istringstream lines(last_.out);
      bool found = false;
      for (std::string l; std::getline(lines, l);) {
        if (!l.starts_with(w[1])) continue;
        found = true;
        Decrypts(l.substr(w[1].size()), w[2], w[3], "");
      }
      if (!found) Fail("no line starts with " + w[1]);
    } else if (verb == "differ" && need(2)) {
      if (ReadFile(Path(w[1])) == ReadFile(Path(w[2])))
        Fail(w[1] + " and " + w[2] + " are the same");
    } else if (verb == "cat" && need(2)) {
      std::string text;
      for (std::size_t i = 2; i < w.size(); ++i) text += ReadFile(Path(w[i]));
      WriteFile(Path(w[1]), text);
    } else if (verb == "cut" && need(3)) {
      WriteFile(Path(w[1]), ReadFile(Path(w[2])).substr(0, std::stoul(w[3])));
    } else if (verb == "poke" && need(4)) {
      std::string text = ReadFile(Path(w[2]));
      WriteFile(Path(w[1]), text.replace(std::stoul(w[3]), w[4].size(), w[4]));
    } else if (verb == "append" && need(2)) {
      WriteFile(Path(w[1]), ReadFile(Path(w[1])) + w[2]);
    } else if (verb == "wrap" && need(4)) {
      const std::string text = ReadFile(Path(w[2]));
      const std::size_t width = std::stoul(w[3]);
      std::string wrapped;
      for (std::size_t at = 0; at < text.size(); at += width)
        wrapped += text.substr(at, width) + w[4];
      WriteFile(Path(w[1]), wrapped);
    } else if (verb == "cmp" && need(2)) {
      if (ReadFile(Path(w[1])) != ReadFile(Path(w[2]))) Fail(w[1] + " and " + w[2] + " differ");
    } else if (verb == "mode" && need(2)) {
      struct stat info = {};
      if (stat(Path(w[1]).c_str(), &info) != 0) {
        Fail(w[1] + " is missing");
      } else if ((info.st_mode & 07777) != std::stoul(w[2], nullptr, 8)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        Fail(w[1] + " has mode " + mode);
      }
    } else if (verb == "exists" && need(1)) {
      if (access(Path(w[1]).c_str(), F_OK) != 0) Fail(w[1] + " is missing");
    } else if (verb == "missing" && need(1)) {
      if (access(Path(w[1]).c_str(), F_OK) == 0) Fail(w[1] + " exists");
    } else if (verb == "files") {
      std::set<std::string> want(w.begin() + 1, w.end());
      std::set<std::string> seen;
      for (const auto& entry : std::filesystem::directory_iterator(work_)) {
        seen.insert(entry.path().filename().string());
      }
      if (seen != want) {
        std::string list;
        for (const auto& name : seen) list += " " + name;
        Fail("the working directory holds" + list);
      }
    } else if (kVerbs.count(verb) == 0) {
      Fail("unknown directive " + verb);
    }
  }

  void Decrypts(const std::string& sealed, const std::string& key, const std::string& want,
                const std::string& ad) {
    outChecked_ = true;
    const auto opened = Decrypt(sealed, FromHex(key), ad);
    if (opened.error) {
      Fail("the output does not open: " + opened.error.message());
    } else if (opened.value != want) {
      Fail("the output opens to " + Visible(opened.value) + ", not " + Visible(want));
    }
  }

  void Unenv(const std::string& name) {
    std::erase_if(env_, [&name](const std::string& e) { return e.starts_with(name + "="); });
  }

  void AddSecret(const std::string& secret) {
    if (secret.size() < 16) return;
    std::string upper = secret;
    std::string lower = secret;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    secrets_.push_back(upper);
    secrets_.push_back(lower);
  }

  // What the last run's checks left unsaid.
  void Finish() {
    if (!ran_) return;
    const int line = number_;
    number_ = runLine_;
    if (!statusChecked_ && last_.Code() != 0) {
      Fail("status " + std::to_string(last_.Code()) + "; stderr: " + Visible(last_.err));
    }
    if (!outChecked_ && !last_.out.empty()) Fail("unexpected stdout: " + Visible(last_.out));
    if (!errChecked_ && !last_.err.empty()) Fail("unexpected stderr: " + Visible(last_.err));
    number_ = line;
    ran_ = statusChecked_ = outChecked_ = errChecked_ = false;
  }

  std::string program_;
  std::string path_;
  std::string work_;
  int number_ = 0;
  int runLine_ = 0;
  int failures_ = 0;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> env_;
  std::vector<std::string> secrets_;
  Child next_;
  std::string fifoPath_;
  std::string fifoCopy_;
  Outcome last_;
  bool ran_ = false;
  bool statusChecked_ = false;
  bool outChecked_ = false;
  bool errChecked_ = false;
};

}  // namespace
}  // namespace noltcrypt::test

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: runner PROGRAM SCRIPT...\n";
    return 2;
  }
  int failed = 0;
  for (int i = 2; i < argc; ++i) {
    // The runs happen in the script's own directory: the program is named from the root.
    noltcrypt::test::Script script(std::filesystem::absolute(argv[1]).string(), argv[i]);
    if (!script.Run()) ++failed;
  }
  if (failed == 0) std::cerr << "all " << (argc - 2) << " scripts passed\n";
  return failed == 0 ? 0 : 1;
}
