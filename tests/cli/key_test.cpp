// SPDX-License-Identifier: Apache-2.0
#include "cli/key.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace noltcrypt::cli {
namespace {

// Digit pair i spells the byte value i, so the first 2n digits must decode to Counting(n). The
// cases below cut, extend or damage this one text, and a byte that is dropped, swapped or shifted
// shows up in the comparison.
const std::string kDigits64 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Follows "has N " in the expected message, where N counts the characters left once one trailing
// line break is taken off.
const std::string kLength = "characters; a key is 32, 48 or 64 hexadecimal digits";
const std::string kNotHex = "holds a character that is not a hexadecimal digit (0-9, a-f, A-F)";

// Bytes 0, 1, 2 and so on. They stay distinct up to n = 256, which then holds each byte value
// once; beyond that the cast wraps to 0 again.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// `problem` is compared with the whole message, and it also selects the check on the key: when it
// is empty the key must equal `bytes`, otherwise `bytes` is not looked at.
struct KeyCase {
  const char* name;
  std::string text;
  std::string problem;              // "" when it decodes
  std::vector<std::uint8_t> bytes;  // when it decodes
};

// What messages and help say of the key sizes comes from the library's list.
TEST(KeySizesText, ListsTheLibrarysSizesAsAReaderIsTold) {
  EXPECT_EQ(KeySizesText(), "16, 24 or 32");
  // The argument multiplies each size: two hexadecimal digits a byte turn 16, 24 and 32 into 32,
  // 48 and 64.
  EXPECT_EQ(KeySizesText(2), "32, 48 or 64");
}

// The length is judged before the digits. 64 digits and a lone CR give "has 65", not the complaint
// about a bad character, while 31 digits and a space make an allowed 32 and so reach the digit
// check. One "\n" or "\r\n" at the end is not counted: of two line feeds one remains, hence 65.
TEST(DecodeKeyText, TakesExactlyThreeLengthsOfDigits) {
  const std::vector<KeyCase> cases = {
      {"32 digits", kDigits64.substr(0, 32), "", Counting(16)},
      {"48 digits", kDigits64.substr(0, 48), "", Counting(24)},
      {"64 digits", kDigits64, "", Counting(32)},
      {"upper case", "000102030405060708090A0B0C0D0E0F", "", Counting(16)},
      {"a trailing line feed", kDigits64 + "\n", "", Counting(32)},
      {"a trailing CR LF", kDigits64 + "\r\n", "", Counting(32)},
      {"empty", "", "has 0 " + kLength, {}},
      {"only a line feed", "\n", "has 0 " + kLength, {}},
      {"31 digits", kDigits64.substr(0, 31), "has 31 " + kLength, {}},
      {"33 digits", kDigits64.substr(0, 33), "has 33 " + kLength, {}},
      {"40 digits", kDigits64.substr(0, 40), "has 40 " + kLength, {}},
      {"65 digits", kDigits64 + "0", "has 65 " + kLength, {}},
      {"66 digits", kDigits64 + "00", "has 66 " + kLength, {}},
      {"two line feeds", kDigits64 + "\n\n", "has 65 " + kLength, {}},
      {"a trailing CR alone", kDigits64 + "\r", "has 65 " + kLength, {}},
      {"a leading line feed", "\n" + kDigits64, "has 65 " + kLength, {}},
      {"a trailing space", kDigits64.substr(0, 31) + " ", kNotHex, {}},
      {"0x prefix", "0x" + kDigits64.substr(2), kNotHex, {}},
      {"a bad first digit", "g" + kDigits64.substr(1), kNotHex, {}},
      {"a bad last digit", kDigits64.substr(0, 63) + "G", kNotHex, {}},
      {"a NUL inside",
       kDigits64.substr(0, 20) + std::string(1, '\0') + kDigits64.substr(21),
       kNotHex,
       {}},
      {"a line feed inside",
       kDigits64.substr(0, 31) + "\n" + kDigits64.substr(32, 32),
       kNotHex,
       {}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker byte that no expected key consists of, so that a key cleared or partly written on
    // failure is noticed.
    std::vector<std::uint8_t> key = {0xee};
    EXPECT_EQ(DecodeKeyText(c.text, key), c.problem);
    // A failure leaves the key alone; the message is one of two fixed texts, never the key's.
    EXPECT_EQ(key, c.problem.empty() ? c.bytes : std::vector<std::uint8_t>{0xee});
  }
}

// The digits are classified with arithmetic masks: check every byte value at both ends of a
// key and in both places of a pair against the C library's idea of a hexadecimal digit.
TEST(DecodeKeyText, EveryByteValueAtEveryKindOfPlace) {
  // An int, since an 8-bit counter would wrap before reaching 256 and never end the loop. It also
  // gives isxdigit the value 0 to 255 it requires, where a negative char would be undefined.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool isDigit = std::isxdigit(b) != 0;
    // stoi throws on a character that is no digit, so it is called for digits only.
    const auto value =
        static_cast<std::uint8_t>(isDigit ? std::stoi(std::string(1, c), nullptr, 16) : 0);
    // Both places of the first pair and both of the last: 62 and 63 belong to byte 31.
    for (const std::size_t at : {0, 1, 62, 63}) {
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at);
      std::string text(64, '0');
      text[at] = c;
      std::vector<std::uint8_t> key;
      const std::string problem = DecodeKeyText(text, key);
      // Only here does the line feed end the text and get taken off, leaving 63 characters. At 62
      // a '0' follows it, so it counts as a bad character.
      if (at == 63 && c == '\n') {
        EXPECT_EQ(problem, "has 63 " + kLength);  // a trailing line break is not the key's
        continue;
      }
      if (!isDigit) {
        EXPECT_EQ(problem, kNotHex);
        continue;
      }
      ASSERT_EQ(problem, "");
      std::vector<std::uint8_t> expected(32, 0);
      // An even place is the high half of its byte: 'a' at 62 makes byte 31 0xa0, at 63 it makes
      // it 0x0a.
      expected[at / 2] = static_cast<std::uint8_t>(at % 2 == 0 ? value << 4 : value);
      EXPECT_EQ(key, expected);
    }
  }
}

TEST(EncodeHex, EveryByteValueLowerCaseHighNibbleFirst) {
  const std::vector<std::uint8_t> bytes = Counting(256);
  std::string expected;
  for (const std::uint8_t b : bytes) {
    // Two digits and the NUL that snprintf adds.
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    expected += pair;
  }
  EXPECT_EQ(EncodeHex(bytes), expected);
  EXPECT_EQ(EncodeHex({}), "");
  std::vector<std::uint8_t> back;
  // The round trip uses 32 bytes because DecodeKeyText refuses the 512 digits of the full list.
  EXPECT_EQ(DecodeKeyText(EncodeHex(Counting(32)), back), "");
  EXPECT_EQ(back, Counting(32));
}

// Each test gets a new directory. What a test puts there must be listed in `files_`, which File
// does by itself; a test that makes an entry another way has to add the path.
class ReadKeyFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/noltcrypt-keyfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The files go first: rmdir removes only an empty directory.
    for (const std::string& path : files_) std::remove(path.c_str());
    rmdir(dir_.c_str());
  }
  std::string File(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // Created writable for the owner and given its final mode after the write, so that a mode such
    // as 0400 does not get in the way.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(fchmod(fd, mode), 0);  // whatever the umask
    close(fd);
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ReadKeyFileTest, ReadsDecodesAndTellsWhoMayReadIt) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    std::string problem;
    bool othersMayRead;
  };
  const std::vector<Case> cases = {
      {"owner only", kDigits64 + "\n", 0600, "", false},
      {"owner read-only", kDigits64, 0400, "", false},
      {"group may read", kDigits64 + "\n", 0640, "", true},
      {"others may read", kDigits64 + "\n", 0604, "", true},
      {"others may only write", kDigits64 + "\n", 0622, "", false},
      {"the largest file read", std::string(kMaxKeyFileSize, 'a'), 0600, "has 4096 " + kLength,
       false},
      {"one byte more", std::string(kMaxKeyFileSize + 1, 'a'), 0600,
       "longer than 4096 bytes; a key is 64 digits", false},
      {"not hex", std::string(64, 'z'), 0644, kNotHex, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The number of files so far serves as the name, so no case reopens the file of an earlier
    // one, which may be read-only.
    const std::string path = File(std::to_string(files_.size()), c.text, c.mode);
    std::vector<std::uint8_t> key;
    // Starts as the opposite of the expected answer, so a call that leaves it unset fails. It is
    // checked for refused files too: the 0644 file that is not hex must still report true.
    bool othersMayRead = !c.othersMayRead;
    EXPECT_EQ(ReadKeyFile(path, key, othersMayRead), c.problem);
    EXPECT_EQ(othersMayRead, c.othersMayRead);
    EXPECT_EQ(key, c.problem.empty() ? Counting(32) : std::vector<std::uint8_t>{});
  }
}

TEST_F(ReadKeyFileTest, NamesTheSystemsReasonWhenItCannotRead) {
  std::vector<std::uint8_t> key;
  bool othersMayRead = false;
  EXPECT_EQ(ReadKeyFile(dir_ + "/missing", key, othersMayRead), "No such file or directory");
  EXPECT_EQ(ReadKeyFile(dir_, key, othersMayRead), "Is a directory");
  EXPECT_TRUE(key.empty());
}

// An empty result means only that nothing surrounds the digits; wrong lengths and bad characters
// inside are left to DecodeKeyText. One "\n" or "\r\n" at the end is accepted, a lone CR is not. A
// byte order mark is named even when a line break follows the digits.
TEST(KeyFileShape, NamesWhatSurroundsTheDigits) {
  const std::string kBom = "starts with a byte order mark; save it as plain text without one";
  const std::string kBefore = "has a space, tab or line break before the digits";
  const std::string kAfter = "has a space, tab or more than one line break after the digits";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kDigits64, ""},
      {kDigits64 + "\n", ""},
      {kDigits64 + "\r\n", ""},
      {"", ""},  // the length check names it
      {"\xEF\xBB\xBF" + kDigits64 + "\r\n", kBom},
      {"\xFF\xFE" + kDigits64, kBom},
      {"\xFE\xFF" + kDigits64, kBom},
      {" " + kDigits64, kBefore},
      {"\t" + kDigits64, kBefore},
      {"\n" + kDigits64, kBefore},
      {"\r\n" + kDigits64, kBefore},
      {kDigits64 + " ", kAfter},
      {kDigits64 + " \n", kAfter},
      {kDigits64 + "\t\r\n", kAfter},
      {kDigits64 + "\r", kAfter},
      {kDigits64 + "\n\n", kAfter},
      {kDigits64 + "\r\n\r\n", kAfter},
      {kDigits64.substr(0, 10) + " " + kDigits64.substr(11), ""},  // inside: not hex
  };
  for (const auto& [text, problem] : cases) {
    // PrintToString escapes line breaks and bytes outside ASCII, which would be hard to tell apart
    // in a raw trace.
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(KeyFileShape(text), problem);
  }
}

// The run must be unbroken: two runs of 15 around a dash do not add up to a key. It need not end
// at a word boundary either, so 16 digits followed by "g" count.
TEST(LooksLikeKey, SixteenHexDigitsInARowAnywhere) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"notes.sealed", false},
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {"0123456789ABCDEF", true},
      {"-K" + kDigits64, true},
      {"--key=" + kDigits64.substr(0, 16), true},
      {"/tmp/" + kDigits64.substr(0, 16) + ".key", true},
      {"0123456789abcde-0123456789abcde", false},
      {"deadbeefdeadbee", false},
      {"deadbeefdeadbeefg", true},
  };
  for (const auto& [text, looks] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LooksLikeKey(text), looks);
  }
}

// The threshold is the one LooksLikeKey has: 15 digits stay, 16 go. A run is replaced as a whole,
// so 64 digits leave a single "(not shown)" that does not tell their number, and the characters
// around it are kept.
TEST(HideKeyLikeRuns, ReplacesEveryLongRunAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"no key here", "no key here"},
      {"argument: -K" + kDigits64, "argument: -K(not shown)"},
      {kDigits64 + " and " + kDigits64 + ".", "(not shown) and (not shown)."},
      {"short abcdef0123 stays", "short abcdef0123 stays"},
      {std::string(15, 'f') + "\n" + std::string(16, 'f'), std::string(15, 'f') + "\n(not shown)"},
      {"at the end " + std::string(16, '0'), "at the end (not shown)"},
  };
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HideKeyLikeRuns(text), shown);
  }
}

TEST_F(ReadKeyFileTest, RefusesAFifoOrADeviceAtOnce) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Made without File, so it is listed by hand; otherwise it would remain and keep rmdir from
  // removing the directory.
  files_.push_back(fifo);
  std::vector<std::uint8_t> key;
  bool othersMayRead = false;
  // A plain open of a FIFO with no writer would wait here for ever.
  EXPECT_EQ(ReadKeyFile(fifo, key, othersMayRead), "is a FIFO, not a regular file");
  EXPECT_EQ(ReadKeyFile("/dev/null", key, othersMayRead),
            "is a character device, not a regular file");
  EXPECT_TRUE(key.empty());
  // Shows that ReadKeyFile reports the shape ahead of the length: without its line break this text
  // has 67 characters, yet the message names the byte order mark.
  const std::string bom = File("bom", "\xEF\xBB\xBF" + kDigits64 + "\r\n", 0600);
  EXPECT_EQ(ReadKeyFile(bom, key, othersMayRead),
            "starts with a byte order mark; save it as plain text without one");
  EXPECT_TRUE(key.empty());
}

}  // namespace
}  // namespace noltcrypt::cli
