-- migrate: compatible
-- The agent list pages through a tenant's agents by keyset in any of its
-- sort orders. Each order an index holds, so a page reads its own rows
-- rather than sorting the tenant's fleet: the enumerations by their list
-- rank, versions by a stored key (their dot-separated parts as numbers, a
-- part's leading digits or -1) that the database keeps in step with the
-- version. The last-seen order has no index: the liveness flush rewrites
-- that column every second and must stay a heap-only update.
SET search_path = taldrin;

CREATE FUNCTION agent_kind_rank(k agent_kind) RETURNS integer
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT CASE k WHEN 'alloy' THEN 1 WHEN 'elastic-agent' THEN 2 WHEN 'logstash' THEN 3
                      WHEN 'taldrin-agent' THEN 4 WHEN 'telegraf' THEN 5 WHEN 'vector' THEN 6 END $$;

CREATE FUNCTION agent_health_rank(h agent_health) RETURNS integer
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT CASE h WHEN 'healthy' THEN 1 WHEN 'pending' THEN 2 WHEN 'degraded' THEN 3
                      WHEN 'not_reporting' THEN 4 WHEN 'failed' THEN 5 END $$;

CREATE FUNCTION agent_sync_rank(s agent_sync) RETURNS integer
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT CASE s WHEN 'in_sync' THEN 1 WHEN 'updating' THEN 2 WHEN 'out_of_sync' THEN 3
                      WHEN 'render_error' THEN 4 END $$;

-- A version's parts in order, each as 'A' (no leading digits) or 'B', the
-- digit count in nine digits and the digits without leading zeros: compared
-- byte by byte, the keys order as the parts' numbers do, a shorter list of
-- equal parts first. Text, so that the comparison may run inside the index
-- under row-level security.
CREATE FUNCTION agent_version_key(v text) RETURNS text
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT CASE WHEN v IS NOT NULL THEN
          COALESCE((SELECT string_agg(CASE WHEN d.digits IS NULL THEN 'A'
                                      ELSE 'B' || lpad(length(d.digits)::text, 9, '0') || d.digits END,
                                      '' ORDER BY p.n)
                    FROM unnest(string_to_array(v, '.')) WITH ORDINALITY AS p(part, n),
                         LATERAL (SELECT CASE WHEN substring(p.part FROM '^[0-9]+') IS NOT NULL THEN
                                    COALESCE(NULLIF(ltrim(substring(p.part FROM '^[0-9]+'), '0'), ''), '0')
                                  END AS digits) d), '')
        END $$;

ALTER TABLE agent_instance
  ADD COLUMN version_key text COLLATE "C" GENERATED ALWAYS AS (agent_version_key(version)) STORED;

CREATE INDEX agent_list_external_id ON agent_instance (tenant_id, external_id, id);
CREATE INDEX agent_list_external_id_desc ON agent_instance (tenant_id, external_id DESC, id);
CREATE INDEX agent_list_kind ON agent_instance (tenant_id, agent_kind_rank(kind), id);
CREATE INDEX agent_list_kind_desc ON agent_instance (tenant_id, agent_kind_rank(kind) DESC, id);
CREATE INDEX agent_list_health ON agent_instance (tenant_id, agent_health_rank(health), id);
CREATE INDEX agent_list_health_desc ON agent_instance (tenant_id, agent_health_rank(health) DESC, id);
CREATE INDEX agent_list_sync ON agent_instance (tenant_id, agent_sync_rank(sync), id);
CREATE INDEX agent_list_sync_desc ON agent_instance (tenant_id, agent_sync_rank(sync) DESC, id);
CREATE INDEX agent_list_version ON agent_instance (tenant_id, version_key, version, id);
CREATE INDEX agent_list_version_desc
  ON agent_instance (tenant_id, version_key DESC NULLS LAST, version DESC NULLS LAST, id);
CREATE INDEX agent_list_applied_revision ON agent_instance (tenant_id, applied_revision_id, id);
CREATE INDEX agent_list_applied_revision_desc
  ON agent_instance (tenant_id, applied_revision_id DESC NULLS LAST, id);
