#pragma once
// The management app against a tenant for the connection routes: an admin
// and an operator of the tenant, connections made through the API, and
// the readers their tests share (problem answers, single values, audit
// details).
//
//   class ConnectionDelete : public td::testing::ConnectionAppTest {};
//   TEST_F(ConnectionDelete, ...) {
//     auto id = create_connection(R"({"name":"cmdb","kind":"inventory"})");
//     auto reply = send("DELETE", "/api/v1/connections/cmdb", {admin_.bearer()});
//   }

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "td-store/audit.hpp"
#include "testing/tenant_app.hpp"

namespace td::testing {

class ConnectionAppTest : public TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    admin_ = tenant_caller("admin");
    operator_ = tenant_caller("operator");
  }

  // Created through the API by the admin; the new connection's id.
  std::string create_connection(std::string_view body) {
    auto reply = send("POST", "/api/v1/connections", {admin_.bearer()}, std::string(body));
    if (reply.status != 201) throw std::runtime_error("create: " + reply.body);
    return std::string(boost::json::parse(reply.body).at("id").as_string());
  }

  // An inventory push by `caller` (the operator by default).
  HttpReply push_records(std::string_view connection, std::string body,
                         const SeededCaller* caller = nullptr) {
    return send("POST", "/api/v1/connections/" + std::string(connection) + "/push",
                {(caller ? *caller : operator_).bearer()}, std::move(body));
  }

  // "status code detail" of a refusal.
  static std::string problem(const HttpReply& reply) {
    auto body = boost::json::parse(reply.body);
    const auto* object = body.if_object();
    if (!object || !object->contains("code"))
      return std::to_string(reply.status) + " " + reply.body;
    const auto& detail = object->at("detail");
    return std::to_string(reply.status) + " " + std::string(object->at("code").as_string()) + " " +
           (detail.is_string() ? std::string(detail.as_string()) : std::string("-"));
  }

  // One value of a platform-scoped query; throws on failure.
  template <class T, class... A>
  T value(std::string_view query, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(query, args...); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  // The details of the tenant's audit events of the action, newest first,
  // without the authorization member every request's event carries.
  std::vector<boost::json::value> audit_details(std::string_view action) {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = std::string(action);
      return store::list_audit_events(tx, tenant_, filter);
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    std::vector<boost::json::value> out;
    for (auto& row : *rows) {
      if (auto* object = row.details.if_object()) object->erase("authz");
      out.push_back(std::move(row.details));
    }
    return out;
  }

  SeededCaller admin_, operator_;
};

}  // namespace td::testing
