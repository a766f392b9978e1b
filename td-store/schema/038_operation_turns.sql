-- migrate: compatible
-- Operations are claimed in turn: a tenant's operation slots go to the
-- caller (the operation's creator) with the fewest running and, among
-- those, the one whose last operation was claimed longest ago; the workers
-- of every replica read that from when each operation was last started.
SET search_path = taldrin;

ALTER TABLE operation ADD COLUMN claimed_at timestamptz;
COMMENT ON COLUMN operation.claimed_at IS 'when a worker last started it';
CREATE INDEX operation_turn_tenant ON operation (tenant_id, claimed_at)
  WHERE claimed_at IS NOT NULL;
CREATE INDEX operation_turn_caller
  ON operation (tenant_id, (coalesce(created_by, '00000000-0000-0000-0000-000000000000'::uuid)), claimed_at)
  WHERE claimed_at IS NOT NULL;
