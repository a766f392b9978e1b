-- migrate: compatible
-- Every replica keeps a short-lived view of what its agents are served
-- (their instance row, their tenant, whether a tap waits for them). A
-- change to any of that is announced on the cache channel when its
-- transaction commits, whoever wrote it: "agent:<id>" for an instance, its
-- sessions and its actions, "tenant:<id>" for a tenant. The liveness
-- columns, which the flusher rewrites every second, and the facts the
-- agents report with each beat announce nothing; the facts under "alloy"
-- do, since an Alloy poll is answered from them.
SET search_path = taldrin;

CREATE FUNCTION announce_agent_serving() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('td_cache', 'agent:' || OLD.id::text);
  ELSIF (to_jsonb(OLD) - 'last_seen_at' - 'last_source_ip' - 'facts')
          IS DISTINCT FROM (to_jsonb(NEW) - 'last_seen_at' - 'last_source_ip' - 'facts')
        OR (OLD.facts -> 'alloy') IS DISTINCT FROM (NEW.facts -> 'alloy') THEN
    PERFORM pg_notify('td_cache', 'agent:' || NEW.id::text);
  END IF;
  RETURN NULL;
END $$;

-- The trigger fires only for updates that set a column other than the
-- liveness columns and the facts, so that the liveness flush and the
-- heartbeats' facts cost it nothing; a new column of the instance must be
-- added to this list.
CREATE TRIGGER agent_instance_serving_notice
  AFTER UPDATE OF id, tenant_id, host_id, kind, external_id, version, version_raw,
    enrollment_token_id, enrolled_at, approved_at, identity_subject, identity_fingerprint,
    identity_anchor_id, identity_not_after, replace_token_hash, credential_hash, connector_id,
    health, health_message, sync, sync_reason, flags, quarantined_at, quarantine_reason,
    desired_revision_id, desired_artifact, desired_since, served_artifact, served_at,
    applied_revision_id, applied_artifact, applied_at, created_at, drained_at, drain_reason,
    drained_by
  ON agent_instance
  FOR EACH ROW EXECUTE FUNCTION announce_agent_serving();

CREATE TRIGGER agent_instance_alloy_facts_notice
  AFTER UPDATE OF facts ON agent_instance
  FOR EACH ROW WHEN ((OLD.facts -> 'alloy') IS DISTINCT FROM (NEW.facts -> 'alloy'))
  EXECUTE FUNCTION announce_agent_serving();

CREATE TRIGGER agent_instance_removal_notice
  AFTER DELETE ON agent_instance
  FOR EACH ROW EXECUTE FUNCTION announce_agent_serving();

-- Sessions and actions name their instance.
CREATE FUNCTION announce_agent_work() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') AND OLD.agent_instance_id IS NOT NULL THEN
    PERFORM pg_notify('td_cache', 'agent:' || OLD.agent_instance_id::text);
  END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') AND NEW.agent_instance_id IS NOT NULL THEN
    PERFORM pg_notify('td_cache', 'agent:' || NEW.agent_instance_id::text);
  END IF;
  RETURN NULL;
END $$;

CREATE TRIGGER agent_session_serving_notice
  AFTER INSERT OR UPDATE OR DELETE ON agent_session
  FOR EACH ROW EXECUTE FUNCTION announce_agent_work();

CREATE TRIGGER agent_action_serving_notice
  AFTER INSERT OR UPDATE OR DELETE ON agent_action
  FOR EACH ROW EXECUTE FUNCTION announce_agent_work();

CREATE FUNCTION announce_tenant_serving() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('td_cache', 'tenant:' || OLD.id::text);
  ELSIF OLD IS DISTINCT FROM NEW THEN
    PERFORM pg_notify('td_cache', 'tenant:' || NEW.id::text);
  END IF;
  RETURN NULL;
END $$;

CREATE TRIGGER tenant_serving_notice
  AFTER UPDATE OR DELETE ON tenant
  FOR EACH ROW EXECUTE FUNCTION announce_tenant_serving();
