-- migrate: compatible
-- Scheduled suite runs, quarantined and matrix-expanded cases.
SET search_path = taldrin;

ALTER TABLE suite_run ALTER COLUMN requested_by DROP NOT NULL;
ALTER TABLE suite_run
  ADD COLUMN trigger text NOT NULL DEFAULT 'manual',
  ADD COLUMN quarantined integer NOT NULL DEFAULT 0,
  ADD COLUMN notified_at timestamptz,
  ADD CONSTRAINT suite_run_trigger_check CHECK (trigger IN ('manual', 'schedule')),
  ADD CONSTRAINT suite_run_requested_by_check CHECK (trigger = 'schedule' OR requested_by IS NOT NULL);
CREATE INDEX suite_run_unnotified ON suite_run (tenant_id, finished_at)
  WHERE state = 'finished' AND notified_at IS NULL AND suite_name IS NOT NULL;
COMMENT ON COLUMN suite_run.trigger IS 'how the run started: manual or schedule.';
COMMENT ON COLUMN suite_run.quarantined IS 'finished final cases marked quarantined.';
COMMENT ON COLUMN suite_run.notified_at IS 'when completion notifications for this run were processed.';

ALTER TABLE suite_run_case
  ADD COLUMN variant text,
  ADD COLUMN quarantined boolean NOT NULL DEFAULT false;
DROP INDEX suite_run_case_try;
CREATE UNIQUE INDEX suite_run_case_try ON suite_run_case (tenant_id, run_id, test_name, coalesce(variant, ''), "try");
COMMENT ON COLUMN suite_run_case.variant IS 'matrix variant label (e.g. locale=de,tier=free); null for unexpanded cases.';
COMMENT ON COLUMN suite_run_case.quarantined IS 'a quarantined case still runs, but its failures do not fail the suite run or trigger fail-fast.';

CREATE TABLE suite_schedule_state (
  tenant_id uuid NOT NULL,
  suite_name text NOT NULL,
  last_scheduled_at timestamptz NOT NULL,
  last_run_id uuid,
  CONSTRAINT suite_schedule_state_pkey PRIMARY KEY (tenant_id, suite_name),
  CONSTRAINT suite_schedule_state_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id) ON DELETE CASCADE,
  CONSTRAINT suite_schedule_state_tenant_id_last_run_id_fkey FOREIGN KEY (tenant_id, last_run_id) REFERENCES suite_run (tenant_id, id) ON DELETE SET NULL (last_run_id)
);
COMMENT ON TABLE suite_schedule_state IS 'Last scheduled cron slot and run of each scheduled Suite.';

ALTER TABLE suite_schedule_state ENABLE ROW LEVEL SECURITY;
ALTER TABLE suite_schedule_state FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON suite_schedule_state USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
