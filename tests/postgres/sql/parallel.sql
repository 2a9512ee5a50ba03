-- A parallel scan over 200,000 rows with 4 workers: the functions run in the workers, as a
-- role that was granted the key, and every worker seals with nonces of its own.
CREATE TABLE par AS SELECT i AS id, lpad(i::text, 32, 'x') AS v FROM generate_series(1, 200000) i;
ALTER TABLE par SET (parallel_workers = 4);
ANALYZE par;
GRANT SELECT ON par TO alice;
CREATE TABLE par_sealed AS SELECT id, noltcrypt.seal(v, 'ka', id::text) AS s FROM par;
ALTER TABLE par_sealed SET (parallel_workers = 4);
ANALYZE par_sealed;
GRANT SELECT ON par_sealed TO alice;

-- How many workers a statement planned and launched, and whether the functions run below
-- the Gather node, in the workers (the output of a node there names them).
CREATE FUNCTION parallel_run(query text, OUT planned int, OUT launched int, OUT in_workers bool)
LANGUAGE plpgsql AS $$
DECLARE
  plan jsonb;
  gather jsonb;
BEGIN
  EXECUTE 'EXPLAIN (ANALYZE, VERBOSE, COSTS OFF, TIMING OFF, FORMAT JSON) ' || query INTO plan;
  SELECT value INTO gather FROM jsonb_path_query(plan, 'strict $.**') value
  WHERE jsonb_typeof(value) = 'object' AND value->>'Node Type' = 'Gather';
  planned := (gather->>'Workers Planned')::int;
  launched := (gather->>'Workers Launched')::int;
  SELECT bool_or(value::text LIKE '%noltcrypt.%') INTO in_workers
  FROM jsonb_path_query(gather->'Plans', 'strict $.**') value
  WHERE jsonb_typeof(value) = 'object' AND value ? 'Output';
END $$;
GRANT EXECUTE ON FUNCTION parallel_run TO alice;

SET max_parallel_workers_per_gather = 4;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET parallel_leader_participation = off;  -- the workers do all of it
SET ROLE alice;

-- Seal and open in the workers: every row back, and the plan shows 4 workers did it.
SELECT count(*) AS rows, sum(length(noltcrypt.open(noltcrypt.seal(v, 'ka', id::text), 'ka', id::text))) AS bytes
FROM par;
SELECT * FROM parallel_run($$SELECT sum(length(noltcrypt.open(noltcrypt.seal(v, 'ka', id::text), 'ka', id::text))) FROM par$$);
-- Texts sealed by this backend open in the workers.
SELECT count(*) FILTER (WHERE noltcrypt.open(s, 'ka', id::text) = lpad(id::text, 32, 'x')) AS opened
FROM par_sealed;
SELECT * FROM parallel_run($$SELECT count(*) FILTER (WHERE noltcrypt.open(s, 'ka', id::text) = lpad(id::text, 32, 'x')) FROM par_sealed$$);
-- No nonce repeats across the workers: the first 16 characters of a text are its nonce.
SELECT count(*) AS texts, count(DISTINCT n) AS distinct_nonces
FROM (SELECT left(noltcrypt.seal(v, 'ka'), 16) AS n FROM par) t;
SELECT * FROM parallel_run($$SELECT count(DISTINCT n) FROM (SELECT left(noltcrypt.seal(v, 'ka'), 16) AS n FROM par) t$$);
-- open_any and reseal in the workers (as a superuser, who may use every key).
RESET ROLE;
SELECT count(*) FILTER (WHERE (noltcrypt.open_any(noltcrypt.reseal(s, ARRAY['ka'], 'kb', id::text), ARRAY['ka', 'kb'], id::text)).key_name = 'kb') AS resealed
FROM par_sealed;
-- A worker refuses an ungranted key as the leader would.
SET ROLE alice;
SELECT count(noltcrypt.seal(v, 'kb')) FROM par;
RESET ROLE;
