-- SPDX-License-Identifier: Apache-2.0
-- noltcrypt 0.1: sealed fields under named keys. Keys are files in noltcrypt.key_directory,
-- never SQL values. Nobody but a superuser and the extension's owner may call a function
-- until granted EXECUTE, and a role uses a key only once it was granted that key.

\echo Use "CREATE EXTENSION noltcrypt" to load this file. \quit

-- Who may use which key, besides superusers and the extension's owner: a role that has the
-- privileges of `role` (pg_has_role(role, 'USAGE')). Written by grant_key and revoke_key;
-- dumped with the database.
CREATE TABLE noltcrypt.key_grants (
  key_name text NOT NULL CHECK (key_name ~ '^[a-z0-9_-]{1,64}$'),
  role regrole NOT NULL,
  PRIMARY KEY (key_name, role)
);
SELECT pg_catalog.pg_extension_config_dump('noltcrypt.key_grants', '');
REVOKE ALL ON noltcrypt.key_grants FROM PUBLIC;

-- seal: a new nonce on every call, so VOLATILE. The text is the library's sealed text:
-- base64 of nonce, ciphertext and tag.
CREATE FUNCTION noltcrypt.seal(plaintext text, key_name text, associated_data text DEFAULT '')
RETURNS text
AS 'MODULE_PATHNAME', 'noltcrypt_seal_text'
LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

CREATE FUNCTION noltcrypt.seal(plaintext bytea, key_name text, associated_data bytea DEFAULT ''::bytea)
RETURNS text
AS 'MODULE_PATHNAME', 'noltcrypt_seal_bytea'
LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

-- open: STABLE, not IMMUTABLE: the result depends on the key files and the grants, which
-- may change between statements.
CREATE FUNCTION noltcrypt.open(sealed text, key_name text, associated_data text DEFAULT '')
RETURNS text
AS 'MODULE_PATHNAME', 'noltcrypt_open_text'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION noltcrypt.open_bytea(sealed text, key_name text, associated_data bytea DEFAULT ''::bytea)
RETURNS bytea
AS 'MODULE_PATHNAME', 'noltcrypt_open_bytea'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

-- open_any: tries the keys in order (newest first); says which one opened the text.
CREATE FUNCTION noltcrypt.open_any(sealed text, key_names text[], associated_data text DEFAULT '',
                                   OUT plaintext text, OUT key_name text)
RETURNS record
AS 'MODULE_PATHNAME', 'noltcrypt_open_any'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

-- reseal: opens with any of the old keys and seals again under the new one; a text that the
-- new key opens already comes back unchanged.
CREATE FUNCTION noltcrypt.reseal(sealed text, old_key_names text[], new_key_name text,
                                 associated_data text DEFAULT '')
RETURNS text
AS 'MODULE_PATHNAME', 'noltcrypt_reseal'
LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

-- seal_count: seals under this key name since the server started, by every backend when the
-- library is preloaded (shared_preload_libraries), else by the calling backend alone.
CREATE FUNCTION noltcrypt.seal_count(key_name text)
RETURNS bigint
AS 'MODULE_PATHNAME', 'noltcrypt_seal_count'
LANGUAGE C VOLATILE STRICT PARALLEL SAFE;

CREATE FUNCTION noltcrypt.check_key_admin(key_name text)
RETURNS void
AS 'MODULE_PATHNAME', 'noltcrypt_check_key_admin'
LANGUAGE C STABLE STRICT PARALLEL SAFE;

CREATE FUNCTION noltcrypt.grant_key(key_name text, role regrole)
RETURNS void
LANGUAGE sql VOLATILE STRICT PARALLEL UNSAFE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT noltcrypt.check_key_admin($1);
  INSERT INTO noltcrypt.key_grants (key_name, role) VALUES ($1, $2) ON CONFLICT DO NOTHING;
$$;

CREATE FUNCTION noltcrypt.revoke_key(key_name text, role regrole)
RETURNS void
LANGUAGE sql VOLATILE STRICT PARALLEL UNSAFE
SET search_path = pg_catalog, pg_temp
AS $$
  SELECT noltcrypt.check_key_admin($1);
  DELETE FROM noltcrypt.key_grants g WHERE g.key_name = $1 AND g.role = $2;
$$;

REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA noltcrypt FROM PUBLIC;
