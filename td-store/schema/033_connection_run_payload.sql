-- migrate: compatible
-- A held run keeps what it would apply; a run that applied or failed may
-- keep what it did (the secret sources and Grafana Cloud record the
-- versions they wrote), so a payload is required while held and no longer
-- refused otherwise.
SET search_path = taldrin;

ALTER TABLE connection_run DROP CONSTRAINT connection_run_check;
ALTER TABLE connection_run ADD CONSTRAINT connection_run_check
  CHECK (state <> 'held'::connection_run_state OR payload IS NOT NULL);
COMMENT ON COLUMN connection_run.payload IS 'what a held run would apply, set while held; what an applied or failed run of a source kind did';
