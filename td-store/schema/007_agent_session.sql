-- Sessions are no longer only a connector's: a tap can be served to the agent itself.
SET search_path = taldrin;

ALTER TABLE connector_session RENAME TO agent_session;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_pkey TO agent_session_pkey;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_tenant_id_id_key TO agent_session_tenant_id_id_key;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_finished_check TO agent_session_finished_check;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_kind_check TO agent_session_kind_check;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_state_check TO agent_session_state_check;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_created_by_fkey TO agent_session_created_by_fkey;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_tenant_id_agent_instance_id_fkey TO agent_session_tenant_id_agent_instance_id_fkey;
ALTER TABLE agent_session RENAME CONSTRAINT connector_session_tenant_id_connector_id_fkey TO agent_session_tenant_id_connector_id_fkey;
ALTER INDEX connector_session_finished RENAME TO agent_session_finished;
ALTER INDEX connector_session_pending RENAME TO agent_session_pending;

ALTER TABLE agent_session ALTER COLUMN connector_id DROP NOT NULL;
ALTER TABLE agent_session ADD COLUMN ends_at timestamptz;
ALTER TABLE agent_session ADD CONSTRAINT agent_session_served_check CHECK (connector_id IS NOT NULL OR kind = 'tap');
CREATE INDEX agent_session_served ON agent_session (tenant_id, agent_instance_id)
  WHERE connector_id IS NULL AND state IN ('queued', 'running');

COMMENT ON TABLE agent_session IS 'A request run against an agent instance (components, tap, restart) and its outcome: by its connector against a pod, or served to the agent.';
COMMENT ON COLUMN agent_session.connector_id IS 'The connector that runs it; null: served to the agent itself (a tap).';
COMMENT ON COLUMN agent_session.ends_at IS 'A tap served to the agent: when it ends, set when the agent first takes it.';
