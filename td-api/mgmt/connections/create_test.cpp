// Creating connections through the management application.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_agents.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using core::Uuid;
using testing::SeededCaller;

class ConnectionCreate : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    admin_ = tenant_caller("admin");
  }

  testing::HttpReply create(std::string_view body, const SeededCaller& caller) {
    return send("POST", "/api/v1/connections", {caller.bearer()}, std::string(body));
  }
  testing::HttpReply create(std::string_view body) { return create(body, admin_); }

  // "status code detail" of a refusal.
  static std::string problem(const testing::HttpReply& reply) {
    auto body = json::parse(reply.body);
    return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
           std::string(body.at("detail").as_string());
  }

  json::value created(std::string_view body) {
    auto reply = create(body);
    EXPECT_EQ(reply.status, 201) << body << ": " << reply.body;
    return json::parse(reply.body);
  }

  template <class T>
  T value(std::string_view query) {
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(query); });
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }

  std::int64_t connections() { return value<std::int64_t>("SELECT count(*) FROM connection"); }
  std::int64_t sealed_values() {
    return value<std::int64_t>("SELECT count(*) FROM sealed_value WHERE owner LIKE 'connection/%'");
  }
  std::int64_t owned_keys() {
    return value<std::int64_t>("SELECT count(*) FROM connection_label_key");
  }

  std::vector<store::AuditRow> audit_rows() {
    auto rows = store::transact(*pool_, store::TxScope::tenant(tenant_), [&](store::Tx& tx) {
      store::AuditEventFilter filter;
      filter.action = "connection.create";
      filter.limit = 100;
      return store::list_audit_events(tx, tenant_, filter);
    });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::AuditRow>{};
  }

  std::string opened_credential(const Uuid& connection) {
    auto id = value<Uuid>("SELECT credential_id FROM connection WHERE id = '" +
                          connection.to_string() + "'");
    auto tx = store::begin_tenant_tx(*pool_, tenant_);
    EXPECT_TRUE(tx.has_value());
    auto opened = secrets::open_tenant_value(*tx, *keys_, tenant_, id,
                                             "connection/" + connection.to_string());
    EXPECT_TRUE(opened.has_value());
    return opened ? testing::text_of(*opened) : std::string();
  }

  SeededCaller admin_;
};

TEST_F(ConnectionCreate, CreatesWithItsKeysLimitsAndAnAuditRecord) {
  testing::PayloadListener events(db_, "td_events");
  auto body = created(R"({"name":"cmdb","kind":"inventory","config":{"match":"short_name"},)"
                      R"("label_keys":["team","site","team"],"limits":{"members_removed":3}})");
  EXPECT_EQ(body.at("name").as_string(), "cmdb");
  EXPECT_EQ(body.at("kind").as_string(), "inventory");
  EXPECT_EQ(core::to_json_text(body.at("config")), R"({"match":"short_name"})");
  EXPECT_EQ(core::to_json_text(body.at("label_keys")), R"(["site","team"])");
  EXPECT_EQ(core::to_json_text(body.at("limits")),
            R"({"agents_changed_percent":10.0,"agents_changed_min":10,"hosts_losing_labels":50,)"
            R"("members_removed":3})");
  EXPECT_EQ(body.at("credential_set"), json::value(false));
  EXPECT_EQ(body.at("enabled"), json::value(true));
  EXPECT_TRUE(body.at("last_run").is_null());
  EXPECT_TRUE(body.at("held_run").is_null());
  const std::string id(body.at("id").as_string());
  EXPECT_EQ(Uuid::parse(id)->bytes[6] >> 4, 7);  // time-ordered

  // The same record is read back.
  auto read = get("/api/v1/connections/cmdb", {admin_.bearer()});
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::parse(read.body), body);

  auto audited = audit_rows();
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0].object_kind, "connection");
  EXPECT_EQ(audited[0].object_id, id);
  const auto& details = audited[0].details;
  EXPECT_EQ(details.at("name"), json::value("cmdb"));
  EXPECT_EQ(details.at("kind"), json::value("inventory"));
  EXPECT_EQ(details.at("config"), json::parse(R"({"match":"short_name"})"));
  EXPECT_EQ(details.at("label_keys"), json::parse(R"(["site","team"])"));
  EXPECT_EQ(details.at("limits"), json::parse(R"({"members_removed":3})"));
  EXPECT_EQ(details.at("credential_set"), json::value(false));

  auto published = events.payloads();
  ASSERT_EQ(published.size(), 1u);
  auto event = json::parse(published[0]);
  EXPECT_EQ(event.at("topic").as_string(), "connections");
  EXPECT_EQ(event.at("kind").as_string(), "connection.created");
  EXPECT_EQ(event.at("id").as_string(), id);
}

TEST_F(ConnectionCreate, OmittedMembersTakeTheirDefaults) {
  auto body = created(R"({"name":"a","kind":"inventory"})");
  EXPECT_EQ(core::to_json_text(body.at("config")), "{}");
  EXPECT_EQ(core::to_json_text(body.at("label_keys")), "[]");
  EXPECT_EQ(value<std::string>("SELECT limits::text FROM connection"), "{}");
  EXPECT_EQ(sealed_values(), 0);
  // A Git connection's settings are written back with their defaults.
  auto git = created(R"({"name":"repo","kind":"git","config":{"url":"https://git.example/x"},"credential":"tok"})");
  EXPECT_EQ(git.at("config"),
            json::parse(R"({"url":"https://git.example/x","branch":"main","username":"git",)"
                        R"("path":"","interval":"1m"})"));
  EXPECT_EQ(core::to_json_text(git.at("export")), R"({"revision":null,"commit":null,"lag":1})");
}

TEST_F(ConnectionCreate, RefusesBodiesThatDoNotRead) {
  struct Case {
    std::string body;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"", "invalid_body"},
      {"{}", "invalid_body"},
      {R"({"name":"a","kind":"inventory","enabled":false})", "invalid_body"},
      {R"({"name":"a","kind":"Inventory"})", "invalid_body"},
      {R"({"name":"a","kind":"inventory","label_keys":"team"})", "invalid_body"},
      {R"({"name":"a","kind":"inventory","credential":7})", "invalid_body"},
      {R"({"name":"a",)", "invalid_json"},
  };
  for (const auto& c : cases) {
    auto reply = create(c.body);
    EXPECT_EQ(reply.status, 400) << c.body << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("code").as_string(), c.code) << c.body;
  }
  EXPECT_EQ(problem(create("")), "400 invalid_body missing field `name`");
  // The change-set creation body shares the record name; the counts tell them apart.
  EXPECT_EQ(problem(create("[]")),
            "400 invalid_body invalid length 0, expected struct CreateBody with 6 elements");
  EXPECT_EQ(connections(), 0);
}

TEST_F(ConnectionCreate, TheNameRule) {
  const std::string longest(63, 'a');
  for (const std::string& name : {std::string("a"), longest, std::string("web-01")}) {
    EXPECT_EQ(create(R"({"name":")" + name + R"(","kind":"inventory"})").status, 201) << name;
  }
  for (const std::string& name : {std::string(64, 'b'), std::string("-a"), std::string("a-"),
                                  std::string("Ab"), std::string("a_b"), std::string("")}) {
    EXPECT_EQ(problem(create(R"({"name":")" + name + R"(","kind":"inventory"})")),
              "422 connection.name a name is lowercase letters, digits and dashes")
        << name;
  }
  // The limits are checked first.
  EXPECT_EQ(problem(create(R"({"name":"Bad","kind":"inventory","limits":{"x":1}})")),
            "422 connection.limits invalid limit x");
  EXPECT_EQ(connections(), 3);
}

TEST_F(ConnectionCreate, ATakenNameLeavesNothingBehind) {
  created(R"({"name":"cmdb","kind":"inventory","label_keys":["team"]})");
  testing::PayloadListener events(db_, "td_events");
  EXPECT_EQ(problem(create(R"({"name":"cmdb","kind":"inventory","credential":"s3cret",)"
                           R"("label_keys":["site"]})")),
            "409 connection.exists a connection with this name exists");
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(sealed_values(), 0);
  EXPECT_EQ(owned_keys(), 1);
  EXPECT_EQ(events.payloads(), std::vector<std::string>{});
  EXPECT_EQ(audit_rows().size(), 1u);
}

TEST_F(ConnectionCreate, TheLimitsReachTheClient) {
  EXPECT_EQ(problem(create(R"({"name":"a","kind":"inventory","limits":null})")),
            "422 connection.limits limits is an object");
  EXPECT_EQ(problem(create(R"({"name":"a","kind":"inventory","limits":{"members_removed":3.0}})")),
            "422 connection.limits invalid limit members_removed");
  EXPECT_EQ(connections(), 0);
}

TEST_F(ConnectionCreate, LabelKeysAConnectionCanOwn) {
  const std::string longest(128, 'k');
  created(R"({"name":"ok","kind":"inventory","label_keys":["a",")" + longest +
          R"(","team/x_y.z-1"]})");
  for (const std::string& key :
       {std::string(129, 'k'), std::string("Team"), std::string("team."), std::string("-team"),
        std::string("t\xc3\xa9"), std::string("a b"), std::string("host.availability"),
        std::string("browser"), std::string("os"), std::string("host.name"), std::string("")}) {
    EXPECT_EQ(
        problem(create(R"({"name":"bad","kind":"inventory","label_keys":[")" + key + R"("]})")),
        "422 connection.label_key " + key + " is not a label key a connection can own")
        << key;
  }
  EXPECT_EQ(connections(), 1);
}

TEST_F(ConnectionCreate, KindsWithoutLabelKeysRefuseThem) {
  const std::string grafana =
      R"({"name":"g","kind":"grafana","credential":"tok","config":{"url":"https://grafana.example","datasource":"d"})";
  EXPECT_EQ(problem(create(grafana + R"(,"label_keys":["team"]})")),
            "422 connection.config grafana connections sync alert rules and own no label keys");
  EXPECT_EQ(create(grafana + R"(,"label_keys":[]})").status, 201);
}

TEST_F(ConnectionCreate, AKeyHasOneOwner) {
  created(R"({"name":"first","kind":"inventory","label_keys":["site","team","zone"]})");
  EXPECT_EQ(problem(create(R"({"name":"second","kind":"inventory","label_keys":["zone","team"]})")),
            "409 connection.key_taken another connection owns label key team");
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(owned_keys(), 3);
}

TEST_F(ConnectionCreate, KeysThatAPlacementSetsAreRefused) {
  write_spec({{"placements/gateway.toml",
               testing::spec_file_text("Placement", "gateway",
                                       "among = { matchLabels = { env = \"prod\" } }\ncount = 1\n"
                                       "label = { role = \"gw\" }\n")}});
  EXPECT_EQ(problem(create(R"({"name":"a","kind":"inventory","label_keys":["site","role"]})")),
            "422 connection.label_key label key role belongs to Placement gateway");
  EXPECT_EQ(create(R"({"name":"a","kind":"inventory","label_keys":["site"]})").status, 201);
}

TEST_F(ConnectionCreate, OneInventorySetsOwners) {
  created(R"({"name":"owners","kind":"inventory","config":{"owners":true}})");
  EXPECT_EQ(problem(create(R"({"name":"more","kind":"inventory","config":{"owners":true}})")),
            "409 connection.owners_taken connection owners sets owners already");
  // The owners rule is part of the settings, checked before the limits.
  EXPECT_EQ(problem(create(
                R"({"name":"more","kind":"inventory","config":{"owners":true},"limits":{"x":1}})")),
            "409 connection.owners_taken connection owners sets owners already");
  created(R"({"name":"plain","kind":"inventory","config":{"owners":false}})");
  EXPECT_EQ(connections(), 2);
}

TEST_F(ConnectionCreate, ACredentialIsSealedAndNeverShown) {
  const std::string secret = "s3cret-marker";
  auto body = created(R"({"name":"src","kind":"vault","config":{"url":"https://vault.example",)"
                      R"("auth":{"method":"approle","role_id":"r1"}},"credential":")" +
                      secret + R"("})");
  EXPECT_EQ(body.at("credential_set"), json::value(true));
  const auto id = *Uuid::parse(std::string(body.at("id").as_string()));
  EXPECT_EQ(opened_credential(id), secret);
  auto events = audit_rows();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].details.at("credential_set"), json::value(true));
  EXPECT_EQ(core::to_json_text(events[0].details).find(secret), std::string::npos);
  for (const std::string target : {"/api/v1/connections", "/api/v1/connections/src"}) {
    auto reply = get(target, {admin_.bearer()});
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << target;
  }

  // An empty text is sealed like any other; null seals nothing.
  auto empty = created(R"({"name":"empty","kind":"inventory","credential":""})");
  EXPECT_EQ(empty.at("credential_set"), json::value(true));
  EXPECT_EQ(opened_credential(*Uuid::parse(std::string(empty.at("id").as_string()))), "");
  auto none = created(R"({"name":"none","kind":"inventory","credential":null})");
  EXPECT_EQ(none.at("credential_set"), json::value(false));
  EXPECT_EQ(sealed_values(), 2);
}

TEST_F(ConnectionCreate, SettingsAreTheKindsToCheck) {
  struct Case {
    std::string kind;
    std::string config;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"directory", "{}", "422 connection.config missing field `url`"},
      {"grafana-cloud", "{}",
       "422 grafana.config expected stack identity, owner, allowed teams and service endpoints; "
       "export choices belong to Layers"},
      {"inventory", "[]", "422 connection.config config is an object"},
      {"vault", R"({"url":"http://vault.example","auth":{"method":"jwt","role":"r"}})",
       "422 connection.config url is https://…"},
      // A key given twice is the settings reader's refusal, at any depth,
      // in its words and where its reading meets it: after what stands
      // before it, ahead of what is settled once the keys are read.
      {"infoblox", R"({"url":"https://gm/wapi/v2.12","username":"u","page_size":0,"page_size":5})",
       "422 connection.config duplicate field `page_size`"},
      {"infoblox", R"({"url":"https://gm/wapi/v2.12","username":"u","nope":1,"page_size":0,)"
                   R"("page_size":5})",
       "422 connection.config unknown field `nope`, expected one of `url`, `username`, `ca_pem`, "
       "`interval`, `page_size`, `grants`"},
      {"vault", R"({"url":"https://v","url":"https://w","auth":{"method":"jwt","role":"r"}})",
       "422 connection.config duplicate field `url`"},
      {"vault", R"({"nope":1,"url":"https://v","url":"https://w","auth":{"method":"jwt","role":"r"}})",
       "422 connection.config unknown field `nope`, expected one of `url`, `namespace`, `mount`, "
       "`auth`, `ca_pem`, `interval`, `prefixes`"},
      {"vault", R"({"url":"https://v","auth":{"method":"jwt","role":"r","role":"s"}})",
       "422 connection.config duplicate field `role`"},
      {"directory", R"({"url":"ldaps://d","url":"ldaps://e"})",
       "422 connection.config duplicate field `url`"},
      {"git", R"({"url":"https://git.example/x","url":"https://git.example/y"})",
       "422 connection.config git config: duplicate field `url`"},
      {"git", R"({"url":"https://git.example/x","grants":{"a":1,"a":2}})",
       "422 connection.config git config: unknown field `grants`, expected one of `url`, "
       "`branch`, `username`, `path`, `interval`, `ca_pem`"},
      {"grafana", R"({"url":"http://g.example","datasource":"a","datasource":"b"})",
       "422 connection.config grafana config: duplicate field `datasource`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        problem(create(R"({"name":"x","kind":")" + c.kind + R"(","config":)" + c.config + "}")),
        c.answer)
        << c.kind;
  }
  EXPECT_EQ(connections(), 0);
}

TEST_F(ConnectionCreate, SecretSourcesAreCheckedOnceSaved) {
  make_team("ops");
  const std::string vault = R"({"url":"https://vault.example","auth":{"method":"approle",)"
                            R"("role_id":"r"},"prefixes":[{"team":"ops","prefix":"ops/"}]})";
  EXPECT_EQ(problem(create(R"({"name":"v","kind":"vault","config":)" + vault + "}")),
            "422 connection.credential this login needs a credential");
  EXPECT_EQ(sealed_values(), 0);

  auto kube = created(R"({"name":"k","kind":"vault","config":{"url":"https://vault.example",)"
                      R"("auth":{"method":"kubernetes","role":"r"}}})");
  // Stored with the defaults (the database keeps its own member order).
  EXPECT_EQ(kube.at("config"),
            json::parse(R"({"url":"https://vault.example","mount":"secret","auth":{)"
                        R"("method":"kubernetes","role":"r","mount":"kubernetes",)"
                        R"("token_path":"/var/run/secrets/kubernetes.io/serviceaccount/token"},)"
                        R"("interval":"5m","prefixes":[]})"));

  struct Case {
    std::string prefixes;
    std::string answer;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"team":"dev","prefix":"dev/"}])", R"(422 connection.prefix no team "dev")"},
           // Slugs are stored in lower case, so capitals never find the team.
           {R"([{"team":"Ops","prefix":"ops/"}])", R"(422 connection.prefix no team "Ops")"},
           {R"([{"team":"a\"b","prefix":""}])", R"(422 connection.prefix no team "a\"b")"},
           {R"([{"team":"t\u0001","prefix":"t/"}])", R"(422 connection.prefix no team "t\u{1}")"},
           {R"([{"team":"ops","prefix":"ops/"},{"team":"ops","prefix":""}])",
            "422 connection.prefix an empty prefix would give team ops every path"}}) {
    EXPECT_EQ(problem(create(R"({"name":"c","kind":"cyberark","credential":"k","config":{)"
                             R"("url":"https://ca.example","flavor":{"kind":"ccp","app_id":"a"},)"
                             R"("prefixes":)" +
                             c.prefixes + "}}")),
              c.answer)
        << c.prefixes;
  }
  // Refused saves leave neither the row nor the sealed credential.
  EXPECT_EQ(connections(), 1);
  EXPECT_EQ(sealed_values(), 0);
}

TEST_F(ConnectionCreate, OnlyTenantAdministratorsCreate) {
  for (const char* role : {"operator", "viewer"}) {
    const auto caller = tenant_caller(role);
    // Refused before the body is read.
    EXPECT_EQ(json::parse(create("not json", caller).body).at("code").as_string(), "authz.denied")
        << role;
    EXPECT_EQ(create(R"({"name":"a","kind":"inventory"})", caller).status, 403) << role;
  }
  EXPECT_EQ(connections(), 0);
}

}  // namespace
}  // namespace td::api::mgmt::connections
