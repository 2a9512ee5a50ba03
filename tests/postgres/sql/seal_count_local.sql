-- Without shared_preload_libraries, seal_count is this backend's own: its seals under that
-- key name since it loaded the library; other backends' and parallel workers' are not counted.
SHOW shared_preload_libraries;
SELECT noltcrypt.seal_count('bench') AS before_any;
SELECT count(noltcrypt.seal('x' || i, 'bench')) FROM generate_series(1, 1000) i;
SELECT noltcrypt.seal_count('bench') AS after_1000;
-- A failed reseal counts nothing; a reseal counts one; an unchanged reseal counts nothing
-- (the seal inside it counts one).
SELECT noltcrypt.reseal('not base64!', ARRAY['bench'], 'bench');
SELECT noltcrypt.open(noltcrypt.reseal(noltcrypt.seal('r', 'ka'), ARRAY['ka'], 'bench'), 'bench');
SELECT noltcrypt.reseal(noltcrypt.seal('r', 'bench'), ARRAY['bench'], 'bench') IS NOT NULL AS unchanged;
SELECT noltcrypt.seal_count('bench') AS after_reseals;
-- Another backend counts its own.
\c
SELECT noltcrypt.seal_count('bench') AS in_another_backend;
-- 200,000 seals by 4 parallel workers, the leader sealing nothing: not counted here.
SET max_parallel_workers_per_gather = 4;
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET parallel_leader_participation = off;
SELECT count(noltcrypt.seal(v, 'bench')) FROM par;
SELECT noltcrypt.seal_count('bench') AS with_the_workers;
-- A name never used counts 0; the count needs the key's grant as the key does.
SELECT noltcrypt.seal_count('never_used');
SET ROLE bob;
SELECT noltcrypt.seal_count('bench');
RESET ROLE;
