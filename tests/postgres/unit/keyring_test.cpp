// SPDX-License-Identifier: Apache-2.0
// The extension's C++ side without a server: key names, key files (the shell command's
// format, checked against the shell command's own reader), the per-backend cache, and the
// seal and open calls with their plaintext buffer.
#include "keyring.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/key.hpp"
#include "noltcrypt/noltcrypt.hpp"

namespace noltcrypt::pg {
namespace {

namespace fs = std::filesystem;

// A private directory for one test's key files, removed with its contents when the object goes.
// Copying is deleted because two owners would both remove the same directory.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
    // string.
    std::string pattern = (fs::temp_directory_path() / "keyring-test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

  // Writes `text` to NAME with mode `mode`; returns its path.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const fs::path file = path_ / name;
    // Removing the old file first lets a test replace one it made read-only: after mode 0400,
    // opening it for writing would fail for an ordinary user.
    fs::remove(file);
    // The temporary stream closes at the end of this statement, so the text is on file before
    // anyone reads it. The chmod that follows sets the exact mode, which the umask would otherwise
    // narrow.
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
    return file.string();
  }

 private:
  fs::path path_;
};

// The 32 bytes 0x00 to 0x1f. Prefixes give the shorter keys: 32 digits make 16 bytes, 48 make 24,
// and 40 make the invalid size 20.
const std::string kHex64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Names the key "k" whatever the path, which is why the expected messages say "k" even for the
// FIFO and the directory. The default user is the one that creates the test files.
Fault Read(const std::string& path, Sealer& sealer, Status& status, uid_t user = ::geteuid()) {
  FileIdentity identity;
  return ReadKeyFile(path, "k", user, sealer, identity, status);
}

// Key file texts, each accepted or refused by the shell command's own reader; the extension
// must agree on every one, and decode the same bytes.
TEST(KeyFile, SameFormatAsTheShellCommand) {
  // No outcome is listed, since the shell command's reader decides each one. The text with a NUL
  // inside needs its length of 34 (16 digits, the NUL, 16 digits, a line break), or it would be
  // cut to its first 16 digits. The last two rows sit on either side of 4096 bytes.
  const std::vector<std::string> texts = {
      kHex64 + "\n",
      kHex64,
      kHex64 + "\r\n",
      kHex64.substr(0, 32) + "\n",
      kHex64.substr(0, 48) + "\n",
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n",
      "000102030405060708090a0B0c0D0e0F101112131415161718191a1b1c1d1e1f\n",
      "\xEF\xBB\xBF" + kHex64 + "\n",
      "\xFF\xFE" + kHex64 + "\n",
      "\xFE\xFF" + kHex64 + "\n",
      " " + kHex64 + "\n",
      "\t" + kHex64 + "\n",
      "\n" + kHex64 + "\n",
      kHex64 + " \n",
      kHex64 + "\n\n",
      kHex64 + "\r\n\r\n",
      kHex64 + "\r",
      kHex64 + "\n ",
      kHex64.substr(0, 63) + "g\n",
      kHex64.substr(0, 63) + "\n",
      kHex64.substr(0, 40) + "\n",
      kHex64 + kHex64 + "\n",
      kHex64.substr(0, 30) + "\n",
      std::string("0011223344556677\0"
                  "8899aabbccddeeff\n",
                  34),
      "",
      "\n",
      std::string(4096, '0'),
      std::string(4097, '0'),
  };
  TempDir dir;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string path = dir.Write("k", texts[i]);
    std::vector<std::uint8_t> cliKey;
    // Starts as true so that the check below shows the reader set it; the file has mode 0600.
    bool othersMayRead = true;
    const std::string cliProblem = cli::ReadKeyFile(path, cliKey, othersMayRead);
    EXPECT_FALSE(othersMayRead);
    Sealer sealer;
    Status status{};
    const Fault fault = Read(path, sealer, status);
    // An empty problem text means the shell command accepted the file. An assertion, because the
    // rest of the loop body relies on both readers agreeing.
    ASSERT_EQ(cliProblem.empty(), fault == Fault::kNone) << cliProblem << " / " << status.message;
    if (fault != Fault::kNone) {
      // The file is named, in the message or, under the library's own message, the detail.
      EXPECT_NE((std::string(status.message) + status.detail).find("key file \"k\""),
                std::string::npos)
          << status.message;
      // A refused file has no key to compare.
      continue;
    }
    // The same bytes: what the extension seals, the shell command's key opens.
    const auto sealed = sealer.Seal("same key", "ad");
    ASSERT_TRUE(sealed.ok());
    // Opening with the shell command's bytes works only if both readers decoded the same key, so
    // the key need not be taken out of the Sealer.
    EXPECT_EQ(Decrypt(sealed.value, cliKey, "ad").value, "same key");
  }
}

TEST(KeyFile, WrongSizesAreTheLibrarysMessage) {
  TempDir dir;
  // Which message appears depends on the digit count. 128 digits decode to 64 bytes and get the
  // library's message, while 63 is odd and 130 is past that length, so both are reported in
  // characters. A lone line break and a non-hexadecimal digit count as faults of the text, not of
  // the size.
  const struct {
    std::string text;
    Fault fault;
    const char* message;
  } cases[] = {
      {kHex64.substr(0, 40) + "\n", Fault::kKeySize, "aes: invalid key size 20"},
      {kHex64 + kHex64 + "\n", Fault::kKeySize, "aes: invalid key size 64"},
      {kHex64.substr(0, 2) + "\n", Fault::kKeySize, "aes: invalid key size 1"},
      {kHex64.substr(0, 63) + "\n", Fault::kKeySize,
       "key file \"k\" has 63 characters; a key is 32, 48 or 64 hexadecimal digits"},
      {kHex64 + kHex64 + "00\n", Fault::kKeySize,
       "key file \"k\" has 130 characters; a key is 32, 48 or 64 hexadecimal digits"},
      {"", Fault::kKeySize, "aes: invalid key size 0"},
      {"\n", Fault::kKeyFileText,
       "key file \"k\" has a space, tab or line break before the digits"},
      {kHex64.substr(0, 62) + "zz\n", Fault::kKeyFileText,
       "key file \"k\" holds a character that is not a hexadecimal digit (0-9, a-f, A-F)"},
      {std::string(4097, '0'), Fault::kKeyFileText,
       "key file \"k\" is longer than 4096 bytes; a key is 64 digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Sealer sealer;
    Status status{};
    EXPECT_EQ(Read(dir.Write("k", c.text), sealer, status), c.fault);
    EXPECT_STREQ(status.message, c.message);
  }
}

TEST(KeyFile, RefusesWhatOthersMayReadOrWriteAndOtherOwners) {
  TempDir dir;
  // The first four modes each set a single forbidden bit: group read, others read, group write,
  // others write. The last three combine them.
  for (const mode_t mode : {0640, 0604, 0620, 0602, 0660, 0644, 0666}) {
    SCOPED_TRACE(mode);
    Sealer sealer;
    Status status{};
    EXPECT_EQ(Read(dir.Write("k", kHex64, mode), sealer, status), Fault::kKeyFileMode);
    EXPECT_NE(std::string(status.message).find("may be read or written by its group or others"),
              std::string::npos);
  }
  // Execute bits do not matter, for the group (0610) or for others (0601), and the owner's own
  // write bit may be missing (0400).
  for (const mode_t mode : {0600, 0400, 0700, 0610, 0601}) {
    SCOPED_TRACE(mode);
    Sealer sealer;
    Status status{};
    EXPECT_EQ(Read(dir.Write("k", kHex64, mode), sealer, status), Fault::kNone) << status.message;
  }
  Sealer sealer;
  Status status{};
  // Asks for a different owner instead of changing the file's, which would take root rights.
  EXPECT_EQ(Read(dir.Write("k", kHex64), sealer, status, ::geteuid() + 1), Fault::kKeyFileOwner);
  EXPECT_STREQ(status.message, "key file \"k\" belongs to another user than the server's");
}

TEST(KeyFile, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Sealer sealer;
  Status status{};
  // A plain open of a FIFO for reading waits for a writer, and none exists here, so a reader that
  // opened it that way would hang the test.
  EXPECT_EQ(Read(fifo.string(), sealer, status), Fault::kKeyFileKind);  // does not block
  EXPECT_STREQ(status.message, "key file \"k\" is a FIFO, not a regular file");
  EXPECT_EQ(Read(dir.path().string(), sealer, status), Fault::kKeyFileKind);
  EXPECT_STREQ(status.message, "key file \"k\" is a directory, not a regular file");
  EXPECT_EQ(Read((dir.path() / "missing").string(), sealer, status), Fault::kKeyFileAccess);
  // The system's error number is kept beside the fault, which tells a missing file from one that
  // may not be opened.
  EXPECT_EQ(status.sysErrno, ENOENT);
}

TEST(KeyName, OnlyShortNamesOfLowerCaseLettersDigitsAndDashes) {
  // 64 characters is the longest name allowed and 65 the first refused. Underscores are accepted
  // too. The name with a NUL carries its length of 6; without it the case would test "ca", which
  // is valid.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"cards_2024-01", true},
      {std::string(64, 'k'), true},
      {"", false},
      {std::string(65, 'k'), false},
      {"Cards", false},
      {"../cards", false},
      {"cards/", false},
      {"cards.key", false},
      {"ca rds", false},
      {std::string("ca\0rds", 6), false},
      {"ü", false},
  };
  for (const auto& c : cases) {
    Status status{};
    EXPECT_EQ(CheckKeyName(c.name, status) == Fault::kNone, c.valid) << c.name;
  }
}

TEST(KeyName, MessagesNeverRepeatWhatCouldBeAKey) {
  // A run of 16 hexadecimal digits hides the whole name, and 15 do not; in "key_0123456789abcde"
  // the underscore starts the run afresh. Names with a control character or of more than 64
  // characters are hidden as well.
  const struct {
    std::string name;
    const char* shown;
  } cases[] = {
      {"cards", "cards"},
      {"0123456789abcdef", "(not shown)"},
      {"0123456789ABCDEF0123", "(not shown)"},
      {"key_0123456789abcde", "key_0123456789abcde"},  // 15 digits in a row
      {"key_0123456789abcdef", "(not shown)"},
      {std::string("bad\x01name"), "(not shown)"},
      {std::string(65, 'k'), "(not shown)"},
  };
  for (const auto& c : cases) {
    // One more than the longest name, for the terminating NUL.
    std::array<char, kMaxKeyName + 1> shown{};
    ShowName(c.name, shown);
    EXPECT_STREQ(shown.data(), c.shown) << c.name;
  }
  // A key's 64 lower-case digits make a valid name, which messages still do not show; in
  // upper case it is not a name, and the message does not show it either.
  Status status{};
  EXPECT_EQ(CheckKeyName(kHex64, status), Fault::kNone);
  std::string upper = kHex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(CheckKeyName(upper, status), Fault::kKeyName);
  EXPECT_STREQ(status.message, "invalid key name \"(not shown)\"");
}

// Gives each test an empty cache and its own key directory, so no test sees sets or files left by
// another.
class KeyCacheTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the sets go while the directory still exists. The
  // returned number of sets is not needed here.
  void TearDown() override { (void)cache_.Clear(); }
  KeyCache cache_;
  TempDir dir_;
};

TEST_F(KeyCacheTest, ReadsAFileAgainOnlyWhenItChanged) {
  dir_.Write("k", kHex64);
  const std::string_view names[] = {"k"};
  KeySet* set = nullptr;
  Status status{};
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), names, set, status), Fault::kNone);
  // Find looks up the names without being given the directory, and must return the very set that
  // Acquire made.
  EXPECT_EQ(cache_.Find(names), set);
  // Serves as a probe for the rest of the test: whether it opens tells which key the set holds at
  // that moment.
  const auto first = set->sealers()[0].Seal("x");

  // The same file: the same Sealer. Another key in it: read again, in the same set.
  KeySet* again = nullptr;
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), names, again, status), Fault::kNone);
  EXPECT_EQ(again, set);
  EXPECT_EQ(set->sealers()[0].Open(first.value).value, "x");
  // The digits reversed make another valid key, starting with the byte 0xf1. The file keeps its
  // length of 64 and its mode, so neither of those can reveal the change.
  dir_.Write("k", std::string(kHex64.rbegin(), kHex64.rend()));
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), names, again, status), Fault::kNone);
  // The set keeps its address while the key behind it is replaced, so a caller's KeySet pointer
  // carries over a re-read.
  EXPECT_EQ(again, set);
  EXPECT_FALSE(set->sealers()[0].Open(first.value).ok());

  // A file that can no longer be used drops the set.
  ::chmod((dir_.path() / "k").c_str(), 0644);
  EXPECT_EQ(cache_.Acquire(dir_.path().string(), names, again, status), Fault::kKeyFileMode);
  // Neither `set` nor `again` is used after this point, as the cache no longer knows the set they
  // pointed to.
  EXPECT_EQ(cache_.Find(names), nullptr);
}

TEST_F(KeyCacheTest, SetsOfSeveralKeysAndClear) {
  dir_.Write("a", kHex64);
  dir_.Write("b", kHex64.substr(0, 32));
  // The order of names is part of a set's identity: the same two keys reversed give a second set,
  // since an index must keep meaning the same key.
  const std::string_view ab[] = {"a", "b"};
  const std::string_view ba[] = {"b", "a"};
  KeySet* first = nullptr;
  KeySet* second = nullptr;
  Status status{};
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), ab, first, status), Fault::kNone);
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), ba, second, status), Fault::kNone);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->name(1), "b");
  EXPECT_EQ(second->name(1), "a");
  EXPECT_EQ(cache_.Find(ab), first);
  // Returns how many sets were dropped: one for each order of the names.
  EXPECT_EQ(cache_.Clear(), 2U);
  EXPECT_EQ(cache_.Find(ab), nullptr);
  const std::string_view missing[] = {"a", "missing"};
  // One unreadable key fails the whole request, although "a" could be read.
  EXPECT_EQ(cache_.Acquire(dir_.path().string(), missing, first, status), Fault::kKeyFileAccess);
  // An empty directory setting has its own fault, reported even though both key files exist.
  EXPECT_EQ(cache_.Acquire("", ab, first, status), Fault::kNoKeyDirectory);
}

TEST_F(KeyCacheTest, SealOpenResealAndTheWipedPlaintext) {
  dir_.Write("old", kHex64);
  dir_.Write("new", kHex64.substr(0, 48));
  const std::string_view oldNames[] = {"old"};
  const std::string_view newNames[] = {"new"};
  // The new key comes first, so a text under the old one is opened by the key at index 1.
  const std::string_view both[] = {"new", "old"};
  KeySet* oldSet = nullptr;
  KeySet* newSet = nullptr;
  KeySet* bothSet = nullptr;
  Status status{};
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), oldNames, oldSet, status), Fault::kNone);
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), newNames, newSet, status), Fault::kNone);
  ASSERT_EQ(cache_.Acquire(dir_.path().string(), both, bothSet, status), Fault::kNone);

  std::string_view sealed;
  ASSERT_EQ(Seal(*oldSet, "a plaintext of some length", "row 1", sealed, status), Fault::kNone);
  // Copied because the view does not own its bytes, and the calls below still need this text.
  const std::string underOld(sealed);
  std::string_view plaintext;
  // Starts at 9, outside the two-key set, so finding 1 afterwards shows that Open wrote it.
  std::size_t keyIndex = 9;
  ASSERT_EQ(Open(*bothSet, underOld, "row 1", plaintext, keyIndex, status), Fault::kNone);
  EXPECT_EQ(plaintext, "a plaintext of some length");
  EXPECT_EQ(keyIndex, 1U);
  // WipePlaintext overwrites the bytes where the plaintext was.
  const char* where = plaintext.data();
  const std::size_t size = plaintext.size();
  WipePlaintext();
  EXPECT_EQ(std::string(where, size), std::string(size, '\0'));

  // This set lacks the key that sealed the text. The detail names the key that was tried, while
  // the message stays the library's own.
  EXPECT_EQ(Open(*newSet, underOld, "row 1", plaintext, keyIndex, status), Fault::kOpenFailed);
  EXPECT_STREQ(status.message, "gcm: message authentication failed");
  EXPECT_STREQ(status.detail, "key \"new\"");
  // The byte position counts from 0, so the "!" in "abc!" is byte 3.
  EXPECT_EQ(Open(*oldSet, "abc!", "", plaintext, keyIndex, status), Fault::kInvalidBase64);
  EXPECT_STREQ(status.message, "illegal base64 data at input byte 3");
  // Valid base64, but it decodes to three bytes, too few for a sealed text. That is a failure to
  // open, not a base64 fault.
  EXPECT_EQ(Open(*oldSet, "AAAA", "", plaintext, keyIndex, status), Fault::kOpenFailed);

  std::string_view resealed;
  // Starts as true, so the check below shows that Reseal cleared it.
  bool unchanged = true;
  // The first set opens the text and the second seals it again, so the second needs just the new
  // key.
  ASSERT_EQ(Reseal(*bothSet, *newSet, underOld, "row 1", resealed, unchanged, status),
            Fault::kNone);
  EXPECT_FALSE(unchanged);
  const std::string underNew(resealed);
  ASSERT_EQ(Open(*newSet, underNew, "row 1", plaintext, keyIndex, status), Fault::kNone);
  EXPECT_EQ(plaintext, "a plaintext of some length");
  WipePlaintext();
  // The text is now under the target key already, so Reseal reports it as unchanged.
  ASSERT_EQ(Reseal(*bothSet, *newSet, underNew, "row 1", resealed, unchanged, status),
            Fault::kNone);
  EXPECT_TRUE(unchanged);
  // Wrong associated data is refused even for a text that needs no new seal: being under the right
  // key is not enough to be reported as unchanged.
  EXPECT_EQ(Reseal(*bothSet, *newSet, underNew, "row 2", resealed, unchanged, status),
            Fault::kOpenFailed);
}

TEST_F(KeyCacheTest, CountersOutliveTheSets) {
  // Asks for a counter before any set or key file exists, so a counter depends on the name alone.
  SealCounter* counter = cache_.Counter("k");
  ASSERT_NE(counter, nullptr);
  counter->local = 7;
  (void)cache_.Clear();
  // The same address after Clear means a pointer kept by a caller still reaches the live count.
  EXPECT_EQ(cache_.Counter("k"), counter);
  EXPECT_EQ(cache_.LocalCount("k"), 7U);
  // A name without a counter reads as 0.
  EXPECT_EQ(cache_.LocalCount("other"), 0U);
}

}  // namespace
}  // namespace noltcrypt::pg
