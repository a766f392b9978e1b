-- migrate: compatible
-- Suite runs and their cases, dispatched to runner agents.
SET search_path = taldrin;

CREATE TYPE suite_run_state AS ENUM ('queued', 'running', 'cancelling', 'finished');
CREATE TYPE suite_case_state AS ENUM ('queued', 'dispatched', 'running', 'cancelling', 'finished');
CREATE TYPE suite_result AS ENUM ('passed', 'failed', 'error', 'cancelled', 'unknown');
COMMENT ON TYPE suite_result IS 'the result of a case or a suite run';

CREATE TABLE suite_run (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  suite_name text,
  source text NOT NULL,
  revision_id bigint NOT NULL,
  change_set_id uuid,
  files jsonb NOT NULL DEFAULT '[]',
  ref text,
  requested_by uuid NOT NULL,
  idempotency_key text,
  request_hash bytea NOT NULL,
  queue_timeout_s integer NOT NULL,
  state suite_run_state NOT NULL DEFAULT 'queued',
  result suite_result,
  passed integer NOT NULL DEFAULT 0,
  failed integer NOT NULL DEFAULT 0,
  error integer NOT NULL DEFAULT 0,
  cancelled integer NOT NULL DEFAULT 0,
  unknown integer NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  started_at timestamptz,
  finished_at timestamptz,
  CONSTRAINT suite_run_pkey PRIMARY KEY (id),
  CONSTRAINT suite_run_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT suite_run_source_check CHECK (source IN ('revision', 'change_set', 'files')),
  CONSTRAINT suite_run_finished_check CHECK (((state = 'finished') = (result IS NOT NULL)) AND ((state = 'finished') = (finished_at IS NOT NULL))),
  CONSTRAINT suite_run_result_check CHECK (result IS DISTINCT FROM 'unknown'),
  CONSTRAINT suite_run_queue_timeout_check CHECK (queue_timeout_s BETWEEN 1 AND 3600),
  CONSTRAINT suite_run_tenant_id_revision_id_fkey FOREIGN KEY (tenant_id, revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT suite_run_tenant_id_change_set_id_fkey FOREIGN KEY (tenant_id, change_set_id) REFERENCES change_set (tenant_id, id) ON DELETE SET NULL (change_set_id),
  CONSTRAINT suite_run_requested_by_fkey FOREIGN KEY (requested_by) REFERENCES app_user (id)
);
CREATE UNIQUE INDEX suite_run_idempotency_key ON suite_run (tenant_id, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX suite_run_created ON suite_run (tenant_id, created_at DESC, id DESC);
CREATE INDEX suite_run_open ON suite_run (tenant_id) WHERE state <> 'finished';
COMMENT ON TABLE suite_run IS 'A requested run of a set of Tests, one case each.';
COMMENT ON COLUMN suite_run.suite_name IS 'the Suite it runs; null for a run that names its tests.';
COMMENT ON COLUMN suite_run.revision_id IS 'the revision the Tests are read from: the given one, the head, or the change set''s base.';
COMMENT ON COLUMN suite_run.files IS 'an overlay source''s files on the revision as [{path, hash}], contents in spec_blob; hash null for a deleted file.';
COMMENT ON COLUMN suite_run.ref IS 'a free label of the requester, such as a commit.';
COMMENT ON COLUMN suite_run.request_hash IS 'sha256 of the request, compared when its idempotency_key repeats.';
COMMENT ON COLUMN suite_run.passed IS 'finished cases by result: passed, failed, error, cancelled, unknown.';

CREATE TABLE suite_run_case (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  run_id uuid NOT NULL,
  test_name text NOT NULL,
  test_path text NOT NULL,
  test_blob bytea NOT NULL,
  script_hash bytea NOT NULL,
  desktop boolean NOT NULL,
  eligible uuid[] NOT NULL,
  agent_instance_id uuid,
  attempt integer NOT NULL DEFAULT 0,
  state suite_case_state NOT NULL DEFAULT 'queued',
  result suite_result,
  message text,
  test_run_id uuid,
  duration_ms integer,
  queued_at timestamptz NOT NULL DEFAULT now(),
  claimed_at timestamptz,
  started_at timestamptz,
  finished_at timestamptz,
  last_seen_at timestamptz,
  CONSTRAINT suite_run_case_pkey PRIMARY KEY (id),
  CONSTRAINT suite_run_case_finished_check CHECK (((state = 'finished') = (result IS NOT NULL)) AND ((state = 'finished') = (finished_at IS NOT NULL))),
  CONSTRAINT suite_run_case_attempt_check CHECK (attempt BETWEEN 0 AND 3),
  CONSTRAINT suite_run_case_tenant_id_run_id_fkey FOREIGN KEY (tenant_id, run_id) REFERENCES suite_run (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT suite_run_case_tenant_id_test_blob_fkey FOREIGN KEY (tenant_id, test_blob) REFERENCES spec_blob (tenant_id, hash),
  CONSTRAINT suite_run_case_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE SET NULL (agent_instance_id),
  CONSTRAINT suite_run_case_tenant_id_test_run_id_fkey FOREIGN KEY (tenant_id, test_run_id) REFERENCES test_run (tenant_id, id) ON DELETE SET NULL (test_run_id)
);
CREATE INDEX suite_run_case_run ON suite_run_case (tenant_id, run_id);
CREATE INDEX suite_run_case_held ON suite_run_case (tenant_id, last_seen_at) WHERE state IN ('dispatched', 'running', 'cancelling');
CREATE INDEX suite_run_case_test_run ON suite_run_case (tenant_id, test_run_id) WHERE test_run_id IS NOT NULL;
CREATE INDEX suite_run_case_queued ON suite_run_case (tenant_id, queued_at) WHERE state = 'queued';
COMMENT ON TABLE suite_run_case IS 'One Test of a suite run, its dispatch to a runner and its result.';
COMMENT ON COLUMN suite_run_case.test_blob IS 'the Test file as the run requested it, frozen.';
COMMENT ON COLUMN suite_run_case.eligible IS 'the runner instances that may claim it, decided at the request.';
COMMENT ON COLUMN suite_run_case.agent_instance_id IS 'the runner that claimed it';
COMMENT ON COLUMN suite_run_case.attempt IS 'claims so far; the result of another attempt is dropped.';
COMMENT ON COLUMN suite_run_case.test_run_id IS 'the run of the Test the runner posted.';
COMMENT ON COLUMN suite_run_case.last_seen_at IS 'the holding runner last reported it in a poll (the lease).';

ALTER TABLE suite_run ENABLE ROW LEVEL SECURITY;
ALTER TABLE suite_run FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON suite_run USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE suite_run_case ENABLE ROW LEVEL SECURITY;
ALTER TABLE suite_run_case FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON suite_run_case USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');

ALTER TABLE secret_delivery DROP CONSTRAINT secret_delivery_channel_check;
ALTER TABLE secret_delivery ADD CONSTRAINT secret_delivery_channel_check
  CHECK (channel IN ('secretstore', 'policy', 'config', 'diagnostics', 'case'));
