// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL side of the extension: the SQL-callable functions, the setting, the grants
// and the shared seal counts. Each function converts its arguments, calls keyring.cpp, and
// raises its error only after that call has returned.
//
// The rule of this file: no C++ object with a destructor and no exception may be live when a
// PostgreSQL function is called that may raise an error, because ereport and elog leave by
// longjmp. So everything here holds only plain data (pointers, string_views, Status); every
// C++ object is made and destroyed inside keyring.cpp's noexcept functions. Plaintext is held
// by keyring.cpp between Open and WipePlaintext, and nothing between them can raise an error
// before it is wiped.
#include <cstring>
#include <span>
#include <string_view>

#include "keyring.hpp"

extern "C" {
#include "postgres.h"
// postgres.h first, as for every file of a module.
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/pg_extension.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "port/atomics.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/acl.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"

PG_MODULE_MAGIC;
}

namespace {

using noltcrypt::pg::Cache;
using noltcrypt::pg::Fault;
using noltcrypt::pg::KeySet;
using noltcrypt::pg::kMaxKeyName;
using noltcrypt::pg::kMaxKeyNames;
using noltcrypt::pg::Status;

// Server-wide seal counts when the library is preloaded: one entry per key name, never
// removed, so a backend keeps a pointer to its counter.
constexpr long kMaxSharedCounts = 4096;
struct SharedCount {
  char name[kMaxKeyName + 1];  // the hash key: a NUL-terminated key name
  pg_atomic_uint64 seals;
};

char* g_key_directory = nullptr;
HTAB* g_shared_counts = nullptr;
LWLock* g_shared_lock = nullptr;
shmem_request_hook_type g_prev_shmem_request = nullptr;
shmem_startup_hook_type g_prev_shmem_startup = nullptr;
TimestampTz g_config_loaded_at = 0;
bool g_exit_registered = false;

std::string_view View(const struct varlena* value) {
  return {VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
}

// ---- Errors ----------------------------------------------------------------------------------

const char* HintFor(Fault fault, int sysErrno) {
  switch (fault) {
    case Fault::kKeyName:
      return "A key name is 1 to 64 characters of a-z, 0-9, _ and -.";
    case Fault::kNoKeyDirectory:
      return "Set noltcrypt.key_directory in the server's configuration and reload it.";
    case Fault::kKeyFileAccess:
      return sysErrno == ENOENT ? "Each key is a file of its name in noltcrypt.key_directory."
                                : nullptr;
    case Fault::kKeyFileMode:
      return "Make the key file private to the server's user: chmod 600.";
    case Fault::kKeyFileOwner:
      return "The key file must belong to the user the server runs as.";
    case Fault::kKeyFileKind:
    case Fault::kKeyFileText:
    case Fault::kKeySize:
      return "A key file holds 32, 48 or 64 hexadecimal digits and at most one line break, "
             "as \"noltcrypt keygen\" writes it.";
    case Fault::kInvalidBase64:
      return "A sealed text is standard base64 with padding.";
    case Fault::kOpenFailed:
      return "Open it with the key and the associated data it was sealed with.";
    default:
      return nullptr;
  }
}

int SqlStateFor(Fault fault) {
  switch (fault) {
    case Fault::kKeyName:
    case Fault::kKeySize:
      return ERRCODE_INVALID_PARAMETER_VALUE;
    case Fault::kNoKeyDirectory:
    case Fault::kKeyFileKind:
    case Fault::kKeyFileMode:
    case Fault::kKeyFileOwner:
    case Fault::kKeyFileText:
      return ERRCODE_CONFIG_FILE_ERROR;
    case Fault::kInvalidBase64:
      return ERRCODE_INVALID_TEXT_REPRESENTATION;
    case Fault::kOpenFailed:
      return ERRCODE_EXTERNAL_ROUTINE_INVOCATION_EXCEPTION;
    case Fault::kTooLong:
      return ERRCODE_PROGRAM_LIMIT_EXCEEDED;
    case Fault::kRandomSource:
      return ERRCODE_SYSTEM_ERROR;
    case Fault::kOutOfMemory:
      return ERRCODE_OUT_OF_MEMORY;
    default:
      return ERRCODE_INTERNAL_ERROR;
  }
}

pg_attribute_noreturn() void Report(const Status& status) {
  const char* hint = HintFor(status.fault, status.sysErrno);
  if (status.fault == Fault::kKeyFileAccess) {
    errno = status.sysErrno;  // errcode_for_file_access() reads it
    ereport(ERROR, (errcode_for_file_access(), errmsg("%s", status.message),
                    hint != nullptr ? errhint("%s", hint) : 0));
  }
  ereport(ERROR, (errcode(SqlStateFor(status.fault)), errmsg("%s", status.message),
                  status.detail[0] != '\0' ? errdetail("%s", status.detail) : 0,
                  hint != nullptr ? errhint("%s", hint) : 0));
  pg_unreachable();
}

// ---- Calls -----------------------------------------------------------------------------------

void AtExit(int, Datum) {
  (void)Cache().Clear();
  noltcrypt::pg::WipePlaintext();
}

// Every SQL function starts here: a reload of the configuration drops every Sealer.
void BeginCall() {
  if (PgReloadTime != g_config_loaded_at) {
    const std::size_t dropped = Cache().Clear();
    if (dropped != 0) {
      elog(DEBUG1, "noltcrypt: the configuration was reloaded; key sets dropped: %zu", dropped);
    }
    g_config_loaded_at = PgReloadTime;
  }
  Cache().Trim();
  if (!g_exit_registered) {
    on_proc_exit(AtExit, 0);
    g_exit_registered = true;
  }
}

noltcrypt::pg::Epoch CurrentEpoch() {
  noltcrypt::pg::Epoch epoch;
  epoch.transaction = MyProc->lxid;
  epoch.command = GetCurrentCommandId(false);
  epoch.user = GetUserId();
  return epoch;
}

// ---- Who may use a key -----------------------------------------------------------------------

struct Extension {
  Oid owner = InvalidOid;
  Oid schema = InvalidOid;
};

Extension LookUpExtension() {
  Extension found;
  Relation rel = table_open(ExtensionRelationId, AccessShareLock);
  ScanKeyData key;
  ScanKeyInit(&key, Anum_pg_extension_extname, BTEqualStrategyNumber, F_NAMEEQ,
              CStringGetDatum("noltcrypt"));
  SysScanDesc scan = systable_beginscan(rel, ExtensionNameIndexId, true, nullptr, 1, &key);
  HeapTuple tuple = systable_getnext(scan);
  if (HeapTupleIsValid(tuple)) {
    const auto* extension = reinterpret_cast<Form_pg_extension>(GETSTRUCT(tuple));
    found.owner = extension->extowner;
    found.schema = extension->extnamespace;
  }
  systable_endscan(scan);
  table_close(rel, AccessShareLock);
  return found;
}

bool MayUseEveryKey(Oid user, const Extension& extension) {
  return superuser_arg(user) ||
         (OidIsValid(extension.owner) && has_privs_of_role(user, extension.owner));
}

// Whether `user` has the privileges of a role that noltcrypt.key_grants names for the key.
bool Granted(Oid user, std::string_view name, const Extension& extension) {
  if (!OidIsValid(extension.schema)) return false;
  const Oid grants = get_relname_relid("key_grants", extension.schema);
  if (!OidIsValid(grants)) return false;
  Relation rel = table_open(grants, AccessShareLock);
  SysScanDesc scan = systable_beginscan(
      rel, InvalidOid, false, ActiveSnapshotSet() ? GetActiveSnapshot() : nullptr, 0, nullptr);
  bool granted = false;
  HeapTuple tuple;
  while (!granted && HeapTupleIsValid(tuple = systable_getnext(scan))) {
    bool nameNull = false;
    bool roleNull = false;
    const Datum keyName = heap_getattr(tuple, 1, RelationGetDescr(rel), &nameNull);
    const Datum role = heap_getattr(tuple, 2, RelationGetDescr(rel), &roleNull);
    if (nameNull || roleNull) continue;
    const text* granted_name = DatumGetTextPP(keyName);
    granted = View(granted_name) == name && has_privs_of_role(user, DatumGetObjectId(role));
  }
  systable_endscan(scan);
  table_close(rel, AccessShareLock);
  return granted;
}

void CheckNames(std::span<const std::string_view> names) {
  Status status;
  for (const std::string_view name : names) {
    if (noltcrypt::pg::CheckKeyName(name, status) != Fault::kNone) Report(status);
  }
}

// Raises 42501 unless the current user may use every one of `names` (checked already).
void CheckGrants(std::span<const std::string_view> names) {
  const Oid user = GetUserId();
  if (superuser_arg(user)) return;  // without a catalog look-up
  const Extension extension = LookUpExtension();
  if (MayUseEveryKey(user, extension)) return;
  for (const std::string_view name : names) {
    if (Granted(user, name, extension)) continue;
    char shown[kMaxKeyName + 1];
    noltcrypt::pg::ShowName(name, shown);
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("permission denied for key \"%s\"", shown),
                    errhint("A superuser or the owner of the extension grants a key with "
                            "noltcrypt.grant_key(key_name, role).")));
  }
}

// ---- Shared seal counts ----------------------------------------------------------------------

void RequestSharedMemory() {
  if (g_prev_shmem_request != nullptr) g_prev_shmem_request();
  RequestAddinShmemSpace(hash_estimate_size(kMaxSharedCounts, sizeof(SharedCount)));
  RequestNamedLWLockTranche("noltcrypt", 1);
}

void StartSharedMemory() {
  if (g_prev_shmem_startup != nullptr) g_prev_shmem_startup();
  LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
  HASHCTL info;
  std::memset(&info, 0, sizeof info);
  info.keysize = kMaxKeyName + 1;
  info.entrysize = sizeof(SharedCount);
  g_shared_counts = ShmemInitHash("noltcrypt seal counts", kMaxSharedCounts, kMaxSharedCounts,
                                  &info, HASH_ELEM | HASH_STRINGS | HASH_FIXED_SIZE);
  g_shared_lock = &GetNamedLWLockTranche("noltcrypt")->lock;
  LWLockRelease(AddinShmemInitLock);
}

void SharedKey(std::string_view name, char (&key)[kMaxKeyName + 1]) {
  std::memset(key, 0, sizeof key);
  std::memcpy(key, name.data(), name.size());  // a checked name: at most kMaxKeyName bytes
}

SharedCount* FindSharedCount(std::string_view name) {
  char key[kMaxKeyName + 1];
  SharedKey(name, key);
  LWLockAcquire(g_shared_lock, LW_SHARED);
  auto* entry = static_cast<SharedCount*>(hash_search(g_shared_counts, key, HASH_FIND, nullptr));
  LWLockRelease(g_shared_lock);
  return entry;
}

pg_atomic_uint64* AttachSharedCount(std::string_view name) {
  SharedCount* entry = FindSharedCount(name);
  if (entry == nullptr) {
    char key[kMaxKeyName + 1];
    SharedKey(name, key);
    bool found = false;
    LWLockAcquire(g_shared_lock, LW_EXCLUSIVE);
    entry = static_cast<SharedCount*>(hash_search(g_shared_counts, key, HASH_ENTER_NULL, &found));
    if (entry != nullptr && !found) pg_atomic_init_u64(&entry->seals, 0);
    LWLockRelease(g_shared_lock);
  }
  if (entry == nullptr) {
    char shown[kMaxKeyName + 1];
    noltcrypt::pg::ShowName(name, shown);
    ereport(WARNING, (errmsg("seal counts are kept for at most %ld key names; this session "
                             "counts its own seals under key \"%s\"",
                             kMaxSharedCounts, shown)));
    return nullptr;
  }
  return &entry->seals;
}

// ---- Keys ------------------------------------------------------------------------------------

// The key set for `names`, with its grants and files checked for this transaction and
// command; raises the error otherwise. Sets stay valid until the next BeginCall.
KeySet* UseKeys(std::span<const std::string_view> names) {
  KeySet* set = Cache().Find(names);
  const noltcrypt::pg::Epoch epoch = CurrentEpoch();
  if (set != nullptr && set->checked == epoch) return set;
  CheckNames(names);
  CheckGrants(names);  // before any file is looked at
  Status status;
  const char* directory = g_key_directory != nullptr ? g_key_directory : "";
  if (Cache().Acquire(directory, names, set, status) != Fault::kNone) Report(status);
  set->checked = epoch;
  if (g_shared_counts != nullptr && set->counter->shared == nullptr) {
    set->counter->shared = AttachSharedCount(set->name(0));
  }
  return set;
}

void CountSeal(const KeySet& set) {
  ++set.counter->local;
  if (set.counter->shared != nullptr) {
    pg_atomic_fetch_add_u64(static_cast<pg_atomic_uint64*>(set.counter->shared), 1);
  }
}

// The names of a text[] argument, pointing into it. Raises on NULLs, an empty array, or more
// than kMaxKeyNames.
struct NameList {
  std::string_view names[kMaxKeyNames];
  std::size_t count = 0;
  [[nodiscard]] std::span<const std::string_view> span() const { return {names, count}; }
};

void NamesOf(ArrayType* array, NameList& list) {
  if (ARR_NDIM(array) > 1) {
    ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                    errmsg("key names must be a one-dimensional array")));
  }
  Datum* elements = nullptr;
  bool* nulls = nullptr;
  int count = 0;
  deconstruct_array(array, TEXTOID, -1, false, TYPALIGN_INT, &elements, &nulls, &count);
  if (count == 0) {
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("no key names given"),
                    errhint("Give the key names to try, newest first.")));
  }
  if (static_cast<std::size_t>(count) > kMaxKeyNames) {
    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                    errmsg("%d key names given; at most %zu are tried", count, kMaxKeyNames)));
  }
  for (int i = 0; i < count; ++i) {
    if (nulls[i]) {
      ereport(ERROR,
              (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("key names must not be null")));
    }
    list.names[i] = View(DatumGetTextPP(elements[i]));
  }
  list.count = static_cast<std::size_t>(count);
}

// ---- Results ---------------------------------------------------------------------------------

// A new varlena (text or bytea) holding `bytes`; raises out of memory, after `onFailure`.
struct varlena* Copy(std::string_view bytes, void (*onFailure)()) {
  auto* out =
      static_cast<struct varlena*>(palloc_extended(VARHDRSZ + bytes.size(), MCXT_ALLOC_NO_OOM));
  if (out == nullptr) {
    if (onFailure != nullptr) onFailure();
    ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
  }
  SET_VARSIZE(out, VARHDRSZ + bytes.size());
  std::memcpy(VARDATA(out), bytes.data(), bytes.size());
  return out;
}

// The opened plaintext, copied out of keyring.cpp's buffer, which is wiped before anything
// can raise an error. As text it must be valid in the database's encoding.
struct varlena* CopyPlaintext(std::string_view plaintext, bool asText) {
  if (asText && !pg_verifymbstr(plaintext.data(), static_cast<int>(plaintext.size()), true)) {
    noltcrypt::pg::WipePlaintext();
    ereport(ERROR, (errcode(ERRCODE_CHARACTER_NOT_IN_REPERTOIRE),
                    errmsg("the opened text is not valid %s", GetDatabaseEncodingName()),
                    errhint("Open binary plaintexts with noltcrypt.open_bytea.")));
  }
  struct varlena* out = Copy(plaintext, noltcrypt::pg::WipePlaintext);
  noltcrypt::pg::WipePlaintext();
  return out;
}

// An argument's detoasted copy, if PostgreSQL made one, wiped and freed.
void WipeArgumentCopy(FunctionCallInfo fcinfo, int n, struct varlena* value) {
  if (reinterpret_cast<Pointer>(value) == DatumGetPointer(PG_GETARG_DATUM(n))) return;
  noltcrypt::pg::Wipe(VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value));
  pfree(value);
}

Datum SealArguments(FunctionCallInfo fcinfo) {
  BeginCall();
  struct varlena* plaintext = PG_GETARG_VARLENA_PP(0);
  const std::string_view name = View(PG_GETARG_TEXT_PP(1));
  const std::string_view associatedData = View(PG_GETARG_VARLENA_PP(2));
  const std::size_t size = VARSIZE_ANY_EXHDR(plaintext);
  if (noltcrypt::SealedTextSize(size) > MaxAllocSize - VARHDRSZ) {
    WipeArgumentCopy(fcinfo, 0, plaintext);
    ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                    errmsg("a plaintext of %zu bytes is too long to seal here", size),
                    errdetail("Its sealed text would be over the 1 GB limit of a field.")));
  }
  const KeySet* set = UseKeys({&name, 1});
  Status status;
  std::string_view sealed;
  const Fault fault = noltcrypt::pg::Seal(*set, View(plaintext), associatedData, sealed, status);
  if (fault == Fault::kNone || fault == Fault::kInternal) CountSeal(*set);  // a nonce was drawn
  WipeArgumentCopy(fcinfo, 0, plaintext);
  if (fault != Fault::kNone) Report(status);
  struct varlena* out = Copy(sealed, nullptr);
  noltcrypt::pg::ReleaseSealed();
  PG_RETURN_POINTER(out);
}

Datum OpenArguments(FunctionCallInfo fcinfo, bool asText) {
  BeginCall();
  const std::string_view sealed = View(PG_GETARG_TEXT_PP(0));
  const std::string_view name = View(PG_GETARG_TEXT_PP(1));
  const std::string_view associatedData = View(PG_GETARG_VARLENA_PP(2));
  const KeySet* set = UseKeys({&name, 1});
  Status status;
  std::string_view plaintext;
  std::size_t keyIndex = 0;
  if (noltcrypt::pg::Open(*set, sealed, associatedData, plaintext, keyIndex, status) !=
      Fault::kNone) {
    Report(status);
  }
  PG_RETURN_POINTER(CopyPlaintext(plaintext, asText));
}

}  // namespace

extern "C" {

// The name PostgreSQL calls when it loads the module.
void _PG_init(void) {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
  DefineCustomStringVariable(
      "noltcrypt.key_directory", "Directory of the key files, one file per key, named after it.",
      "A relative path is taken from the data directory. Only the server's configuration sets "
      "it; a reload applies it.",
      &g_key_directory, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY, nullptr, nullptr, nullptr);
  MarkGUCPrefixReserved("noltcrypt");
  if (process_shared_preload_libraries_in_progress) {
    g_prev_shmem_request = shmem_request_hook;
    shmem_request_hook = RequestSharedMemory;
    g_prev_shmem_startup = shmem_startup_hook;
    shmem_startup_hook = StartSharedMemory;
  }
}

PG_FUNCTION_INFO_V1(noltcrypt_seal_text);
PG_FUNCTION_INFO_V1(noltcrypt_seal_bytea);
PG_FUNCTION_INFO_V1(noltcrypt_open_text);
PG_FUNCTION_INFO_V1(noltcrypt_open_bytea);
PG_FUNCTION_INFO_V1(noltcrypt_open_any);
PG_FUNCTION_INFO_V1(noltcrypt_reseal);
PG_FUNCTION_INFO_V1(noltcrypt_seal_count);
PG_FUNCTION_INFO_V1(noltcrypt_check_key_admin);

Datum noltcrypt_seal_text(PG_FUNCTION_ARGS) { return SealArguments(fcinfo); }
Datum noltcrypt_seal_bytea(PG_FUNCTION_ARGS) { return SealArguments(fcinfo); }
Datum noltcrypt_open_text(PG_FUNCTION_ARGS) { return OpenArguments(fcinfo, true); }
Datum noltcrypt_open_bytea(PG_FUNCTION_ARGS) { return OpenArguments(fcinfo, false); }

// open_any(sealed, key_names, associated_data) -> (plaintext, key_name)
Datum noltcrypt_open_any(PG_FUNCTION_ARGS) {
  BeginCall();
  const std::string_view sealed = View(PG_GETARG_TEXT_PP(0));
  NameList names;
  NamesOf(PG_GETARG_ARRAYTYPE_P(1), names);
  const std::string_view associatedData = View(PG_GETARG_TEXT_PP(2));
  TupleDesc shape = nullptr;
  if (get_call_result_type(fcinfo, nullptr, &shape) != TYPEFUNC_COMPOSITE) {
    ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                    errmsg("open_any must be called where a record is accepted")));
  }
  shape = BlessTupleDesc(shape);
  const KeySet* set = UseKeys(names.span());
  // The key names are made before the plaintext exists, so that nothing after it can fail.
  Datum keyNames[kMaxKeyNames];
  for (std::size_t i = 0; i < names.count; ++i) {
    keyNames[i] = PointerGetDatum(
        cstring_to_text_with_len(names.names[i].data(), static_cast<int>(names.names[i].size())));
  }
  Status status;
  std::string_view plaintext;
  std::size_t keyIndex = 0;
  if (noltcrypt::pg::Open(*set, sealed, associatedData, plaintext, keyIndex, status) !=
      Fault::kNone) {
    Report(status);
  }
  struct varlena* opened = CopyPlaintext(plaintext, true);
  Datum values[2] = {PointerGetDatum(opened), keyNames[keyIndex]};
  bool nulls[2] = {false, false};
  HeapTuple tuple = heap_form_tuple(shape, values, nulls);
  noltcrypt::pg::Wipe(VARDATA(opened), VARSIZE(opened) - VARHDRSZ);  // the tuple has its copy
  pfree(opened);
  PG_RETURN_DATUM(HeapTupleGetDatum(tuple));
}

// reseal(sealed, old_key_names, new_key_name, associated_data) -> text
Datum noltcrypt_reseal(PG_FUNCTION_ARGS) {
  BeginCall();
  const std::string_view sealed = View(PG_GETARG_TEXT_PP(0));
  NameList from;
  NamesOf(PG_GETARG_ARRAYTYPE_P(1), from);
  const std::string_view to = View(PG_GETARG_TEXT_PP(2));
  const std::string_view associatedData = View(PG_GETARG_TEXT_PP(3));
  const KeySet* toSet = UseKeys({&to, 1});
  const KeySet* fromSet = UseKeys(from.span());
  Status status;
  std::string_view resealed;
  bool unchanged = false;
  const Fault fault =
      noltcrypt::pg::Reseal(*fromSet, *toSet, sealed, associatedData, resealed, unchanged, status);
  if (fault == Fault::kNone && unchanged) PG_RETURN_DATUM(PG_GETARG_DATUM(0));
  if (fault == Fault::kNone || fault == Fault::kInternal) CountSeal(*toSet);
  if (fault != Fault::kNone) Report(status);
  struct varlena* out = Copy(resealed, nullptr);
  noltcrypt::pg::ReleaseSealed();
  PG_RETURN_POINTER(out);
}

// seal_count(key_name) -> bigint
Datum noltcrypt_seal_count(PG_FUNCTION_ARGS) {
  BeginCall();
  const std::string_view name = View(PG_GETARG_TEXT_PP(0));
  CheckNames({&name, 1});
  CheckGrants({&name, 1});
  std::uint64_t count = 0;
  if (g_shared_counts != nullptr) {
    const SharedCount* entry = FindSharedCount(name);
    if (entry != nullptr) count = pg_atomic_read_u64(const_cast<pg_atomic_uint64*>(&entry->seals));
  } else {
    count = Cache().LocalCount(name);
  }
  PG_RETURN_INT64(static_cast<int64>(count));
}

// check_key_admin(key_name): raises unless the key name is valid and the current user is a
// superuser or has the privileges of the extension's owner. The grant functions call it.
Datum noltcrypt_check_key_admin(PG_FUNCTION_ARGS) {
  const std::string_view name = View(PG_GETARG_TEXT_PP(0));
  CheckNames({&name, 1});
  if (!MayUseEveryKey(GetUserId(), LookUpExtension())) {
    ereport(ERROR, (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                    errmsg("only a superuser or the owner of extension noltcrypt may grant or "
                           "revoke keys")));
  }
  PG_RETURN_VOID();
}

}  // extern "C"
