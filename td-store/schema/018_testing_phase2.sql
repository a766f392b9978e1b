-- migrate: compatible
-- Setup and teardown phases, evidence mode "always", soft assertion failures.
SET search_path = taldrin;

ALTER TABLE suite_run DROP CONSTRAINT suite_run_evidence_check;
ALTER TABLE suite_run ADD CONSTRAINT suite_run_evidence_check CHECK (evidence IN ('trace', 'always'));

ALTER TABLE suite_run_case
  ADD COLUMN phase text NOT NULL DEFAULT 'case',
  ADD CONSTRAINT suite_run_case_phase_check CHECK (phase IN ('setup', 'case', 'teardown'));
DROP INDEX suite_run_case_try;
CREATE UNIQUE INDEX suite_run_case_try ON suite_run_case (tenant_id, run_id, phase, test_name, coalesce(variant, ''), "try");
COMMENT ON COLUMN suite_run_case.phase IS 'hook phase of the case: setup, case or teardown.';

ALTER TABLE test_run ADD COLUMN soft_failures jsonb NOT NULL DEFAULT '[]';
COMMENT ON COLUMN test_run.soft_failures IS 'non-aborting assertion failures recorded by app.softAssert.';
