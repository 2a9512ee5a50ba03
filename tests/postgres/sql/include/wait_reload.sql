-- Waits until this backend has read the configuration again after pg_reload_conf() (it does
-- so between statements, once the postmaster passed the signal on): up to 25 tries, 0.2 s
-- apart. Expects :loaded_before, pg_conf_load_time() before the reload.
\set ECHO none
SELECT false AS reloaded \gset
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\if :reloaded
\else
\! sleep 0.2
SELECT pg_conf_load_time() > :'loaded_before' AS reloaded \gset
\endif
\set ECHO all
SELECT :'reloaded' AS reloaded;
