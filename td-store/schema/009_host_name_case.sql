-- Host identity ignores the case of the name.
CREATE UNIQUE INDEX host_tenant_name_folded_key ON host (tenant_id, lower(name));
COMMENT ON INDEX host_tenant_name_folded_key IS 'One host per tenant and case-insensitive host name.';
COMMENT ON COLUMN host.name IS 'Source-reported host name; identity comparisons ignore case.';
