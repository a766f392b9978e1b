-- migrate: compatible
-- First values of the Secrets an open change set adds.
SET search_path = taldrin;

CREATE TABLE staged_secret_value (
  tenant_id uuid NOT NULL,
  change_set_id uuid NOT NULL,
  secret_name text NOT NULL,
  value_id uuid NOT NULL,
  comment text,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT staged_secret_value_pkey PRIMARY KEY (tenant_id, change_set_id, secret_name),
  CONSTRAINT staged_secret_value_secret_name_check CHECK (secret_name ~ '^[A-Za-z0-9_]+$'),
  CONSTRAINT staged_secret_value_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT staged_secret_value_tenant_id_change_set_id_fkey FOREIGN KEY (tenant_id, change_set_id) REFERENCES change_set (tenant_id, id),
  CONSTRAINT staged_secret_value_tenant_id_value_id_fkey FOREIGN KEY (tenant_id, value_id) REFERENCES sealed_value (tenant_id, id)
);
COMMENT ON TABLE staged_secret_value IS 'Values staged in an open change set for the Secrets it adds; the merge writes each as the first version.';

ALTER TABLE staged_secret_value ENABLE ROW LEVEL SECURITY;
ALTER TABLE staged_secret_value FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON staged_secret_value USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
