-- migrate: compatible
-- The parameter values a monitor's run was rendered with.
SET search_path = taldrin;

ALTER TABLE test_run ADD COLUMN params jsonb;
COMMENT ON COLUMN test_run.params IS 'a monitor''s run: the parameter values its config rendered, secrets as {secretRef}; null for a case''s run, whose are its case''s.';
