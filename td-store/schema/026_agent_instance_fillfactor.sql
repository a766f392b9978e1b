-- migrate: compatible
-- Every agent's row is rewritten about once a second by the liveness flush.
-- Free space left in each page lets those updates stay on their page
-- (heap-only), without a new entry in each of the table's indexes.
SET search_path = taldrin;

ALTER TABLE agent_instance SET (fillfactor = 70);
