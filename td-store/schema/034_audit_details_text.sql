-- An audit event's details are served as they were written: member order
-- and number texts kept, the same text its hashed form holds. jsonb keeps
-- neither, so the details of both chains are stored as json, the text
-- itself. Events written before keep the order jsonb gave them (their
-- hashed forms, where kept, still hold the text as it was hashed).
SET search_path = taldrin;

ALTER TABLE audit_event
  ALTER COLUMN details TYPE json USING details::json,
  ALTER COLUMN details SET DEFAULT '{}'::json;

ALTER TABLE platform_audit_event
  ALTER COLUMN details TYPE json USING details::json,
  ALTER COLUMN details SET DEFAULT '{}'::json;
