-- migrate: compatible
-- OAuth clients, authorization requests and grants of MCP clients.
SET search_path = taldrin;

ALTER TABLE audit_event DROP CONSTRAINT audit_event_actor_kind_check;
ALTER TABLE audit_event ADD CONSTRAINT audit_event_actor_kind_check
  CHECK (actor_kind IN ('user', 'agent', 'system', 'assistant', 'mcp'));
COMMENT ON COLUMN audit_event.on_behalf_of IS 'the user an assistant or MCP client acted for';

CREATE TABLE oauth_client (
  id uuid NOT NULL,
  name text NOT NULL,
  client_uri text,
  redirect_uris text[] NOT NULL,
  secret_hash bytea,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz,
  CONSTRAINT oauth_client_pkey PRIMARY KEY (id)
);
COMMENT ON TABLE oauth_client IS 'MCP clients, registered by themselves; shared by all tenants.';
COMMENT ON COLUMN oauth_client.secret_hash IS 'NULL: a public client.';

CREATE TABLE oauth_request (
  id uuid NOT NULL,
  client_id uuid NOT NULL,
  redirect_uri text NOT NULL,
  state text,
  code_challenge text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  tenant_id uuid,
  user_id uuid,
  roles role_name[],
  code_hash bytea,
  approved_at timestamptz,
  CONSTRAINT oauth_request_pkey PRIMARY KEY (id),
  CONSTRAINT oauth_request_code_hash_key UNIQUE (code_hash),
  CONSTRAINT oauth_request_client_id_fkey FOREIGN KEY (client_id) REFERENCES oauth_client (id) ON DELETE CASCADE,
  CONSTRAINT oauth_request_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE
);
COMMENT ON TABLE oauth_request IS 'An MCP client''s authorization request; tenant, user and code once a user approved it.';

CREATE TABLE oauth_grant (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  client_id uuid NOT NULL,
  user_id uuid NOT NULL,
  roles role_name[],
  access_hash bytea NOT NULL,
  access_expires_at timestamptz NOT NULL,
  refresh_hash bytea NOT NULL,
  refresh_expires_at timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz,
  CONSTRAINT oauth_grant_pkey PRIMARY KEY (id),
  CONSTRAINT oauth_grant_access_hash_key UNIQUE (access_hash),
  CONSTRAINT oauth_grant_refresh_hash_key UNIQUE (refresh_hash),
  CONSTRAINT oauth_grant_client_id_fkey FOREIGN KEY (client_id) REFERENCES oauth_client (id) ON DELETE CASCADE,
  CONSTRAINT oauth_grant_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT oauth_grant_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE
);
CREATE INDEX oauth_grant_user ON oauth_grant (tenant_id, user_id);
COMMENT ON TABLE oauth_grant IS 'An MCP client''s access as a user of a tenant: its current access (tdo_) and refresh (tdr_) token.';
COMMENT ON COLUMN oauth_grant.roles IS 'The roles the user allowed; NULL: all of theirs.';

ALTER TABLE oauth_request ENABLE ROW LEVEL SECURITY;
ALTER TABLE oauth_request FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON oauth_request USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE oauth_grant ENABLE ROW LEVEL SECURITY;
ALTER TABLE oauth_grant FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON oauth_grant USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
