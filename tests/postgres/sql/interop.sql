-- Texts sealed by the shell command open here, and texts sealed here are written out for it
-- to open (run.sh checks them), with associated data both ways.
\set cli_text `cat "$NOLTCRYPT_TEST_WORK"/interop/cli-text.sealed`
SELECT noltcrypt.open(:'cli_text', 'shared', 'orders:7');
SELECT noltcrypt.open(:'cli_text', 'shared', 'orders:8');
\echo :SQLSTATE
\set cli_bytes `cat "$NOLTCRYPT_TEST_WORK"/interop/cli-bytes.sealed`
\set bytes_hex `cat "$NOLTCRYPT_TEST_WORK"/interop/bytes.hex`
SELECT noltcrypt.open_bytea(:'cli_bytes', 'shared', 'blob:1') = decode(:'bytes_hex', 'hex') AS same_bytes;
-- Wrapped in lines of 20 characters by --wrap.
\set cli_wrapped `cat "$NOLTCRYPT_TEST_WORK"/interop/cli-wrapped.sealed`
SELECT length(:'cli_wrapped') > 80 AS wrapped, noltcrypt.open(:'cli_wrapped', 'shared', 'wrapped');
-- 1,000 lines sealed by one `seal --lines`.
\set cli_lines `cat "$NOLTCRYPT_TEST_WORK"/interop/cli-lines.sealed`
SELECT count(*) AS lines, count(*) FILTER (WHERE noltcrypt.open(s, 'shared', 'batch') = 'line ' || n) AS opened
FROM string_to_table(:'cli_lines', E'\n') WITH ORDINALITY AS t(s, n);

-- For the shell command to open.
\pset format unaligned
\pset tuples_only on
\getenv work NOLTCRYPT_TEST_WORK
\set out :work/interop/sql-text.sealed
\o :out
SELECT noltcrypt.seal('from SQL, row 9 ü', 'shared', 'orders:9');
\set out :work/interop/sql-bytes.sealed
\o :out
SELECT noltcrypt.seal(decode(:'bytes_hex', 'hex'), 'shared', convert_to('blob:2', 'UTF8'));
\set out :work/interop/sql-lines.sealed
\o :out
SELECT noltcrypt.seal('line ' || i, 'shared', 'batch') FROM generate_series(1, 1000) i ORDER BY i;
\o
\pset tuples_only off
\pset format aligned
SELECT 'written' AS for_the_shell_command;
