// Infoblox connections on the real `taldrin serve` against a stand-in grid
// master: the settings a save refuses, a run that writes a target set
// from the grid's addresses, a second run that changes nothing, a grant
// narrowed under a set, and host records kept within the grant.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-store/targets.hpp"
#include "testing/fake_wapi.hpp"
#include "testing/served_connection_runs.hpp"
#include "testing/served_program.hpp"
#include "testing/sign_in.hpp"
#include "testing/spec_revision.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;
namespace json = boost::json;

// Each test drives the served program through its HTTP API while the fixture's fake grid supplies
// the WAPI answers, and then checks the results both in the run records and in the store. SetUp
// prepares the owning team and the grid's records. A test creates the connection first, since its
// id is needed to start a run, then writes a target set as a spec file and runs the connection.
// The connection name "ipam" in that file ties the set to the connection, and team "ops" ties it
// to the grant.
constexpr const char* PASSWORD = "wapi-pass-51c2";

// `source` goes in unquoted because it is a TOML inline table, while `name` and `site` are put
// between quotes without escaping. `site` is a path starting at the object read: an address
// reaches Site through its network, a host record through its own extattrs.
std::string targets_toml(std::string_view name, std::string_view source,
                         std::string_view site = "network.extattrs.Site") {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Targets\"\nmetadata = {{ name = \"{}\", owner = \"ops\" }}\n\n"
      "[spec]\nattrs = {{ site = \"{}\" }}\nsource = {}\n",
      name, site, source);
}

class InfobloxServed : public ServedProgramTest {
 protected:
  // The grid lives on the loopback.
  std::string extra_config() const override { return "[egress]\ndeny = []\nown_networks = false\n"; }

  void SetUp() override {
    await_first_pass_ = true;
    ServedProgramTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // setup would carry on with a program that did not start.
    if (HasFatalFailure()) return;
    admin_.emplace(management_);
    ASSERT_TRUE(admin_->ok());
    // "ops" is both the owner in targets_toml and the team in config(). No "dev" team is made,
    // which the refusal test relies on.
    in_tenant([&](store::Tx& tx) {
      return tx.execute(
          "INSERT INTO team (id, tenant_id, slug, display_name, source) "
          "VALUES (gen_random_uuid(), $1, 'ops', 'Ops', 'local')",
          tenant_);
    });
    // Site is set on the network alone. The addresses below carry no attributes, so a site of
    // "ber" on an endpoint shows that it was taken from the containing network.
    grid_.set_networks({json::parse(
        R"({"network":"10.0.0.0/24","network_view":"default","extattrs":{"Site":{"value":"ber"}}})")});
    // Both addresses share one name on purpose: the set must still count two endpoints, not one
    // per name.
    grid_.set_addresses({json::parse(R"({"ip_address":"10.0.0.5","names":["web-1.example"],)"
                                     R"("types":["HOST"],"status":"USED","network_view":"default"})"),
                         json::parse(R"({"ip_address":"10.0.0.9","names":["web-1.example"],)"
                                     R"("types":["A"],"status":"USED","network_view":"default"})")});
  }

  HttpReply ask(std::string method, std::string_view path, std::string body = {}) const {
    return admin_->ask(std::move(method), path, std::move(body));
  }

  json::object config(std::string_view networks, std::string_view names = "[]") const {
    return json::parse(fmt::format(
                           R"({{"url":"{}","username":"api","ca_pem":{},"grants":[{{"team":"ops",)"
                           R"("network_views":["default"],"networks":{},"names":{}}}]}})",
                           grid_.url(), json::serialize(json::value(grid_.ca_pem())), networks,
                           names))
        .as_object();
  }

  // Runs the connection now and waits for the runs it stores.
  json::array run(const std::string& id, std::size_t stored = 1) {
    return testing::run_connection_now(*admin_, id, stored);
  }
  json::array runs(const std::string& id) const { return testing::connection_runs(*admin_, id); }
  std::vector<std::string> version_texts(std::string_view set) {
    // The return type is spelled out because the lambda returns both an unexpected error and a
    // vector, which deduction would reject. Each row reads as version then count, so "v1 2" is
    // version 1 with two endpoints.
    auto rows = in_tenant([&](store::Tx& tx) -> store::StoreResult<std::vector<std::string>> {
      auto r = tx.query("SELECT version, count FROM target_set_version WHERE tenant_id = $1 AND name = $2 "
                        "ORDER BY version",
                        tenant_, set);
      if (!r) return std::unexpected(r.error());
      std::vector<std::string> out;
      for (const auto& row : *r)
        out.push_back(fmt::format("v{} {}", *row.get<std::int32_t>("version"), *row.get<std::int32_t>("count")));
      return out;
    });
    return rows;
  }
  std::vector<store::Endpoint> latest(std::string_view set) {
    auto read = in_tenant([&](store::Tx& tx) -> store::StoreResult<std::vector<store::Endpoint>> {
      auto v = store::select_latest_target_set_version(tx, tenant_, set);
      if (!v) return std::unexpected(v.error());
      // A set without a version gives an empty list rather than an error, so a caller's size
      // assertion reports it.
      if (!*v) return std::vector<store::Endpoint>{};
      auto content = store::select_target_set_version_content(tx, tenant_, set, (*v)->version);
      if (!content) return std::unexpected(content.error());
      return content->value_or(std::vector<store::Endpoint>{});
    });
    return read;
  }

  // The user and password must stay equal to the username in config() and the credential the tests
  // post.
  FakeWapi grid_{"api", PASSWORD};
  // Empty until SetUp fills it, as it needs management_; the helpers dereference it unchecked.
  std::optional<AdminSession> admin_;
};

TEST_F(InfobloxServed, SavesRefuseWhatCannotRun) {
  struct Case {
    json::object config;
    // Whether the request carries the password; without it the key is left out altogether.
    bool credential;
    std::string code, detail;
  };
  auto stranger = config(R"(["10.0.0.0/16"])");
  stranger["grants"].as_array()[0].as_object()["team"] = "dev";
  auto bad_url = config(R"([])");
  bad_url["url"] = "http://gm/wapi/v2";
  // The first case lacks a password as well, yet expects the url error, so the config is judged
  // before the credential. The last sends a password, leaving the unknown team as its only fault.
  const std::vector<Case> cases = {
      {bad_url, false, "connection.config", "url is https://<grid master>/wapi/v<version>"},
      {config(R"(["10.0.0.0/16"])"), false, "connection.credential",
       "an Infoblox connection needs the WAPI user's password"},
      {stranger, true, "connection.grant", "no team dev"},
  };
  for (const auto& c : cases) {
    json::object body{{"name", "ipam"}, {"kind", "infoblox"}, {"config", c.config}};
    if (c.credential) body["credential"] = PASSWORD;
    auto created = ask("POST", "/api/v1/connections", json::serialize(body));
    ASSERT_EQ(created.status, 422) << created.body;
    const auto problem = json::parse(created.body);
    EXPECT_EQ(problem.at("code"), c.code.c_str());
    EXPECT_EQ(problem.at("detail"), c.detail.c_str());
  }
}

// The steps build on each other in order: every run starts from the connection, spec and stored
// version the earlier ones left.
TEST_F(InfobloxServed, RunsWriteTheGridsAddressesIntoTheTargetSet) {
  json::object body{{"name", "ipam"}, {"kind", "infoblox"}, {"config", config(R"(["10.0.0.0/16"])")},
                    {"credential", PASSWORD}};
  auto created = ask("POST", "/api/v1/connections", json::serialize(body));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body.find(PASSWORD), std::string::npos);
  const std::string id(json::parse(created.body).at("id").as_string());

  // Without a set the run only tests the grid.
  auto tested = run(id);
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0].at("state"), "applied") << json::serialize(tested[0]);
  EXPECT_TRUE(tested[0].at("target_set").is_null());

  write_spec_files(*pool_, tenant_,
                   {{"targets/web.toml",
                     targets_toml("web", R"({ connection = "ipam", object = "ipv4address", networks = ["10.0.0.0/24"] })")}});
  auto first = run(id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("state"), "applied") << json::serialize(first[0]);
  EXPECT_EQ(first[0].at("target_set"), "web");
  EXPECT_EQ(first[0].at("effect").at("targets").at("version"), 1);
  EXPECT_EQ(first[0].at("effect").at("targets").at("count"), 2);
  auto endpoints = latest("web");
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].address, "10.0.0.5");
  EXPECT_EQ(endpoints[0].name, "web-1.example");
  EXPECT_EQ(json::serialize(endpoints[0].attrs), R"({"site":"ber"})");
  auto shown = ask("GET", "/api/v1/targets/web");
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_NE(shown.body.find("\"10.0.0.5\""), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find("\"10.0.0.9\""), std::string::npos) << shown.body;
  // The WAPI user's password went to the grid only as Basic credentials.
  for (const auto& request : grid_.requests()) EXPECT_EQ(request.target.find(PASSWORD), std::string::npos);

  // The same answer again: applied, no new version.
  auto second = run(id);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("state"), "applied");
  // An unchanged result is recognised by the absent key; reading it with at() would throw instead.
  EXPECT_FALSE(second[0].at("effect").at("targets").as_object().contains("version"))
      << json::serialize(second[0]);
  EXPECT_EQ(version_texts("web"), (std::vector<std::string>{"v1 2"}));

  // The grant narrowed under the set: the next run fails and keeps the list.
  auto narrowed = ask("PATCH", "/api/v1/connections/" + id,
                      json::serialize(json::object{{"config", config(R"(["10.9.0.0/16"])")}}));
  ASSERT_EQ(narrowed.status, 200) << narrowed.body;
  auto refused = run(id);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("state"), "failed");
  EXPECT_EQ(refused[0].at("error"), "network 10.0.0.0/24 is outside the networks granted to team ops");
  EXPECT_EQ(version_texts("web"), (std::vector<std::string>{"v1 2"}));
}

TEST_F(InfobloxServed, HostRecordsAreKeptOnlyWithinTheGrantedNames) {
  // The source pattern web-* matches both names, but the granted web-? allows exactly one
  // character after the dash: web-1 fits, web-10 does not.
  grid_.set_hosts({json::parse(R"({"name":"web-1","view":"default","ipv4addrs":[{"ipv4addr":"10.0.0.1"}]})"),
                   json::parse(R"({"name":"web-10","view":"default","ipv4addrs":[{"ipv4addr":"10.0.0.10"}]})")});
  // No networks are granted here, so the host is kept on the strength of its name alone.
  json::object body{{"name", "ipam"},
                    {"kind", "infoblox"},
                    {"config", config("[]", R"(["web-?"])")},
                    {"credential", PASSWORD}};
  auto created = ask("POST", "/api/v1/connections", json::serialize(body));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(json::parse(created.body).at("id").as_string());
  // Neither host record has extattrs, so the site path finds nothing in them, and the run must
  // still apply.
  write_spec_files(*pool_, tenant_,
                   {{"targets/hosts.toml",
                     targets_toml("hosts", R"({ connection = "ipam", object = "record:host", name = "web-*" })",
                                  "extattrs.Site")}});
  auto ran = run(id);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].at("state"), "applied") << json::serialize(ran[0]);
  auto endpoints = latest("hosts");
  // A host outside the granted names is dropped while the run succeeds, unlike a source network
  // outside the grant, which fails the whole run.
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].name, "web-1");
}

}  // namespace
}  // namespace td::taldrin
