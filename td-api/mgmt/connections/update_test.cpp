// Changing and deleting connections through the management application.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/json_write.hpp"
#include "testing/connection_app.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using core::Uuid;

// Sends requests through the application, then compares the reply with the database rows and the
// audit details. audit_details lists the newest record first, and the tests index it that way.
class ConnectionChange : public testing::ConnectionAppTest {
 protected:
  // Without a caller the request is the admin's. The target goes into the path as it stands, so an
  // id and a plain name both work.
  testing::HttpReply patch(std::string_view target, std::string body,
                           const testing::SeededCaller* caller = nullptr) {
    return send(
        "PATCH", "/api/v1/connections/" + std::string(target),
        {(caller ? *caller : admin_).bearer(), "Content-Type: application/merge-patch+json"},
        std::move(body));
  }
  testing::HttpReply remove(std::string_view target,
                            const testing::SeededCaller* caller = nullptr) {
    return send("DELETE", "/api/v1/connections/" + std::string(target),
                {(caller ? *caller : admin_).bearer()});
  }
  std::int64_t count(std::string_view query) { return value<std::int64_t>(query); }
  std::string text(std::string_view query) { return value<std::string>(query); }
};

TEST_F(ConnectionChange, MembersGivenReplaceTheStoredOnesWhole) {
  const auto id = create_connection(
      R"({"name":"cmdb","kind":"inventory","limits":{"hosts_losing_labels":5,"members_removed":1}})");
  // No WHERE is needed while the test has created a single connection.
  const auto before = text("SELECT updated_at::text FROM connection");

  // Settings and limits are not merged member by member.
  auto changed = patch(id, R"({"limits":{"agents_changed_min":3},"enabled":false,"config":null})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto view = json::parse(changed.body);
  // The limits stored at creation were 5 and 1 for hosts_losing_labels and members_removed. The
  // view now shows 50 and 10, so members left out of the patch fall back to defaults and do not
  // keep their old values.
  EXPECT_EQ(core::to_json_text(view.at("limits")),
            R"({"agents_changed_percent":10.0,"agents_changed_min":3,"hosts_losing_labels":50,)"
            R"("members_removed":10})");
  EXPECT_EQ(view.at("enabled"), false);
  // The row holds just the member given; the defaults seen above are filled in for the view and
  // not stored.
  EXPECT_EQ(text("SELECT limits::text FROM connection"), R"({"agents_changed_min": 3})");
  EXPECT_NE(text("SELECT updated_at::text FROM connection"), before);

  // By name too; an empty body changes nothing but is still recorded.
  auto empty = patch("cmdb", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  const auto details = audit_details("connection.update");
  ASSERT_EQ(details.size(), 2u);
  // The first entry belongs to the empty patch. The second lists limits and enabled but no config,
  // so `"config":null` counts as settings not given.
  EXPECT_EQ(details[0], json::object());
  EXPECT_EQ(details[1], json::parse(R"({"limits":{"agents_changed_min":3},"enabled":false})"));
}

TEST_F(ConnectionChange, RefusalsLeaveTheConnectionAsItWas) {
  const auto id = create_connection(R"({"name":"cmdb","kind":"inventory","label_keys":["env"]})");
  // Owns `site`, so that a patch asking for that key on cmdb has something to collide with.
  create_connection(R"({"name":"other","kind":"inventory","label_keys":["site"]})");
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::string answer;  // "status code detail", or the status alone
  };
  // The cases run one after another on the same connection with nothing reset between them, so the
  // checks after the loop cover what all of them together left behind.
  const Case cases[] = {
      {"a member it does not declare", id, R"({"name":"x"})", "400"},
      {"a credential that is no text", id, R"({"credential":1})", "400"},
      {"limits with an unknown key", id, R"({"limits":{"x":1}})",
       "422 connection.limits invalid limit x"},
      {"inventory settings it does not take", id, R"({"config":{"nope":1}})", "422"},
      {"settings whose last value of a key is refused", id,
       R"({"config":{"owners":true,"owners":"yes"}})", "422"},
      {"settings whose earlier member is refused first", id,
       R"({"config":{"host_kind":"vm","owners":true,"owners":false}})",
       R"(422 connection.config inventory config takes match, host_kind and owners; "host_kind" is invalid)"},
      {"a key given twice in settings of no connection", "nope", R"({"config":{"a":1,"a":2}})",
       "404 not_found connection not found"},
      // The label keys come last: settings, limits and credential had passed.
      {"a key another connection owns", id,
       R"({"config":{"owners":true},"credential":"c","label_keys":["site"]})",
       "409 connection.key_taken another connection owns label key site"},
      {"no such connection", "nope", "{}", "404 not_found connection not found"},
  };
  for (const auto& c : cases) {
    auto reply = patch(c.target, c.body);
    // An answer of three characters, such as "422", is compared with the status alone; a longer
    // one is compared with the whole text from problem().
    const std::string got = c.answer.size() == 3 ? std::to_string(reply.status) : problem(reply);
    EXPECT_EQ(got, c.answer) << c.what << ": " << reply.body;
  }
  // The case with the taken key had valid settings and a credential, and patch_connection writes
  // both before it looks at label keys. An empty config and no sealed value show that those writes
  // were undone with the refusal.
  EXPECT_EQ(text("SELECT config::text FROM connection WHERE name = 'cmdb'"), "{}");
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value"), 0);
  EXPECT_EQ(text("SELECT string_agg(key, ',') FROM connection_label_key l JOIN connection c "
                 "ON c.id = l.connection_id WHERE c.name = 'cmdb'"),
            "env");
  // An operator may run connections but not change them; the gate answers
  // before the body is read.
  EXPECT_EQ(patch(id, "not json", &operator_).status, 403);
  // The audit record is appended with the commit, so a refused patch leaves none.
  EXPECT_TRUE(audit_details("connection.update").empty());
}

// The owners rule is part of the settings: checked with them, before the
// limits and anything written.
TEST_F(ConnectionChange, TheOwnersRuleIsCheckedWithTheSettings) {
  const auto id = create_connection(R"({"name":"cmdb","kind":"inventory"})");
  // The holder of the owners setting; cmdb starts without it and is refused when it asks for it.
  const auto owners = create_connection(R"({"name":"owners","kind":"inventory","config":{"owners":true}})");
  struct Case {
    std::string target;
    std::string body;
    std::string answer;
  };
  // The invalid limit `x` serves as a marker for the order of checks. With owners true on cmdb the
  // 409 comes back, so the owners rule ran before the limits; with owners false the rule lets it
  // pass and the 422 for the limit appears.
  const Case cases[] = {
      {id, R"({"config":{"owners":true},"limits":{"x":1}})",
       "409 connection.owners_taken connection owners sets owners already"},
      {id, R"({"config":{"owners":true},"credential":"c","limits":{"agents_changed_min":1}})",
       "409 connection.owners_taken connection owners sets owners already"},
      {id, R"({"config":{"owners":false},"limits":{"x":1}})",
       "422 connection.limits invalid limit x"},
      // Its own setting is no other's.
      {owners, R"({"config":{"owners":true},"limits":{"x":1}})",
       "422 connection.limits invalid limit x"},
  };
  for (const auto& c : cases) {
    auto reply = patch(c.target, c.body);
    EXPECT_EQ(problem(reply), c.answer) << c.body << ": " << reply.body;
  }
  EXPECT_EQ(text("SELECT config::text FROM connection WHERE name = 'cmdb'"), "{}");
  // The second case carried a credential, which must not have been sealed before the owners rule
  // refused the patch.
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value"), 0);
  // The same patch without the bad limit goes through, as the rule leaves out the connection being
  // changed.
  EXPECT_EQ(patch(owners, R"({"config":{"owners":true}})").status, 200);
}

TEST_F(ConnectionChange, TheCredentialIsRotatedInPlaceOrRemoved) {
  const auto id = create_connection(R"({"name":"cmdb","kind":"inventory","credential":"one"})");
  // Kept to show below that a rotation leaves the connection pointing at the same sealed row.
  const auto sealed = text("SELECT credential_id::text FROM connection");

  ASSERT_EQ(patch(id, R"({"credential":""})").status, 200);
  EXPECT_EQ(text("SELECT credential_id::text FROM connection"), sealed);  // the same row
  // Still one row: the new text replaces the sealed value and does not add a second beside it.
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value"), 1);

  auto removed = patch(id, R"({"credential":null})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body).at("credential_set"), false);
  // The sealed row itself is gone, not just the connection's reference to it.
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value"), 0);
  // Removing what is not there is still said.
  ASSERT_EQ(patch(id, R"({"credential":null})").status, 200);
  const auto details = audit_details("connection.update");
  ASSERT_EQ(details.size(), 3u);
  // Newest first: two removals, then the rotation. The second removal found no stored credential
  // and deleted nothing, yet a null in the patch is enough for the detail to be written.
  EXPECT_EQ(details[0], json::parse(R"({"credential":"removed"})"));
  EXPECT_EQ(details[1], json::parse(R"({"credential":"removed"})"));
  EXPECT_EQ(details[2], json::parse(R"({"credential":"rotated"})"));
  // The text given at creation must not turn up in any update record; the details name what
  // happened to the credential, not its value.
  for (const auto& row : details) EXPECT_EQ(core::to_json_text(row).find("one"), std::string::npos);
}

TEST_F(ConnectionChange, KeysGivenUpTakeTheirInventoryLabelsFromEveryHost) {
  const auto id =
      create_connection(R"({"name":"cmdb","kind":"inventory","label_keys":["env","rack"]})");
  // Gives web1 two inventory labels, env and rack, and web2 one, env.
  ASSERT_EQ(push_records(id, R"({"records":[{"key":"web1","labels":{"env":"prod","rack":"r1"}},)"
                             R"({"key":"web2","labels":{"env":"dev"}}]})")
                .status,
            201);
  // A manual label of the same key is no inventory label: it stays.
  sql("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
      "SELECT tenant_id, id, 'manual', 'env', 'kept' FROM host WHERE name = 'web2'");

  // Keeping the keys it owns removes nothing.
  ASSERT_EQ(patch(id, R"({"label_keys":["rack","env","rack"]})").status, 200);
  // Two labels on web1 and one on web2 make 3, so the patch removed none, although it named the
  // keys in another order and one of them twice.
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE source = 'inventory'"), 3);

  // Owned are env and rack, given is rack, so env is the key released.
  auto reply = patch(id, R"({"label_keys":["rack"]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body).at("label_keys"), json::parse(R"(["rack"])"));
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE source = 'inventory' AND key = 'env'"), 0);
  // web2 had env from two sources. With the inventory one gone, the manual value shows in the
  // host's merged labels.
  EXPECT_EQ(text("SELECT labels->>'env' FROM host WHERE name = 'web2'"), "kept");
  // web1 had env from the inventory alone, so the key disappears from its merged labels. Here `?`
  // is the PostgreSQL test for a key in a jsonb object.
  EXPECT_EQ(count("SELECT count(*) FROM host WHERE labels ? 'env' AND name = 'web1'"), 0);
  const auto details = audit_details("connection.update");
  // Both hosts count, web2 too, because it lost an inventory label even though it still shows a
  // manual env.
  EXPECT_EQ(details.at(0),
            json::parse(R"({"labels_removed":{"keys":["env"],"hosts":2},"label_keys":["rack"]})"));
  // The earlier patch gave rack, env, rack and is recorded sorted and without the repeat. It has
  // no labels_removed, which is written only when keys were given up.
  EXPECT_EQ(details.at(1), json::parse(R"({"label_keys":["env","rack"]})"));
}

// New settings with a key given twice are refused by the kind's reader,
// in its words and where its reading meets the repeat; the stored
// settings stay.
TEST_F(ConnectionChange, ARepeatedSettingIsTheKindsReadersRefusal) {
  const auto git = create_connection(
      R"({"name":"repo","kind":"git","config":{"url":"https://git.example/r"},"credential":"t"})");
  const auto grafana = create_connection(
      R"({"name":"rules","kind":"grafana","config":{"url":"https://g.example",)"
      R"("datasource":"prom"},"credential":"t"})");
  struct Case {
    std::string target;
    std::string config;
    std::string answer;
  };
  // A boost::json object holds one value per key, so a repeat can be told only from the settings
  // as written. The answers also fix the order of reading: in the last case `nope` stands before
  // the second datasource and is refused first, while in the third the repeated branch is named
  // before the http URL or the value `..` is complained of.
  const Case cases[] = {
      {git, R"({"url":"https://git.example/a","url":"https://git.example/b"})",
       "422 connection.config git config: duplicate field `url`"},
      // The first occurrence is read when it is met.
      {git, R"({"url":5,"url":"https://git.example/b"})",
       "422 connection.config git config: invalid type: integer `5`, expected a string"},
      // Checks made once the keys are read come after the repeat.
      {git, R"({"url":"http://git.example/a","branch":"main","branch":"..","url":"x"})",
       "422 connection.config git config: duplicate field `branch`"},
      {grafana, R"({"url":"https://g.example","datasource":"prom","datasource":"p2"})",
       "422 connection.config grafana config: duplicate field `datasource`"},
      {grafana, R"({"url":"https://g.example","nope":1,"datasource":"a","datasource":"b"})",
       "422 connection.config grafana config: unknown field `nope`, expected one of `url`, "
       "`datasource`, `folder`, `interval`, `ca_pem`"},
  };
  // Each config is set into the body as raw text; building it as a JSON object first would lose
  // the repeated key.
  for (const auto& c : cases)
    EXPECT_EQ(problem(patch(c.target, R"({"config":)" + c.config + "}")), c.answer) << c.config;
  // Both connections still hold the values they were created with, after several refused patches
  // on each.
  EXPECT_EQ(text("SELECT config->>'url' FROM connection WHERE name = 'repo'"),
            "https://git.example/r");
  EXPECT_EQ(text("SELECT config->>'datasource' FROM connection WHERE name = 'rules'"), "prom");
}

// A tenant admin chooses the file a Vault kubernetes login reads and the
// URL it is sent to: only the service-account token is such a file here.
TEST_F(ConnectionChange, SecretSourceTokenFilesAreTheServiceAccountTokenOnly) {
  // Names no token_path, so the value read back at the end of the test is one the server filled
  // in.
  const std::string settings =
      R"({"url":"https://vault.example","auth":{"method":"kubernetes","role":"taldrin"}})";
  const auto id = create_connection(R"({"name":"vault","kind":"vault","config":)" + settings + "}");
  // A whole patch body, reused below for a create request.
  const std::string environ =
      R"({"config":{"url":"https://vault.example","auth":{"method":"kubernetes","role":"r",)"
      R"("token_path":"/proc/self/environ"}}})";
  EXPECT_EQ(problem(patch(id, environ)),
            "422 connection.config token_path \"/proc/self/environ\" is neither the "
            "service-account token nor a file the server configuration allows");
  // Creation applies the same rule as the patch. substr(1) drops the opening brace of the patch
  // body, so `"config":` follows the kind and the last brace closes the new object.
  auto created = send("POST", "/api/v1/connections", {admin_.bearer()},
                      R"({"name":"vault2","kind":"vault",)" + environ.substr(1));
  EXPECT_EQ(created.status, 422) << created.body;
  // The default path was stored when the connection was created, and neither refused request
  // changed it.
  EXPECT_EQ(text("SELECT config->'auth'->>'token_path' FROM connection WHERE name = 'vault'"),
            "/var/run/secrets/kubernetes.io/serviceaccount/token");
}

// Adds nothing to the fixture; it gives the delete tests a suite name of their own while they keep
// its helpers.
class ConnectionDelete : public ConnectionChange {};

TEST_F(ConnectionDelete, TakesItsLabelsRecordsRunsCredentialAndTheHostsOnlyItKept) {
  const auto id = create_connection(
      R"({"name":"cmdb","kind":"inventory","label_keys":["env"],"credential":"secret"})");
  const auto other = create_connection(R"({"name":"other","kind":"inventory"})");
  // Five hosts, two of them with an inventory env label: bare and agent. The names tell what each
  // host will have besides this connection's record.
  ASSERT_EQ(push_records(id, R"({"records":[{"key":"bare","labels":{"env":"a"}},)"
                             R"({"key":"agent","labels":{"env":"b"}},{"key":"manual"},)"
                             R"({"key":"shared"},{"key":"plain"}]})")
                .status,
            201);
  // A second record for `shared`, so that host is still known to another connection after cmdb is
  // deleted.
  ASSERT_EQ(push_records(other, R"({"records":[{"key":"shared"}]})").status, 201);
  // What keeps a host: an agent, a manual label, another connection's record.
  const auto agent = Uuid::v7();
  // The same new id serves as the agent's key and, as text, as its external id.
  sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version) "
      "SELECT $1, tenant_id, id, 'vector', $2, '1.2.3' FROM host WHERE name = 'agent'",
      agent, agent.to_string());
  sql("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
      "SELECT tenant_id, id, 'manual', 'env', 'm' FROM host WHERE name = 'manual'");

  // Deleted by name here; the last check of the test uses the id.
  auto reply = remove("cmdb");
  ASSERT_EQ(reply.status, 204) << reply.body;
  EXPECT_TRUE(reply.body.empty());
  // Of the five hosts bare and plain go, as nothing but this connection kept them.
  EXPECT_EQ(text("SELECT string_agg(name, ',' ORDER BY name) FROM host"), "agent,manual,shared");
  EXPECT_EQ(count("SELECT count(*) FROM host_label WHERE source = 'inventory'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sealed_value"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM connection_run r JOIN connection c ON c.id = "
                  "r.connection_id WHERE c.name = 'cmdb'"),
            0);
  // The connection left is `other`, which the deletion must not touch.
  EXPECT_EQ(count("SELECT count(*) FROM connection"), 1);
  auto details = audit_details("connection.delete");
  ASSERT_EQ(details.size(), 1u);
  // The names come in the order the database deleted them.
  auto& deleted = details[0].as_object()["hosts_deleted"].as_array();
  // Sorted in place through a reference into details[0], so that the whole object can be compared
  // at once.
  std::sort(deleted.begin(), deleted.end(),
            [](const auto& a, const auto& b) { return a.as_string() < b.as_string(); });
  // The two hosts relabeled are bare and agent, which had the inventory env label. bare is counted
  // there and also listed as deleted.
  EXPECT_EQ(details[0],
            json::parse(R"({"name":"cmdb","hosts_relabeled":2,"hosts_deleted":["bare","plain"]})"));
  // Deleting again is a 404 and not a second 204, so a repeated request can be told from the
  // first.
  EXPECT_EQ(problem(remove(id)), "404 not_found connection not found");
}

TEST_F(ConnectionDelete, DirectoryTeamsBecomeLocalAndOnlyAdminsDelete) {
  const auto id = Uuid::v7();
  // The id is chosen by the test, so that the team and the pending member below can refer to the
  // connection.
  sql("INSERT INTO connection (id, tenant_id, name, kind) VALUES ($1, $2, 'ldap', 'directory')", id,
      tenant_);
  const auto team = make_team("ops");
  // Makes the local team look as if it came from the directory, with all three columns set that
  // the deletion has to reset.
  sql("UPDATE team SET source = 'ldap', connection_id = $1, external_id = 'cn=ops' WHERE id = $2",
      id, team);
  sql("INSERT INTO directory_pending_member (tenant_id, connection_id, entry_id, team_id, dn) "
      "VALUES ($1, $2, 'e1', $3, 'cn=e1')",
      tenant_, id, team);

  // The refusal comes first, while the connection still exists; the count then shows that the
  // refused request deleted nothing.
  EXPECT_EQ(remove("ldap", &operator_).status, 403);
  EXPECT_EQ(count("SELECT count(*) FROM connection"), 1);

  ASSERT_EQ(remove(id.to_string()).status, 204);
  // In SQL, joining text with a null gives null, so coalesce puts `-` in its place. `local - -`
  // thus means the team survived with source local and both references cleared.
  EXPECT_EQ(text("SELECT source || ' ' || coalesce(connection_id::text, '-') || ' ' || "
                 "coalesce(external_id, '-') FROM team WHERE slug = 'ops'"),
            "local - -");
  EXPECT_EQ(count("SELECT count(*) FROM directory_pending_member"), 0);
  // With no hosts involved the record still has both host members, as zero and an empty list.
  EXPECT_EQ(audit_details("connection.delete").at(0),
            json::parse(R"({"name":"ldap","hosts_relabeled":0,"hosts_deleted":[]})"));
}

}  // namespace
}  // namespace td::api::mgmt::connections
