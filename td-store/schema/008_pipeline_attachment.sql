-- migrate: compatible
-- Pipeline and Attachment objects carry an agent kind.
SET search_path = taldrin;

ALTER TABLE spec_object DROP CONSTRAINT spec_object_check2;
ALTER TABLE spec_object ADD CONSTRAINT spec_object_check2
  CHECK ((kind IN ('Layer', 'Route', 'Journey', 'Usage', 'Template', 'Pipeline', 'Attachment')) = (agent_kind IS NOT NULL));
