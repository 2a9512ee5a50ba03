-- A key file owned by another user than the server's is refused (F0000); run.sh made
-- ka_root, a copy of ka owned by root (mode 0604). The user IDs are in the detail, not shown.
\set VERBOSITY terse
SELECT noltcrypt.seal('x', 'ka_root');
\echo :SQLSTATE
