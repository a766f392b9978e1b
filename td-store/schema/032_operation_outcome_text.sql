-- An operation's result and error are served as they were written: member
-- order and number texts kept. jsonb keeps neither, so both are stored as
-- json, the text itself. Values written before keep the order jsonb gave
-- them.
SET search_path = taldrin;

ALTER TABLE operation
  ALTER COLUMN result TYPE json USING result::json,
  ALTER COLUMN error TYPE json USING error::json;
