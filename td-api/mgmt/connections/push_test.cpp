// Pushing inventory records through the management application.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/connections/push.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using testing::SeededCaller;

// Checks both halves of the rule, the prefix and the range of bytes. "Text/CSV" fails because the
// prefix is compared by exact case, the tab passes as the one control character allowed, 0xc3 lies
// above 0x7e and 0x01 below 0x20. A missing header counts as not CSV.
TEST(PushBodyForm, CsvOnlyForTextCsvInVisibleAscii) {
  struct Case {
    std::optional<std::string> type;
    bool csv;
  };
  const Case cases[] = {
      {"text/csv", true},
      {"text/csv; charset=utf-8", true},
      {"text/csv;\tcharset=utf-8", true},
      {"Text/CSV", false},
      {"text/plain", false},
      {"application/json; charset=utf-8", false},
      {std::nullopt, false},
      {std::string("text/csv; x=\xc3\xa9"), false},
      {std::string("text/csv\x01"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(push_body_is_csv(c.type), c.csv) << c.type.value_or("-");
}

// Gives each test a started tenant with an admin, who creates connections, an operator, who pushes
// unless another caller is named, and one inventory connection called cmdb. The helpers send
// requests over HTTP and read the database directly, so a test can compare the answer with what
// was stored.
class InventoryPush : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    admin_ = tenant_caller("admin");
    operator_ = tenant_caller("operator");
    // cmdb owns the label key env and no other, which is why a pushed rack label is later reported
    // as not owned.
    create(R"({"name":"cmdb","kind":"inventory","label_keys":["env"]})");
  }

  void create(std::string_view body) {
    auto reply = send("POST", "/api/v1/connections", {admin_.bearer()}, std::string(body));
    // A failed ASSERT leaves only this helper. In SetUp it also keeps the test body from running,
    // but in a test body the statements after the call still run.
    ASSERT_EQ(reply.status, 201) << reply.body;
  }

  testing::HttpReply push(std::string_view target, std::string body,
                          std::optional<std::string> type = std::nullopt,
                          const SeededCaller* caller = nullptr) {
    std::vector<std::string> headers = {(caller ? *caller : operator_).bearer()};
    // Without a type the helper adds no Content-Type header, and such a body is read as JSON.
    if (type) headers.push_back("Content-Type: " + *type);
    return send("POST", target, std::move(headers), std::move(body));
  }

  // "status code detail" of a refusal.
  static std::string problem(const testing::HttpReply& reply) {
    // Throws if the body is not JSON or lacks one of the two members, so use it only on replies
    // expected to be refusals.
    auto body = json::parse(reply.body);
    return std::to_string(reply.status) + " " + std::string(body.at("code").as_string()) + " " +
           std::string(body.at("detail").as_string());
  }

  template <class T>
  T value(std::string_view query) {
    // Runs in a transaction of its own, apart from the request's, and so sees only what the
    // request committed.
    auto r = store::transact(*pool_, store::TxScope::platform(),
                             [&](store::Tx& tx) { return tx.query_value<T>(query); });
    // The error is thrown because a function that returns a value cannot use ASSERT; the test then
    // fails with the database's message.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // Counts the whole table, whatever the connection, so zero means that no push recorded anything.
  std::int64_t runs() { return value<std::int64_t>("SELECT count(*) FROM connection_run"); }

  SeededCaller admin_, operator_;
};

// Each case breaks one thing, or two where the order matters: 0xfe sent to the unknown connection
// nope must answer for the encoding, which shows that the body is checked before the lookup. The
// last two cases carry a valid body and so get as far as the connection.
TEST_F(InventoryPush, RefusalsInTheirOrder) {
  create(R"({"name":"off","kind":"inventory"})");
  // The update sits inside a WITH query because value() needs a result to read; the count supplies
  // one, and PostgreSQL carries out the update regardless.
  value<std::int64_t>(
      "WITH off AS (UPDATE connection SET enabled = false WHERE name = 'off' RETURNING 1) "
      "SELECT count(*) FROM off");
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::optional<std::string> type;
    std::string answer;  // "status code detail", or the status alone
  };
  // The NUL is appended as a char, since a std::string made from a plain literal would end at it.
  // In the raw NUL case 21 characters come before it, from the opening brace to the letter a, so
  // the parser names column 22. The label key case expects a real NUL inside the detail, as the
  // path repeats the key.
  const Case cases[] = {
      {"a dry_run that is no boolean", "/api/v1/connections/cmdb/push?dry_run=yes",
       R"({"records":[]})", std::nullopt, "400"},
      {"a body that is not UTF-8, whatever its form", "/api/v1/connections/cmdb/push",
       "key\n\xff\n", "text/csv", "422 inventory.encoding the body is not UTF-8"},
      {"before the lookup", "/api/v1/connections/nope/push", "\xfe", std::nullopt,
       "422 inventory.encoding the body is not UTF-8"},
      {"a member beside records", "/api/v1/connections/cmdb/push", R"({"records":[],"x":1})",
       "application/json", "422"},
      {"text/plain is read as JSON", "/api/v1/connections/cmdb/push", "key\nweb-1\n",
       "text/plain", "422"},
      {"a CSV whose first column is not key", "/api/v1/connections/cmdb/push", "KEY,env\n",
       "text/csv", "422 inventory.parse the first CSV column is key"},
      // No stored text can hold U+0000: refused as the body is read.
      {"a NUL in a CSV cell", "/api/v1/connections/cmdb/push",
       std::string("key,name\nweb-1,a") + '\0' + "b\n", "text/csv",
       "422 inventory.parse invalid value: text with a NUL character (U+0000)"},
      {"a raw NUL byte in JSON is no JSON", "/api/v1/connections/cmdb/push",
       std::string(R"({"records":[{"key":"a)") + '\0' + R"("}]})", "application/json",
       R"(422 inventory.parse invalid JSON: control character (\u0000-\u001F) found while parsing a string at line 1 column 22)"},
      {"an escaped NUL in a JSON name", "/api/v1/connections/cmdb/push",
       R"({"records":[{"key":"b","name":"hostb"},{"key":"zz","name":"a\u0000b"}]})",
       "application/json",
       "422 inventory.parse records[1].name: invalid value: text with a NUL character (U+0000)"},
      {"an escaped NUL in a label key", "/api/v1/connections/cmdb/push",
       R"({"records":[{"key":"b","labels":{"e\u0000":"x"}}]})", "application/json",
       std::string("422 inventory.parse records[0].labels.e") + '\0' +
           ": invalid value: text with a NUL character (U+0000)"},
      {"no such connection", "/api/v1/connections/nope/push", R"({"records":[]})", std::nullopt,
       "404"},
      {"a disabled inventory", "/api/v1/connections/off/push", R"({"records":[]})", std::nullopt,
       "409 connection.disabled the connection is disabled"},
  };
  for (const auto& c : cases) {
    auto reply = push(c.target, c.body, c.type);
    // An answer of three characters is a bare status, such as "404"; a longer one has code and
    // detail compared as well.
    const std::string got =
        c.answer.size() == 3 ? std::to_string(reply.status) : problem(reply);
    EXPECT_EQ(got, c.answer) << c.what << ": " << reply.body;
  }
  // Checked once after the loop: none of the refusals may leave a run behind.
  EXPECT_EQ(runs(), 0);
}

// The target exists and the body is a valid empty set, so the caller's role is what decides.
TEST_F(InventoryPush, AViewerMayNotPush) {
  auto viewer = tenant_caller("viewer");
  auto reply = push("/api/v1/connections/cmdb/push", R"({"records":[]})", std::nullopt, &viewer);
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(runs(), 0);
}

// One record with an unknown key gives one host to create. The header has a charset parameter,
// which still counts as CSV, and the name cell is empty.
TEST_F(InventoryPush, ADryRunAnswersTheEffectAndWritesNothing) {
  auto reply = push("/api/v1/connections/cmdb/push?dry_run=true",
                    "key,env,name\nweb-1,prod,\n", "text/csv; charset=utf-8");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json::parse(reply.body);
  EXPECT_EQ(answer.at("effect").at("hosts_created"), 1);
  EXPECT_EQ(answer.at("exceeded"), json::array());
  // An approver is answered even when no limit is exceeded.
  EXPECT_EQ(answer.at("approver"), "operator");
  EXPECT_EQ(runs(), 0);
  // The effect promised one host, yet none may exist: the preview comes from the plan, and the
  // plan is not applied.
  EXPECT_EQ(value<std::int64_t>("SELECT count(*) FROM host"), 0);
}

// Follows an accepted push to the tables: the run is applied and the host and its label are there.
// The key Web-1 ends up as the host web-1, in lower case.
TEST_F(InventoryPush, ARealPushAppliesAndIsAudited) {
  auto reply = push("/api/v1/connections/cmdb/push",
                    R"({"records":[{"key":"Web-1","labels":{"env":"prod","rack":"r1"}}]})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto run = json::parse(reply.body);
  EXPECT_EQ(run.at("state"), "applied");
  EXPECT_EQ(run.at("trigger"), "push");
  // The rack label is reported as a problem but does not stop the run, and the env label beside it
  // is still stored.
  EXPECT_EQ(run.at("effect").at("problems").at(0).at("code"), "label_not_owned");
  EXPECT_EQ(value<std::string>("SELECT h.name || ' ' || l.value FROM host h JOIN host_label l "
                               "ON l.host_id = h.id AND l.key = 'env'"),
            "web-1 prod");
  // The action is the one that push_inventory's audit builder passes, written in the same
  // transaction as the run.
  EXPECT_EQ(value<std::string>("SELECT action FROM audit_event WHERE action LIKE 'connection.run%'"),
            "connection.run");
  // A kind that takes no pushes.
  create(R"({"name":"repo","kind":"git","config":{"url":"https://git.example/spec.git"},"credential":"tok"})");
  // The body would parse, so the request gets past the body checks and is refused for the kind of
  // the connection found.
  auto git = push("/api/v1/connections/repo/push", R"({"records":[]})");
  EXPECT_EQ(problem(git), "422 connection.kind only inventory connections take pushes");
}

// Records whose keys are not their hosts' names, pushed twice: the second
// push finds the hosts the first created and keeps them.
TEST_F(InventoryPush, PushingTheSameRecordsAgainKeepsTheirHosts) {
  // Keys and names differ on purpose: a push that looked for hosts by key alone would not find
  // web-01 under a.
  const std::string body =
      R"({"records":[{"key":"a","name":"web-01","labels":{"env":"prod"}},)"
      R"({"key":"c","name":"app-01","labels":{"env":"dev"}}]})";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto reply = push("/api/v1/connections/cmdb/push", body);
    ASSERT_EQ(reply.status, 201) << reply.body;
    const auto effect = json::parse(reply.body).at("effect");
    // Round 1 creates two hosts and matches none; rounds 2 and 3 create none and match two.
    // hosts_changed stays 0 in each round because the labels do not change.
    EXPECT_EQ(effect.at("hosts_created"), round == 1 ? 2 : 0);
    EXPECT_EQ(effect.at("matched"), round == 1 ? 0 : 2);
    EXPECT_EQ(effect.at("hosts_changed"), 0);
    EXPECT_EQ(effect.at("problems"), json::array());
    // The hosts are reached by the records' names, not by their keys a and c, and must still be
    // there after each round.
    for (const char* name : {"web-01", "app-01"}) {
      auto host = send("GET", std::string("/api/v1/hosts/") + name, {admin_.bearer()});
      EXPECT_EQ(host.status, 200) << name << ": " << host.body;
    }
    auto records = send("GET", "/api/v1/connections/cmdb/records", {admin_.bearer()});
    ASSERT_EQ(records.status, 200) << records.body;
    // Each record must stay tied to a host; a null host_id would mean that a later push had lost
    // the match.
    const auto listed = json::parse(records.body);
    for (const auto& item : listed.at("items").as_array())
      EXPECT_FALSE(item.at("host_id").is_null()) << item;
  }
  // Ordered inside the aggregate so that the text is stable. A duplicate host with its label would
  // show up as a repeated pair.
  EXPECT_EQ(value<std::string>("SELECT string_agg(h.name || '=' || l.value, ' ' ORDER BY h.name) "
                               "FROM host h JOIN host_label l ON l.host_id = h.id "
                               "AND l.source = 'inventory'"),
            "app-01=dev web-01=prod");
}

}  // namespace
}  // namespace td::api::mgmt::connections
