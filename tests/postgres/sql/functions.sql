-- What seal and open make of their inputs: sizes, round trips, associated data, bytea, NULLs
-- and empty strings, open_any and reseal.

-- The library's sealed text: base64 of 12 + n + 16 bytes, 52 characters for 9 bytes.
SELECT length(noltcrypt.seal('123456789', 'ka')) AS nine_bytes,
       length(noltcrypt.seal('', 'ka')) AS empty,
       length(noltcrypt.seal('hello, world!', 'ka')) AS thirteen_bytes,
       length(decode(noltcrypt.seal('hello, world!', 'ka'), 'base64')) AS decoded_bytes;
SELECT noltcrypt.seal('same', 'ka') <> noltcrypt.seal('same', 'ka') AS new_nonce_each_call;
SELECT noltcrypt.seal('xy', 'ka') ~ '^[A-Za-z0-9+/]{40}$' AS standard_base64,
       noltcrypt.seal('x', 'ka') ~ '^[A-Za-z0-9+/]{39}=$' AS padded;

-- Round trips: the empty text, UTF-8, associated data; '' is the default associated data.
SELECT noltcrypt.open(noltcrypt.seal('', 'ka'), 'ka') = '' AS empty_round_trip;
SELECT noltcrypt.open(noltcrypt.seal('grüße, 東京, 🔑', 'ka', 'ü'), 'ka', 'ü');
SELECT noltcrypt.open(noltcrypt.seal('card 4111', 'ka', 'customer 42'), 'ka', 'customer 42');
SELECT noltcrypt.open(noltcrypt.seal('no data', 'ka'), 'ka', '') AS default_is_empty;
SELECT noltcrypt.open(noltcrypt.seal('no data', 'ka', ''), 'ka') AS empty_is_default;

-- bytea: every byte value, NUL included, with binary associated data.
CREATE TABLE all_bytes AS
  SELECT string_agg(set_byte('\x00'::bytea, 0, i), ''::bytea ORDER BY i) AS b
  FROM generate_series(0, 255) i;
SELECT length(b) AS bytes,
       noltcrypt.open_bytea(noltcrypt.seal(b, 'ka', '\x00ff00'::bytea), 'ka', '\x00ff00'::bytea) = b
         AS round_trip,
       noltcrypt.open_bytea(noltcrypt.seal(''::bytea, 'ka'), 'ka') = ''::bytea AS empty
FROM all_bytes;
-- The text and bytea forms make one format: associated data is its bytes either way.
SELECT convert_from(noltcrypt.open_bytea(noltcrypt.seal('one format', 'ka', 'row 1'), 'ka',
                                         convert_to('row 1', 'UTF8')), 'UTF8');
SELECT noltcrypt.open(noltcrypt.seal(convert_to('bytes in, text out', 'UTF8'), 'ka',
                                     convert_to('row 2', 'UTF8')), 'ka', 'row 2');

-- NULL in, NULL out: every function is STRICT.
SELECT noltcrypt.seal(NULL::text, 'ka') IS NULL AS a, noltcrypt.seal('x', NULL) IS NULL AS b,
       noltcrypt.seal('x', 'ka', NULL) IS NULL AS c, noltcrypt.seal(NULL::bytea, 'ka') IS NULL AS d,
       noltcrypt.open(NULL, 'ka') IS NULL AS e, noltcrypt.open(noltcrypt.seal('x', 'ka'), NULL) IS NULL AS f,
       noltcrypt.open_bytea(NULL, 'ka') IS NULL AS g,
       (noltcrypt.open_any(NULL, ARRAY['ka'])).plaintext IS NULL AS h,
       noltcrypt.reseal(NULL, ARRAY['ka'], 'kb') IS NULL AS i,
       noltcrypt.reseal(noltcrypt.seal('x', 'ka'), ARRAY['ka'], NULL) IS NULL AS j,
       noltcrypt.seal_count(NULL) IS NULL AS k;

-- A column bound to its row: the text opens in its own row only.
CREATE TABLE cards (id int PRIMARY KEY, card text NOT NULL);
INSERT INTO cards SELECT i, noltcrypt.seal('card ' || i, 'ka', i::text) FROM generate_series(1, 3) i;
SELECT id, noltcrypt.open(card, 'ka', id::text) FROM cards ORDER BY id;
SELECT noltcrypt.open(c1.card, 'ka', c2.id::text) FROM cards c1, cards c2 WHERE c1.id = 1 AND c2.id = 2;
\echo :SQLSTATE

-- open_any: the keys in order; it says which key opened the text.
SELECT * FROM noltcrypt.open_any(noltcrypt.seal('under old', 'old', 'r'), ARRAY['new', 'old'], 'r');
SELECT * FROM noltcrypt.open_any(noltcrypt.seal('under new', 'new'), ARRAY['new', 'old']);
SELECT * FROM noltcrypt.open_any(noltcrypt.seal('one key', 'old'), ARRAY['old']);
SELECT * FROM noltcrypt.open_any(noltcrypt.seal('neither', 'ka'), ARRAY['new', 'old']);
\echo :SQLSTATE

-- reseal: rotation from old to new. Texts the new key opens already come back unchanged.
CREATE TABLE rotation AS
  SELECT i AS id, noltcrypt.seal('secret ' || i, 'old', i::text) AS f FROM generate_series(1, 3) i;
INSERT INTO rotation VALUES (4, noltcrypt.seal('secret 4', 'new', '4'));
CREATE TABLE rotation_before AS SELECT * FROM rotation;
UPDATE rotation SET f = noltcrypt.reseal(f, ARRAY['new', 'old'], 'new', id::text);
SELECT r.id, (noltcrypt.open_any(r.f, ARRAY['new', 'old'], r.id::text)).*, r.f = b.f AS unchanged
FROM rotation r JOIN rotation_before b USING (id) ORDER BY r.id;
-- Resealed texts no longer open with the old key, and a reseal checks the associated data.
SELECT noltcrypt.open(f, 'old', id::text) FROM rotation WHERE id = 1;
\echo :SQLSTATE
SELECT noltcrypt.reseal(f, ARRAY['new'], 'old', 'another row') FROM rotation WHERE id = 1;
\echo :SQLSTATE
-- Back to old: a reseal may go either way.
SELECT noltcrypt.open(noltcrypt.reseal(f, ARRAY['new'], 'old', '2'), 'old', '2') FROM rotation WHERE id = 2;
