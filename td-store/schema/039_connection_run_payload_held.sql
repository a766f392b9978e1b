-- A run's payload is what a held run would apply, and nothing else: it is
-- set exactly while the run is held. What a secret-source or Grafana Cloud
-- run wrote stays in its effect and in its audit record. Payloads kept by
-- applied or failed runs before are dropped.
SET search_path = taldrin;

UPDATE connection_run SET payload = NULL
WHERE state <> 'held'::connection_run_state AND payload IS NOT NULL;
ALTER TABLE connection_run DROP CONSTRAINT connection_run_check;
ALTER TABLE connection_run ADD CONSTRAINT connection_run_check
  CHECK ((state = 'held'::connection_run_state) = (payload IS NOT NULL));
COMMENT ON COLUMN connection_run.payload IS 'what a held run would apply; set exactly while held';
