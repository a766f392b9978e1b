-- Values that agents, connectors and runners report, and what the server
-- keeps for them, are served as they were written: member order and number
-- texts kept. jsonb keeps neither, so these are stored as json, the text
-- itself. Values written before keep the order jsonb gave them.
SET search_path = taldrin;

ALTER TABLE workload
  ALTER COLUMN desired TYPE json USING desired::json,
  ALTER COLUMN status DROP DEFAULT,
  ALTER COLUMN status TYPE json USING status::json,
  ALTER COLUMN status SET DEFAULT '{}'::json;

ALTER TABLE agent_status_event
  ALTER COLUMN detail TYPE json USING detail::json;

ALTER TABLE agent_log_entry
  ALTER COLUMN attributes TYPE json USING attributes::json;

ALTER TABLE agent_component
  ALTER COLUMN payload TYPE json USING payload::json;

ALTER TABLE agent_action
  ALTER COLUMN data DROP DEFAULT,
  ALTER COLUMN data TYPE json USING data::json,
  ALTER COLUMN data SET DEFAULT '{}'::json;

ALTER TABLE agent_session
  ALTER COLUMN body DROP DEFAULT,
  ALTER COLUMN body TYPE json USING body::json,
  ALTER COLUMN body SET DEFAULT '{}'::json,
  ALTER COLUMN result TYPE json USING result::json;

ALTER TABLE tap_sample
  ALTER COLUMN event TYPE json USING event::json;

ALTER TABLE live_view
  ALTER COLUMN state TYPE json USING state::json;

ALTER TABLE idempotency_key
  ALTER COLUMN response_headers DROP DEFAULT,
  ALTER COLUMN response_headers TYPE json USING response_headers::json,
  ALTER COLUMN response_headers SET DEFAULT '{}'::json;
