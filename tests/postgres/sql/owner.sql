-- The extension's owner may use every key and grant them, without being a superuser: a
-- superuser makes the extension in a database of its own, then gives up being one.
CREATE ROLE keeper LOGIN SUPERUSER;
CREATE DATABASE owner_test OWNER keeper;
\c owner_test keeper
CREATE EXTENSION noltcrypt;
ALTER ROLE keeper NOSUPERUSER;
SELECT rolsuper FROM pg_roles WHERE rolname = current_user;
SELECT noltcrypt.open(noltcrypt.seal('the owner uses any key', 'kb'), 'kb');
SELECT noltcrypt.grant_key('kb', 'alice');
SELECT key_name, role FROM noltcrypt.key_grants;
SELECT has_function_privilege('alice', 'noltcrypt.seal(text, text, text)', 'EXECUTE') AS alice_may_execute;
GRANT USAGE ON SCHEMA noltcrypt TO alice;
GRANT EXECUTE ON FUNCTION noltcrypt.seal(text, text, text) TO alice;
\c owner_test alice
SELECT length(noltcrypt.seal('granted by the owner', 'kb'));
SELECT noltcrypt.seal('x', 'ka');
