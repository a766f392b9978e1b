#pragma once
// The management app over a tenant's fleet: hosts and agents laid down as
// rows, and a caller's GET answered as its status with the parsed body.
//
//   class AgentListRoutes : public td::testing::FleetAppTest {};
//   TEST_F(AgentListRoutes, ...) {
//     start_fleet();
//     auto h = host("web-1");
//     agent(h, "vector", "web-1-vector", "health = 'failed'");
//     auto [status, body] = ask("/api/v1/agents");
//   }

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-api/app/assembly.hpp"
#include "testing/tenant_app.hpp"

namespace td::testing {

struct JsonReply {
  long status = 0;
  boost::json::value body;
};

class FleetAppTest : public TenantAppTest {
 protected:
  // The tenant "acme" served, with an administrator calling; call
  // revisions() before naming revisions beyond the first.
  void start_fleet() {
    start_tenant();
    // Walking every page of every sort asks more than a person would.
    sql("UPDATE tenant SET limits = '{\"api_rate\":100000}' WHERE id = $1", tenant_);
    admin_ = tenant_caller("admin");
  }

  // Spec revisions 2 to `last` of the tenant (creating it wrote the first),
  // for agents that name them.
  void revisions(std::int64_t last) {
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, '\\x00', 'r' || g FROM generate_series(2, $2) g ON CONFLICT DO NOTHING",
        tenant_, last);
    sql("UPDATE tenant_counter SET value = greatest(value, $2) "
        "WHERE tenant_id = $1 AND name = 'revision'",
        tenant_, last);
  }

  // A host of the tenant with its effective labels (a JSON object text).
  Uuid host(std::string_view name, std::string_view labels = "{}",
            std::optional<Uuid> owner = std::nullopt, std::optional<Uuid> tenant = std::nullopt) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, labels, owner_team_id) "
        "VALUES ($1, $2, $3, $4::jsonb, $5)",
        id, tenant.value_or(tenant_), name, labels, owner);
    return id;
  }

  // An agent on the host; `set` is an SQL SET list applied after the insert
  // (test text only), such as "health = 'failed', version = '1.2.0'".
  Uuid agent(const Uuid& host_id, std::string_view kind, std::string_view external_id,
             std::string_view set = {}, std::optional<Uuid> tenant = std::nullopt) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5)",
        id, tenant.value_or(tenant_), host_id, kind, external_id);
    if (!set.empty()) sql(fmt::format("UPDATE agent_instance SET {} WHERE id = $1", set), id);
    return id;
  }

  // One recorded transition of the agent, `ago` seconds before now.
  void status_event(const Uuid& agent_id, std::string_view field,
                    std::optional<std::string> from, std::string_view to,
                    std::optional<std::string> detail = std::nullopt, double ago = 0) {
    sql("INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, "
        "to_value, detail, ts) VALUES ($1, $2, $3, $4, $5, $6::json, "
        "now() - make_interval(secs => $7))",
        tenant_, agent_id, field, from, to, detail, ago);
  }

  // A caller with one role bound on the hosts of one owner team.
  SeededCaller owner_caller(std::string_view role, const Uuid& team) {
    SeededCaller c;
    c.tenant = tenant_;
    c.user = make_user(std::string(role) + "-" + Uuid::v7().to_string());
    add_member(tenant_, c.user);
    sql("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind, scope_team_id) "
        "VALUES ($1, $2, $3, $4::role_name, 'owner', $5)",
        Uuid::v7(), tenant_, c.user, role, team);
    c.token = issue_token(tenant_, c.user);
    return c;
  }

  JsonReply ask(std::string_view target, const SeededCaller* caller = nullptr) {
    auto reply = get(target, {(caller ? *caller : admin_).bearer()});
    JsonReply out{reply.status, {}};
    boost::system::error_code ec;
    out.body = boost::json::parse(reply.body, ec);
    if (ec) ADD_FAILURE() << target << " answered no JSON: " << reply.body;
    return out;
  }

  // The `code` and `detail` of a problem answer, "status code: detail".
  std::string refusal(std::string_view target, const SeededCaller* caller = nullptr) {
    auto reply = ask(target, caller);
    const auto* object = reply.body.if_object();
    if (!object || !object->contains("code")) return std::to_string(reply.status);
    return fmt::format("{} {}: {}", reply.status, std::string_view(object->at("code").as_string()),
                       std::string_view(object->at("detail").as_string()));
  }

  // The routes of the management app as `serve` mounts them, with their
  // documentation.
  td::api::http::Router management_app() const {
    return td::api::app::build_management_app(state_);
  }

  SeededCaller admin_;
};

}  // namespace td::testing
