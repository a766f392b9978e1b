#pragma once
// The management app over a tenant's inventory: the fleet fixture's hosts
// and agents, and a caller's request of any method answered as its
// status, parsed body and headers.
//
//   class HostRoutes : public td::testing::InventoryAppTest {};
//   TEST_F(HostRoutes, ...) {
//     start_fleet();
//     auto h = host("web-1");
//     auto reply = call("PATCH", "/api/v1/hosts/web-1", R"({"kind":"pod"})");
//   }

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/inventory.hpp"
#include "testing/fleet_app.hpp"

namespace td::testing {

struct FullReply {
  long status = 0;
  boost::json::value body;  // null when the answer has no JSON body
  HttpReply raw;

  // "status code: detail" of a problem answer, else the status alone.
  std::string refusal() const {
    const auto* object = body.if_object();
    if (!object || !object->contains("code")) return std::to_string(status);
    return fmt::format("{} {}: {}", status, std::string_view(object->at("code").as_string()),
                       std::string_view(object->at("detail").as_string()));
  }
};

class InventoryAppTest : public FleetAppTest {
 protected:
  FullReply call(std::string_view method, std::string_view target,
                 std::optional<std::string> body = std::nullopt,
                 std::vector<std::string> headers = {}, const SeededCaller* caller = nullptr) {
    headers.push_back((caller ? *caller : admin_).bearer());
    if (body) headers.emplace_back("Content-Type: application/json");
    FullReply out;
    out.raw = send(method, target, std::move(headers), std::move(body));
    out.status = out.raw.status;
    if (!out.raw.body.empty()) {
      boost::system::error_code ec;
      out.body = boost::json::parse(out.raw.body, ec);
      if (ec) out.body = nullptr;
    }
    return out;
  }

  // Makes the caller a member of the team.
  void join_team(const SeededCaller& caller, const Uuid& team) {
    sql("INSERT INTO team_member (tenant_id, team_id, user_id) VALUES ($1, $2, $3)", tenant_, team,
        caller.user);
  }

  // A label row of the host and its effective labels recomputed.
  void host_label(const Uuid& host_id, std::string_view source, std::string_view key,
                  std::string_view value) {
    sql("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
        "VALUES ($1, $2, $3::label_source, $4, $5)",
        tenant_, host_id, source, key, value);
    refresh(host_id);
  }

  void refresh(const Uuid& host_id) {
    auto r = td::store::transact(*pool_, td::store::TxScope::tenant(tenant_), [&](auto& tx) {
      return td::store::refresh_host_labels(tx, tenant_, {host_id});
    });
    if (!r) throw std::runtime_error(r.error().message);
  }

  // A value of one row of a statement over the platform scope.
  template <class T, class... A>
  T scalar(std::string_view statement, const A&... args) {
    auto r = td::store::transact(*pool_, td::store::TxScope::platform(), [&](auto& tx) {
      return tx.template query_value<T>(statement, args...);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
};

}  // namespace td::testing
