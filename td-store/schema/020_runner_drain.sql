-- migrate: compatible
-- Draining test runners.
SET search_path = taldrin;

ALTER TABLE agent_instance
  ADD COLUMN drained_at timestamptz,
  ADD COLUMN drain_reason text,
  ADD COLUMN drained_by uuid,
  ADD CONSTRAINT agent_instance_drain_check CHECK (drained_at IS NOT NULL OR (drain_reason IS NULL AND drained_by IS NULL));
COMMENT ON COLUMN agent_instance.drained_at IS 'a test runner takes no new suite cases, exploration sessions or trial runs since then; null: not drained.';
COMMENT ON COLUMN agent_instance.drained_by IS 'the user who drained it.';

ALTER TABLE suite_run_case ADD COLUMN runner_note text;
COMMENT ON COLUMN suite_run_case.runner_note IS 'what the holding runner says a claimed, not yet started case waits for.';
COMMENT ON COLUMN suite_run_case.eligible IS 'the runner instances that may claim it, decided at the request among those seen within 24 hours.';
