-- migrate: compatible
-- Suite runs with environments, parameters, retries and parallelism.
SET search_path = taldrin;

ALTER TABLE suite_run
  ADD COLUMN environment text,
  ADD COLUMN params jsonb NOT NULL DEFAULT '{}',
  ADD COLUMN retries smallint NOT NULL DEFAULT 0,
  ADD COLUMN max_parallel integer,
  ADD COLUMN fail_fast boolean NOT NULL DEFAULT false,
  ADD COLUMN evidence text,
  ADD COLUMN flaky integer NOT NULL DEFAULT 0,
  ADD COLUMN excluded jsonb NOT NULL DEFAULT '[]',
  ADD CONSTRAINT suite_run_retries_check CHECK (retries BETWEEN 0 AND 2),
  ADD CONSTRAINT suite_run_max_parallel_check CHECK (max_parallel >= 1),
  ADD CONSTRAINT suite_run_evidence_check CHECK (evidence IN ('trace'));
COMMENT ON COLUMN suite_run.environment IS 'the Environment its cases resolved with.';
COMMENT ON COLUMN suite_run.params IS 'the request''s parameter values.';
COMMENT ON COLUMN suite_run.retries IS 'further tries of a failed case.';
COMMENT ON COLUMN suite_run.max_parallel IS 'claimed cases at once; null: no limit.';
COMMENT ON COLUMN suite_run.evidence IS 'the evidence mode its tests are raised to.';
COMMENT ON COLUMN suite_run.flaky IS 'final cases that passed after a failed try.';
COMMENT ON COLUMN suite_run.excluded IS 'tests left out by their environments allow-list, as [{test, reason}].';

ALTER TABLE suite_run_case
  ADD COLUMN "try" smallint NOT NULL DEFAULT 1,
  ADD COLUMN superseded boolean NOT NULL DEFAULT false,
  ADD COLUMN seq integer NOT NULL DEFAULT 0,
  ADD COLUMN params jsonb NOT NULL DEFAULT '{}',
  ADD CONSTRAINT suite_run_case_try_check CHECK ("try" BETWEEN 1 AND 3);
CREATE UNIQUE INDEX suite_run_case_try ON suite_run_case (tenant_id, run_id, test_name, "try");
DROP INDEX suite_run_case_queued;
CREATE INDEX suite_run_case_queued ON suite_run_case (tenant_id, queued_at, seq) WHERE state = 'queued';
COMMENT ON COLUMN suite_run_case."try" IS 'the execution of its test in the run (attempt counts claims).';
COMMENT ON COLUMN suite_run_case.superseded IS 'a later try of its test replaced it.';
COMMENT ON COLUMN suite_run_case.seq IS 'queue order within the run.';
COMMENT ON COLUMN suite_run_case.params IS 'the resolved parameter values, secrets as {secretRef}, frozen.';

ALTER TABLE test_run ADD COLUMN environment text;
CREATE INDEX test_run_environment ON test_run (tenant_id, test_name, environment, started_at DESC);
COMMENT ON COLUMN test_run.environment IS 'the Environment the run resolved with.';

ALTER TABLE test_evidence DROP CONSTRAINT test_evidence_kind_check;
ALTER TABLE test_evidence ADD CONSTRAINT test_evidence_kind_check
  CHECK (kind IN ('screenshot', 'snapshot', 'console', 'network', 'trace', 'frame'));
