-- migrate: compatible
-- Every tenant request reads the caller's role bindings and team
-- memberships by tenant and user; neither table had an index that leads
-- with both.
SET search_path = taldrin;

CREATE INDEX role_binding_tenant_user ON role_binding (tenant_id, user_id);
CREATE INDEX team_member_tenant_user ON team_member (tenant_id, user_id);
