-- The extension, as CREATE EXTENSION makes it, and the roles the other tests use.
CREATE EXTENSION noltcrypt;
SELECT e.extname, e.extversion, n.nspname AS schema, e.extrelocatable
FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace
WHERE e.extname = 'noltcrypt';

-- Every function: its volatility (v, s), parallel safety (s, u), strictness, and whether
-- PUBLIC may call it: nobody may, until granted.
SELECT p.oid::regprocedure AS function, p.provolatile, p.proparallel, p.proisstrict,
       has_function_privilege('public', p.oid, 'EXECUTE') AS public_may_execute
FROM pg_proc p
WHERE p.pronamespace = 'noltcrypt'::regnamespace
ORDER BY p.oid::regprocedure::text;

-- The grants table: nobody else may read or write it, and pg_dump keeps its rows.
SELECT c.relname, c.oid = ANY (e.extconfig) AS dumped,
       has_table_privilege('public', c.oid, 'SELECT') AS public_may_select,
       has_table_privilege('public', c.oid, 'INSERT') AS public_may_insert
FROM pg_class c, pg_extension e
WHERE c.relnamespace = 'noltcrypt'::regnamespace AND c.relkind = 'r' AND e.extname = 'noltcrypt';

-- alice and bob each get a key of their own; carol inherits alice's rights, dave is a member
-- of alice without inheriting them.
CREATE ROLE alice LOGIN;
CREATE ROLE bob LOGIN;
CREATE ROLE carol LOGIN IN ROLE alice;
CREATE ROLE dave LOGIN NOINHERIT IN ROLE alice;
GRANT USAGE ON SCHEMA noltcrypt TO alice, bob, carol, dave;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA noltcrypt TO alice, bob, carol, dave;
