-- migrate: no-transaction compatible
-- A migration of its own: the next one uses the new value, which PostgreSQL
-- refuses within the transaction that added it. Repeatable.
ALTER TYPE taldrin.agent_kind ADD VALUE IF NOT EXISTS 'alloy';
