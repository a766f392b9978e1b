-- The baseline schema: every table in its first form.

CREATE SCHEMA IF NOT EXISTS taldrin;
SET search_path = taldrin;

COMMENT ON SCHEMA taldrin IS 'Spec (immutable revisions, edited through change sets) and state (inventory, agents, delivery, audit). Every table with tenant_id is tenant data: references between tenant tables are composite foreign keys (tenant_id, ...), and row-level security (policy tenant_isolation, forced) limits its rows to the transaction''s tenant (setting taldrin.tenant) unless the scope (setting taldrin.scope) is platform; ids are application-generated uuid v7; hashes are SHA-256 bytea.';

-- Enumerations ---------------------------------------------------------------

CREATE TYPE tenant_state AS ENUM ('active', 'suspended', 'deleting');
CREATE TYPE role_name AS ENUM ('viewer', 'author', 'approver', 'operator', 'secret-admin', 'admin');
CREATE TYPE host_kind AS ENUM ('server', 'client', 'pod');
CREATE TYPE label_source AS ENUM ('agent', 'zone', 'enrollment', 'inventory', 'placement', 'manual');
COMMENT ON TYPE label_source IS 'in ascending precedence: a higher source wins per label key';
CREATE TYPE agent_kind AS ENUM ('telegraf', 'elastic-agent', 'taldrin-agent', 'vector', 'logstash');
CREATE TYPE change_set_state AS ENUM ('draft', 'in_review', 'merged', 'closed');
CREATE TYPE agent_health AS ENUM ('pending', 'healthy', 'degraded', 'failed', 'not_reporting');
CREATE TYPE agent_sync AS ENUM ('in_sync', 'updating', 'out_of_sync', 'render_error');
CREATE TYPE assurance AS ENUM ('low', 'high');
COMMENT ON TYPE assurance IS 'high: a bound client certificate';
CREATE TYPE rollout_state AS ENUM ('running', 'paused', 'halted', 'completed', 'aborted');
CREATE TYPE rollout_stage_state AS ENUM ('pending', 'running', 'passed', 'breached', 'skipped');
CREATE TYPE operation_state AS ENUM ('queued', 'running', 'succeeded', 'failed');
CREATE TYPE journey_result AS ENUM ('passed', 'failed', 'error');
COMMENT ON TYPE journey_result IS 'the outcome of a test run';
CREATE TYPE connection_kind AS ENUM ('inventory', 'directory', 'vault', 'cyberark', 'git', 'grafana-cloud', 'infoblox');
CREATE TYPE connection_run_state AS ENUM ('applied', 'held', 'discarded', 'replaced', 'failed');

-- Tenancy, installation and operations ----------------------------------------

CREATE TABLE tenant (
  id uuid NOT NULL,
  slug text NOT NULL,
  display_name text NOT NULL,
  state tenant_state NOT NULL DEFAULT 'active',
  shard integer NOT NULL,
  limits jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  state_since timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT tenant_pkey PRIMARY KEY (id),
  CONSTRAINT tenant_slug_key UNIQUE (slug),
  CONSTRAINT tenant_slug_check CHECK (slug ~ '^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$')
);
COMMENT ON TABLE tenant IS 'A tenant: its slug, state, limits and controller shard.';
COMMENT ON COLUMN tenant.shard IS 'the controller shard that handles the tenant';
COMMENT ON COLUMN tenant.limits IS 'the tenant''s quotas';
COMMENT ON COLUMN tenant.state_since IS 'when state last changed';

CREATE TABLE app_user (
  id uuid NOT NULL,
  kind text NOT NULL DEFAULT 'human',
  issuer text NOT NULL,
  subject text NOT NULL,
  email text,
  display_name text NOT NULL,
  password_hash text,
  platform_admin boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_login_at timestamptz,
  disabled_at timestamptz,
  CONSTRAINT app_user_pkey PRIMARY KEY (id),
  CONSTRAINT app_user_issuer_subject_key UNIQUE (issuer, subject),
  CONSTRAINT app_user_check CHECK ((kind = 'service') = (issuer = 'service')),
  CONSTRAINT app_user_check1 CHECK ((kind = 'human') OR ((password_hash IS NULL) AND (NOT platform_admin))),
  CONSTRAINT app_user_kind_check CHECK (kind IN ('human', 'service'))
);
COMMENT ON TABLE app_user IS 'Users and service accounts, installation-wide.';
COMMENT ON COLUMN app_user.issuer IS 'identity issuer: "local" for local accounts, "service" for service accounts, else the login provider';
COMMENT ON COLUMN app_user.subject IS 'the user''s id at the issuer';
COMMENT ON COLUMN app_user.password_hash IS 'for local login only';
COMMENT ON COLUMN app_user.platform_admin IS 'may administer the platform';

CREATE TABLE tenant_counter (
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  value bigint NOT NULL DEFAULT 0,
  CONSTRAINT tenant_counter_pkey PRIMARY KEY (tenant_id, name),
  CONSTRAINT tenant_counter_name_check CHECK (name IN ('revision', 'change_set', 'rollout', 'audit')),
  CONSTRAINT tenant_counter_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE tenant_counter IS 'Per-tenant counters (revision, change_set, rollout, audit); taking a number locks the row until commit.';
COMMENT ON COLUMN tenant_counter.value IS 'the last number handed out; taking one adds 1 and returns the new value';

CREATE TABLE installation (
  id boolean NOT NULL DEFAULT true,
  shards integer NOT NULL,
  backup_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT installation_pkey PRIMARY KEY (id),
  CONSTRAINT installation_id_check CHECK (id),
  CONSTRAINT installation_shards_check CHECK ((shards >= 1) AND (shards <= 1024))
);
COMMENT ON TABLE installation IS 'The installation''s own settings, one row.';
COMMENT ON COLUMN installation.shards IS 'number of controller shards';
COMMENT ON COLUMN installation.backup_at IS 'last scheduled backup claimed';

CREATE TABLE controller_shard (
  shard integer NOT NULL,
  alive_at timestamptz NOT NULL,
  resumed_at timestamptz NOT NULL,
  CONSTRAINT controller_shard_pkey PRIMARY KEY (shard),
  CONSTRAINT controller_shard_shard_check CHECK (shard >= 0)
);
COMMENT ON TABLE controller_shard IS 'Liveness of each controller shard: alive_at, and resumed_at after nobody held it for ten minutes.';

CREATE TABLE operation (
  id uuid NOT NULL,
  tenant_id uuid,
  kind text NOT NULL,
  object_id text NOT NULL,
  state operation_state NOT NULL DEFAULT 'queued',
  progress real,
  result jsonb,
  error jsonb,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  finished_at timestamptz,
  params jsonb NOT NULL DEFAULT '{}',
  attempts integer NOT NULL DEFAULT 0,
  run_after timestamptz NOT NULL DEFAULT now(),
  lease_until timestamptz,
  claimed_by text,
  CONSTRAINT operation_pkey PRIMARY KEY (id),
  CONSTRAINT operation_check CHECK ((state IN ('succeeded', 'failed')) = (finished_at IS NOT NULL)),
  CONSTRAINT operation_check1 CHECK ((state = 'failed'::operation_state) = (error IS NOT NULL)),
  CONSTRAINT operation_check2 CHECK ((state = 'running'::operation_state) = (lease_until IS NOT NULL)),
  CONSTRAINT operation_progress_check CHECK ((progress >= (0)::double precision) AND (progress <= (1)::double precision)),
  CONSTRAINT operation_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT operation_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE UNIQUE INDEX operation_active ON operation (kind, object_id) WHERE state IN ('queued', 'running');
CREATE INDEX operation_claimable ON operation (run_after) WHERE state = 'queued'::operation_state;
CREATE INDEX operation_finished ON operation (finished_at) WHERE finished_at IS NOT NULL;
CREATE INDEX operation_leased ON operation (lease_until) WHERE state = 'running'::operation_state;
CREATE INDEX operation_tenant ON operation (tenant_id, kind, state);
COMMENT ON TABLE operation IS 'Long requests and the queue their work runs from.';
COMMENT ON COLUMN operation.progress IS 'fraction done, 0 to 1';
COMMENT ON COLUMN operation.run_after IS 'not claimed before this time';
COMMENT ON COLUMN operation.lease_until IS 'set while running; another worker may claim it after it passes.';
COMMENT ON COLUMN operation.claimed_by IS 'the worker that holds the lease';

CREATE TABLE idempotency_key (
  principal_id uuid NOT NULL,
  key text NOT NULL,
  tenant_id uuid,
  request_hash bytea NOT NULL,
  response_status integer NOT NULL,
  response_body bytea NOT NULL,
  response_headers jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT idempotency_key_principal_id_tenant_id_key_key UNIQUE NULLS NOT DISTINCT (principal_id, tenant_id, key),
  CONSTRAINT idempotency_key_key_check CHECK (length(key) <= 255),
  CONSTRAINT idempotency_key_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX idempotency_key_created ON idempotency_key (created_at);
COMMENT ON TABLE idempotency_key IS 'Stored responses of Idempotency-Key requests, kept 24 h.';
COMMENT ON COLUMN idempotency_key.response_status IS 'HTTP status of the stored answer; 0 while the first request is still running';

CREATE TABLE blob_delete (
  key text NOT NULL,
  enqueued_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT blob_delete_pkey PRIMARY KEY (key)
);
COMMENT ON TABLE blob_delete IS 'Objects the blob sweeper deletes.';

-- Identity and access ----------------------------------------------------------

CREATE TABLE tenant_member (
  tenant_id uuid NOT NULL,
  user_id uuid NOT NULL,
  source text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  disabled_at timestamptz,
  CONSTRAINT tenant_member_pkey PRIMARY KEY (tenant_id, user_id),
  CONSTRAINT tenant_member_source_check CHECK (source IN ('local', 'oidc', 'service', 'ldap')),
  CONSTRAINT tenant_member_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT tenant_member_user_id_fkey FOREIGN KEY (user_id) REFERENCES app_user (id) ON DELETE CASCADE
);
COMMENT ON TABLE tenant_member IS 'A user''s membership of a tenant, by its source.';

CREATE TABLE team (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  slug text NOT NULL,
  display_name text NOT NULL,
  source text NOT NULL,
  external_id text,
  created_at timestamptz NOT NULL DEFAULT now(),
  connection_id uuid,
  CONSTRAINT team_pkey PRIMARY KEY (id),
  CONSTRAINT team_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT team_tenant_id_slug_key UNIQUE (tenant_id, slug),
  CONSTRAINT team_ldap_connection CHECK ((source = 'ldap') = (connection_id IS NOT NULL)),
  CONSTRAINT team_slug_check CHECK (slug ~ '^[a-z0-9][a-z0-9-]{0,62}$'),
  CONSTRAINT team_source_check CHECK (source IN ('local', 'oidc', 'ldap')),
  CONSTRAINT team_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE team IS 'Teams of a tenant, local or synced.';
COMMENT ON COLUMN team.connection_id IS 'the directory connection that syncs an ldap team';

CREATE TABLE team_member (
  tenant_id uuid NOT NULL,
  team_id uuid NOT NULL,
  user_id uuid NOT NULL,
  CONSTRAINT team_member_pkey PRIMARY KEY (team_id, user_id),
  CONSTRAINT team_member_tenant_id_team_id_fkey FOREIGN KEY (tenant_id, team_id) REFERENCES team (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT team_member_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE,
  CONSTRAINT team_member_user_id_fkey FOREIGN KEY (user_id) REFERENCES app_user (id) ON DELETE CASCADE
);
COMMENT ON TABLE team_member IS 'Members of a team.';

CREATE TABLE service_account (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  description text,
  owner_team_id uuid,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT service_account_pkey PRIMARY KEY (id),
  CONSTRAINT service_account_tenant_id_name_key UNIQUE (tenant_id, name),
  CONSTRAINT service_account_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT service_account_id_fkey FOREIGN KEY (id) REFERENCES app_user (id) ON DELETE CASCADE,
  CONSTRAINT service_account_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT service_account_tenant_id_id_fkey FOREIGN KEY (tenant_id, id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE,
  CONSTRAINT service_account_tenant_id_owner_team_id_fkey FOREIGN KEY (tenant_id, owner_team_id) REFERENCES team (tenant_id, id) ON DELETE SET NULL (owner_team_id)
);
COMMENT ON TABLE service_account IS 'The tenant-side details of a service account; id is its app_user id.';

CREATE TABLE role_binding (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  user_id uuid,
  team_id uuid,
  role role_name NOT NULL,
  scope_kind text NOT NULL,
  scope_team_id uuid,
  scope_selector jsonb,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz,
  review_due timestamptz,
  reviewed_by uuid,
  reviewed_at timestamptz,
  CONSTRAINT role_binding_pkey PRIMARY KEY (id),
  CONSTRAINT role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key UNIQUE NULLS NOT DISTINCT (tenant_id, user_id, team_id, role, scope_kind, scope_team_id, scope_selector),
  CONSTRAINT role_binding_check CHECK (num_nonnulls(user_id, team_id) = 1),
  CONSTRAINT role_binding_check1 CHECK (((scope_kind = 'owner') = (scope_team_id IS NOT NULL)) AND ((scope_kind = 'selector') = (scope_selector IS NOT NULL))),
  CONSTRAINT role_binding_check2 CHECK ((role <> 'admin'::role_name) OR (scope_kind = 'tenant')),
  CONSTRAINT role_binding_scope_kind_check CHECK (scope_kind IN ('tenant', 'owner', 'selector')),
  CONSTRAINT role_binding_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT role_binding_reviewed_by_fkey FOREIGN KEY (reviewed_by) REFERENCES app_user (id),
  CONSTRAINT role_binding_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT role_binding_tenant_id_scope_team_id_fkey FOREIGN KEY (tenant_id, scope_team_id) REFERENCES team (tenant_id, id),
  CONSTRAINT role_binding_tenant_id_team_id_fkey FOREIGN KEY (tenant_id, team_id) REFERENCES team (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT role_binding_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE
);
COMMENT ON TABLE role_binding IS 'A role of a user or team on a scope: the tenant, a team''s objects, or hosts by selector.';

CREATE TABLE api_token (
  id uuid NOT NULL,
  tenant_id uuid,
  name text NOT NULL,
  token_prefix text NOT NULL,
  token_hash bytea NOT NULL,
  user_id uuid NOT NULL,
  roles role_name[],
  expires_at timestamptz,
  last_used_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  CONSTRAINT api_token_pkey PRIMARY KEY (id),
  CONSTRAINT api_token_token_hash_key UNIQUE (token_hash),
  CONSTRAINT api_token_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT api_token_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE,
  CONSTRAINT api_token_user_id_fkey FOREIGN KEY (user_id) REFERENCES app_user (id) ON DELETE CASCADE
);
COMMENT ON TABLE api_token IS 'API tokens (tdk_) of users and service accounts; tenant_id NULL: a platform token.';
COMMENT ON COLUMN api_token.token_prefix IS 'the token''s first characters, kept for display';
COMMENT ON COLUMN api_token.roles IS 'roles the token is limited to; null: the owner''s';

CREATE TABLE web_session (
  id text NOT NULL,
  data bytea NOT NULL,
  expiry_date timestamptz NOT NULL,
  CONSTRAINT web_session_pkey PRIMARY KEY (id)
);
CREATE INDEX web_session_expiry ON web_session (expiry_date);
COMMENT ON TABLE web_session IS 'Browser sessions (cookie td_session).';
COMMENT ON COLUMN web_session.data IS 'the serialized session record';

-- Spec revisions and change sets -------------------------------------------------

CREATE TABLE spec_blob (
  tenant_id uuid NOT NULL,
  hash bytea NOT NULL,
  content bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT spec_blob_pkey PRIMARY KEY (tenant_id, hash),
  CONSTRAINT spec_blob_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE spec_blob IS 'Canonical spec file content, content-addressed per tenant.';
COMMENT ON COLUMN spec_blob.hash IS 'SHA-256 of content';

CREATE TABLE spec_revision (
  tenant_id uuid NOT NULL,
  id bigint NOT NULL,
  tree_hash bytea NOT NULL,
  message text NOT NULL,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT spec_revision_pkey PRIMARY KEY (tenant_id, id),
  CONSTRAINT spec_revision_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT spec_revision_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE spec_revision IS 'Immutable spec revisions, monotonic per tenant.';
COMMENT ON COLUMN spec_revision.id IS 'the tenant''s revision number, from counter "revision"';
COMMENT ON COLUMN spec_revision.tree_hash IS 'SHA-256 over, for each object valid at the revision in byte order of path, the path, a zero byte and the blob hash';

CREATE TABLE spec_object (
  tenant_id uuid NOT NULL,
  kind text NOT NULL,
  name text NOT NULL,
  path text NOT NULL,
  blob_hash bytea NOT NULL,
  owner_team text NOT NULL,
  agent_kind agent_kind,
  agent_versions text,
  precedence bigint,
  selector jsonb,
  valid_from bigint NOT NULL,
  valid_to bigint,
  CONSTRAINT spec_object_pkey PRIMARY KEY (tenant_id, kind, name, valid_from),
  CONSTRAINT spec_object_check CHECK (((kind = 'Secret') AND (name ~ '^[A-Za-z0-9_]+$')) OR ((kind <> 'Secret') AND (name ~ '^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?$'))),
  CONSTRAINT spec_object_check1 CHECK ((kind = 'Layer') OR (agent_versions IS NULL)),
  CONSTRAINT spec_object_check2 CHECK ((kind IN ('Layer', 'Route', 'Journey', 'Usage', 'Template')) = (agent_kind IS NOT NULL)),
  CONSTRAINT spec_object_check3 CHECK (valid_to > valid_from),
  CONSTRAINT spec_object_tenant_id_blob_hash_fkey FOREIGN KEY (tenant_id, blob_hash) REFERENCES spec_blob (tenant_id, hash),
  CONSTRAINT spec_object_tenant_id_valid_from_fkey FOREIGN KEY (tenant_id, valid_from) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT spec_object_tenant_id_valid_to_fkey FOREIGN KEY (tenant_id, valid_to) REFERENCES spec_revision (tenant_id, id)
);
CREATE UNIQUE INDEX spec_object_current ON spec_object (tenant_id, kind, name) WHERE valid_to IS NULL;
CREATE UNIQUE INDEX spec_object_current_path ON spec_object (tenant_id, path) WHERE valid_to IS NULL;
CREATE INDEX spec_object_path ON spec_object (tenant_id, path, valid_from DESC);
COMMENT ON TABLE spec_object IS 'Spec objects with the revision range they are valid in.';
COMMENT ON COLUMN spec_object.owner_team IS 'the owning team''s slug';
COMMENT ON COLUMN spec_object.selector IS 'the object''s label selector, where its kind has one';
COMMENT ON COLUMN spec_object.valid_from IS 'first revision that holds this version of the object';
COMMENT ON COLUMN spec_object.valid_to IS 'first revision that no longer holds it; null: still current';

CREATE TABLE change_set (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  number bigint NOT NULL,
  title text NOT NULL,
  description text NOT NULL DEFAULT '',
  author_id uuid NOT NULL,
  assistant_chat_id uuid,
  base_revision_id bigint NOT NULL,
  state change_set_state NOT NULL DEFAULT 'draft',
  digest bytea NOT NULL,
  validated_digest bytea,
  validation jsonb,
  impact jsonb,
  requirements jsonb,
  reverts_revision_id bigint,
  merged_revision_id bigint,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  submitted_at timestamptz,
  merged_at timestamptz,
  closed_at timestamptz,
  external_ref text,
  CONSTRAINT change_set_pkey PRIMARY KEY (id),
  CONSTRAINT change_set_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT change_set_tenant_id_merged_revision_id_key UNIQUE (tenant_id, merged_revision_id),
  CONSTRAINT change_set_tenant_id_number_key UNIQUE (tenant_id, number),
  CONSTRAINT change_set_check CHECK (((state = 'merged'::change_set_state) = (merged_revision_id IS NOT NULL)) AND ((state = 'merged'::change_set_state) = (merged_at IS NOT NULL)) AND ((state = 'closed'::change_set_state) = (closed_at IS NOT NULL))),
  CONSTRAINT change_set_check1 CHECK ((state <> ALL (ARRAY['in_review'::change_set_state, 'merged'::change_set_state])) OR (NOT (validated_digest IS DISTINCT FROM digest))),
  CONSTRAINT change_set_external_ref_check CHECK ((length(external_ref) >= 1) AND (length(external_ref) <= 200)),
  CONSTRAINT change_set_author_id_fkey FOREIGN KEY (author_id) REFERENCES app_user (id),
  CONSTRAINT change_set_tenant_id_base_revision_id_fkey FOREIGN KEY (tenant_id, base_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT change_set_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT change_set_tenant_id_merged_revision_id_fkey FOREIGN KEY (tenant_id, merged_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT change_set_tenant_id_reverts_revision_id_fkey FOREIGN KEY (tenant_id, reverts_revision_id) REFERENCES spec_revision (tenant_id, id)
);
COMMENT ON TABLE change_set IS 'Change sets: an overlay on a base revision, reviewed and merged.';
COMMENT ON COLUMN change_set.number IS 'the tenant''s change-set number, from counter "change_set"';
COMMENT ON COLUMN change_set.digest IS 'over base and overlay; validation and approvals bind to it.';

CREATE TABLE change_set_file (
  tenant_id uuid NOT NULL,
  change_set_id uuid NOT NULL,
  path text NOT NULL,
  blob_hash bytea,
  base_hash bytea,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT change_set_file_pkey PRIMARY KEY (change_set_id, path),
  CONSTRAINT change_set_file_tenant_id_blob_hash_fkey FOREIGN KEY (tenant_id, blob_hash) REFERENCES spec_blob (tenant_id, hash),
  CONSTRAINT change_set_file_tenant_id_change_set_id_fkey FOREIGN KEY (tenant_id, change_set_id) REFERENCES change_set (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE change_set_file IS 'A change set''s overlay; blob_hash NULL deletes the file.';
COMMENT ON COLUMN change_set_file.base_hash IS 'blob hash of the file at the base revision; null: the file is new';

CREATE TABLE change_set_impact (
  tenant_id uuid NOT NULL,
  change_set_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  before_artifact bytea,
  after_artifact bytea,
  CONSTRAINT change_set_impact_pkey PRIMARY KEY (change_set_id, agent_instance_id),
  CONSTRAINT change_set_impact_tenant_id_change_set_id_fkey FOREIGN KEY (tenant_id, change_set_id) REFERENCES change_set (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE change_set_impact IS 'The agents a change set affects, with their artifact before and after.';

CREATE TABLE change_set_review (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  change_set_id uuid NOT NULL,
  reviewer_id uuid NOT NULL,
  decision text NOT NULL,
  digest bytea NOT NULL,
  acting_teams text[] NOT NULL DEFAULT '{}',
  comment text,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT change_set_review_pkey PRIMARY KEY (id),
  CONSTRAINT change_set_review_decision_check CHECK (decision IN ('approve', 'reject', 'comment')),
  CONSTRAINT change_set_review_reviewer_id_fkey FOREIGN KEY (reviewer_id) REFERENCES app_user (id),
  CONSTRAINT change_set_review_tenant_id_change_set_id_fkey FOREIGN KEY (tenant_id, change_set_id) REFERENCES change_set (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE change_set_review IS 'Reviews of a change set by human users.';
COMMENT ON COLUMN change_set_review.digest IS 'the change set''s digest the review was given on';

-- Secrets (keys and sealed values) ----------------------------------------------

CREATE TABLE secret_key (
  id integer NOT NULL,
  fingerprint bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  exported_at timestamptz,
  retired_at timestamptz,
  CONSTRAINT secret_key_pkey PRIMARY KEY (id),
  CONSTRAINT secret_key_fingerprint_key UNIQUE (fingerprint)
);
COMMENT ON TABLE secret_key IS 'Fingerprints of the deployment''s key-encryption keys, never key material.';

CREATE TABLE tenant_key (
  tenant_id uuid NOT NULL,
  id integer NOT NULL,
  kek_id integer,
  nonce bytea NOT NULL,
  wrapped_key bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  retired_at timestamptz,
  provider text NOT NULL DEFAULT 'keyring',
  CONSTRAINT tenant_key_pkey PRIMARY KEY (tenant_id, id),
  CONSTRAINT tenant_key_kek CHECK ((provider = 'keyring') = (kek_id IS NOT NULL)),
  CONSTRAINT tenant_key_provider_check CHECK (provider IN ('keyring', 'vault-transit')),
  CONSTRAINT tenant_key_kek_id_fkey FOREIGN KEY (kek_id) REFERENCES secret_key (id),
  CONSTRAINT tenant_key_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE tenant_key IS 'Per-tenant data keys, wrapped by a deployment key or Vault transit.';
COMMENT ON COLUMN tenant_key.id IS 'the key''s number within the tenant';
COMMENT ON COLUMN tenant_key.kek_id IS 'the deployment key that wraps it; set exactly when provider is keyring';
COMMENT ON COLUMN tenant_key.wrapped_key IS 'the data key, encrypted; never in the clear';

CREATE TABLE sealed_value (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  owner text NOT NULL,
  key_id integer NOT NULL,
  nonce bytea NOT NULL,
  ciphertext bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT sealed_value_pkey PRIMARY KEY (id),
  CONSTRAINT sealed_value_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT sealed_value_tenant_id_owner_key UNIQUE (tenant_id, owner),
  CONSTRAINT sealed_value_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT sealed_value_tenant_id_key_id_fkey FOREIGN KEY (tenant_id, key_id) REFERENCES tenant_key (tenant_id, id)
);
COMMENT ON TABLE sealed_value IS 'Values encrypted under a tenant''s data key (AES-256-GCM, AAD tenant and owner).';
COMMENT ON COLUMN sealed_value.owner IS 'what the value belongs to; part of the cipher''s associated data';
COMMENT ON COLUMN sealed_value.key_id IS 'the tenant data key it is sealed with';

-- Connections and directory -------------------------------------------------------

CREATE TABLE connection (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  kind connection_kind NOT NULL,
  config jsonb NOT NULL DEFAULT '{}',
  credential_id uuid,
  limits jsonb NOT NULL DEFAULT '{}',
  enabled boolean NOT NULL DEFAULT true,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  next_run_at timestamptz,
  git_revision bigint,
  git_commit text,
  CONSTRAINT connection_pkey PRIMARY KEY (id),
  CONSTRAINT connection_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT connection_tenant_id_name_key UNIQUE (tenant_id, name),
  CONSTRAINT connection_git_check CHECK ((git_revision IS NULL) = (git_commit IS NULL)),
  CONSTRAINT connection_name_check CHECK (name ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$'),
  CONSTRAINT connection_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT connection_tenant_id_credential_id_fkey FOREIGN KEY (tenant_id, credential_id) REFERENCES sealed_value (tenant_id, id),
  CONSTRAINT connection_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE connection IS 'A link to an outside system, managed by tenant admins.';
COMMENT ON COLUMN connection.config IS 'kind-specific settings';
COMMENT ON COLUMN connection.credential_id IS 'the sealed credential';
COMMENT ON COLUMN connection.limits IS 'limits a run''s effect may not exceed without a decision';
COMMENT ON COLUMN connection.next_run_at IS 'when the next scheduled run is due';
COMMENT ON COLUMN connection.git_revision IS 'git: the last revision exported, pushed as git_commit.';

CREATE TABLE connection_label_key (
  tenant_id uuid NOT NULL,
  key text NOT NULL,
  connection_id uuid NOT NULL,
  CONSTRAINT connection_label_key_pkey PRIMARY KEY (tenant_id, key),
  CONSTRAINT connection_label_key_key_check CHECK ((key ~ '^[a-z0-9]([a-z0-9_.\-/]{0,126}[a-z0-9])?$') AND (key <> ALL (ARRAY['host.name', 'host.kind', 'owner', 'os', 'arch']))),
  CONSTRAINT connection_label_key_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE connection_label_key IS 'The label keys a connection owns.';

CREATE TABLE connection_run (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  connection_id uuid NOT NULL,
  trigger text NOT NULL,
  state connection_run_state NOT NULL,
  effect jsonb NOT NULL DEFAULT '{}',
  exceeded text[] NOT NULL DEFAULT '{}',
  approver text,
  payload jsonb,
  error text,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  decided_by uuid,
  decided_at timestamptz,
  target_set text,
  CONSTRAINT connection_run_pkey PRIMARY KEY (id),
  CONSTRAINT connection_run_approver_check CHECK (approver IN ('operator', 'admin')),
  CONSTRAINT connection_run_check CHECK ((state = 'held'::connection_run_state) = (payload IS NOT NULL)),
  CONSTRAINT connection_run_trigger_check CHECK (trigger IN ('push', 'schedule', 'manual', 'merge')),
  CONSTRAINT connection_run_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT connection_run_decided_by_fkey FOREIGN KEY (decided_by) REFERENCES app_user (id),
  CONSTRAINT connection_run_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX connection_run_one_held ON connection_run (connection_id, COALESCE(target_set, '')) WHERE state = 'held'::connection_run_state;
CREATE INDEX connection_run_recent ON connection_run (tenant_id, connection_id, created_at DESC);
COMMENT ON TABLE connection_run IS 'Runs of a connection: effect, exceeded limits, decision.';
COMMENT ON COLUMN connection_run.exceeded IS 'the limits the run''s effect exceeded';
COMMENT ON COLUMN connection_run.approver IS 'the role needed to decide a held run';
COMMENT ON COLUMN connection_run.payload IS 'what a held run would apply; set exactly while held';
COMMENT ON COLUMN connection_run.target_set IS 'the target set the run writes, where it writes one';

-- Hosts, enrollment and connectors ------------------------------------------------

CREATE TABLE host (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  kind host_kind NOT NULL DEFAULT 'server',
  owner_team_id uuid,
  labels jsonb NOT NULL DEFAULT '{}',
  first_seen_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  owner_source text,
  CONSTRAINT host_pkey PRIMARY KEY (id),
  CONSTRAINT host_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT host_tenant_id_name_key UNIQUE (tenant_id, name),
  CONSTRAINT host_owner_source_check CHECK (owner_source IN ('admin', 'inventory', 'enrollment')),
  CONSTRAINT host_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT host_tenant_id_owner_team_id_fkey FOREIGN KEY (tenant_id, owner_team_id) REFERENCES team (tenant_id, id) ON DELETE SET NULL (owner_team_id)
);
CREATE INDEX host_labels_gin ON host USING gin (labels jsonb_path_ops);
CREATE INDEX host_owner ON host (tenant_id, owner_team_id);
COMMENT ON TABLE host IS 'A host, its effective labels and owner team.';
COMMENT ON COLUMN host.labels IS 'the effective labels, merged from host_label';
COMMENT ON COLUMN host.owner_source IS 'what set the owner team';

CREATE TABLE host_label (
  tenant_id uuid NOT NULL,
  host_id uuid NOT NULL,
  source label_source NOT NULL,
  key text NOT NULL,
  value text NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT host_label_pkey PRIMARY KEY (host_id, source, key),
  CONSTRAINT host_label_check CHECK ((key ~ '^[a-z0-9]([a-z0-9_.\-/]{0,126}[a-z0-9])?$') AND (key <> ALL (ARRAY['host.name', 'host.kind', 'owner'])) AND ((source = 'agent'::label_source) OR (key <> ALL (ARRAY['os', 'arch'])))),
  CONSTRAINT host_label_value_check CHECK ((length(value) <= 256) AND (value !~ '[[:cntrl:]]')),
  CONSTRAINT host_label_tenant_id_host_id_fkey FOREIGN KEY (tenant_id, host_id) REFERENCES host (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE host_label IS 'A host''s labels by source.';

CREATE TABLE network_zone (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  cidr cidr NOT NULL,
  labels jsonb NOT NULL,
  CONSTRAINT network_zone_pkey PRIMARY KEY (id),
  CONSTRAINT network_zone_tenant_id_cidr_key UNIQUE (tenant_id, cidr),
  CONSTRAINT network_zone_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX network_zone_cidr ON network_zone USING gist (cidr inet_ops);
COMMENT ON TABLE network_zone IS 'CIDRs whose agents get the zone''s labels.';
COMMENT ON COLUMN network_zone.labels IS 'labels given to agents whose address lies in cidr';

CREATE TABLE enrollment_token (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  agent_kind agent_kind NOT NULL,
  token_prefix text NOT NULL,
  token_hash bytea NOT NULL,
  labels jsonb NOT NULL DEFAULT '{}',
  host_kind host_kind NOT NULL DEFAULT 'server',
  mode text NOT NULL DEFAULT 'enroll',
  requires_approval boolean NOT NULL DEFAULT false,
  max_uses integer,
  uses integer NOT NULL DEFAULT 0,
  expires_at timestamptz,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz,
  owner_team_id uuid,
  CONSTRAINT enrollment_token_pkey PRIMARY KEY (id),
  CONSTRAINT enrollment_token_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT enrollment_token_token_hash_key UNIQUE (token_hash),
  CONSTRAINT enrollment_token_check CHECK ((mode <> 'class') OR (agent_kind = 'telegraf'::agent_kind)),
  CONSTRAINT enrollment_token_check1 CHECK ((mode <> 'pair') OR ((agent_kind = 'taldrin-agent'::agent_kind) AND (created_by IS NOT NULL))),
  CONSTRAINT enrollment_token_connector_check CHECK ((mode <> 'connector') OR (agent_kind = 'vector'::agent_kind)),
  CONSTRAINT enrollment_token_mode_check CHECK (mode IN ('enroll', 'class', 'pair', 'connector')),
  CONSTRAINT enrollment_token_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT enrollment_token_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT enrollment_token_tenant_id_owner_team_id_fkey FOREIGN KEY (tenant_id, owner_team_id) REFERENCES team (tenant_id, id) ON DELETE SET NULL (owner_team_id)
);
COMMENT ON TABLE enrollment_token IS 'Enrollment tokens (tdn_); the token names the tenant an agent enrolls into.';
COMMENT ON COLUMN enrollment_token.token_prefix IS 'the token''s first characters, kept for display';
COMMENT ON COLUMN enrollment_token.labels IS 'labels given to what enrolls with it';
COMMENT ON COLUMN enrollment_token.max_uses IS 'null: unlimited';
COMMENT ON COLUMN enrollment_token.uses IS 'enrollments so far';

CREATE TABLE trust_anchor (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  ca_pem text NOT NULL,
  crl_url text,
  host_mapping text NOT NULL DEFAULT 'san-dns',
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT trust_anchor_pkey PRIMARY KEY (id),
  CONSTRAINT trust_anchor_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT trust_anchor_tenant_id_name_key UNIQUE (tenant_id, name),
  CONSTRAINT trust_anchor_host_mapping_check CHECK (host_mapping IN ('san-dns', 'cn', 'san-uri-spiffe')),
  CONSTRAINT trust_anchor_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE trust_anchor IS 'CAs the tenant accepts for agent client certificates.';
COMMENT ON COLUMN trust_anchor.ca_pem IS 'the CA certificate(s), PEM';
COMMENT ON COLUMN trust_anchor.host_mapping IS 'which certificate field names the host';

CREATE TABLE connector (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  cluster text NOT NULL,
  namespace text NOT NULL,
  enrollment_token_id uuid,
  credential_hash bytea,
  version text,
  local_url text,
  report jsonb NOT NULL DEFAULT '{}',
  identity_subject text,
  identity_fingerprint bytea,
  identity_anchor_id uuid,
  identity_not_after timestamptz,
  assurance assurance GENERATED ALWAYS AS (CASE WHEN identity_fingerprint IS NULL THEN 'low'::assurance ELSE 'high'::assurance END) STORED,
  enrolled_at timestamptz NOT NULL DEFAULT now(),
  last_seen_at timestamptz,
  CONSTRAINT connector_pkey PRIMARY KEY (id),
  CONSTRAINT connector_credential_hash_key UNIQUE (credential_hash),
  CONSTRAINT connector_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT connector_tenant_id_cluster_namespace_key UNIQUE (tenant_id, cluster, namespace),
  CONSTRAINT connector_name_check CHECK ((cluster ~ '^[a-z0-9]([a-z0-9.-]{0,61}[a-z0-9])?$') AND (namespace ~ '^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$')),
  CONSTRAINT connector_identity_check CHECK (num_nulls(identity_subject, identity_fingerprint, identity_anchor_id, identity_not_after) = ANY (ARRAY[0, 4])),
  CONSTRAINT connector_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT connector_tenant_id_enrollment_token_id_fkey FOREIGN KEY (tenant_id, enrollment_token_id) REFERENCES enrollment_token (tenant_id, id) ON DELETE SET NULL (enrollment_token_id),
  CONSTRAINT connector_tenant_id_identity_anchor_id_fkey FOREIGN KEY (tenant_id, identity_anchor_id) REFERENCES trust_anchor (tenant_id, id)
);
COMMENT ON TABLE connector IS 'A Kubernetes connector: one namespace whose Vector pods it enrolls, relays and taps.';
COMMENT ON COLUMN connector.enrollment_token_id IS 'the connector-mode token it enrolled with; its labels, owner and approval apply to the pods.';
COMMENT ON COLUMN connector.credential_hash IS 'its live credential (tdc_); NULL once revoked.';
COMMENT ON COLUMN connector.report IS 'the last report: workloads, pods, leader, platform, image allowlist, conditions.';
COMMENT ON COLUMN connector.identity_subject IS 'the bound client certificate''s subject; the four identity columns are set together or not at all';
COMMENT ON COLUMN connector.assurance IS 'low without a bound client certificate, else high';

-- Artifacts, releases, rollouts, pins and workloads ----------------------------------

CREATE TABLE artifact (
  tenant_id uuid NOT NULL,
  hash bytea NOT NULL,
  agent_kind agent_kind NOT NULL,
  content bytea NOT NULL,
  secret_refs text[] NOT NULL DEFAULT '{}',
  size integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT artifact_pkey PRIMARY KEY (tenant_id, hash),
  CONSTRAINT artifact_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE artifact IS 'Rendered configs, content-addressed per tenant; never secret values.';
COMMENT ON COLUMN artifact.hash IS 'SHA-256 of the uncompressed rendered text';
COMMENT ON COLUMN artifact.content IS 'the rendered text, zstd-compressed';
COMMENT ON COLUMN artifact.secret_refs IS 'the secret references the text''s placeholders name';
COMMENT ON COLUMN artifact.size IS 'uncompressed length in bytes';

CREATE TABLE artifact_validation (
  tenant_id uuid NOT NULL,
  artifact_hash bytea NOT NULL,
  agent_version text NOT NULL,
  level text NOT NULL,
  ok boolean NOT NULL,
  diagnostics jsonb NOT NULL DEFAULT '[]',
  validator text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT artifact_validation_pkey PRIMARY KEY (tenant_id, artifact_hash, agent_version, level),
  CONSTRAINT artifact_validation_level_check CHECK (level IN ('schema', 'sandbox')),
  CONSTRAINT artifact_validation_tenant_id_artifact_hash_fkey FOREIGN KEY (tenant_id, artifact_hash) REFERENCES artifact (tenant_id, hash) ON DELETE CASCADE
);
COMMENT ON TABLE artifact_validation IS 'Schema and sandbox results per artifact and agent version.';

CREATE TABLE rollout (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  number bigint NOT NULL,
  agent_kind agent_kind NOT NULL,
  from_revision_id bigint NOT NULL,
  to_revision_id bigint NOT NULL,
  policy_name text,
  guardrails jsonb NOT NULL DEFAULT '{}',
  state rollout_state NOT NULL DEFAULT 'running',
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  finished_at timestamptz,
  halt_reason text,
  CONSTRAINT rollout_pkey PRIMARY KEY (id),
  CONSTRAINT rollout_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT rollout_tenant_id_number_key UNIQUE (tenant_id, number),
  CONSTRAINT rollout_check CHECK ((state IN ('completed', 'aborted')) = (finished_at IS NOT NULL)),
  CONSTRAINT rollout_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT rollout_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT rollout_tenant_id_from_revision_id_fkey FOREIGN KEY (tenant_id, from_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT rollout_tenant_id_to_revision_id_fkey FOREIGN KEY (tenant_id, to_revision_id) REFERENCES spec_revision (tenant_id, id)
);
CREATE UNIQUE INDEX rollout_one_active ON rollout (tenant_id, agent_kind) WHERE state IN ('running', 'paused', 'halted');
COMMENT ON TABLE rollout IS 'Rollouts from one revision to another, stage by stage.';
COMMENT ON COLUMN rollout.number IS 'the tenant''s rollout number, from counter "rollout"';

CREATE TABLE release (
  tenant_id uuid NOT NULL,
  agent_kind agent_kind NOT NULL,
  revision_id bigint NOT NULL,
  rollout_id uuid,
  set_at timestamptz NOT NULL DEFAULT now(),
  set_by uuid,
  CONSTRAINT release_pkey PRIMARY KEY (tenant_id, agent_kind),
  CONSTRAINT release_set_by_fkey FOREIGN KEY (set_by) REFERENCES app_user (id),
  CONSTRAINT release_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT release_tenant_id_revision_id_fkey FOREIGN KEY (tenant_id, revision_id) REFERENCES spec_revision (tenant_id, id)
);
COMMENT ON TABLE release IS 'The release pointer per agent kind.';

CREATE TABLE rollout_stage (
  tenant_id uuid NOT NULL,
  rollout_id uuid NOT NULL,
  idx integer NOT NULL,
  name text NOT NULL,
  selector jsonb NOT NULL,
  bake_time interval NOT NULL DEFAULT '00:00:00',
  state rollout_stage_state NOT NULL DEFAULT 'pending',
  agents_total integer,
  guardrails jsonb,
  started_at timestamptz,
  finished_at timestamptz,
  gate jsonb NOT NULL DEFAULT '{}',
  waiting text,
  approved_by uuid,
  approved_at timestamptz,
  started_by uuid,
  start_reason text,
  CONSTRAINT rollout_stage_pkey PRIMARY KEY (rollout_id, idx),
  CONSTRAINT rollout_stage_tenant_id_rollout_id_idx_key UNIQUE (tenant_id, rollout_id, idx),
  CONSTRAINT rollout_stage_waiting_check CHECK (waiting IN ('window', 'approval')),
  CONSTRAINT rollout_stage_approved_by_fkey FOREIGN KEY (approved_by) REFERENCES app_user (id),
  CONSTRAINT rollout_stage_started_by_fkey FOREIGN KEY (started_by) REFERENCES app_user (id),
  CONSTRAINT rollout_stage_tenant_id_rollout_id_fkey FOREIGN KEY (tenant_id, rollout_id) REFERENCES rollout (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE rollout_stage IS 'A rollout''s stages, copied from its RolloutPolicy.';
COMMENT ON COLUMN rollout_stage.idx IS 'the stage''s position in the rollout, from 0';
COMMENT ON COLUMN rollout_stage.waiting IS 'what a stage that cannot start waits for';

-- Agent instances and their state ----------------------------------------------------

CREATE TABLE agent_instance (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  host_id uuid NOT NULL,
  kind agent_kind NOT NULL,
  external_id text NOT NULL,
  version text,
  version_raw text,
  enrollment_token_id uuid,
  enrolled_at timestamptz NOT NULL DEFAULT now(),
  approved_at timestamptz,
  identity_subject text,
  identity_fingerprint bytea,
  identity_anchor_id uuid,
  identity_not_after timestamptz,
  replace_token_hash bytea,
  credential_hash bytea,
  connector_id uuid,
  assurance assurance GENERATED ALWAYS AS (CASE WHEN identity_fingerprint IS NULL THEN 'low'::assurance ELSE 'high'::assurance END) STORED,
  health agent_health NOT NULL DEFAULT 'pending',
  health_message text,
  sync agent_sync NOT NULL DEFAULT 'updating',
  sync_reason text,
  flags text[] NOT NULL DEFAULT '{}',
  quarantined_at timestamptz,
  quarantine_reason text,
  desired_revision_id bigint,
  desired_artifact bytea,
  desired_since timestamptz,
  served_artifact bytea,
  served_at timestamptz,
  applied_revision_id bigint,
  applied_artifact bytea,
  applied_at timestamptz,
  last_seen_at timestamptz,
  last_source_ip inet,
  facts jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT agent_instance_pkey PRIMARY KEY (id),
  CONSTRAINT agent_instance_credential_hash_key UNIQUE (credential_hash),
  CONSTRAINT agent_instance_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT agent_instance_tenant_id_kind_external_id_key UNIQUE (tenant_id, kind, external_id),
  CONSTRAINT agent_instance_check CHECK ((sync_reason IS NULL) OR (sync = 'out_of_sync'::agent_sync)),
  CONSTRAINT agent_instance_check1 CHECK ((quarantined_at IS NULL) = (quarantine_reason IS NULL)),
  CONSTRAINT agent_instance_check2 CHECK (num_nulls(identity_subject, identity_fingerprint, identity_anchor_id, identity_not_after) = ANY (ARRAY[0, 4])),
  CONSTRAINT agent_instance_flags_check CHECK (flags <@ ARRAY['unsupported_version', 'catalog_mismatch', 'removed']),
  CONSTRAINT agent_instance_sync_reason_check CHECK (sync_reason IN ('reload_failed', 'watcher_stalled', 'ambiguous_address', 'restart_required', 'upgrade_failed')),
  CONSTRAINT agent_instance_tenant_id_connector_id_fkey FOREIGN KEY (tenant_id, connector_id) REFERENCES connector (tenant_id, id),
  CONSTRAINT agent_instance_tenant_id_applied_revision_id_fkey FOREIGN KEY (tenant_id, applied_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT agent_instance_tenant_id_desired_revision_id_fkey FOREIGN KEY (tenant_id, desired_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT agent_instance_tenant_id_enrollment_token_id_fkey FOREIGN KEY (tenant_id, enrollment_token_id) REFERENCES enrollment_token (tenant_id, id),
  CONSTRAINT agent_instance_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT agent_instance_tenant_id_host_id_fkey FOREIGN KEY (tenant_id, host_id) REFERENCES host (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_instance_tenant_id_identity_anchor_id_fkey FOREIGN KEY (tenant_id, identity_anchor_id) REFERENCES trust_anchor (tenant_id, id)
);
CREATE INDEX agent_instance_class ON agent_instance (enrollment_token_id, last_source_ip) WHERE enrollment_token_id IS NOT NULL;
CREATE INDEX agent_instance_connector ON agent_instance (tenant_id, connector_id) WHERE connector_id IS NOT NULL;
CREATE INDEX agent_instance_health ON agent_instance (tenant_id, kind, health);
CREATE INDEX agent_instance_host ON agent_instance (tenant_id, host_id);
COMMENT ON TABLE agent_instance IS 'An agent on a host: desired, served and applied artifacts, health, sync and identity.';
COMMENT ON COLUMN agent_instance.external_id IS 'the agent''s own identifier, unique per tenant and kind';
COMMENT ON COLUMN agent_instance.version IS 'the agent''s version as understood; version_raw as reported';
COMMENT ON COLUMN agent_instance.approved_at IS 'set when an enrollment that required approval was approved';
COMMENT ON COLUMN agent_instance.identity_subject IS 'the bound client certificate''s subject; the four identity columns are set together or not at all';
COMMENT ON COLUMN agent_instance.connector_id IS 'set for a pod enrolled through a connector, which then carries its config, heartbeats and telemetry.';
COMMENT ON COLUMN agent_instance.assurance IS 'low without a bound client certificate, else high';
COMMENT ON COLUMN agent_instance.flags IS 'subset of unsupported_version, catalog_mismatch, removed';
COMMENT ON COLUMN agent_instance.applied_revision_id IS 'the revision whose render the applied artifact is; NULL when it was no desired artifact.';
COMMENT ON COLUMN agent_instance.last_seen_at IS 'not indexed, so heartbeat updates stay HOT.';
COMMENT ON COLUMN agent_instance.facts IS 'facts the agent reported';

CREATE TABLE rollout_assignment (
  tenant_id uuid NOT NULL,
  rollout_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  stage_idx integer NOT NULL,
  assigned_at timestamptz NOT NULL DEFAULT now(),
  baseline_health agent_health,
  CONSTRAINT rollout_assignment_pkey PRIMARY KEY (rollout_id, agent_instance_id),
  CONSTRAINT rollout_assignment_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT rollout_assignment_tenant_id_rollout_id_stage_idx_fkey FOREIGN KEY (tenant_id, rollout_id, stage_idx) REFERENCES rollout_stage (tenant_id, rollout_id, idx) ON DELETE CASCADE
);
COMMENT ON TABLE rollout_assignment IS 'The agents a stage took, with their baseline health.';

CREATE TABLE pin (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  selector jsonb,
  agent_kinds agent_kind[],
  agent_instance_id uuid,
  revision_id bigint NOT NULL,
  reason text NOT NULL,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  starts_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz,
  CONSTRAINT pin_pkey PRIMARY KEY (id),
  CONSTRAINT pin_check CHECK (expires_at > starts_at),
  CONSTRAINT pin_check1 CHECK ((selector IS NULL) <> (agent_instance_id IS NULL)),
  CONSTRAINT pin_check2 CHECK ((selector IS NULL) = (agent_kinds IS NULL)),
  CONSTRAINT pin_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT pin_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT pin_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT pin_tenant_id_revision_id_fkey FOREIGN KEY (tenant_id, revision_id) REFERENCES spec_revision (tenant_id, id)
);
COMMENT ON TABLE pin IS 'Pins: agents kept on a revision, by agent or selector.';

CREATE TABLE workload (
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  connector_id uuid,
  desired_revision_id bigint NOT NULL,
  desired_hash bytea,
  desired jsonb,
  applied_hash bytea,
  applied_at timestamptz,
  state text NOT NULL DEFAULT 'pending',
  reason text,
  message text,
  status jsonb NOT NULL DEFAULT '{}',
  updated_at timestamptz NOT NULL DEFAULT now(),
  removed_at timestamptz,
  CONSTRAINT workload_pkey PRIMARY KEY (tenant_id, name),
  CONSTRAINT workload_desired_check CHECK ((desired_hash IS NULL) = (desired IS NULL)),
  CONSTRAINT workload_reason_check CHECK (reason IN ('apply_failed', 'conflict', 'rejected_by_connector', 'image_unavailable', 'connector_unknown')),
  CONSTRAINT workload_state_check CHECK (state IN ('pending', 'applying', 'ready', 'failed')),
  CONSTRAINT workload_tenant_id_connector_id_fkey FOREIGN KEY (tenant_id, connector_id) REFERENCES connector (tenant_id, id) ON DELETE SET NULL (connector_id),
  CONSTRAINT workload_tenant_id_desired_revision_id_fkey FOREIGN KEY (tenant_id, desired_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT workload_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE workload IS 'A Workload object at the released revision: its rendered Kubernetes objects and what its connector applied.';
COMMENT ON COLUMN workload.removed_at IS 'the object left the spec; the connector deletes what it owns, then the row goes.';

CREATE TABLE target_set_version (
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  version integer NOT NULL,
  digest bytea NOT NULL,
  content bytea NOT NULL,
  count integer NOT NULL,
  run_id uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT target_set_version_pkey PRIMARY KEY (tenant_id, name, version),
  CONSTRAINT target_set_version_count_check CHECK (count >= 0),
  CONSTRAINT target_set_version_name_check CHECK (name ~ '^[a-z0-9]([a-z0-9.-]{0,251}[a-z0-9])?$'),
  CONSTRAINT target_set_version_version_check CHECK (version >= 1),
  CONSTRAINT target_set_version_run_id_fkey FOREIGN KEY (run_id) REFERENCES connection_run (id) ON DELETE SET NULL,
  CONSTRAINT target_set_version_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE target_set_version IS 'The targets of a Targets object, one row per change.';
COMMENT ON COLUMN target_set_version.content IS 'the targets, zstd-compressed';
COMMENT ON COLUMN target_set_version.count IS 'number of targets';
COMMENT ON COLUMN target_set_version.run_id IS 'the connection run that wrote the version';

CREATE TABLE class_default (
  tenant_id uuid NOT NULL,
  enrollment_token_id uuid NOT NULL,
  agent_version text NOT NULL,
  desired_revision_id bigint,
  desired_artifact bytea,
  desired_since timestamptz,
  CONSTRAINT class_default_pkey PRIMARY KEY (enrollment_token_id, agent_version),
  CONSTRAINT class_default_tenant_id_desired_revision_id_fkey FOREIGN KEY (tenant_id, desired_revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT class_default_tenant_id_enrollment_token_id_fkey FOREIGN KEY (tenant_id, enrollment_token_id) REFERENCES enrollment_token (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE class_default IS 'Telegraf class mode: the class config per token and version.';

CREATE TABLE class_served (
  tenant_id uuid NOT NULL,
  enrollment_token_id uuid NOT NULL,
  address inet NOT NULL,
  artifact bytea NOT NULL,
  served_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT class_served_pkey PRIMARY KEY (enrollment_token_id, address),
  CONSTRAINT class_served_tenant_id_enrollment_token_id_fkey FOREIGN KEY (tenant_id, enrollment_token_id) REFERENCES enrollment_token (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE class_served IS 'Telegraf class mode: the artifact last served to a source address.';

CREATE TABLE agent_status_event (
  id bigserial NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  ts timestamptz NOT NULL DEFAULT now(),
  field text NOT NULL,
  from_value text,
  to_value text NOT NULL,
  detail jsonb,
  CONSTRAINT agent_status_event_pkey PRIMARY KEY (id),
  CONSTRAINT agent_status_event_field_check CHECK (field IN ('health', 'sync', 'version', 'applied')),
  CONSTRAINT agent_status_event_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX agent_status_event_agent ON agent_status_event (agent_instance_id, ts DESC);
COMMENT ON TABLE agent_status_event IS 'Health and sync transitions of agents.';
COMMENT ON COLUMN agent_status_event.field IS 'which attribute changed';

CREATE TABLE agent_log_entry (
  id bigserial NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  ts timestamptz NOT NULL,
  level text NOT NULL,
  source text NOT NULL,
  instance_key text,
  message text NOT NULL,
  attributes jsonb,
  CONSTRAINT agent_log_entry_pkey PRIMARY KEY (id),
  CONSTRAINT agent_log_entry_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX agent_log_entry_agent ON agent_log_entry (agent_instance_id, ts DESC);
COMMENT ON TABLE agent_log_entry IS 'The recent errors agents reported.';

CREATE TABLE agent_component (
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  component_id text NOT NULL,
  unit_id text NOT NULL DEFAULT '',
  unit_type text,
  state text NOT NULL,
  message text,
  payload jsonb,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT agent_component_pkey PRIMARY KEY (agent_instance_id, component_id, unit_id),
  CONSTRAINT agent_component_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE agent_component IS 'Elastic Agent component and unit state, current only.';

CREATE TABLE agent_action (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  type text NOT NULL,
  data jsonb NOT NULL DEFAULT '{}',
  artifact bytea,
  policy_seq bigint,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  start_time timestamptz,
  expires_at timestamptz,
  delivered_at timestamptz,
  delivery_count integer NOT NULL DEFAULT 0,
  acked_at timestamptz,
  ack_error text,
  superseded_by uuid,
  CONSTRAINT agent_action_pkey PRIMARY KEY (id),
  CONSTRAINT agent_action_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT agent_action_type_check CHECK (type IN ('POLICY_CHANGE', 'UNENROLL', 'SETTINGS', 'UPGRADE', 'REQUEST_DIAGNOSTICS')),
  CONSTRAINT agent_action_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT agent_action_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_action_tenant_id_superseded_by_fkey FOREIGN KEY (tenant_id, superseded_by) REFERENCES agent_action (tenant_id, id)
);
CREATE INDEX agent_action_pending ON agent_action (agent_instance_id, created_at) WHERE (acked_at IS NULL) AND (superseded_by IS NULL);
COMMENT ON TABLE agent_action IS 'Elastic Agent action queue.';
COMMENT ON COLUMN agent_action.superseded_by IS 'a later action that replaces this one before it was acknowledged';

CREATE TABLE agent_diagnostics (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  action_id uuid NOT NULL,
  state text NOT NULL DEFAULT 'uploading',
  error text,
  file_name text NOT NULL,
  size bigint NOT NULL,
  chunk_size integer NOT NULL,
  secret_refs text[] NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  completed_at timestamptz,
  CONSTRAINT agent_diagnostics_pkey PRIMARY KEY (id),
  CONSTRAINT agent_diagnostics_tenant_id_action_id_key UNIQUE (tenant_id, action_id),
  CONSTRAINT agent_diagnostics_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT agent_diagnostics_chunk_size_check CHECK (chunk_size > 0),
  CONSTRAINT agent_diagnostics_size_check CHECK (size >= 0),
  CONSTRAINT agent_diagnostics_state_check CHECK (state IN ('uploading', 'ready', 'failed')),
  CONSTRAINT agent_diagnostics_tenant_id_action_id_fkey FOREIGN KEY (tenant_id, action_id) REFERENCES agent_action (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_diagnostics_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT agent_diagnostics_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX agent_diagnostics_agent ON agent_diagnostics (tenant_id, agent_instance_id, created_at DESC);
COMMENT ON TABLE agent_diagnostics IS 'Elastic Agent diagnostics bundles.';

CREATE TABLE agent_diagnostics_chunk (
  tenant_id uuid NOT NULL,
  diagnostics_id uuid NOT NULL,
  idx integer NOT NULL,
  size integer NOT NULL,
  sha256 bytea NOT NULL,
  CONSTRAINT agent_diagnostics_chunk_pkey PRIMARY KEY (diagnostics_id, idx),
  CONSTRAINT agent_diagnostics_chunk_idx_check CHECK (idx >= 0),
  CONSTRAINT agent_diagnostics_chunk_tenant_id_diagnostics_id_fkey FOREIGN KEY (tenant_id, diagnostics_id) REFERENCES agent_diagnostics (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE agent_diagnostics_chunk IS 'The chunks of a diagnostics bundle.';

CREATE TABLE connector_session (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  connector_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  kind text NOT NULL,
  body jsonb NOT NULL DEFAULT '{}',
  state text NOT NULL DEFAULT 'queued',
  created_by uuid NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  expires_at timestamptz NOT NULL,
  claimed_at timestamptz,
  finished_at timestamptz,
  result jsonb,
  error text,
  sample_count integer NOT NULL DEFAULT 0,
  sample_bytes integer NOT NULL DEFAULT 0,
  CONSTRAINT connector_session_pkey PRIMARY KEY (id),
  CONSTRAINT connector_session_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT connector_session_finished_check CHECK ((finished_at IS NULL) = (state IN ('queued', 'running'))),
  CONSTRAINT connector_session_kind_check CHECK (kind IN ('components', 'tap', 'restart')),
  CONSTRAINT connector_session_state_check CHECK (state IN ('queued', 'running', 'done', 'failed', 'expired')),
  CONSTRAINT connector_session_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT connector_session_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT connector_session_tenant_id_connector_id_fkey FOREIGN KEY (tenant_id, connector_id) REFERENCES connector (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX connector_session_finished ON connector_session (finished_at) WHERE finished_at IS NOT NULL;
CREATE INDEX connector_session_pending ON connector_session (tenant_id, connector_id, created_at) WHERE state = 'queued';
COMMENT ON TABLE connector_session IS 'A request a connector runs against one of its pods (components, tap, restart) and its outcome.';

CREATE TABLE tap_sample (
  tenant_id uuid NOT NULL,
  session_id uuid NOT NULL,
  seq integer NOT NULL,
  event jsonb NOT NULL,
  CONSTRAINT tap_sample_pkey PRIMARY KEY (session_id, seq),
  CONSTRAINT tap_sample_tenant_id_session_id_fkey FOREIGN KEY (tenant_id, session_id) REFERENCES connector_session (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE tap_sample IS 'Redacted events of a tap session, removed an hour after it ends.';

-- Secrets and audit ---------------------------------------------------------------

CREATE TABLE secret_version (
  tenant_id uuid NOT NULL,
  secret_name text NOT NULL,
  version integer NOT NULL,
  value_id uuid NOT NULL,
  comment text,
  created_by uuid,
  created_at timestamptz NOT NULL DEFAULT now(),
  disabled_at timestamptz,
  connection_id uuid,
  source_version text,
  CONSTRAINT secret_version_pkey PRIMARY KEY (tenant_id, secret_name, version),
  CONSTRAINT secret_version_secret_name_check CHECK (secret_name ~ '^[A-Za-z0-9_]+$'),
  CONSTRAINT secret_version_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT secret_version_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT secret_version_tenant_id_value_id_fkey FOREIGN KEY (tenant_id, value_id) REFERENCES sealed_value (tenant_id, id)
);
COMMENT ON TABLE secret_version IS 'Values of Secrets, by name; the current one is the newest not disabled.';
COMMENT ON COLUMN secret_version.value_id IS 'the sealed value';
COMMENT ON COLUMN secret_version.connection_id IS 'the source connection that wrote the version.';
COMMENT ON COLUMN secret_version.source_version IS 'the version the source connection reported';

CREATE TABLE secret_delivery (
  id bigserial NOT NULL,
  tenant_id uuid NOT NULL,
  secret_name text NOT NULL,
  version integer NOT NULL,
  agent_instance_id uuid NOT NULL,
  channel text NOT NULL,
  assurance assurance NOT NULL,
  identity_subject text,
  ts timestamptz NOT NULL DEFAULT now(),
  user_id uuid,
  CONSTRAINT secret_delivery_pkey PRIMARY KEY (id),
  CONSTRAINT secret_delivery_channel_check CHECK (channel IN ('secretstore', 'policy', 'config', 'diagnostics')),
  CONSTRAINT secret_delivery_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id),
  CONSTRAINT secret_delivery_user_id_fkey FOREIGN KEY (user_id) REFERENCES app_user (id)
);
CREATE INDEX secret_delivery_secret ON secret_delivery (tenant_id, secret_name, id DESC);
COMMENT ON TABLE secret_delivery IS 'Every delivery of a secret version to an agent.';

CREATE TABLE audit_event (
  tenant_id uuid NOT NULL,
  seq bigint NOT NULL,
  ts timestamptz NOT NULL DEFAULT now(),
  actor_kind text NOT NULL,
  actor_id text,
  on_behalf_of uuid,
  action text NOT NULL,
  object_kind text NOT NULL,
  object_id text NOT NULL,
  request_id text,
  source_ip inet,
  details jsonb NOT NULL DEFAULT '{}',
  prev_hash bytea,
  hash bytea NOT NULL,
  CONSTRAINT audit_event_pkey PRIMARY KEY (tenant_id, seq),
  CONSTRAINT audit_event_actor_kind_check CHECK (actor_kind IN ('user', 'agent', 'system', 'assistant')),
  CONSTRAINT audit_event_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX audit_event_object ON audit_event (tenant_id, object_kind, object_id, ts DESC);
COMMENT ON TABLE audit_event IS 'The audit hash chain of a tenant.';
COMMENT ON COLUMN audit_event.seq IS 'the event''s number in the tenant''s chain, from counter "audit"';
COMMENT ON COLUMN audit_event.on_behalf_of IS 'the user an assistant acted for';
COMMENT ON COLUMN audit_event.prev_hash IS 'hash of the previous event; null for the first';

CREATE TABLE platform_audit_event (
  id bigserial NOT NULL,
  ts timestamptz NOT NULL DEFAULT now(),
  actor_kind text NOT NULL,
  actor_id text,
  action text NOT NULL,
  object_kind text NOT NULL,
  object_id text NOT NULL,
  tenant_id uuid,
  request_id text,
  source_ip inet,
  details jsonb NOT NULL DEFAULT '{}',
  prev_hash bytea,
  hash bytea NOT NULL,
  CONSTRAINT platform_audit_event_pkey PRIMARY KEY (id),
  CONSTRAINT platform_audit_event_actor_kind_check CHECK (actor_kind IN ('user', 'system', 'idp'))
);
COMMENT ON TABLE platform_audit_event IS 'The platform audit hash chain.';
COMMENT ON COLUMN platform_audit_event.prev_hash IS 'hash of the previous event; null for the first';

CREATE TABLE audit_sink (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  kind text NOT NULL,
  config jsonb NOT NULL,
  credential_id uuid,
  cursor_seq bigint NOT NULL,
  last_attempt_at timestamptz,
  last_error text,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT audit_sink_pkey PRIMARY KEY (id),
  CONSTRAINT audit_sink_check CHECK ((kind = 'webhook') OR (credential_id IS NULL)),
  CONSTRAINT audit_sink_kind_check CHECK (kind IN ('syslog', 'webhook')),
  CONSTRAINT audit_sink_tenant_id_credential_id_fkey FOREIGN KEY (tenant_id, credential_id) REFERENCES sealed_value (tenant_id, id),
  CONSTRAINT audit_sink_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE audit_sink IS 'Audit export targets and their cursor.';
COMMENT ON COLUMN audit_sink.cursor_seq IS 'the last audit sequence number exported';

-- Connection records, directory and Grafana Cloud ------------------------------------

CREATE TABLE connection_record (
  tenant_id uuid NOT NULL,
  connection_id uuid NOT NULL,
  key text NOT NULL,
  name text,
  labels jsonb NOT NULL DEFAULT '{}',
  host_id uuid,
  updated_at timestamptz NOT NULL DEFAULT now(),
  owner text,
  CONSTRAINT connection_record_pkey PRIMARY KEY (connection_id, key),
  CONSTRAINT connection_record_key_check CHECK ((length(key) >= 1) AND (length(key) <= 255)),
  CONSTRAINT connection_record_name_check CHECK ((length(name) >= 1) AND (length(name) <= 255)),
  CONSTRAINT connection_record_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT connection_record_tenant_id_host_id_fkey FOREIGN KEY (tenant_id, host_id) REFERENCES host (tenant_id, id) ON DELETE SET NULL (host_id)
);
CREATE INDEX connection_record_host ON connection_record (tenant_id, host_id);
COMMENT ON TABLE connection_record IS 'The records of an inventory connection''s last applied run.';

CREATE TABLE directory_link (
  tenant_id uuid NOT NULL,
  connection_id uuid NOT NULL,
  entry_id text NOT NULL,
  user_id uuid NOT NULL,
  dn text NOT NULL,
  CONSTRAINT directory_link_pkey PRIMARY KEY (connection_id, entry_id),
  CONSTRAINT directory_link_connection_id_user_id_key UNIQUE (connection_id, user_id),
  CONSTRAINT directory_link_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT directory_link_tenant_id_user_id_fkey FOREIGN KEY (tenant_id, user_id) REFERENCES tenant_member (tenant_id, user_id) ON DELETE CASCADE
);
COMMENT ON TABLE directory_link IS 'A user linked to a directory entry by its immutable id.';
COMMENT ON COLUMN directory_link.entry_id IS 'the directory entry''s immutable id';

CREATE TABLE directory_pending_member (
  tenant_id uuid NOT NULL,
  connection_id uuid NOT NULL,
  entry_id text NOT NULL,
  team_id uuid NOT NULL,
  dn text NOT NULL,
  CONSTRAINT directory_pending_member_pkey PRIMARY KEY (team_id, entry_id),
  CONSTRAINT directory_pending_member_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT directory_pending_member_tenant_id_team_id_fkey FOREIGN KEY (tenant_id, team_id) REFERENCES team (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE directory_pending_member IS 'Team memberships of directory entries without a linked user.';

CREATE TABLE grafana_cloud_resource (
  tenant_id uuid NOT NULL,
  connection_id uuid NOT NULL,
  id uuid NOT NULL,
  signal text NOT NULL,
  generation integer NOT NULL,
  name text NOT NULL,
  policy_id uuid,
  token_id uuid,
  value_id uuid,
  secret_name text,
  owner text,
  secret_version integer,
  state text NOT NULL DEFAULT 'pending',
  expires_at timestamptz NOT NULL,
  current boolean NOT NULL DEFAULT false,
  CONSTRAINT grafana_cloud_resource_pkey PRIMARY KEY (tenant_id, id),
  CONSTRAINT grafana_cloud_resource_check CHECK ((signal = 'management') = (secret_name IS NULL)),
  CONSTRAINT grafana_cloud_resource_check1 CHECK ((NOT current) OR (signal = 'management')),
  CONSTRAINT grafana_cloud_resource_generation_check CHECK (generation >= 0),
  CONSTRAINT grafana_cloud_resource_signal_check CHECK (signal IN ('management', 'metrics', 'logs')),
  CONSTRAINT grafana_cloud_resource_state_check CHECK (state IN ('pending', 'ready', 'retired')),
  CONSTRAINT grafana_cloud_resource_tenant_id_connection_id_fkey FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX grafana_current_management ON grafana_cloud_resource (tenant_id, connection_id) WHERE current;
CREATE UNIQUE INDEX grafana_writer_generation ON grafana_cloud_resource (tenant_id, connection_id, secret_name, generation) WHERE signal <> 'management';
COMMENT ON TABLE grafana_cloud_resource IS 'Access policies and tokens a managed Grafana Cloud connection created.';
COMMENT ON COLUMN grafana_cloud_resource.current IS 'the management credential in use.';

-- Test runs ------------------------------------------------------------------------

CREATE TABLE journey_run (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  journey_name text NOT NULL,
  agent_instance_id uuid NOT NULL,
  revision_id bigint NOT NULL,
  script_hash bytea NOT NULL,
  result journey_result NOT NULL,
  message text,
  steps jsonb NOT NULL DEFAULT '[]',
  output text,
  started_at timestamptz NOT NULL,
  duration_ms integer NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  triggered_by uuid,
  CONSTRAINT journey_run_pkey PRIMARY KEY (id),
  CONSTRAINT journey_run_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT journey_run_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT journey_run_tenant_id_revision_id_fkey FOREIGN KEY (tenant_id, revision_id) REFERENCES spec_revision (tenant_id, id),
  CONSTRAINT journey_run_triggered_by_fkey FOREIGN KEY (triggered_by) REFERENCES app_user (id)
);
CREATE INDEX journey_run_journey ON journey_run (tenant_id, journey_name, started_at DESC);
CREATE INDEX journey_run_result ON journey_run (tenant_id, journey_name, ((result = 'passed'::journey_result)), started_at DESC);
COMMENT ON TABLE journey_run IS 'Test runs, failed ones with evidence.';
COMMENT ON COLUMN journey_run.script_hash IS 'hash of the test script that ran';
COMMENT ON COLUMN journey_run.steps IS 'per-step results';
COMMENT ON COLUMN journey_run.triggered_by IS 'the user who started a run on request';

CREATE TABLE journey_receipt (
  tenant_id uuid NOT NULL,
  run_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  received_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT journey_receipt_pkey PRIMARY KEY (tenant_id, run_id),
  CONSTRAINT journey_receipt_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX journey_receipt_received ON journey_receipt (received_at);
COMMENT ON TABLE journey_receipt IS 'Run ids of posted results, kept 24 h to drop duplicates.';

CREATE TABLE journey_state (
  tenant_id uuid NOT NULL,
  journey_name text NOT NULL,
  agent_instance_id uuid NOT NULL,
  revision_id bigint NOT NULL,
  script_hash bytea NOT NULL,
  result journey_result NOT NULL,
  message text,
  started_at timestamptz NOT NULL,
  duration_ms integer NOT NULL,
  steps jsonb NOT NULL DEFAULT '[]',
  failing_since timestamptz,
  last_failed_run_id uuid,
  runs_passed bigint NOT NULL DEFAULT 0,
  runs_failed bigint NOT NULL DEFAULT 0,
  runs_error bigint NOT NULL DEFAULT 0,
  runs_skipped bigint NOT NULL DEFAULT 0,
  updated_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT journey_state_pkey PRIMARY KEY (tenant_id, journey_name, agent_instance_id),
  CONSTRAINT journey_state_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT journey_state_tenant_id_last_failed_run_id_fkey FOREIGN KEY (tenant_id, last_failed_run_id) REFERENCES journey_run (tenant_id, id) ON DELETE SET NULL (last_failed_run_id),
  CONSTRAINT journey_state_tenant_id_revision_id_fkey FOREIGN KEY (tenant_id, revision_id) REFERENCES spec_revision (tenant_id, id)
);
COMMENT ON TABLE journey_state IS 'Latest result and counters per monitor and runner.';
COMMENT ON COLUMN journey_state.failing_since IS 'start of the current run of failures; null while passing';

CREATE TABLE journey_evidence (
  tenant_id uuid NOT NULL,
  run_id uuid NOT NULL,
  idx integer NOT NULL,
  step integer NOT NULL,
  kind text NOT NULL,
  media_type text NOT NULL,
  size integer NOT NULL,
  hash bytea NOT NULL,
  CONSTRAINT journey_evidence_pkey PRIMARY KEY (run_id, idx),
  CONSTRAINT journey_evidence_media_type_check CHECK (media_type IN ('image/png', 'image/jpeg', 'application/json')),
  CONSTRAINT journey_evidence_kind_check CHECK (kind IN ('screenshot', 'snapshot')),
  CONSTRAINT journey_evidence_tenant_id_run_id_fkey FOREIGN KEY (tenant_id, run_id) REFERENCES journey_run (tenant_id, id) ON DELETE CASCADE
);
COMMENT ON TABLE journey_evidence IS 'Evidence objects of failed test steps.';
COMMENT ON COLUMN journey_evidence.idx IS 'the evidence object''s number within the run';
COMMENT ON COLUMN journey_evidence.step IS 'the step it belongs to';
COMMENT ON COLUMN journey_evidence.hash IS 'SHA-256 of the object''s content';

-- Explorations, catalog and assistant -------------------------------------------------

CREATE TABLE explore_session (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  kind text NOT NULL,
  created_by uuid NOT NULL,
  start_url text NOT NULL,
  allow_hosts text[] NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  last_used_at timestamptz NOT NULL DEFAULT now(),
  closed_at timestamptz,
  close_reason text,
  app text,
  CONSTRAINT explore_session_pkey PRIMARY KEY (id),
  CONSTRAINT explore_session_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT explore_session_check CHECK ((closed_at IS NULL) = (close_reason IS NULL)),
  CONSTRAINT explore_session_close_reason_check CHECK (close_reason IN ('stopped', 'idle', 'expired', 'runner_lost', 'failed', 'done')),
  CONSTRAINT explore_session_kind_check CHECK (kind IN ('session', 'try', 'run')),
  CONSTRAINT explore_session_target CHECK ((app IS NULL) <> (start_url = '')),
  CONSTRAINT explore_session_created_by_fkey FOREIGN KEY (created_by) REFERENCES app_user (id),
  CONSTRAINT explore_session_tenant_id_agent_instance_id_fkey FOREIGN KEY (tenant_id, agent_instance_id) REFERENCES agent_instance (tenant_id, id) ON DELETE CASCADE,
  CONSTRAINT explore_session_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX explore_session_closed ON explore_session (closed_at) WHERE closed_at IS NOT NULL;
CREATE INDEX explore_session_open ON explore_session (tenant_id, agent_instance_id) WHERE closed_at IS NULL;
COMMENT ON TABLE explore_session IS 'A user''s session on an exploration runner.';
COMMENT ON COLUMN explore_session.start_url IS 'the page the session starts at; empty when it names an app instead';
COMMENT ON COLUMN explore_session.allow_hosts IS 'further hosts the session may visit';

CREATE TABLE explore_request (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  session_id uuid NOT NULL,
  agent_instance_id uuid NOT NULL,
  op text NOT NULL,
  body jsonb NOT NULL DEFAULT '{}',
  created_at timestamptz NOT NULL DEFAULT now(),
  claimed_at timestamptz,
  answered_at timestamptz,
  answer jsonb,
  CONSTRAINT explore_request_pkey PRIMARY KEY (id),
  CONSTRAINT explore_request_check CHECK ((answered_at IS NULL) = (answer IS NULL)),
  CONSTRAINT explore_request_op_check CHECK (op IN ('open', 'do', 'observe', 'close', 'try', 'run')),
  CONSTRAINT explore_request_tenant_id_session_id_fkey FOREIGN KEY (tenant_id, session_id) REFERENCES explore_session (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX explore_request_pending ON explore_request (tenant_id, agent_instance_id, created_at) WHERE claimed_at IS NULL;
CREATE INDEX explore_request_session ON explore_request (tenant_id, session_id);
COMMENT ON TABLE explore_request IS 'A request to an exploration runner and its answer.';
COMMENT ON COLUMN explore_request.op IS 'the operation asked of the runner';

CREATE TABLE catalog_bundle (
  id uuid NOT NULL,
  agent_kind agent_kind NOT NULL,
  version text NOT NULL,
  bundle_hash bytea NOT NULL,
  contents jsonb NOT NULL,
  imported_by uuid,
  imported_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT catalog_bundle_pkey PRIMARY KEY (id),
  CONSTRAINT catalog_bundle_agent_kind_version_key UNIQUE (agent_kind, version),
  CONSTRAINT catalog_bundle_bundle_hash_key UNIQUE (bundle_hash),
  CONSTRAINT catalog_bundle_imported_by_fkey FOREIGN KEY (imported_by) REFERENCES app_user (id)
);
COMMENT ON TABLE catalog_bundle IS 'Imported catalog bundles, installation-wide.';
COMMENT ON COLUMN catalog_bundle.contents IS 'the bundle''s manifest';

CREATE TABLE plugin_schema (
  bundle_id uuid NOT NULL,
  section text NOT NULL,
  plugin text NOT NULL,
  schema jsonb NOT NULL,
  sample text,
  docs_md text,
  CONSTRAINT plugin_schema_pkey PRIMARY KEY (bundle_id, section, plugin),
  CONSTRAINT plugin_schema_bundle_id_fkey FOREIGN KEY (bundle_id) REFERENCES catalog_bundle (id) ON DELETE CASCADE
);
COMMENT ON TABLE plugin_schema IS 'Plugin and component schemas of a catalog bundle.';

CREATE TABLE llm_provider (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  name text NOT NULL,
  kind text NOT NULL,
  base_url text NOT NULL,
  api_key_id uuid,
  models jsonb NOT NULL,
  enabled boolean NOT NULL DEFAULT true,
  CONSTRAINT llm_provider_pkey PRIMARY KEY (id),
  CONSTRAINT llm_provider_tenant_id_name_key UNIQUE (tenant_id, name),
  CONSTRAINT llm_provider_kind_check CHECK (kind IN ('openai-compatible', 'anthropic')),
  CONSTRAINT llm_provider_tenant_id_api_key_id_fkey FOREIGN KEY (tenant_id, api_key_id) REFERENCES sealed_value (tenant_id, id),
  CONSTRAINT llm_provider_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
COMMENT ON TABLE llm_provider IS 'The assistant''s LLM providers.';
COMMENT ON COLUMN llm_provider.api_key_id IS 'the sealed API key';
COMMENT ON COLUMN llm_provider.models IS 'the models offered';

CREATE TABLE chat (
  id uuid NOT NULL,
  tenant_id uuid NOT NULL,
  owner_id uuid NOT NULL,
  title text NOT NULL DEFAULT '',
  writer_epoch bigint NOT NULL DEFAULT 0,
  last_seq bigint NOT NULL DEFAULT 0,
  last_digest text,
  stored_bytes bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  deleted_at timestamptz,
  CONSTRAINT chat_pkey PRIMARY KEY (id),
  CONSTRAINT chat_tenant_id_id_key UNIQUE (tenant_id, id),
  CONSTRAINT chat_check CHECK ((deleted_at IS NULL) OR (stored_bytes = 0)),
  CONSTRAINT chat_owner_id_fkey FOREIGN KEY (owner_id) REFERENCES app_user (id),
  CONSTRAINT chat_tenant_id_fkey FOREIGN KEY (tenant_id) REFERENCES tenant (id)
);
CREATE INDEX chat_recent ON chat (tenant_id, owner_id, updated_at DESC) WHERE deleted_at IS NULL;
COMMENT ON TABLE chat IS 'An assistant chat''s commit log head.';
COMMENT ON COLUMN chat.last_seq IS 'sequence number of the last commit';
COMMENT ON COLUMN chat.stored_bytes IS 'size of the stored rows, counted against the tenant''s quota';

CREATE TABLE chat_row (
  tenant_id uuid NOT NULL,
  chat_id uuid NOT NULL,
  seq bigint NOT NULL,
  pos integer NOT NULL,
  key text,
  replace boolean NOT NULL DEFAULT false,
  payload text NOT NULL,
  CONSTRAINT chat_row_pkey PRIMARY KEY (chat_id, seq, pos),
  CONSTRAINT chat_row_check CHECK ((NOT replace) OR (key IS NOT NULL)),
  CONSTRAINT chat_row_key_check CHECK (length(key) <= 512),
  CONSTRAINT chat_row_tenant_id_chat_id_fkey FOREIGN KEY (tenant_id, chat_id) REFERENCES chat (tenant_id, id) ON DELETE CASCADE
);
CREATE INDEX chat_row_key ON chat_row (chat_id, key, seq) WHERE key IS NOT NULL;
COMMENT ON TABLE chat_row IS 'The rows of a chat''s commits.';
COMMENT ON COLUMN chat_row.seq IS 'the commit the row belongs to';
COMMENT ON COLUMN chat_row.pos IS 'the row''s position within its commit';
COMMENT ON COLUMN chat_row.replace IS 'the row replaces earlier rows with the same key';

-- References to tables created after their referrers ----------------------------------

ALTER TABLE team ADD CONSTRAINT team_tenant_id_connection_id_fkey
  FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id);
ALTER TABLE change_set_impact ADD CONSTRAINT change_set_impact_tenant_id_after_artifact_fkey
  FOREIGN KEY (tenant_id, after_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE change_set_impact ADD CONSTRAINT change_set_impact_tenant_id_before_artifact_fkey
  FOREIGN KEY (tenant_id, before_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE release ADD CONSTRAINT release_tenant_id_rollout_id_fkey
  FOREIGN KEY (tenant_id, rollout_id) REFERENCES rollout (tenant_id, id);
ALTER TABLE agent_instance ADD CONSTRAINT agent_instance_tenant_id_applied_artifact_fkey
  FOREIGN KEY (tenant_id, applied_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE agent_instance ADD CONSTRAINT agent_instance_tenant_id_desired_artifact_fkey
  FOREIGN KEY (tenant_id, desired_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE agent_instance ADD CONSTRAINT agent_instance_tenant_id_served_artifact_fkey
  FOREIGN KEY (tenant_id, served_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE class_default ADD CONSTRAINT class_default_tenant_id_desired_artifact_fkey
  FOREIGN KEY (tenant_id, desired_artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE class_served ADD CONSTRAINT class_served_tenant_id_artifact_fkey
  FOREIGN KEY (tenant_id, artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE agent_action ADD CONSTRAINT agent_action_tenant_id_artifact_fkey
  FOREIGN KEY (tenant_id, artifact) REFERENCES artifact (tenant_id, hash);
ALTER TABLE secret_version ADD CONSTRAINT secret_version_tenant_id_connection_id_fkey
  FOREIGN KEY (tenant_id, connection_id) REFERENCES connection (tenant_id, id) ON DELETE SET NULL (connection_id);

-- Row-level security: a tenant's rows are visible to its own transactions and to
-- platform-scoped ones only.

ALTER TABLE tenant_counter ENABLE ROW LEVEL SECURITY;
ALTER TABLE tenant_counter FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON tenant_counter USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE operation ENABLE ROW LEVEL SECURITY;
ALTER TABLE operation FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON operation USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE idempotency_key ENABLE ROW LEVEL SECURITY;
ALTER TABLE idempotency_key FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON idempotency_key USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE tenant_member ENABLE ROW LEVEL SECURITY;
ALTER TABLE tenant_member FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON tenant_member USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE team ENABLE ROW LEVEL SECURITY;
ALTER TABLE team FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON team USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE team_member ENABLE ROW LEVEL SECURITY;
ALTER TABLE team_member FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON team_member USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE service_account ENABLE ROW LEVEL SECURITY;
ALTER TABLE service_account FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON service_account USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE role_binding ENABLE ROW LEVEL SECURITY;
ALTER TABLE role_binding FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON role_binding USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE api_token ENABLE ROW LEVEL SECURITY;
ALTER TABLE api_token FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON api_token USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE spec_blob ENABLE ROW LEVEL SECURITY;
ALTER TABLE spec_blob FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON spec_blob USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE spec_revision ENABLE ROW LEVEL SECURITY;
ALTER TABLE spec_revision FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON spec_revision USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE spec_object ENABLE ROW LEVEL SECURITY;
ALTER TABLE spec_object FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON spec_object USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE change_set ENABLE ROW LEVEL SECURITY;
ALTER TABLE change_set FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON change_set USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE change_set_file ENABLE ROW LEVEL SECURITY;
ALTER TABLE change_set_file FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON change_set_file USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE change_set_impact ENABLE ROW LEVEL SECURITY;
ALTER TABLE change_set_impact FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON change_set_impact USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE change_set_review ENABLE ROW LEVEL SECURITY;
ALTER TABLE change_set_review FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON change_set_review USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE tenant_key ENABLE ROW LEVEL SECURITY;
ALTER TABLE tenant_key FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON tenant_key USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE sealed_value ENABLE ROW LEVEL SECURITY;
ALTER TABLE sealed_value FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON sealed_value USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connection ENABLE ROW LEVEL SECURITY;
ALTER TABLE connection FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connection USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connection_label_key ENABLE ROW LEVEL SECURITY;
ALTER TABLE connection_label_key FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connection_label_key USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connection_run ENABLE ROW LEVEL SECURITY;
ALTER TABLE connection_run FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connection_run USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE host ENABLE ROW LEVEL SECURITY;
ALTER TABLE host FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON host USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE host_label ENABLE ROW LEVEL SECURITY;
ALTER TABLE host_label FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON host_label USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE network_zone ENABLE ROW LEVEL SECURITY;
ALTER TABLE network_zone FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON network_zone USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE enrollment_token ENABLE ROW LEVEL SECURITY;
ALTER TABLE enrollment_token FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON enrollment_token USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE trust_anchor ENABLE ROW LEVEL SECURITY;
ALTER TABLE trust_anchor FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON trust_anchor USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connector ENABLE ROW LEVEL SECURITY;
ALTER TABLE connector FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connector USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE artifact ENABLE ROW LEVEL SECURITY;
ALTER TABLE artifact FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON artifact USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE artifact_validation ENABLE ROW LEVEL SECURITY;
ALTER TABLE artifact_validation FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON artifact_validation USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE rollout ENABLE ROW LEVEL SECURITY;
ALTER TABLE rollout FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON rollout USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE release ENABLE ROW LEVEL SECURITY;
ALTER TABLE release FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON release USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE rollout_stage ENABLE ROW LEVEL SECURITY;
ALTER TABLE rollout_stage FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON rollout_stage USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_instance ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_instance FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_instance USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE rollout_assignment ENABLE ROW LEVEL SECURITY;
ALTER TABLE rollout_assignment FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON rollout_assignment USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE pin ENABLE ROW LEVEL SECURITY;
ALTER TABLE pin FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON pin USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE workload ENABLE ROW LEVEL SECURITY;
ALTER TABLE workload FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON workload USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE target_set_version ENABLE ROW LEVEL SECURITY;
ALTER TABLE target_set_version FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON target_set_version USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE class_default ENABLE ROW LEVEL SECURITY;
ALTER TABLE class_default FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON class_default USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE class_served ENABLE ROW LEVEL SECURITY;
ALTER TABLE class_served FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON class_served USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_status_event ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_status_event FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_status_event USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_log_entry ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_log_entry FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_log_entry USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_component ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_component FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_component USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_action ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_action FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_action USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_diagnostics ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_diagnostics FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_diagnostics USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE agent_diagnostics_chunk ENABLE ROW LEVEL SECURITY;
ALTER TABLE agent_diagnostics_chunk FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON agent_diagnostics_chunk USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connector_session ENABLE ROW LEVEL SECURITY;
ALTER TABLE connector_session FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connector_session USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE tap_sample ENABLE ROW LEVEL SECURITY;
ALTER TABLE tap_sample FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON tap_sample USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE secret_version ENABLE ROW LEVEL SECURITY;
ALTER TABLE secret_version FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON secret_version USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE secret_delivery ENABLE ROW LEVEL SECURITY;
ALTER TABLE secret_delivery FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON secret_delivery USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE audit_event ENABLE ROW LEVEL SECURITY;
ALTER TABLE audit_event FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON audit_event USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE audit_sink ENABLE ROW LEVEL SECURITY;
ALTER TABLE audit_sink FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON audit_sink USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE connection_record ENABLE ROW LEVEL SECURITY;
ALTER TABLE connection_record FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON connection_record USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE directory_link ENABLE ROW LEVEL SECURITY;
ALTER TABLE directory_link FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON directory_link USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE directory_pending_member ENABLE ROW LEVEL SECURITY;
ALTER TABLE directory_pending_member FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON directory_pending_member USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE grafana_cloud_resource ENABLE ROW LEVEL SECURITY;
ALTER TABLE grafana_cloud_resource FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON grafana_cloud_resource USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE journey_run ENABLE ROW LEVEL SECURITY;
ALTER TABLE journey_run FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON journey_run USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE journey_receipt ENABLE ROW LEVEL SECURITY;
ALTER TABLE journey_receipt FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON journey_receipt USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE journey_state ENABLE ROW LEVEL SECURITY;
ALTER TABLE journey_state FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON journey_state USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE journey_evidence ENABLE ROW LEVEL SECURITY;
ALTER TABLE journey_evidence FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON journey_evidence USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE explore_session ENABLE ROW LEVEL SECURITY;
ALTER TABLE explore_session FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON explore_session USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE explore_request ENABLE ROW LEVEL SECURITY;
ALTER TABLE explore_request FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON explore_request USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE llm_provider ENABLE ROW LEVEL SECURITY;
ALTER TABLE llm_provider FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON llm_provider USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE chat ENABLE ROW LEVEL SECURITY;
ALTER TABLE chat FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON chat USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
ALTER TABLE chat_row ENABLE ROW LEVEL SECURITY;
ALTER TABLE chat_row FORCE ROW LEVEL SECURITY;
CREATE POLICY tenant_isolation ON chat_row USING (tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid OR current_setting('taldrin.scope', true) = 'platform');
