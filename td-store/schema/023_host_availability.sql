-- migrate: compatible
-- Hosts that sleep or disconnect between sessions.
SET search_path = taldrin;

CREATE TYPE host_availability AS ENUM ('always_on', 'intermittent');

ALTER TABLE host ADD COLUMN availability host_availability NOT NULL DEFAULT 'always_on';
COMMENT ON COLUMN host.availability IS 'intermittent: host sleeps or disconnects between sessions; exempt from offline rollout guardrails and watcher_stalled while asleep.';

ALTER TABLE enrollment_token ADD COLUMN host_availability host_availability NOT NULL DEFAULT 'always_on';
COMMENT ON COLUMN enrollment_token.host_availability IS 'availability assigned to hosts created by this token.';

UPDATE host
SET labels = labels || jsonb_build_object('host.availability', availability::text)
WHERE jsonb_typeof(labels) = 'object' AND NOT labels ? 'host.availability';
