-- Values the management answers serve as they were stored are kept as
-- written: member order and number texts. jsonb keeps neither, so these are
-- stored as json, the text itself. Values written before keep the order
-- jsonb gave them.
SET search_path = taldrin;

ALTER TABLE spec_object
  ALTER COLUMN selector TYPE json USING selector::json;

ALTER TABLE connection
  ALTER COLUMN config DROP DEFAULT,
  ALTER COLUMN config TYPE json USING config::json,
  ALTER COLUMN config SET DEFAULT '{}'::json;

ALTER TABLE rollout_stage
  ALTER COLUMN selector TYPE json USING selector::json,
  ALTER COLUMN gate DROP DEFAULT,
  ALTER COLUMN gate TYPE json USING gate::json,
  ALTER COLUMN gate SET DEFAULT '{}'::json;

ALTER TABLE pin
  ALTER COLUMN selector TYPE json USING selector::json;

ALTER TABLE explore_request
  ALTER COLUMN body DROP DEFAULT,
  ALTER COLUMN body TYPE json USING body::json,
  ALTER COLUMN body SET DEFAULT '{}'::json,
  ALTER COLUMN answer TYPE json USING answer::json;

ALTER TABLE plugin_schema
  ALTER COLUMN schema TYPE json USING schema::json,
  ALTER COLUMN ui_schema TYPE json USING ui_schema::json;

ALTER TABLE suite_run
  ALTER COLUMN params DROP DEFAULT,
  ALTER COLUMN params TYPE json USING params::json,
  ALTER COLUMN params SET DEFAULT '{}'::json;

ALTER TABLE suite_run_case
  ALTER COLUMN params DROP DEFAULT,
  ALTER COLUMN params TYPE json USING params::json,
  ALTER COLUMN params SET DEFAULT '{}'::json;

ALTER TABLE test_run
  ALTER COLUMN params TYPE json USING params::json,
  ALTER COLUMN steps DROP DEFAULT,
  ALTER COLUMN steps TYPE json USING steps::json,
  ALTER COLUMN steps SET DEFAULT '[]'::json,
  ALTER COLUMN soft_failures DROP DEFAULT,
  ALTER COLUMN soft_failures TYPE json USING soft_failures::json,
  ALTER COLUMN soft_failures SET DEFAULT '[]'::json;
