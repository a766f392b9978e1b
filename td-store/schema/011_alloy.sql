-- migrate: compatible
-- Every tenant gets an Alloy release pointer at its first revision.
SET search_path = taldrin;

INSERT INTO release (tenant_id, agent_kind, revision_id)
SELECT t.id, 'alloy', 1
FROM tenant t
WHERE EXISTS (SELECT 1 FROM spec_revision r WHERE r.tenant_id = t.id AND r.id = 1)
ON CONFLICT (tenant_id, agent_kind) DO NOTHING;

COMMENT ON COLUMN agent_instance.credential_hash IS 'its live credential (tdt_, tde_, tda_, tdv_, tdl_, tdy_); NULL once revoked or for a pod a connector carries.';
