-- migrate: compatible
-- The exact bytes each audit event's hash covers, so that an exported chain
-- can be checked by anyone: jsonb keeps neither member order nor number text.
SET search_path = taldrin;

ALTER TABLE audit_event ADD COLUMN hashed_form bytea;
COMMENT ON COLUMN audit_event.hashed_form IS 'the event''s JSON form as hashed: hash = SHA-256 over prev_hash and these bytes, each after its length; NULL for events written before this column';

ALTER TABLE platform_audit_event ADD COLUMN hashed_form bytea;
COMMENT ON COLUMN platform_audit_event.hashed_form IS 'the event''s JSON form as hashed (its seq is the row''s id); NULL for events written before this column';
