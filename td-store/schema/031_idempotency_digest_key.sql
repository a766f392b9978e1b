-- migrate: compatible
-- The key of the idempotency request digests of a deployment that has no
-- keyring (Vault transit only): drawn once at random, kept here wrapped by
-- transit, and read back by every replica, so that a repeated request
-- matches its first one on another replica and after a restart. With a
-- keyring the key is derived from the keyring and this table stays empty.
SET search_path = taldrin;

CREATE TABLE idempotency_digest_key (
  id boolean NOT NULL DEFAULT true,
  provider text NOT NULL,
  wrapped_key bytea NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  CONSTRAINT idempotency_digest_key_pkey PRIMARY KEY (id),
  CONSTRAINT idempotency_digest_key_id_check CHECK (id),
  CONSTRAINT idempotency_digest_key_provider_check CHECK (provider = 'vault_transit')
);
COMMENT ON TABLE idempotency_digest_key IS 'The key of the idempotency request digests without a keyring, one row, wrapped by Vault transit.';
COMMENT ON COLUMN idempotency_digest_key.wrapped_key IS 'the key, encrypted by Vault transit; never in the clear';
