-- migrate: compatible
-- Live views of runs; their rows are transient, so the table is unlogged.
SET search_path = taldrin;

CREATE UNLOGGED TABLE live_view (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  target_kind text NOT NULL,
  target text NOT NULL,
  test_name text,
  frames boolean NOT NULL,
  created_by uuid NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  watched_until timestamptz NOT NULL,
  state jsonb,
  state_seq bigint NOT NULL DEFAULT 0,
  post_seq bigint NOT NULL DEFAULT 0,
  posted_at timestamptz,
  ended_at timestamptz,
  frame bytea,
  frame_type text,
  frame_width integer,
  frame_height integer,
  frame_at timestamptz,
  frame_seq bigint NOT NULL DEFAULT 0,
  CONSTRAINT live_view_pkey PRIMARY KEY (id),
  CONSTRAINT live_view_target_key UNIQUE (tenant_id, agent_instance_id, target_kind, target),
  CONSTRAINT live_view_target_kind_check CHECK (target_kind IN ('case', 'session', 'monitor')),
  CONSTRAINT live_view_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id) ON DELETE CASCADE,
  CONSTRAINT live_view_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT live_view_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE live_view IS 'An open live view of a run: its latest state and picture, while someone watches (unlogged).';
COMMENT ON COLUMN live_view.agent_instance_id IS 'the runner that serves the view.';
COMMENT ON COLUMN live_view.target IS 'the case id, the session id or the monitor name.';
COMMENT ON COLUMN live_view.frames IS 'false: the test keeps no screenshots (evidence = off); state only.';
COMMENT ON COLUMN live_view.created_by IS 'the user who opened the view.';
COMMENT ON COLUMN live_view.watched_until IS 'a viewer''s stream keeps moving it on; the view ends 30 s after the last.';
COMMENT ON COLUMN live_view.state IS 'the run''s latest LiveState as the runner posted it.';
COMMENT ON COLUMN live_view.state_seq IS 'raised with each change of state.';
COMMENT ON COLUMN live_view.post_seq IS 'the runner''s seq of the last post taken; a lower one is ignored.';
COMMENT ON COLUMN live_view.ended_at IS 'when the posted run ended.';
COMMENT ON COLUMN live_view.frame IS 'the latest picture only (JPEG).';
COMMENT ON COLUMN live_view.frame_seq IS 'raised with each picture.';

ALTER TABLE live_view ENABLE ROW LEVEL SECURITY;
ALTER TABLE live_view FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON live_view USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
