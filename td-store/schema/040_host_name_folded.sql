-- migrate: compatible
-- A host is found by its name folded to lower case. Every tenant session
-- reads host under row-level security, and a condition that calls a
-- function on a column (lower(name)) may not be checked before the
-- tenant's policy: it was then checked row by row over all of the tenant's
-- hosts, on every enrollment. The folded name is a column of its own, so
-- that the lookup is an index condition; the unique index keeps its name,
-- which refusals of a second host of one name report.
SET search_path = taldrin;

ALTER TABLE host ADD COLUMN name_folded text GENERATED ALWAYS AS (lower(name)) STORED;
COMMENT ON COLUMN host.name_folded IS 'lower(name), kept by the database; the key that host names are looked up by';
DROP INDEX host_tenant_name_folded_key;
CREATE UNIQUE INDEX host_tenant_name_folded_key ON host (tenant_id, name_folded);
COMMENT ON INDEX host_tenant_name_folded_key IS 'One host per tenant and case-insensitive host name.';
