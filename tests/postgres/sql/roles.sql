-- Two roles, each with a key of its own: each opens its own fields, is refused the other's,
-- and cannot read the key directory's files through any function.
SELECT noltcrypt.grant_key('ka', 'alice');
SELECT noltcrypt.grant_key('ka', 'alice');  -- again: nothing changes
SELECT noltcrypt.grant_key('kb', 'bob');
SELECT key_name, role FROM noltcrypt.key_grants ORDER BY 1, 2;
CREATE TABLE fields (id int PRIMARY KEY, owner text NOT NULL, f text NOT NULL);
GRANT SELECT, INSERT ON fields TO alice, bob, carol, dave;

SET ROLE alice;
INSERT INTO fields VALUES (1, 'alice', noltcrypt.seal('alice''s secret', 'ka', '1'));
RESET ROLE;
SET ROLE bob;
INSERT INTO fields VALUES (2, 'bob', noltcrypt.seal('bob''s secret', 'kb', '2'));
SELECT id, noltcrypt.open(f, 'kb', id::text) FROM fields WHERE owner = 'bob';
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
\echo :SQLSTATE
RESET ROLE;

SET ROLE alice;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
-- bob's key, in every function: 42501, before any file is looked at.
SELECT id, noltcrypt.open(f, 'kb', id::text) FROM fields WHERE owner = 'bob';
\echo :SQLSTATE
SELECT noltcrypt.seal('x', 'kb');
SELECT noltcrypt.open_bytea(f, 'kb', '2'::bytea) FROM fields WHERE owner = 'bob';
SELECT noltcrypt.open_any(f, ARRAY['ka', 'kb'], id::text) FROM fields WHERE owner = 'bob';
SELECT noltcrypt.reseal(f, ARRAY['kb'], 'ka', id::text) FROM fields WHERE owner = 'bob';
SELECT noltcrypt.reseal(f, ARRAY['ka'], 'kb', id::text) FROM fields WHERE owner = 'alice';
SELECT noltcrypt.seal_count('kb');
-- Not even the existence of a key file is told: an ungranted name that has no file.
SELECT noltcrypt.seal('x', 'no_such_key');
-- alice may not grant herself a key, although she may execute the function.
SELECT noltcrypt.grant_key('kb', 'alice');
\echo :SQLSTATE
SELECT noltcrypt.revoke_key('kb', 'bob');
INSERT INTO noltcrypt.key_grants VALUES ('kb', 'alice');
SELECT * FROM noltcrypt.key_grants;
-- Nor read the key files, their directory or its setting.
SHOW noltcrypt.key_directory;
SELECT current_setting('noltcrypt.key_directory');
SELECT pg_read_file('kb');
SELECT pg_read_binary_file('kb');
SELECT pg_ls_dir('.');
SELECT pg_stat_file('kb');
SELECT lo_import('kb');
CREATE TEMP TABLE stolen (line text);
COPY stolen FROM 'kb';
COPY stolen FROM PROGRAM 'cat kb';
SELECT noltcrypt.seal('x', '../kb');
RESET ROLE;

-- carol inherits alice's privileges; dave is a member of alice who does not inherit them,
-- until he takes her role.
SET ROLE carol;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
RESET ROLE;
SET ROLE dave;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
SET ROLE alice;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
RESET ROLE;

-- A revoke counts from the next statement, in the same session, and so does a grant.
SELECT noltcrypt.revoke_key('ka', 'alice');
SET ROLE alice;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
RESET ROLE;
SELECT noltcrypt.grant_key('ka', 'alice');
SET ROLE alice;
SELECT id, noltcrypt.open(f, 'ka', id::text) FROM fields WHERE owner = 'alice';
RESET ROLE;
-- Within one transaction too.
BEGIN;
SET LOCAL ROLE alice;
SELECT length(noltcrypt.seal('x', 'ka'));
RESET ROLE;
SELECT noltcrypt.revoke_key('ka', 'alice');
SET LOCAL ROLE alice;
SELECT noltcrypt.seal('x', 'ka');
ROLLBACK;
SELECT key_name, role FROM noltcrypt.key_grants ORDER BY 1, 2;

-- Grants name a role and a valid key name.
SELECT noltcrypt.grant_key('ka', 'no_such_role');
SELECT noltcrypt.grant_key('../ka', 'alice');
\echo :SQLSTATE
