// Connections changed, run, decided and deleted with taldctl against the
// real `taldrin serve`, and a pushed target set filled through the API:
// limits updated, a token file outside the allowed ones refused, run now
// refused for an inventory and failed honestly for a kind whose runs this
// server does not perform, held pushes applied and discarded, decisions
// kept to who may make them, and a delete that takes its labels along.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "testing/api_app.hpp"
#include "testing/fake_wapi.hpp"
#include "testing/store_pool.hpp"
#include "testing/taldctl_program.hpp"

namespace td::taldctl {
namespace {

using namespace td::testing;
using ::testing::HasSubstr;

// Starts no server by itself: each test calls serve_with_admin_token first, since one of them
// needs settings of its own. The tests act through taldctl and the API and check the stored rows
// with count.
class ConnectionRoad : public ClientProgramTest {
 protected:
  // Parsing with an error code turns output that is not JSON into a test failure showing both
  // streams. The value is then null, and a caller's at() on it throws.
  boost::json::value json_of(const RunResult& run) {
    boost::system::error_code ec;
    auto value = boost::json::parse(run.out, ec);
    EXPECT_FALSE(ec) << run.out << run.err;
    return value;
  }
  // Needs a run printed with -o json; the id is what connection apply and discard take.
  std::string run_id(const RunResult& run) {
    return std::string(json_of(run).at("id").as_string());
  }
  // The served API with the administrator's token, or another's.
  HttpReply api(std::string method, const std::string& path, std::string body = {},
                std::string content_type = "application/json", const std::string* token = nullptr) {
    // An empty body is sent as no body at all, while the Content-Type header goes out either way.
    // A null token means the administrator's.
    return http_fetch(server_url_ + path,
                      {.method = std::move(method),
                       .headers = {"Authorization: Bearer " + (token ? *token : token_),
                                   "Content-Type: " + content_type},
                       .body = body.empty() ? std::nullopt : std::optional<std::string>(body)});
  }
  // Takes any query that yields one integer, such as max(version) below. A failed query gives -1,
  // which matches none of the expected values.
  std::int64_t count(std::string_view query) {
    auto pool = open_store_pool(*db_);
    auto n = store::transact(pool, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<std::int64_t>(query); });
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  }
};

// The steps build on one another, so their order matters. The inventory's rack labels go from two
// to one when the held push is applied, back to two with the next push, stay at two through the
// discard, and end at none with the delete.
TEST_F(ConnectionRoad, UpdateRunDecideAndDelete) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);

  // Both label keys that the pushed records carry are listed here, so env and rack are the labels
  // the later steps gain and lose.
  spit(dir_ / "cmdb.json",
       R"({"name":"cmdb","kind":"inventory","config":{"match":"name"},)"
       R"("label_keys":["env","rack"]})");
  ASSERT_EQ(taldctl({"connection", "create", "cmdb.json"}).status, 0);
  spit(dir_ / "first.json",
       R"({"records":[{"key":"web1","labels":{"env":"prod","rack":"r1"}},)"
       R"({"key":"web2","labels":{"env":"prod","rack":"r2"}}]})");
  auto first = taldctl({"-o", "json", "inventory", "push", "cmdb", "first.json"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // No hosts exist yet, so each of the two records creates one.
  EXPECT_EQ(json_of(first).at("effect").at("hosts_created"), 2);

  // The matched record's empty name is a problem of its own; the run applies.
  spit(dir_ / "blank.json",
       R"({"records":[{"key":"web1","name":"","labels":{"env":"prod","rack":"r1"}},)"
       R"({"key":"web2","labels":{"env":"prod","rack":"r2"}}]})");
  auto blank = taldctl({"-o", "json", "inventory", "push", "cmdb", "blank.json"});
  ASSERT_EQ(blank.status, 0) << blank.out << blank.err;
  const auto blank_run = json_of(blank);
  EXPECT_EQ(blank_run.at("state"), "applied");
  ASSERT_EQ(blank_run.at("effect").at("problems").as_array().size(), 1u) << blank.out;
  EXPECT_EQ(blank_run.at("effect").at("problems").at(0).at("code"), "invalid");
  EXPECT_EQ(blank_run.at("effect").at("problems").at(0).at("key"), "web1");
  // The record keeps its labels: it counts once.
  EXPECT_EQ(blank_run.at("effect").at("records"), 2) << blank.out;

  // Update changes the limits: no host may lose a label now.
  spit(dir_ / "strict.json", R"({"limits":{"hosts_losing_labels":0}})");
  // The file holds the limits alone. The held pushes further down depend on this zero: one host
  // losing one label is already too many.
  auto updated = taldctl({"-o", "json", "connection", "update", "cmdb", "strict.json"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(json_of(updated).at("limits").at("hosts_losing_labels"), 0);

  // A Vault login may not read any file the admin names.
  spit(dir_ / "vault.json",
       R"({"name":"vault","kind":"vault","config":{"url":"https://vault.example",)"
       R"("auth":{"method":"kubernetes","role":"taldrin"}}})");
  // Without a token_path the same login is accepted, so the refusal below is down to the path.
  ASSERT_EQ(taldctl({"connection", "create", "vault.json"}).status, 0);
  spit(dir_ / "environ.json",
       R"({"config":{"url":"https://vault.example","auth":{"method":"kubernetes",)"
       R"("role":"taldrin","token_path":"/proc/self/environ"}}})");
  auto environ = taldctl({"connection", "update", "vault", "environ.json"});
  EXPECT_NE(environ.status, 0);
  EXPECT_THAT(environ.err, HasSubstr("connection.config")) << environ.out;
  EXPECT_THAT(environ.err, HasSubstr("/proc/self/environ"));
  // The refused path must not reach the stored configuration, not even beside an error answer.
  EXPECT_EQ(count("SELECT count(*) FROM connection WHERE config::text LIKE '%environ%'"), 0);

  // Inventories run on pushes only; a Git connection's run is queued and
  // ends failed, since its repository cannot be reached.
  auto inventory_run = taldctl({"connection", "run", "cmdb"});
  EXPECT_NE(inventory_run.status, 0);
  EXPECT_THAT(inventory_run.err, HasSubstr("connection.kind")) << inventory_run.out;
  spit(dir_ / "repo.json",
       R"({"name":"repo","kind":"git","config":{"url":"https://git.example/spec.git"},"credential":"tok"})");
  // Creating the connection succeeds although .example names are reserved and lead to no real
  // host; the failure shows up when it runs.
  ASSERT_EQ(taldctl({"connection", "create", "repo.json"}).status, 0);
  auto queued = api("POST", "/api/v1/connections/repo/run");
  // The API answers 202 at once and points to the operation; the taldctl command below waits for
  // the end instead.
  ASSERT_EQ(queued.status, 202) << queued.body;
  EXPECT_THAT(queued.header("location"), HasSubstr("/api/v1/operations/"));
  auto git_run = taldctl({"connection", "run", "repo"});
  // Status 3 tells a run that was accepted but did not succeed; the held pushes below end with it
  // too.
  EXPECT_EQ(git_run.status, 3) << git_run.out << git_run.err;
  // Both requests may share the one queued operation.
  EXPECT_EQ(count("SELECT count(*) FROM operation WHERE kind = 'connection.run' AND "
                  "state <> 'failed'"),
            0);
  // At least one rather than exactly two, since the second request may have joined the first one's
  // operation. The code shows it failed for the unreachable repository.
  EXPECT_GE(count("SELECT count(*) FROM operation WHERE kind = 'connection.run' AND "
                  "error::text LIKE '%connection.unavailable%'"),
            1);

  // web2 loses its rack: held; the admin applies it.
  spit(dir_ / "less.json",
       R"({"records":[{"key":"web1","labels":{"env":"prod","rack":"r1"}},)"
       R"({"key":"web2","labels":{"env":"prod"}}]})");
  auto held = taldctl({"-o", "json", "inventory", "push", "cmdb", "less.json"});
  // web2 had rack r2 and now has env alone: one host losing labels against a limit of zero, so the
  // push is held.
  ASSERT_EQ(held.status, 3) << held.out << held.err;
  EXPECT_EQ(json_of(held).at("state"), "held");
  auto applied = taldctl({"-o", "json", "connection", "apply", "cmdb", run_id(held)});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  // The limit is still zero; the administrator's decision carries the held run past it, and the
  // effect reports the one host that lost a label.
  EXPECT_EQ(json_of(applied).at("state"), "applied");
  EXPECT_EQ(json_of(applied).at("effect").at("hosts_losing_labels"), 1);
  // web1's rack is the one left.
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE key = 'rack' AND source = 'inventory'"),
            1);

  // Another held push is discarded; a second decision finds it decided.
  auto held_again = taldctl({"-o", "json", "inventory", "push", "cmdb", "first.json"});
  ASSERT_EQ(held_again.status, 0) << held_again.out << held_again.err;  // gains only
  // Measured against the labels just restored, web1 loses its rack and web2 is missing from the
  // list, so this push is held as well.
  spit(dir_ / "none.json", R"({"records":[{"key":"web1","labels":{"env":"prod"}}]})");
  auto to_discard = taldctl({"-o", "json", "inventory", "push", "cmdb", "none.json"});
  ASSERT_EQ(to_discard.status, 3) << to_discard.out << to_discard.err;
  // Kept because both decisions below name the same run.
  const std::string discard_id = run_id(to_discard);
  auto discarded = taldctl({"-o", "json", "connection", "discard", "cmdb", discard_id});
  ASSERT_EQ(discarded.status, 0) << discarded.out << discarded.err;
  EXPECT_EQ(json_of(discarded).at("state"), "discarded");
  // The second decision is the opposite of the first: applying a run that was discarded is refused
  // rather than bringing it back.
  auto twice = taldctl({"connection", "apply", "cmdb", discard_id});
  EXPECT_NE(twice.status, 0);
  EXPECT_THAT(twice.err, HasSubstr("connection.run_not_held")) << twice.out;
  // Still both racks: neither the discard nor the refused apply touched the labels.
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE key = 'rack' AND source = 'inventory'"),
            2);

  // Only a tenant admin deletes; the delete takes the inventory labels.
  auto account = api("POST", "/api/v1/service-accounts", R"({"name":"ops"})");
  ASSERT_EQ(account.status, 201) << account.body;
  // The binding and the token below both refer to the account by this id.
  const std::string account_id(boost::json::parse(account.body).at("id").as_string());
  // The role comes from this binding, not from the token. A service account is bound with the
  // subject kind user.
  auto bound = api("POST", "/api/v1/role-bindings",
                   R"({"subject_kind":"user","subject_id":")" + account_id +
                       R"(","role":"operator","scope":{"tenant":true}})");
  ASSERT_EQ(bound.status, 201) << bound.body;
  auto narrow = api("POST", "/api/v1/tokens",
                    R"({"name":"ops","service_account_id":")" + account_id + R"("})");
  ASSERT_EQ(narrow.status, 201) << narrow.body;
  // The token's text is taken from the answer that created it, to be sent as the bearer token.
  const std::string operator_token(boost::json::parse(narrow.body).at("token").as_string());
  // The operator reads and pushes, but does not delete.
  EXPECT_EQ(api("GET", "/api/v1/connections/cmdb", {}, "application/json", &operator_token).status,
            200);
  // 403 and not 404: the operator could read this connection just above, so it is the deletion
  // that is refused.
  EXPECT_EQ(api("DELETE", "/api/v1/connections/cmdb", {}, "application/json", &operator_token)
                .status,
            403);
  auto deleted = taldctl({"connection", "delete", "cmdb"});
  ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_EQ(api("GET", "/api/v1/connections/cmdb").status, 404);
  // Counts every key, so the env labels must be gone along with the racks.
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE source = 'inventory'"), 0);
}

// Follows the versions of one target set: a dry run writes none, the first push writes version 1,
// the same list again adds none, a held push adds none, and applying it writes version 2.
TEST_F(ConnectionRoad, PushedTargetSetTakesItsTargetsThroughItsGuards) {
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token());
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  spit(dir_ / "cmdb.json", R"({"name":"cmdb","kind":"inventory"})");
  ASSERT_EQ(taldctl({"connection", "create", "cmdb.json"}).status, 0);
  // The target set below names this team as its owner.
  ASSERT_EQ(api("POST", "/api/v1/teams", R"({"slug":"ops","display_name":"Ops"})").status, 201);

  // The set fed by the connection's pushes, merged into the spec.
  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  // The attribute rack is filled from the pushed column of the same name, which the CSV header
  // below carries.
  spit(dir_ / "work" / "targets" / "web.toml",
       "apiVersion = \"v1\"\nkind = \"Targets\"\n\n[metadata]\nname = \"web\"\nowner = \"ops\"\n\n"
       "[spec]\nattrs = { rack = \"rack\" }\nsource = { connection = \"cmdb\" }\n");
  // Submit and merge run inside the pulled directory. The merge has to come before the pushes,
  // which address the set web by name.
  auto submitted = taldctl_in(dir_ / "work", {"changeset", "submit", "-m", "Web targets"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
  auto merged = taldctl_in(dir_ / "work", {"changeset", "merge"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;

  std::string ten = "address,name,rack\n";
  for (int i = 1; i <= 10; ++i)
    ten += "10.0.0." + std::to_string(i) + ",web" + std::to_string(i) + ",r1\n";
  const std::string csv = "text/csv";

  auto preview = api("POST", "/api/v1/targets/web/push?dry_run=true", ten, csv);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(boost::json::parse(preview.body).at("effect").at("targets").at("added"), 10);
  // The dry run counted ten additions, yet nothing was stored; it also answers 200, where a real
  // push answers 201.
  EXPECT_EQ(count("SELECT count(*) FROM target_set_version"), 0);

  auto pushed = api("POST", "/api/v1/targets/web/push", ten, csv);
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  const auto run = boost::json::parse(pushed.body);
  EXPECT_EQ(run.at("state"), "applied");
  EXPECT_EQ(run.at("effect").at("targets").at("version"), 1);
  // The same list again writes no version.
  ASSERT_EQ(api("POST", "/api/v1/targets/web/push", ten, csv).status, 201);
  // The repeated push was answered 201 like the first, so the version count is what shows that
  // nothing changed.
  EXPECT_EQ(count("SELECT count(*) FROM target_set_version"), 1);

  // Four of ten removed is more than the set allows (max(10 × 20 % , 3)).
  std::string six = "address,name,rack\n";
  // Keeps web1 to web6, so web7 to web10 would go: four removals, where 20 % of ten is 2 and the
  // floor of 3 is the larger bound.
  for (int i = 1; i <= 6; ++i)
    six += "10.0.0." + std::to_string(i) + ",web" + std::to_string(i) + ",r1\n";
  auto held = api("POST", "/api/v1/targets/web/push", six, csv);
  // A held push is answered 201 like an applied one; the state in the body tells them apart.
  ASSERT_EQ(held.status, 201) << held.body;
  const auto held_run = boost::json::parse(held.body);
  EXPECT_EQ(held_run.at("state"), "held");
  EXPECT_EQ(held_run.at("exceeded"), boost::json::array({"targets_removed"}));
  // The held list is not in force: version 1 is still the only one.
  EXPECT_EQ(count("SELECT count(*) FROM target_set_version"), 1);

  // The run of a target set is decided under the connection that feeds it, with the same command
  // as an inventory's run.
  auto applied = taldctl(
      {"-o", "json", "connection", "apply", "cmdb", std::string(held_run.at("id").as_string())});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  const auto decided = boost::json::parse(applied.out);
  EXPECT_EQ(decided.at("state"), "applied");
  EXPECT_EQ(decided.at("effect").at("targets").at("version"), 2);
  EXPECT_EQ(count("SELECT max(version) FROM target_set_version WHERE name = 'web'"), 2);
  // The applied version holds the six targets of the held push, not the ten before it.
  EXPECT_EQ(count("SELECT count FROM target_set_version WHERE name = 'web' AND version = 2"), 6);
}

// An Infoblox connection feeding two target sets: a run writes one run
// per set; `connection run` reports the latest, `connection runs` lists
// both.
TEST_F(ConnectionRoad, ARunOfAConnectionWithTwoTargetSetsReportsTheLatestRun) {
  // The user name and password must match the username and credential in ipam.json below.
  FakeWapi grid("api", "wapi-pass-51c2");
  grid.set_networks({boost::json::parse(
      R"({"network":"10.0.0.0/24","network_view":"default","extattrs":{"Site":{"value":"ber"}}})")});
  grid.set_addresses({boost::json::parse(
      R"({"ip_address":"10.0.0.5","names":["web-1.example"],"types":["HOST"],"status":"USED",)"
      R"("network_view":"default"})")});
  // The grid lives on the loopback.
  ASSERT_NO_FATAL_FAILURE(serve_with_admin_token("[egress]\ndeny = []\nown_networks = false\n"));
  ASSERT_EQ(taldctl({"login", "--server", server_url_}, token_ + "\n").status, 0);
  ASSERT_EQ(api("POST", "/api/v1/teams", R"({"slug":"ops","display_name":"Ops"})").status, 201);
  spit(dir_ / "ipam.json",
       boost::json::serialize(boost::json::object{
           {"name", "ipam"},
           {"kind", "infoblox"},
           {"credential", "wapi-pass-51c2"},
           {"config", {{"url", grid.url()},
                       {"username", "api"},
                       {"ca_pem", grid.ca_pem()},
                       {"grants", boost::json::array{{{"team", "ops"},
                                                      {"network_views", {"default"}},
                                                      {"networks", {"10.0.0.0/16"}},
                                                      {"names", boost::json::array()}}}}}}}));
  auto created = taldctl({"connection", "create", "ipam.json"});
  ASSERT_EQ(created.status, 0) << created.out << created.err;

  ASSERT_EQ(taldctl({"spec", "pull", "work"}).status, 0);
  // The two sets differ in name alone, so one run finds the same address for both. Doubled braces
  // are how fmt writes a literal brace.
  for (const char* set : {"web", "db"})
    spit(dir_ / "work" / "targets" / (std::string(set) + ".toml"),
         fmt::format("apiVersion = \"v1\"\nkind = \"Targets\"\n\n[metadata]\nname = \"{}\"\n"
                     "owner = \"ops\"\n\n[spec]\nattrs = {{ site = \"network.extattrs.Site\" }}\n"
                     "source = {{ connection = \"ipam\", object = \"ipv4address\", "
                     "networks = [\"10.0.0.0/24\"] }}\n",
                     set));
  // One changeset brings in both sets, so the first run already feeds the two of them.
  auto submitted = taldctl_in(dir_ / "work", {"changeset", "submit", "-m", "Targets from IPAM"});
  ASSERT_EQ(submitted.status, 0) << submitted.out << submitted.err;
  auto merged = taldctl_in(dir_ / "work", {"changeset", "merge"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;

  // The report of the run written last, the second set's.
  auto ran = taldctl({"connection", "run", "ipam"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, ::testing::StartsWith("run: "));
  // The loop above wrote web's file first, yet web's run is the later one: the order of runs does
  // not follow the order in which the files were written.
  EXPECT_THAT(ran.out, ::testing::ContainsRegex("\ntarget set: +web\n"));
  // The other set's run is left out of the report, though the listing below counts it.
  EXPECT_THAT(ran.out, ::testing::Not(::testing::ContainsRegex("target set: +db\n")));
  // This is a second real run, not another view of the first; it adds two more runs to the
  // listing.
  auto as_json = taldctl({"-o", "json", "connection", "run", "ipam"});
  ASSERT_EQ(as_json.status, 0) << as_json.out << as_json.err;
  const auto run = json_of(as_json);
  EXPECT_EQ(run.at("target_set"), "web") << as_json.out;
  EXPECT_EQ(run.at("state"), "applied") << as_json.out;

  // The runs listing holds the runs of both sets.
  auto listed = taldctl({"connection", "runs", "ipam"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::ContainsRegex(
                              "^ID +TRIGGER +STATE +HOSTS +AGENTS +EXCEEDED +CREATED\n"));
  // Counts the rows by their trigger: each round cuts the text just past the next "manual", six
  // letters long, until none is left.
  std::ptrdiff_t manual = 0;
  for (std::string_view rest = listed.out; rest.find("manual") != std::string_view::npos;
       rest.remove_prefix(rest.find("manual") + 6))
    ++manual;
  // Two commands times two sets. The second command found the same address again, and its runs are
  // listed all the same.
  EXPECT_EQ(manual, 4) << listed.out;  // two runs of each set
}

}  // namespace
}  // namespace td::taldctl
