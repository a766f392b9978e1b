#pragma once
// For the tests of the enrollment routes: the real management application
// with tenant "acme" and its administrator, the POST that adds a member of
// one collection, and a look at the stored rows.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/uuid.hpp"
#include "testing/api_app.hpp"

namespace td::testing {

class EnrollmentRoutesTest : public ApiAppTest {
 protected:
  // `collection`: the path members are added at, such as
  // "/api/v1/trust-anchors".
  explicit EnrollmentRoutesTest(std::string collection) : collection_(std::move(collection)) {}

  // The test's configuration, set before the application starts.
  virtual void configure() {}

  void SetUp() override {
    ApiAppTest::SetUp();
    configure();
    start();
    admin = seed_tenant_caller("acme", "admin");
    tenant = *admin.tenant;
  }

  HttpReply create(std::string body, const SeededCaller* who = nullptr,
                            std::vector<std::string> headers = {}) {
    headers.push_back((who ? *who : admin).bearer());
    return send("POST", collection_, std::move(headers), std::move(body));
  }

  // One text of a platform-scope query ("" for none).
  template <class... A>
  std::string text(std::string_view query, const A&... args) {
    auto r = store::transact(*pool_, store::TxScope::platform(), [&](store::Tx& tx) {
      return tx.query_value<std::optional<std::string>>(query, args...);
    });
    if (!r) throw std::runtime_error(r.error().message);
    return r->value_or("");
  }

  static boost::json::value body_of(const HttpReply& reply) {
    return boost::json::parse(reply.body);
  }
  static std::string code_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("code").as_string());
  }
  static std::string detail_of(const HttpReply& reply) {
    return std::string(body_of(reply).at("detail").as_string());
  }

  SeededCaller admin;
  core::Uuid tenant;

 private:
  std::string collection_;
};

}  // namespace td::testing
