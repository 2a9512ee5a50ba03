// SPDX-License-Identifier: Apache-2.0
// The C++ library against the extension, both ways, with associated data, over libpq:
//   - texts sealed by a Sealer and by Encrypt open with noltcrypt.open, open_bytea, open_any;
//   - texts sealed by noltcrypt.seal and reseal open with Sealer::Open and Decrypt.
// Usage: noltcrypt_pg_interop SOCKET_DIR PORT USER DATABASE KEY_FILE OLD_KEY_FILE
// (KEY_FILE is the server's key "shared", OLD_KEY_FILE its key "old".)
#include <libpq-fe.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "noltcrypt/noltcrypt.hpp"

namespace {

// Each comparison in main goes through Check, which adds to one of these counters and lets the run
// go on, so a single run reports all mismatches; usage, connection and key errors return early
// instead. A run that reaches the summary makes 171 checks: for each of the 3 data strings, 40 on
// texts sealed in C++, 4 on binary, 10 on texts sealed in SQL and 3 on rotation.
int g_failed = 0;
int g_passed = 0;

void Check(bool ok, const std::string& what) {
  if (ok) {
    ++g_passed;
  } else {
    ++g_failed;
    std::fprintf(stderr, "interop: FAILED: %s\n", what.c_str());
  }
}

// Takes the first whitespace-delimited word as hex, so the file's final line break is not part of
// the key: "0a1f" gives the bytes 10 and 31. A file that cannot be opened leaves `hex` empty and
// yields an empty key, which main finds out from Sealer::New.
std::vector<std::uint8_t> ReadKey(const char* path) {
  std::ifstream in(path);
  std::string hex;
  in >> hex;
  std::vector<std::uint8_t> key;
  // Written as i + 1 < size because size() - 1 would wrap around on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    key.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return key;
}

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using QueryResult = std::unique_ptr<PGresult, decltype(&PQclear)>;

// One query parameter: its bytes, and whether libpq sends them in binary or in text format.
struct Param {
  std::string value;
  bool binary;
};

// Runs `sql` with its parameters; the result's columns in binary when `binaryResult`.
QueryResult Query(PGconn* db, const char* sql, const std::vector<Param>& params,
                  bool binaryResult) {
  // These arrays point into `params`, which the caller keeps alive until PQexecParams has
  // returned.
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    // For a text parameter libpq ignores the length and reads up to the terminating NUL, which
    // std::string::data() supplies. A value with a NUL inside must therefore be marked binary.
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // The null type list leaves the server to infer parameter types from the SQL, which is why the
  // seal queries below cast $1 and $2 to bytea or text.
  return {PQexecParams(db, sql, static_cast<int>(params.size()), nullptr, values.data(),
                       lengths.data(), formats.data(), binaryResult ? 1 : 0),
          &PQclear};
}

// The first column of the only row, or "<error: ...>".
std::string Value(PGresult* result, int column = 0) {
  // A failed query becomes a string that matches none of the expected plaintexts, so the caller's
  // Check fails instead of the program. Testing for one row first also keeps the read of row 0 in
  // range.
  if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) {
    return std::string("<error: ") + PQresultErrorMessage(result) + ">";
  }
  // The explicit length keeps NUL bytes that a binary result may hold.
  return {PQgetvalue(result, 0, column), static_cast<std::size_t>(PQgetlength(result, 0, column))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s SOCKET_DIR PORT USER DATABASE KEY_FILE OLD_KEY_FILE\n",
                 argv[0]);
    return 2;
  }
  const char* keywords[] = {"host", "port", "user", "dbname", nullptr};
  // Both arrays end in a null pointer, which is how libpq finds their length. The 0 passed below
  // makes it take DATABASE as a plain name, not as a connection string.
  const char* values[] = {argv[1], argv[2], argv[3], argv[4], nullptr};
  Connection db(PQconnectdbParams(keywords, values, 0), &PQfinish);
  if (PQstatus(db.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "interop: %s", PQerrorMessage(db.get()));
    return 1;
  }
  const std::vector<std::uint8_t> key = ReadKey(argv[5]);
  auto [sealer, err] = noltcrypt::Sealer::New(key);
  auto [oldSealer, err2] = noltcrypt::Sealer::New(ReadKey(argv[6]));
  if (err || err2) {
    std::fprintf(stderr, "interop: the key files do not hold keys\n");
    return 1;
  }

  // The length 9 is needed: without it the string would end at its first byte, a NUL, and be
  // empty.
  const std::string binary("\x00\x01\xff\xfe\x00zero", 9);
  // Sizes count bytes, not characters: the fourth text has 9 characters but 15 bytes in UTF-8.
  const std::vector<std::string> texts = {"", "a", "hello, world!", "grüße, 東京",
                                          std::string(1000, 'z')};
  const std::vector<std::string> datas = {"", "row:1", "customer 42 ü"};

  for (const std::string& ad : datas) {
    // C++ seals (Sealer and Encrypt), SQL opens: as text and as bytea.
    for (const std::string& text : texts) {
      // 0 seals with the long-lived Sealer, 1 with the one-shot Encrypt under the same key.
      for (int how = 0; how < 2; ++how) {
        const auto sealed = how == 0 ? sealer.Seal(text, ad) : noltcrypt::Encrypt(text, key, ad);
        const std::string name = (how == 0 ? "Sealer " : "Encrypt ") + std::to_string(text.size()) +
                                 " bytes, data '" + ad + "'";
        Check(sealed.ok(), name + ": sealed");
        QueryResult opened = Query(db.get(), "SELECT noltcrypt.open($1, 'shared', $2)",
                                   {{sealed.value, false}, {ad, false}}, false);
        Check(Value(opened.get()) == text, name + ": open in SQL");
        // The result is asked for in binary, since bytea in text format arrives in an escaped
        // notation and would not equal `text`.
        QueryResult bytes = Query(db.get(), "SELECT noltcrypt.open_bytea($1, 'shared', $2)",
                                  {{sealed.value, false}, {ad, true}}, true);
        Check(Value(bytes.get()) == text, name + ": open_bytea in SQL");
        // Appending in SQL changes the data even when it is empty: "row:1" becomes "row:1x" and ""
        // becomes "x".
        QueryResult other = Query(db.get(), "SELECT noltcrypt.open($1, 'shared', $2 || 'x')",
                                  {{sealed.value, false}, {ad, false}}, false);
        // The status comes first because a successful result has no SQLSTATE field and gives a
        // null pointer. Asking for the exact code keeps an unrelated failure, such as a syntax
        // error, from passing as a refusal.
        Check(PQresultStatus(other.get()) == PGRES_FATAL_ERROR &&
                  std::string(PQresultErrorField(other.get(), PG_DIAG_SQLSTATE)) == "39000",
              name + ": other associated data refused in SQL");
      }
    }
    // Binary plaintext with binary associated data, both ways.
    const std::string binaryData = ad + std::string("\x00\xff", 2);
    const auto sealed = sealer.Seal(binary, binaryData);
    QueryResult opened = Query(db.get(), "SELECT noltcrypt.open_bytea($1, 'shared', $2)",
                               {{sealed.value, false}, {binaryData, true}}, true);
    Check(Value(opened.get()) == binary, "binary: C++ seals, SQL opens");
    QueryResult sqlSealed = Query(db.get(), "SELECT noltcrypt.seal($1::bytea, 'shared', $2::bytea)",
                                  {{binary, true}, {binaryData, true}}, false);
    const std::string fromSql = Value(sqlSealed.get());
    Check(sealer.Open(fromSql, binaryData).value == binary, "binary: SQL seals, Sealer opens");
    Check(noltcrypt::Decrypt(fromSql, key, binaryData).value == binary,
          "binary: SQL seals, Decrypt opens");
    // The text was sealed with two more bytes of data than `ad`. The two checks above have shown
    // that it opens with the right data, so a refusal here comes from the data alone.
    Check(!sealer.Open(fromSql, ad).ok(), "binary: SQL's text refuses other associated data");

    // SQL seals text, C++ opens.
    for (const std::string& text : texts) {
      QueryResult s = Query(db.get(), "SELECT noltcrypt.seal($1::text, 'shared', $2::text)",
                            {{text, false}, {ad, false}}, false);
      const std::string text64 = Value(s.get());
      // Compares against the byte count, so multi-byte characters must not be counted once each on
      // either side.
      Check(text64.size() == noltcrypt::SealedTextSize(text.size()), "SQL's text has the size");
      Check(sealer.Open(text64, ad).value == text, "SQL seals text, Sealer opens");
    }

    // Rotation: C++ seals under the old key; SQL says which key opens it and reseals it.
    const auto underOld = oldSealer.Seal("rotated", ad);
    // The old key stands second in the array, so open_any has to get past 'shared' before it
    // succeeds.
    QueryResult any = Query(db.get(),
                            "SELECT plaintext, key_name FROM noltcrypt.open_any($1, "
                            "ARRAY['shared', 'old'], $2)",
                            {{underOld.value, false}, {ad, false}}, false);
    Check(Value(any.get(), 0) == "rotated" && Value(any.get(), 1) == "old",
          "open_any names the old key");
    QueryResult resealed = Query(db.get(),
                                 "SELECT noltcrypt.reseal($1, ARRAY['shared', 'old'], "
                                 "'shared', $2)",
                                 {{underOld.value, false}, {ad, false}}, false);
    const std::string after = Value(resealed.get());
    Check(sealer.Open(after, ad).value == "rotated", "reseal: the new key opens it in C++");
    // Shows that the text was really sealed again: a reseal that handed back its input would still
    // open here.
    Check(!oldSealer.Open(after, ad).ok(), "reseal: the old key no longer opens it");
  }

  std::printf("interop: the C++ library and SQL: %d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
