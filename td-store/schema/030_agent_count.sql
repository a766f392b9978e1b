-- migrate: compatible
-- The number of each tenant's agents. The agent list's total without
-- filters is that number; counting it from agent_instance reads every
-- agent of the tenant and checks each against row-level security, and an
-- index alone does not spare the rows: the liveness flush rewrites them so
-- often that their pages are seldom all-visible. The statements that add
-- and remove agents keep this table in their own transactions, so any
-- snapshot sees here the number of agents it sees there. A tenant's number
-- is split over 64 slots by the last byte of the agent id, so that
-- agents enrolling at once seldom wait on one another's slot. Nothing here
-- runs when an agent row is only updated (the liveness flush stays as it
-- was), unless its tenant or id changes.
SET search_path = taldrin;

CREATE TABLE agent_count (
  tenant_id uuid NOT NULL,
  slot smallint NOT NULL,
  agents bigint NOT NULL,
  CONSTRAINT agent_count_pkey PRIMARY KEY (tenant_id, slot),
  CONSTRAINT agent_count_slot_check CHECK (slot BETWEEN 0 AND 63),
  CONSTRAINT agent_count_agents_check CHECK (agents >= 0),
  CONSTRAINT agent_count_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id) ON DELETE CASCADE
);
COMMENT ON TABLE agent_count IS 'the number of agent_instance rows of each tenant, in 64 slots by agent id; kept by triggers on agent_instance';

ALTER TABLE agent_count ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_count FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_count USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');

CREATE FUNCTION agent_count_slot(id uuid) RETURNS smallint
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT (get_byte(uuid_send(id), 15) % 64)::smallint $$;

-- Every tenant's agents, whichever tenant the migrating session names.
SELECT set_config('taldrin.scope', 'platform', true);
INSERT INTO agent_count (tenant_id, slot, agents)
  SELECT tenant_id, agent_count_slot(id), count(*) FROM agent_instance GROUP BY 1, 2;

-- Slots are taken in (tenant, slot) order, so that two statements that
-- each add or remove agents of several slots cannot wait on each other in
-- a circle.
CREATE FUNCTION count_added_agents() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  INSERT INTO taldrin.agent_count AS c (tenant_id, slot, agents)
    SELECT tenant_id, taldrin.agent_count_slot(id), count(*) FROM added_agents
    GROUP BY 1, 2 ORDER BY 1, 2
    ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + EXCLUDED.agents;
  RETURN NULL;
END $$;

CREATE FUNCTION count_removed_agents() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  UPDATE taldrin.agent_count c SET agents = c.agents - r.agents
    FROM (SELECT tenant_id, taldrin.agent_count_slot(id) AS slot, count(*) AS agents
          FROM removed_agents GROUP BY 1, 2 ORDER BY 1, 2) r
    WHERE c.tenant_id = r.tenant_id AND c.slot = r.slot;
  RETURN NULL;
END $$;

CREATE FUNCTION count_moved_agent() RETURNS trigger
  LANGUAGE plpgsql
  AS $$
BEGIN
  UPDATE taldrin.agent_count SET agents = agents - 1
    WHERE tenant_id = OLD.tenant_id AND slot = taldrin.agent_count_slot(OLD.id);
  INSERT INTO taldrin.agent_count AS c (tenant_id, slot, agents)
    VALUES (NEW.tenant_id, taldrin.agent_count_slot(NEW.id), 1)
    ON CONFLICT (tenant_id, slot) DO UPDATE SET agents = c.agents + 1;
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
  AFTER UPDATE OF tenant_id, id ON agent_instance
  FOR EACH ROW WHEN (OLD.tenant_id IS DISTINCT FROM NEW.tenant_id OR OLD.id IS DISTINCT FROM NEW.id)
  EXECUTE FUNCTION count_moved_agent();

CREATE TRIGGER agent_instance_count_truncate
  AFTER TRUNCATE ON agent_instance
  FOR EACH STATEMENT EXECUTE FUNCTION count_no_agents();
