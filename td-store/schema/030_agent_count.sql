-- migrate: compatible
-- The number of each tenant's agents. The agent list's total without
-- filters is that number; counting it from agent_instance reads every
-- agent of the tenant and checks each against row-level security, and an
-- index alone does not spare the rows: the liveness flush rewrites them so
-- often that their pages are seldom all-visible. The statements that add
-- and remove agents keep this table in their own transactions, so any
-- snapshot sees here the number of agents it sees there. A tenant's number
-- is the sum of 64 slots; a session adds and subtracts in the slot of its
-- backend, so agents enrolling at once seldom wait on one another's slot,
-- and a transaction holds at most one slot row of a tenant, so two that add
-- or remove agents in several statements cannot wait on each other in a
-- circle over these rows. One slot alone may go below zero (an agent added
-- in one slot is removed in another); the sum is exact. Nothing here
-- runs when an agent row is only updated (the liveness flush stays as it
-- was), unless its tenant changes.
SET search_path = taldrin;

CREATE TABLE agent_count (
  tenant_id uuid NOT NULL,
  slot smallint NOT NULL,
  agents bigint NOT NULL,
  CONSTRAINT agent_count_pkey PRIMARY KEY (tenant_id, slot),
  CONSTRAINT agent_count_slot_check CHECK (slot BETWEEN 0 AND 63),
  CONSTRAINT agent_count_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id) ON DELETE CASCADE
);
COMMENT ON TABLE agent_count IS 'the number of agent_instance rows of each tenant, the sum of its 64 slots; kept by triggers on agent_instance';

ALTER TABLE agent_count ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_count FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_count USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');

CREATE FUNCTION agent_count_slot() RETURNS smallint
  LANGUAGE sql STABLE PARALLEL SAFE
  AS $$ SELECT (pg_backend_pid() % 64)::smallint $$;

-- Every tenant's agents, whichever tenant the migrating session names.
SELECT set_config('taldrin.scope', 'platform', true);
INSERT INTO agent_count (tenant_id, slot, agents)
  SELECT tenant_id, 0, count(*) FROM agent_instance GROUP BY 1;

-- A statement of several tenants takes their rows in tenant order.
CREATE FUNCTION count_added_agents() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  INSERT INTO taldrin.agent_count AS c (tenant_id, slot, agents)
    SELECT tenant_id, taldrin.agent_count_slot(), count(*) FROM added_agents
    GROUP BY 1 ORDER BY 1
    ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + EXCLUDED.agents;
  RETURN NULL;
END $$;

CREATE FUNCTION count_removed_agents() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  -- The agents of a tenant being deleted go with its numbers.
  INSERT INTO taldrin.agent_count AS c (tenant_id, slot, agents)
    SELECT r.tenant_id, taldrin.agent_count_slot(), -count(*) FROM removed_agents r
    WHERE EXISTS (SELECT 1 FROM taldrin.tenant t WHERE t.id = r.tenant_id)
    GROUP BY 1 ORDER BY 1
    ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + EXCLUDED.agents;
  RETURN NULL;
END $$;

CREATE FUNCTION count_moved_agent() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  INSERT INTO taldrin.agent_count AS c (tenant_id, slot, agents)
    VALUES (OLD.tenant_id, taldrin.agent_count_slot(), -1), (NEW.tenant_id, taldrin.agent_count_slot(), 1)
    ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + EXCLUDED.agents;
  RETURN NULL;
END $$;

CREATE FUNCTION count_no_agents() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  TRUNCATE taldrin.agent_count;
  RETURN NULL;
END $$;

CREATE TRIGGER agent_instance_count_insert
  AFTER INSERT ON agent_instance
  REFERENCING NEW TABLE AS added_agents
  FOR EACH STATEMENT EXECUTE FUNCTION count_added_agents();

CREATE TRIGGER agent_instance_count_delete
  AFTER DELETE ON agent_instance
  REFERENCING OLD TABLE AS removed_agents
  FOR EACH STATEMENT EXECUTE FUNCTION count_removed_agents();

CREATE TRIGGER agent_instance_count_move
  AFTER UPDATE OF tenant_id ON agent_instance
  FOR EACH ROW WHEN (OLD.tenant_id IS DISTINCT FROM NEW.tenant_id)
  EXECUTE FUNCTION count_moved_agent();

CREATE TRIGGER agent_instance_count_truncate
  AFTER TRUNCATE ON agent_instance
  FOR EACH STATEMENT EXECUTE FUNCTION count_no_agents();
