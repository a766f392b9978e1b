// The trust anchor routes through the real management application.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"
#include "testing/api_app.hpp"
#include "testing/enrollment_routes.hpp"
#include "testing/test_pki.hpp"

namespace td::api::mgmt::enrollment {
namespace {

namespace json = boost::json;
using testing::HttpReply;
using testing::SeededCaller;
using testing::TestCa;

std::string json_text(std::string_view text) { return json::serialize(json::value(text)); }

class TrustAnchorRoutes : public testing::EnrollmentRoutesTest {
 protected:
  TrustAnchorRoutes() : EnrollmentRoutesTest("/api/v1/trust-anchors") {}

  void configure() override {
    // 127.0.0.0/8 and ::1 stay denied, as by default; 192.0.2.0/24 too.
    config_.egress.deny.push_back(*IpNetwork::parse("192.0.2.0/24"));
  }

  HttpReply create_named(std::string_view name, const std::string& pem,
                         std::string_view more = "") {
    return create(R"({"name":)" + json_text(name) + R"(,"ca_pem":)" + json_text(pem) +
                  std::string(more) + "}");
  }

  const TestCa root{"Edge Root"};
};

TEST_F(TrustAnchorRoutes, ACaIsStoredAsSubmittedAndListedByName) {
  const std::string pem = root.issue("leaf").key + root.cert_pem();
  auto created = create_named("  zeta  ", pem, R"(,"crl_url":"http://203.0.113.7/ca.crl")");
  ASSERT_EQ(created.status, 201) << created.body;
  const auto answer = body_of(created).as_object();
  EXPECT_EQ(answer.at("name"), "zeta");
  EXPECT_EQ(answer.at("ca_pem"), json::value(pem));
  EXPECT_EQ(answer.at("crl_url"), "http://203.0.113.7/ca.crl");
  EXPECT_EQ(answer.at("host_mapping"), "san-dns");
  EXPECT_EQ(answer.at("subject"), "CN=Edge Root");
  EXPECT_TRUE(answer.at("not_after").as_string().ends_with("Z"));
  const std::string id(answer.at("id").as_string());
  EXPECT_EQ(text("SELECT ca_pem FROM trust_anchor WHERE id = $1::uuid", id), pem);
  auto details = json::parse(text("SELECT details::text FROM audit_event "
                                  "WHERE action = 'trust_anchor.create' AND object_id = $1",
                                  id))
                     .as_object();
  details.erase("authz");  // the deciding bindings, which every audit event carries
  EXPECT_EQ(json::value(details),
            json::parse(R"({"name":"zeta","subject":"CN=Edge Root","host_mapping":"san-dns"})"));

  ASSERT_EQ(create_named("alpha", root.cert_pem(), R"(,"crl_url":null,"host_mapping":"cn")").status,
            201);
  // An anchor whose first certificate no longer reads lists without subject.
  sql("INSERT INTO trust_anchor (id, tenant_id, name, ca_pem) VALUES ($1, $2, 'mid', 'broken')",
      core::Uuid::v7(), tenant);
  auto list = get("/api/v1/trust-anchors", {admin.bearer()});
  ASSERT_EQ(list.status, 200) << list.body;
  const auto items = body_of(list).at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("name"), "alpha");
  EXPECT_EQ(items[0].at("host_mapping"), "cn");
  EXPECT_EQ(items[0].at("crl_url"), nullptr);
  EXPECT_EQ(items[1].at("name"), "mid");
  EXPECT_FALSE(items[1].as_object().contains("subject"));
  EXPECT_FALSE(items[1].as_object().contains("not_after"));
  EXPECT_EQ(items[2], body_of(created));

  // The array form of the body.
  auto positional = create(R"([")" + std::string("beta") + R"(",)" + json_text(root.cert_pem()) +
                           R"(,null,"san-uri-spiffe"])");
  ASSERT_EQ(positional.status, 201) << positional.body;
  EXPECT_EQ(body_of(positional).at("host_mapping"), "san-uri-spiffe");
}

TEST_F(TrustAnchorRoutes, RefusedBodies) {
  const TestCa intermediate("Edge Issuing", root, 5);
  ASSERT_EQ(create_named("chain", intermediate.cert_pem() + root.cert_pem()).status, 201);
  std::string long_name;
  for (int i = 0; i < 255; ++i) long_name += "é";
  ASSERT_EQ(create_named(long_name, root.cert_pem()).status, 201);
  struct Case {
    std::string body;
    long status;
    std::string code, detail;
  };
  const std::string ca = json_text(root.cert_pem());
  const Case cases[] = {
      {R"({"name":"  ","ca_pem":)" + ca + "}", 422, "trust_anchor.invalid_name",
       "name must be 1 to 255 characters"},
      {R"({"name":)" + json_text(long_name + "é") + R"(,"ca_pem":)" + ca + "}", 422,
       "trust_anchor.invalid_name", "name must be 1 to 255 characters"},
      {R"({"name":"leaf","ca_pem":)" + json_text(root.issue("leaf").cert) + "}", 422,
       "trust_anchor.invalid_ca", "CN=leaf is not a CA certificate"},
      {R"({"name":"key","ca_pem":)" + json_text(root.issue("leaf").key) + "}", 422,
       "trust_anchor.invalid_ca", "ca_pem holds no certificate"},
      {R"({"name":"ftp","ca_pem":)" + ca + R"(,"crl_url":"ftp://203.0.113.7/ca.crl"})", 422,
       "trust_anchor.invalid_crl_url", "the URL must be http or https"},
      {R"({"name":"user","ca_pem":)" + ca + R"(,"crl_url":"http://u@203.0.113.7/ca.crl"})", 422,
       "trust_anchor.invalid_crl_url", "URLs never carry credentials"},
      {R"({"name":"local","ca_pem":)" + ca + R"(,"crl_url":"http://127.0.0.1/ca.crl"})", 422,
       "egress.denied", "127.0.0.1 resolves to 127.0.0.1, which egress.deny forbids"},
      {R"({"name":"v6","ca_pem":)" + ca + R"(,"crl_url":"https://[::1]/ca.crl"})", 422,
       "egress.denied", "::1 resolves to ::1, which egress.deny forbids"},
      {R"({"name":"chain","ca_pem":)" + ca + "}", 409, "trust_anchor.exists",
       "trust anchor chain exists"},
      {R"({"name":"x","ca_pem":)" + ca + R"(,"id":"y"})", 400, "invalid_body",
       "unknown field `id`, expected one of `name`, `ca_pem`, `crl_url`, `host_mapping`"},
      {R"({"name":"x","ca_pem":)" + ca + R"(,"host_mapping":"SAN-DNS"})", 400, "invalid_body",
       "host_mapping: unknown variant `SAN-DNS`, expected one of `san-dns`, `cn`, "
       "`san-uri-spiffe`"},
      {R"(["x",)" + ca + "]", 400, "invalid_body",
       "invalid length 2, expected struct AnchorCreate with 4 elements"},
  };
  for (const auto& c : cases) {
    auto r = create(c.body);
    ASSERT_EQ(r.status, c.status) << c.body << "\n" << r.body;
    EXPECT_EQ(code_of(r), c.code) << c.body;
    EXPECT_EQ(detail_of(r), c.detail) << c.body;
  }
  auto empty_url = create(R"({"name":"e","ca_pem":)" + ca + R"(,"crl_url":""})");
  EXPECT_EQ(empty_url.status, 422);
  EXPECT_TRUE(detail_of(empty_url).starts_with("invalid URL: ")) << empty_url.body;
  EXPECT_EQ(text("SELECT count(*)::text FROM trust_anchor"), "2");
  EXPECT_EQ(text("SELECT count(*)::text FROM audit_event"), "2");

  // Names are the tenant's own.
  auto other = seed_tenant_caller("globex", "admin");
  EXPECT_EQ(create(R"({"name":"chain","ca_pem":)" + ca + "}", &other).status, 201);
}

TEST_F(TrustAnchorRoutes, DeletingUnbindsTheAgentsItVouchedFor) {
  auto made = create_named("edge", root.cert_pem());
  auto kept = create_named("core", root.cert_pem());
  const std::string id(body_of(made).at("id").as_string());
  const std::string kept_id(body_of(kept).at("id").as_string());
  const core::Uuid host = core::Uuid::v7();
  sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, 'web-1')", host, tenant);
  for (const auto& [external, anchor] : {std::pair<std::string, std::string>{"a", id},
                                         std::pair<std::string, std::string>{"b", kept_id}})
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, identity_subject, "
        "identity_fingerprint, identity_anchor_id, identity_not_after) VALUES ($1, $2, $3, "
        "'vector', $4, 'CN=web-1', '\\x01', $5::uuid, now() + interval '1 day')",
        core::Uuid::v7(), tenant, host, external, anchor);

  auto deleted = send("DELETE", "/api/v1/trust-anchors/" + id, {admin.bearer()});
  ASSERT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(text("SELECT string_agg(external_id || ' ' || assurance::text || ' ' || "
                 "concat_ws('/', identity_subject, identity_anchor_id::text), ',' "
                 "ORDER BY external_id) FROM agent_instance"),
            "a low ,b high CN=web-1/" + kept_id);
  EXPECT_EQ(text("SELECT details ->> 'name' FROM audit_event WHERE action = 'trust_anchor.delete'"),
            "edge");
  auto again = send("DELETE", "/api/v1/trust-anchors/" + id, {admin.bearer()});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "trust anchor not found");
  EXPECT_EQ(send("DELETE", "/api/v1/trust-anchors/nope", {admin.bearer()}).status, 400);

  // A connector identity that names the anchor blocks its delete; nothing
  // changes.
  sql("INSERT INTO connector (id, tenant_id, cluster, namespace, identity_subject, "
      "identity_fingerprint, identity_anchor_id, identity_not_after) VALUES ($1, $2, 'prod', "
      "'ns', 'CN=c', '\\x02', $3::uuid, now() + interval '1 day')",
      core::Uuid::v7(), tenant, kept_id);
  auto blocked = send("DELETE", "/api/v1/trust-anchors/" + kept_id, {admin.bearer()});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(code_of(blocked), "conflict.referenced");
  EXPECT_EQ(text("SELECT assurance::text FROM agent_instance WHERE external_id = 'b'"), "high");
  EXPECT_EQ(text("SELECT count(*)::text FROM trust_anchor"), "1");
}

TEST_F(TrustAnchorRoutes, OnlyAdministratorsReachTheRoutes) {
  auto made = create_named("edge", root.cert_pem());
  const std::string id(body_of(made).at("id").as_string());
  for (std::string_view role : {"viewer", "author", "approver", "operator", "secret-admin"}) {
    SeededCaller caller;
    caller.user = make_user(std::string("m-") + std::string(role));
    add_member(tenant, caller.user);
    bind_role(tenant, caller.user, role);
    caller.token = issue_token(tenant, caller.user);
    const std::pair<std::string, std::string> asks[] = {
        {"GET", "/api/v1/trust-anchors"},
        {"POST", "/api/v1/trust-anchors"},
        {"DELETE", "/api/v1/trust-anchors/" + id},
        {"DELETE", "/api/v1/trust-anchors/not-a-uuid"},
    };
    for (const auto& [method, path] : asks) {
      std::vector<std::string> headers = {caller.bearer()};
      // With an idempotency key the caller's context is made earlier, for
      // the key's scope; the role is still checked.
      if (method == "POST") headers.push_back("Idempotency-Key: k-" + std::string(role));
      auto r = send(method, path, headers,
                    method == "POST" ? std::optional<std::string>("{") : std::nullopt);
      EXPECT_EQ(r.status, 403) << role << " " << method << " " << path;
      EXPECT_EQ(detail_of(r), "no role grants tenant.admin");
    }
  }
  EXPECT_EQ(text("SELECT count(*)::text FROM trust_anchor"), "1");
}

}  // namespace
}  // namespace td::api::mgmt::enrollment
