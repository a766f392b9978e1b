-- migrate: compatible
-- Grafana connections.
SET search_path = taldrin;

ALTER TYPE connection_kind ADD VALUE IF NOT EXISTS 'grafana';
