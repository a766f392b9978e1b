-- Journeys become Tests, scheduled by Monitors.
SET search_path = taldrin;

ALTER TYPE journey_result RENAME TO test_result;

ALTER TABLE journey_run RENAME TO test_run;
ALTER TABLE test_run RENAME COLUMN journey_name TO test_name;
ALTER TABLE test_run RENAME CONSTRAINT journey_run_pkey TO test_run_pkey;
ALTER TABLE test_run RENAME CONSTRAINT journey_run_tenant_id_id_key TO test_run_tenant_id_id_key;
ALTER TABLE test_run RENAME CONSTRAINT journey_run_tenant_id_agent_instance_id_fkey TO test_run_tenant_id_agent_instance_id_fkey;
ALTER TABLE test_run RENAME CONSTRAINT journey_run_tenant_id_revision_id_fkey TO test_run_tenant_id_revision_id_fkey;
ALTER TABLE test_run RENAME CONSTRAINT journey_run_triggered_by_fkey TO test_run_triggered_by_fkey;
ALTER INDEX journey_run_journey RENAME TO test_run_test;
ALTER INDEX journey_run_result RENAME TO test_run_result;
ALTER TABLE test_run ADD COLUMN monitor_name text;
UPDATE test_run SET monitor_name = test_name;
CREATE INDEX test_run_monitor ON test_run (tenant_id, monitor_name, started_at DESC) WHERE monitor_name IS NOT NULL;
COMMENT ON COLUMN test_run.monitor_name IS 'the Monitor that scheduled or started the run.';

ALTER TABLE journey_state RENAME TO monitor_state;
ALTER TABLE monitor_state RENAME COLUMN journey_name TO monitor_name;
ALTER TABLE monitor_state RENAME CONSTRAINT journey_state_pkey TO monitor_state_pkey;
ALTER TABLE monitor_state RENAME CONSTRAINT journey_state_tenant_id_agent_instance_id_fkey TO monitor_state_tenant_id_agent_instance_id_fkey;
ALTER TABLE monitor_state RENAME CONSTRAINT journey_state_tenant_id_last_failed_run_id_fkey TO monitor_state_tenant_id_last_failed_run_id_fkey;
ALTER TABLE monitor_state RENAME CONSTRAINT journey_state_tenant_id_revision_id_fkey TO monitor_state_tenant_id_revision_id_fkey;
ALTER TABLE monitor_state ADD COLUMN test_name text;
UPDATE monitor_state SET test_name = monitor_name;
ALTER TABLE monitor_state ALTER COLUMN test_name SET NOT NULL;
COMMENT ON COLUMN monitor_state.test_name IS 'the Test of the latest run.';

ALTER TABLE journey_evidence RENAME TO test_evidence;
ALTER TABLE test_evidence RENAME CONSTRAINT journey_evidence_pkey TO test_evidence_pkey;
ALTER TABLE test_evidence RENAME CONSTRAINT journey_evidence_media_type_check TO test_evidence_media_type_check;
ALTER TABLE test_evidence RENAME CONSTRAINT journey_evidence_kind_check TO test_evidence_kind_check;
ALTER TABLE test_evidence RENAME CONSTRAINT journey_evidence_tenant_id_run_id_fkey TO test_evidence_tenant_id_run_id_fkey;

ALTER TABLE journey_receipt RENAME TO test_run_receipt;
ALTER TABLE test_run_receipt RENAME CONSTRAINT journey_receipt_pkey TO test_run_receipt_pkey;
ALTER TABLE test_run_receipt RENAME CONSTRAINT journey_receipt_tenant_id_agent_instance_id_fkey TO test_run_receipt_tenant_id_agent_instance_id_fkey;
ALTER INDEX journey_receipt_received RENAME TO test_run_receipt_received;

-- Stored Journey objects: each becomes a Test of the same name, and the
-- schedule it carried (interval and selector) moves to a new Monitor.
ALTER TABLE spec_object DROP CONSTRAINT spec_object_check2;

CREATE TEMP TABLE tests_migration_tenant (tenant_id uuid PRIMARY KEY) ON COMMIT DROP;

DO $$
DECLARE
  o record;
  lines text[];
  kept text[];
  n integer;
  interval_line integer;
  selector_line integer;
  kind_done boolean;
  rest text;
  test_content bytea;
  monitor_content bytea;
  test_hash bytea;
  monitor_hash bytea;
BEGIN
  FOR o IN
    SELECT s.tenant_id, s.name, s.path, s.owner_team, s.agent_kind, s.selector,
           s.valid_from, s.valid_to, convert_from(b.content, 'UTF8') AS text
    FROM spec_object s
    JOIN spec_blob b ON b.tenant_id = s.tenant_id AND b.hash = s.blob_hash
    WHERE s.kind = 'Journey'
  LOOP
    lines := string_to_array(o.text, E'\n');
    n := coalesce(array_length(lines, 1), 0);
    interval_line := NULL;
    selector_line := NULL;
    FOR i IN 1 .. n LOOP
      IF interval_line IS NULL AND lines[i] ~ '^interval\s*=' THEN interval_line := i; END IF;
      IF selector_line IS NULL AND lines[i] ~ '^selector\s*=' THEN selector_line := i; END IF;
    END LOOP;

    kept := '{}';
    kind_done := false;
    FOR i IN 1 .. n LOOP
      CONTINUE WHEN i = coalesce(interval_line, 0) OR i = coalesce(selector_line, 0);
      IF NOT kind_done AND lines[i] = 'kind = "Journey"' THEN
        kept := kept || 'kind = "Test"'::text;
        kind_done := true;
      ELSE
        kept := kept || lines[i];
      END IF;
    END LOOP;
    test_content := convert_to(array_to_string(kept, E'\n'), 'UTF8');

    monitor_content := convert_to(
      'apiVersion = "v1"' || E'\n' ||
      'kind = "Monitor"' || E'\n' ||
      E'\n' ||
      '[metadata]' || E'\n' ||
      'name = "' || replace(replace(o.name, '\', '\\'), '"', '\"') || '"' || E'\n' ||
      'owner = "' || replace(replace(o.owner_team, '\', '\\'), '"', '\"') || '"' || E'\n' ||
      E'\n' ||
      '[spec]' || E'\n' ||
      'test = "' || replace(replace(o.name, '\', '\\'), '"', '\"') || '"' || E'\n' ||
      coalesce(lines[interval_line], '') || E'\n' ||
      coalesce(lines[selector_line], '') || E'\n',
      'UTF8');

    test_hash := sha256(test_content);
    monitor_hash := sha256(monitor_content);
    INSERT INTO spec_blob (tenant_id, hash, content) VALUES (o.tenant_id, test_hash, test_content)
      ON CONFLICT DO NOTHING;
    INSERT INTO spec_blob (tenant_id, hash, content) VALUES (o.tenant_id, monitor_hash, monitor_content)
      ON CONFLICT DO NOTHING;

    rest := CASE WHEN o.path LIKE 'journeys/%' THEN substr(o.path, length('journeys/') + 1)
                 ELSE regexp_replace(o.path, '^.*/', '') END;

    UPDATE spec_object
    SET kind = 'Test',
        path = CASE WHEN o.path LIKE 'journeys/%' THEN 'tests/' || rest ELSE o.path END,
        blob_hash = test_hash,
        selector = NULL
    WHERE tenant_id = o.tenant_id AND kind = 'Journey' AND name = o.name AND valid_from = o.valid_from;

    INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind,
                             selector, valid_from, valid_to)
    VALUES (o.tenant_id, 'Monitor', o.name, 'monitors/' || rest, monitor_hash, o.owner_team,
            'taldrin-agent', o.selector, o.valid_from, o.valid_to);

    INSERT INTO tests_migration_tenant VALUES (o.tenant_id) ON CONFLICT DO NOTHING;
  END LOOP;

  FOR o IN
    SELECT s.tenant_id, s.valid_from, convert_from(b.content, 'UTF8') AS text
    FROM spec_object s
    JOIN spec_blob b ON b.tenant_id = s.tenant_id AND b.hash = s.blob_hash
    WHERE s.kind = 'Settings' AND s.name = 'journeys'
  LOOP
    lines := string_to_array(o.text, E'\n');
    n := coalesce(array_length(lines, 1), 0);
    FOR i IN 1 .. n LOOP
      IF lines[i] = 'name = "journeys"' THEN
        lines[i] := 'name = "tests"';
        EXIT;
      END IF;
    END LOOP;
    test_content := convert_to(array_to_string(lines, E'\n'), 'UTF8');
    test_hash := sha256(test_content);
    INSERT INTO spec_blob (tenant_id, hash, content) VALUES (o.tenant_id, test_hash, test_content)
      ON CONFLICT DO NOTHING;
    UPDATE spec_object
    SET name = 'tests', path = 'settings/tests.toml', blob_hash = test_hash
    WHERE tenant_id = o.tenant_id AND kind = 'Settings' AND name = 'journeys' AND valid_from = o.valid_from;
    INSERT INTO tests_migration_tenant VALUES (o.tenant_id) ON CONFLICT DO NOTHING;
  END LOOP;
END
$$;

-- The tree hash: SHA-256 over path, zero byte and blob hash of every object
-- valid at the revision, in byte order of path.
UPDATE spec_revision r
SET tree_hash = (
  SELECT sha256(coalesce(string_agg(convert_to(s.path, 'UTF8') || '\x00'::bytea || s.blob_hash, ''::bytea
                                    ORDER BY s.path COLLATE "C"), ''::bytea))
  FROM spec_object s
  WHERE s.tenant_id = r.tenant_id AND s.valid_from <= r.id AND (s.valid_to IS NULL OR s.valid_to > r.id))
WHERE r.tenant_id IN (SELECT tenant_id FROM tests_migration_tenant);

ALTER TABLE spec_object ADD CONSTRAINT spec_object_check2
  CHECK ((kind IN ('Layer', 'Route', 'Test', 'Monitor', 'Usage', 'Template', 'Pipeline', 'Attachment')) = (agent_kind IS NOT NULL));
