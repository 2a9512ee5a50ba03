-- Every way an open or a seal fails: the library's message as the primary text, the key in
-- the detail, a hint, and the SQLSTATE (printed after each).
CREATE TABLE sample AS SELECT noltcrypt.seal('a sample text', 'ka', 'row 1') AS s;

-- A failed open is 39000: the wrong key, other associated data, an altered byte, a text too
-- short to hold a nonce or a tag.
SELECT noltcrypt.open(s, 'kb', 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open(s, 'ka', 'row 2') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open(s, 'ka') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open(overlay(s PLACING CASE WHEN substr(s, 20, 1) = 'A' THEN 'B' ELSE 'A' END
                              FROM 20 FOR 1), 'ka', 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open('AAAA', 'ka');
\echo :SQLSTATE
SELECT noltcrypt.open(encode('\x000102030405060708090a0b0c0d0e0f1011'::bytea, 'base64'), 'ka');
\echo :SQLSTATE
SELECT noltcrypt.open_bytea(s, 'ka', 'row 2'::bytea) FROM sample;
\echo :SQLSTATE

-- Not base64: 22P02, with the zero-based offset of the first bad character.
SELECT noltcrypt.open('abc!', 'ka');
\echo :SQLSTATE
SELECT noltcrypt.open(left(s, 10) || ' ' || substr(s, 11), 'ka', 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open(left(s, -1), 'ka', 'row 1') FROM sample;
\echo :SQLSTATE
-- Line breaks anywhere are skipped, as the library does.
SELECT noltcrypt.open(regexp_replace(s, '(.{7})', E'\\1\r\n', 'g'), 'ka', 'row 1') FROM sample;

-- Key names: 1 to 64 of a-z, 0-9, _ and -; never a path (22023).
SELECT noltcrypt.seal('x', '');
\echo :SQLSTATE
SELECT noltcrypt.seal('x', 'Ka');
SELECT noltcrypt.seal('x', '../keys/ka');
SELECT noltcrypt.seal('x', 'ka/');
SELECT noltcrypt.seal('x', 'ka.key');
SELECT noltcrypt.seal('x', repeat('k', 65));
SELECT length(noltcrypt.seal('x', repeat('k', 64)));
\echo :SQLSTATE
-- A name that could be a key typed in the wrong place is not repeated in any message.
SELECT noltcrypt.seal('x', 'AB12CD34EF56AB78CD90EF12AB34CD56');
SELECT noltcrypt.seal('x', 'ab12cd34ef56ab78cd90ef12ab34cd56');
\echo :SQLSTATE
SELECT noltcrypt.open_any('x', ARRAY['ka', '0123456789abcdef0123456789abcdef']);
-- A key file that does not exist: 58P01.
SELECT noltcrypt.seal('x', 'no_such_key');
\echo :SQLSTATE

-- Key lists: not empty, no NULL, one dimension, at most 64 names.
SELECT noltcrypt.open_any(s, ARRAY[]::text[], 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open_any(s, ARRAY['ka', NULL], 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open_any(s, ARRAY[['ka'], ['kb']], 'row 1') FROM sample;
\echo :SQLSTATE
SELECT noltcrypt.open_any(s, array_fill('ka'::text, ARRAY[65]), 'row 1') FROM sample;
\echo :SQLSTATE
SELECT (noltcrypt.open_any(s, array_fill('ka'::text, ARRAY[64]), 'row 1')).key_name FROM sample;
SELECT noltcrypt.reseal(s, ARRAY[]::text[], 'ka', 'row 1') FROM sample;
\echo :SQLSTATE

-- A plaintext that is not text in this database's encoding (UTF8) opens as bytea only: 22021.
SELECT noltcrypt.open(noltcrypt.seal('\xff'::bytea, 'ka'), 'ka');
\echo :SQLSTATE
SELECT noltcrypt.open(noltcrypt.seal('\x610062'::bytea, 'ka'), 'ka');
\echo :SQLSTATE
SELECT noltcrypt.open_bytea(noltcrypt.seal('\x610062'::bytea, 'ka'), 'ka');
