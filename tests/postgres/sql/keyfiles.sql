-- Key files: the shell command's format, refused with the reason when anything is off, and
-- read again when they change.

-- Accepted as the shell command accepts them: each opens what the same key written the
-- plain way (NAME_plain) sealed, so the digits were read right.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_crlf crlf
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_nonl nonl
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_upper upper
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_aes128 aes128
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_aes192 aes192
SELECT k, noltcrypt.open(noltcrypt.seal('read right', k), k || '_plain') AS opened
FROM unnest(ARRAY['kf_crlf', 'kf_nonl', 'kf_upper', 'kf_aes128', 'kf_aes192']) k;
SELECT noltcrypt.open(noltcrypt.seal('not the same', 'kf_aes128'), 'kf_aes192');
\echo :SQLSTATE

-- Refused, with the reason: around the digits, the digits themselves, the size.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_bom bom
SELECT noltcrypt.seal('x', 'kf_bom');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_lead lead
SELECT noltcrypt.seal('x', 'kf_lead');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_trail trail
SELECT noltcrypt.seal('x', 'kf_trail');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_twonl twonl
SELECT noltcrypt.seal('x', 'kf_twonl');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_nonhex nonhex
SELECT noltcrypt.seal('x', 'kf_nonhex');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_long long
SELECT noltcrypt.seal('x', 'kf_long');
\echo :SQLSTATE
-- A wrong number of digits is 22023, the library's message when they make whole bytes.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_odd odd
SELECT noltcrypt.seal('x', 'kf_odd');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_size20 size20
SELECT noltcrypt.seal('x', 'kf_size20');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh shaped kf_size64 size64
SELECT noltcrypt.seal('x', 'kf_size64');
\echo :SQLSTATE

-- Not a regular file: a directory, a FIFO (refused at once, not waited on).
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh mkdir kf_dir
SELECT noltcrypt.seal('x', 'kf_dir');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh fifo kf_fifo
SELECT noltcrypt.seal('x', 'kf_fifo');
\echo :SQLSTATE
-- A symbolic link to a key file is followed, and the file it points to is checked.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh new kf_target
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh link kf_link kf_target
SELECT noltcrypt.open(noltcrypt.seal('through a link', 'kf_link'), 'kf_target');

-- Its group or others may read or write it: refused (F0000), from the next statement on.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh new kf_mode
SELECT length(noltcrypt.seal('x', 'kf_mode'));
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_mode 640
SELECT noltcrypt.seal('x', 'kf_mode');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_mode 604
SELECT noltcrypt.seal('x', 'kf_mode');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_mode 620
SELECT noltcrypt.seal('x', 'kf_mode');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_mode 602
SELECT noltcrypt.seal('x', 'kf_mode');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_link 644
SELECT noltcrypt.seal('x', 'kf_link');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh chmod kf_mode 400
SELECT length(noltcrypt.seal('x', 'kf_mode')) AS read_only_is_fine;

-- A key file changed under a running backend: the same transaction keeps the key it read;
-- the next one reads the file again.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh new kf_change
SELECT noltcrypt.seal('before the change', 'kf_change') AS before_change \gset
BEGIN;
SELECT noltcrypt.open(:'before_change', 'kf_change');
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh new kf_change
SELECT noltcrypt.open(:'before_change', 'kf_change') AS same_transaction_same_key;
COMMIT;
SELECT noltcrypt.open(:'before_change', 'kf_change');
\echo :SQLSTATE
SELECT noltcrypt.open(noltcrypt.seal('after the change', 'kf_change'), 'kf_change');
-- Removed: refused; back again: used again.
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh copy kf_change kf_saved
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh rm kf_change
SELECT noltcrypt.seal('x', 'kf_change');
\echo :SQLSTATE
\! "$NOLTCRYPT_TEST_TOOLS"/testkey.sh copy kf_saved kf_change
SELECT noltcrypt.open(noltcrypt.seal('back again', 'kf_saved'), 'kf_change');
