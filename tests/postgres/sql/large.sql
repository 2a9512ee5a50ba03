-- Big fields: 100 MiB through seal and open as text and as bytea, and the 1 GB limit of a
-- field, checked before anything is sealed. (repeat() of a long unit: it copies unit by unit.)
SELECT length(noltcrypt.seal(repeat(repeat('0123456789', 1024), 10240), 'ka')) AS sealed_100_mib;
SELECT noltcrypt.open(noltcrypt.seal(repeat(repeat('é', 1024), 51200), 'ka', 'big'), 'ka', 'big')
       = repeat(repeat('é', 1024), 51200) AS same_100_mib;
SELECT length(noltcrypt.open_bytea(noltcrypt.seal(convert_to(repeat(repeat('x', 1024), 102400), 'UTF8'), 'ka'), 'ka'))
       AS bytea_100_mib;
-- 768 MiB would seal to over 1 GB.
SELECT noltcrypt.seal(repeat(repeat('x', 1048576), 768), 'ka');
\echo :SQLSTATE
SELECT length(noltcrypt.open(noltcrypt.seal('small again', 'ka'), 'ka'));
