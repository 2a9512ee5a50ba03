-- noltcrypt.key_directory: only the configuration sets it, a reload applies it, and a reload
-- drops every Sealer the backend kept.
SELECT length(noltcrypt.seal('x', 'ka')) AS cached;
SET noltcrypt.key_directory = '/tmp';
\echo :SQLSTATE

\getenv tools NOLTCRYPT_TEST_TOOLS
\set wait_reload :tools/sql/include/wait_reload.sql
-- Another directory, where ka does not exist.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh dir otherkeys
\getenv dir NOLTCRYPT_TEST_DIR
\set other :dir/otherkeys
ALTER SYSTEM SET noltcrypt.key_directory = :'other';
SELECT pg_conf_load_time() AS loaded_before \gset
SELECT pg_reload_conf();
\i :wait_reload
-- The first call after a reload says, at DEBUG1, that it dropped the backend's Sealers.
SET client_min_messages = debug1;
SELECT noltcrypt.seal('x', 'ka');
\echo :SQLSTATE
RESET client_min_messages;

-- Not set at all.
ALTER SYSTEM SET noltcrypt.key_directory = '';
SELECT pg_conf_load_time() AS loaded_before \gset
SELECT pg_reload_conf();
\i :wait_reload
SELECT noltcrypt.seal('x', 'ka');
\echo :SQLSTATE

-- Back to the directory of postgresql.conf.
ALTER SYSTEM RESET noltcrypt.key_directory;
SELECT pg_conf_load_time() AS loaded_before \gset
SELECT pg_reload_conf();
\i :wait_reload
SELECT length(noltcrypt.seal('x', 'ka')) AS ka_again;
