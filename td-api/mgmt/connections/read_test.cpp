// Reading connections through the management application: the list, one
// connection, its runs page by page and an inventory's records.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "testing/tenant_app.hpp"

namespace td::api::mgmt::connections {
namespace {

namespace json = boost::json;
using core::Uuid;
using testing::SeededCaller;

// Gives each test a started tenant and an operator, the caller of get_json. Rows are inserted by
// SQL instead of through the API, so a test can set up states such as held runs or malformed
// limits directly.
class ConnectionReads : public testing::TenantAppTest {
 protected:
  void SetUp() override {
    TenantAppTest::SetUp();
    start_tenant();
    operator_ = tenant_caller("operator");
  }

  // Inserts only the columns named here and leaves the others to the table's defaults; later tests
  // see credential_set false and enabled true for such a row. The limits are stored as given,
  // without the checks a request might meet.
  Uuid connection(std::string_view name, std::string_view kind, std::string_view limits = "{}") {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO connection (id, tenant_id, name, kind, limits) "
        "VALUES ($1, $2, $3, $4::connection_kind, $5::jsonb)",
        id, tenant_, name, kind, std::string(limits));
    return id;
  }

  // A run of the connection, newer than every run inserted before it.
  Uuid run(const Uuid& connection, std::string_view state,
           std::optional<Uuid> created_by = std::nullopt) {
    // Version 7 ids ascend with time, so the order of the calls is the order of the runs. Tests
    // rely on this instead of setting created_at.
    const Uuid id = Uuid::v7();
    // Only a held run gets an approver and a payload here; for other states both are null.
    const bool held = state == "held";
    sql("INSERT INTO connection_run (id, tenant_id, connection_id, trigger, state, approver, "
        "payload, created_by) VALUES ($1, $2, $3, 'push', $4::connection_run_state, $5, $6::jsonb, "
        "$7)",
        id, tenant_, connection, state,
        held ? std::optional<std::string>("operator") : std::nullopt,
        held ? std::optional<std::string>("{}") : std::nullopt, created_by);
    return id;
  }

  json::value get_json(std::string_view target, long status = 200) {
    auto reply = get(target, {operator_.bearer()});
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After a wrong
    // status the body is still parsed, and a body that is not JSON throws.
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    return json::parse(reply.body);
  }

  // Leaves out the status, which get_json has already compared.
  static std::string problem(const json::value& body) {
    return std::string(body.at("code").as_string()) + " " +
           std::string(body.at("detail").as_string());
  }

  static std::optional<std::string> run_id(const json::value& run) {
    // Null becomes an empty optional, so "no run" can be compared like an id. A member that is
    // absent altogether makes at() throw in the caller, which keeps the two cases apart.
    if (run.is_null()) return std::nullopt;
    return std::string(run.at("id").as_string());
  }

  SeededCaller operator_;
};

// Compares the whole text, so the list must be an empty array, not null, with no other member
// beside it.
TEST_F(ConnectionReads, AnEmptyTenantListsNothing) {
  EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections")), R"({"items":[]})");
}

// Covers the order of the list and the split of the shared runs. The connections are inserted as
// zeta, alpha, mid, so neither insertion order nor its reverse gives the expected alpha, mid,
// zeta.
TEST_F(ConnectionReads, ListsByNameWithEachConnectionsOwnRuns) {
  const Uuid zeta = connection("zeta", "inventory");
  const Uuid alpha = connection("alpha", "inventory");
  const Uuid mid = connection("mid", "vault");
  // alpha: held, then a newer applied run; zeta: only a held run; mid: none.
  const Uuid alpha_held = run(alpha, "held");
  // Falls between alpha's two runs in time, so the runs of both connections are interleaved and
  // have to be separated by connection.
  const Uuid zeta_held = run(zeta, "held");
  const Uuid alpha_last = run(alpha, "applied");

  auto items = get_json("/api/v1/connections").at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string> names;
  for (const auto& item : items) names.emplace_back(item.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  // For alpha the runs sort as applied, then held. last_run takes the first, and the search for a
  // held run passes over it to the second.
  EXPECT_EQ(run_id(items[0].at("last_run")), alpha_last.to_string());
  EXPECT_EQ(run_id(items[0].at("held_run")), alpha_held.to_string());
  // mid has no runs: both members are present and null.
  EXPECT_EQ(run_id(items[1].at("last_run")), std::nullopt);
  EXPECT_EQ(run_id(items[1].at("held_run")), std::nullopt);
  // The newest run is the held one: both show it.
  EXPECT_EQ(run_id(items[2].at("last_run")), zeta_held.to_string());
  EXPECT_EQ(run_id(items[2].at("held_run")), zeta_held.to_string());
  EXPECT_EQ(items[1].at("id").as_string(), mid.to_string());
}

// Each accepted spelling of the id must give the same answer as the name does, compared as whole
// texts.
TEST_F(ConnectionReads, OneConnectionByIdInAnyFormOrByName) {
  const Uuid id = connection("inv-1", "inventory");
  // The keys are inserted as site, env and expected as env, site, so the answer must sort them.
  sql("INSERT INTO connection_label_key (tenant_id, key, connection_id) VALUES ($1, 'site', $2), "
      "($1, 'env', $2)",
      tenant_, id);
  // The form without hyphens: 32 hex digits.
  std::string plain = id.to_string();
  std::erase(plain, '-');
  std::string upper = id.to_string();
  // Goes through unsigned char because toupper is undefined for negative values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string expected = core::to_json_text(get_json("/api/v1/connections/inv-1"));
  // %7B and %7D are the braces in percent encoding, so the braced form reaches the lookup as
  // {uuid}.
  for (const std::string& form : {id.to_string(), plain, "%7B" + id.to_string() + "%7D",
                                  "urn:uuid:" + id.to_string(), upper}) {
    EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections/" + form)), expected) << form;
  }

  auto body = get_json("/api/v1/connections/inv-1");
  std::vector<std::string> members;
  for (const auto& member : body.as_object()) members.emplace_back(member.key());
  // Vector equality checks the order of the members as well as their presence. An inventory
  // connection has no export member.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "name", "kind", "config", "credential_set",
                                               "label_keys", "limits", "enabled", "created_at",
                                               "updated_at", "last_run", "held_run"}));
  EXPECT_EQ(core::to_json_text(body.at("label_keys")), R"(["env","site"])");
  EXPECT_EQ(body.at("credential_set"), json::value(false));
  EXPECT_EQ(body.at("enabled"), json::value(true));

  // Three ways to miss: INV-1 differs from the stored name only in case, nope is no name at all
  // here, and the new uuid is looked up as an id. All give the same 404.
  for (const std::string& missing :
       std::vector<std::string>{"INV-1", "nope", Uuid::v7().to_string()}) {
    EXPECT_EQ(problem(get_json("/api/v1/connections/" + missing, 404)),
              "not_found connection not found")
        << missing;
  }
}

// The name has 32 hex digits and therefore parses as a uuid. The lookup tries it only as an id,
// which no row has, and answers 404 although a connection of that name exists.
TEST_F(ConnectionReads, ANameOfHexDigitsIsReachedOnlyById) {
  const Uuid id = connection("0123456789abcdef0123456789abcdef", "inventory");
  get_json("/api/v1/connections/0123456789abcdef0123456789abcdef", 404);
  EXPECT_EQ(get_json("/api/v1/connections/" + id.to_string()).at("id").as_string(), id.to_string());
}

// The view shows the limits in effect and not the stored JSON: each missing or unusable value is
// replaced by its default, one member at a time.
TEST_F(ConnectionReads, ShowsEffectiveLimits) {
  struct Case {
    std::string stored;
    std::string shown;
  };
  // In the second case 5 and 3 are kept and the two missing members become 10 and 50; the
  // percentage is written as 5.0 though it was stored as an integer. In the third, a negative
  // number and two strings are not usable, so the defaults 10, 50 and 10.0 appear instead of an
  // error.
  const std::vector<Case> cases = {
      {"{}", R"({"agents_changed_percent":10.0,"agents_changed_min":10,"hosts_losing_labels":50,)"
             R"("members_removed":10})"},
      {R"({"agents_changed_percent":5,"members_removed":3})",
       R"({"agents_changed_percent":5.0,"agents_changed_min":10,"hosts_losing_labels":50,)"
       R"("members_removed":3})"},
      {R"({"agents_changed_min":-1,"hosts_losing_labels":"7","agents_changed_percent":"x"})",
       R"({"agents_changed_percent":10.0,"agents_changed_min":10,"hosts_losing_labels":50,)"
       R"("members_removed":10})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name for each case, limits-0, limits-1 and so on, keeps the rows apart within one
    // tenant.
    const std::string name = "limits-" + std::to_string(n++);
    connection(name, "inventory", c.stored);
    EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections/" + name).at("limits")), c.shown)
        << c.stored;
  }
}

// The export member exists for the git connection and is missing, not null, for the inventory one.
// This holds both for a single read and in the list.
TEST_F(ConnectionReads, OnlyGitConnectionsShowTheirExport) {
  const Uuid git = connection("repo", "git");
  connection("inv", "inventory");
  // The tenant has revision 1 and nothing was exported yet.
  auto repo = get_json("/api/v1/connections/repo");
  // With nothing exported the whole history counts as lag: revision 1 gives a lag of 1.
  EXPECT_EQ(core::to_json_text(repo.at("export")), R"({"revision":null,"commit":null,"lag":1})");
  EXPECT_FALSE(get_json("/api/v1/connections/inv").as_object().contains("export"));

  // Each write adds a revision, so the tenant goes from 1 to 3. With revision 2 marked as exported
  // below, the lag is 3 - 2 = 1.
  write_spec({{"secrets/a.toml", testing::secret_toml("a")}});
  write_spec({{"secrets/b.toml", testing::secret_toml("b")}});
  sql("UPDATE connection SET git_revision = 2, git_commit = 'abc123' WHERE id = $1", git);
  auto items = get_json("/api/v1/connections").at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // The list is ordered by name, so inv comes first and repo second.
  EXPECT_FALSE(items[0].as_object().contains("export"));
  EXPECT_EQ(core::to_json_text(items[1].at("export")),
            R"({"revision":2,"commit":"abc123","lag":1})");
}

// The unknown connection nope must answer 403 just as inv does, because a 404 there would tell a
// viewer which names exist.
TEST_F(ConnectionReads, ReadersNeedTheRightToRunConnections) {
  connection("inv", "inventory");
  const auto viewer = tenant_caller("viewer");
  for (const std::string target :
       {"/api/v1/connections", "/api/v1/connections/inv", "/api/v1/connections/nope",
        "/api/v1/connections/inv/runs", "/api/v1/connections/nope/runs",
        "/api/v1/connections/inv/records", "/api/v1/connections/nope/records"}) {
    auto reply = get(target, {viewer.bearer()});
    EXPECT_EQ(reply.status, 403) << target;
    EXPECT_EQ(json::parse(reply.body).at("code").as_string(), "authz.denied") << target;
    // The same request without a bearer token is refused earlier, as not authenticated.
    EXPECT_EQ(get(target).status, 401) << target;
  }
}

// ---- runs -----------------------------------------------------------------------------

class ConnectionRunPages : public ConnectionReads {
 protected:
  // Keeps the order of the page, since the tests compare sequences and not sets.
  std::vector<std::string> page_ids(const json::value& page) {
    std::vector<std::string> out;
    for (const auto& item : page.at("items").as_array())
      out.emplace_back(item.at("id").as_string());
    return out;
  }

  // Follows the cursors to the end; the ids of every page in order.
  std::vector<std::string> walk(std::string_view first) {
    std::vector<std::string> ids;
    std::string target(first);
    // The bound turns a cursor that never ends into a failure instead of a hang. The longest walk
    // in these tests, 51 runs by 7, takes 8 pages.
    for (int pages = 0; pages < 100; ++pages) {
      auto page = get_json(target);
      for (auto& id : page_ids(page)) ids.push_back(std::move(id));
      if (page.at("next_cursor").is_null()) return ids;
      // Builds each target from the first one again, so a limit is kept and only the latest cursor
      // is sent. The separator depends on whether the first target already has a query.
      target = std::string(first) + (first.find('?') == std::string_view::npos ? "?" : "&") +
               "cursor=" + std::string(page.at("next_cursor").as_string());
    }
    ADD_FAILURE() << "the cursors do not end";
    return ids;
  }
};

// Checks the default page size, walks with several sizes and the bounds of the limit against one
// list of 51 runs.
TEST_F(ConnectionRunPages, NewestFirstInPages) {
  const Uuid inv = connection("inv", "inventory");
  const Uuid other = connection("other", "inventory");
  std::vector<std::string> newest_first;
  // Each new run goes to the front, which makes the vector the expected answer, newest first.
  for (int i = 0; i < 51; ++i)
    newest_first.insert(newest_first.begin(), run(inv, "applied").to_string());
  // The newest run of the tenant belongs to another connection. Without a filter by connection it
  // would head the first page.
  run(other, "applied");

  // 50 without a limit; the 51st run makes a next page.
  auto first = get_json("/api/v1/connections/inv/runs");
  EXPECT_EQ(page_ids(first),
            std::vector<std::string>(newest_first.begin(), newest_first.begin() + 50));
  ASSERT_TRUE(first.at("next_cursor").is_string());
  // The default size gives pages of 50 and 1, a limit of 7 gives seven full pages and one of 2,
  // and a limit of 20 gives 20, 20 and 11. Joined, each walk must return every run once and in
  // order.
  EXPECT_EQ(walk("/api/v1/connections/inv/runs"), newest_first);
  EXPECT_EQ(walk("/api/v1/connections/inv/runs?limit=7"), newest_first);
  EXPECT_EQ(walk("/api/v1/connections/" + inv.to_string() + "/runs?limit=20"), newest_first);

  struct Case {
    std::string limit;
    std::size_t size;
  };
  // Limits out of range are adjusted, not refused: 0 and -3 both give one run. 1000 gives all 51,
  // which shows only that the upper bound is no lower than that.
  for (const auto& c : std::vector<Case>{{"0", 1}, {"-3", 1}, {"1000", 51}, {"51", 51}}) {
    auto page = get_json("/api/v1/connections/inv/runs?limit=" + c.limit);
    EXPECT_EQ(page.at("items").as_array().size(), c.size) << c.limit;
  }
  // A page that exactly uses up the runs has no next cursor, so a client is not sent to an empty
  // page.
  EXPECT_TRUE(get_json("/api/v1/connections/inv/runs?limit=51").at("next_cursor").is_null());
}

TEST_F(ConnectionRunPages, ARunShowsItsRecordWithActors) {
  const Uuid inv = connection("inv", "inventory");
  // The run is held and has a creator, which fills approver and created_by; nobody has decided it,
  // so decided_by stays null.
  const Uuid id = run(inv, "held", operator_.user);
  auto page = get_json("/api/v1/connections/inv/runs");
  ASSERT_EQ(page.at("items").as_array().size(), 1u);
  const auto& item = page.at("items").at(0);
  std::vector<std::string> members;
  for (const auto& member : item.as_object()) members.emplace_back(member.key());
  // The exact list of members, in order. The stored payload of a held run is not among them.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "trigger", "state", "effect", "exceeded",
                                               "approver", "error", "created_by", "created_at",
                                               "decided_by", "decided_at", "target_set"}));
  EXPECT_EQ(item.at("id").as_string(), id.to_string());
  EXPECT_EQ(item.at("state").as_string(), "held");
  EXPECT_EQ(item.at("approver").as_string(), "operator");
  EXPECT_EQ(item.at("created_by").at("id").as_string(), operator_.user.to_string());
  EXPECT_TRUE(item.at("decided_by").is_null());
  EXPECT_TRUE(page.at("next_cursor").is_null());

  // A connection without runs answers an empty page with a null cursor, not a 404.
  connection("quiet", "inventory");
  EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections/quiet/runs")),
            R"({"items":[],"next_cursor":null})");
}

// Separates queries that cannot be read from cursors that cannot be read: both answer 400, with
// different codes.
TEST_F(ConnectionRunPages, RefusesQueriesAndCursorsThatDoNotRead) {
  connection("inv", "inventory");
  struct Case {
    std::string query;
    std::string code;
  };
  // Valid base64url whose content is no uuid, so the refusal has to come from the check after
  // decoding.
  const std::string not_a_uuid = core::base64url_encode("not-a-uuid");
  // %3D is a padding sign after an otherwise good cursor, and %2B is a plus, which belongs to the
  // standard base64 alphabet and not to the URL form. Both are refused, as is an empty cursor. A
  // limit given twice is an error, not a choice of the first or last.
  const std::vector<Case> cases = {
      {"?limit=ten", "invalid_query"},
      {"?limit=1&limit=2", "invalid_query"},
      {"?cursor=", "invalid_cursor"},
      {"?cursor=" + not_a_uuid, "invalid_cursor"},
      {"?cursor=" + core::base64url_encode(Uuid::v7().to_string()) + "%3D", "invalid_cursor"},
      {"?cursor=ab%2Bcd", "invalid_cursor"},
  };
  for (const auto& c : cases) {
    auto body = get_json("/api/v1/connections/inv/runs" + c.query, 400);
    EXPECT_EQ(body.at("code").as_string(), c.code) << c.query;
    // The detail is fixed for cursors only; for a bad query the test checks just the code.
    if (c.code == "invalid_cursor") {
      EXPECT_EQ(body.at("detail").as_string(), "invalid cursor") << c.query;
    }
  }
  // The connection is looked up before the cursor is read.
  EXPECT_EQ(problem(get_json("/api/v1/connections/nope/runs?cursor=", 404)),
            "not_found connection not found");
}

// ---- inventory records ------------------------------------------------------------------

class InventoryRecords : public ConnectionReads {
 protected:
  // A host without agents or labels, which a record can then point at.
  Uuid host(std::string_view name) {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", id, tenant_, name);
    return id;
  }

  void agent(const Uuid& host, bool reported) {
    // CASE without ELSE yields NULL, so an agent with reported = false exists but has never been
    // seen. The random external_id keeps several agents of one host distinct.
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, last_seen_at) "
        "VALUES ($1, $2, $3, 'vector', $4, CASE WHEN $5 THEN "
        "'2026-03-01T10:00:00Z'::timestamptz END)",
        Uuid::v7(), tenant_, host, Uuid::v7().to_string(), reported);
  }

  void record(const Uuid& connection, std::string_view key, std::optional<Uuid> host,
              std::string_view labels = "{}") {
    // Ties the record to its host directly, without a push. name and owner are not set and show as
    // null.
    sql("INSERT INTO connection_record (tenant_id, connection_id, key, labels, host_id) "
        "VALUES ($1, $2, $3, $4::jsonb, $5)",
        tenant_, connection, key, std::string(labels), host);
  }

  // Reduces the answer to its keys, in the order given, for the tests that filter.
  std::vector<std::string> keys(std::string_view target) {
    std::vector<std::string> out;
    const auto page = get_json(target);
    for (const auto& item : page.at("items").as_array())
      out.emplace_back(item.at("key").as_string());
    return out;
  }
};

// The five records cover a host with a reporting agent, a host whose agent is silent, a host
// without agents, and two records without a host. They are inserted in another order than the
// answer's, which goes by key: db-1, lost-1, new-1, odd-1, web-1.
TEST_F(InventoryRecords, ShowEachRecordsHostAndWhetherItReports) {
  const Uuid inv = connection("inv", "inventory");
  const Uuid reporting = host("web-1");
  // Two agents on one host, one seen and one not: the record must count both and take last_seen_at
  // from the one that was seen.
  agent(reporting, true);
  agent(reporting, false);
  const Uuid silent = host("db-1");
  agent(silent, false);
  const Uuid expected = host("new-1");
  record(inv, "web-1", reporting, R"({"site":"ber","env":"prod"})");
  record(inv, "db-1", silent);
  record(inv, "new-1", expected);
  record(inv, "lost-1", std::nullopt);
  // The label's value is a number, not a text, which the view has to cope with.
  record(inv, "odd-1", std::nullopt, R"({"site":1})");

  auto items = get_json("/api/v1/connections/inv/records").at("items").as_array();
  ASSERT_EQ(items.size(), 5u);
  // The labels were written as site, env and are expected as env, site.
  EXPECT_EQ(core::to_json_text(items[4]),
            R"({"key":"web-1","name":null,"labels":{"env":"prod","site":"ber"},"owner":null,)"
            R"("host_id":")" +
                reporting.to_string() +
                R"(","host":"web-1","agents":2,"last_seen_at":"2026-03-01T10:00:00Z"})");
  // One agent and a null last_seen_at: a silent agent is counted but does not make the host a
  // reporting one.
  EXPECT_EQ(core::to_json_text(items[0]),
            R"({"key":"db-1","name":null,"labels":{},"owner":null,"host_id":")" +
                silent.to_string() + R"(","host":"db-1","agents":1,"last_seen_at":null})");
  EXPECT_EQ(core::to_json_text(items[1]),
            R"({"key":"lost-1","name":null,"labels":{},"owner":null,"host_id":null,"host":null,)"
            R"("agents":0,"last_seen_at":null})");
  EXPECT_EQ(items[2].at("host").as_string(), "new-1");
  EXPECT_EQ(items[2].at("agents").as_int64(), 0);
  // Labels that are not all texts show as none.
  EXPECT_EQ(core::to_json_text(items[3].at("labels")), "{}");

  // missing=true keeps the records for which no agent has reported, for whatever reason: a silent
  // agent, no agent or no host. Only web-1 drops out.
  const std::vector<std::string> never = {"db-1", "lost-1", "new-1", "odd-1"};
  EXPECT_EQ(keys("/api/v1/connections/inv/records?missing=true"), never);
  // missing=false means no filter, not the opposite one, so web-1 appears beside the other four.
  // An unknown parameter such as other=1 is ignored.
  const std::vector<std::string> all = {"db-1", "lost-1", "new-1", "odd-1", "web-1"};
  EXPECT_EQ(keys("/api/v1/connections/inv/records?missing=false"), all);
  EXPECT_EQ(keys("/api/v1/connections/" + inv.to_string() + "/records?other=1"), all);

  // A deleted host leaves its records unmatched.
  sql("DELETE FROM agent_instance WHERE host_id = $1", reporting);
  sql("DELETE FROM host WHERE id = $1", reporting);
  auto after = get_json("/api/v1/connections/inv/records?missing=true").at("items").as_array();
  // web-1 has lost its host and so counts as missing too, which brings the filtered list to all
  // five; by key it stays last, at index 4.
  ASSERT_EQ(after.size(), 5u);
  EXPECT_TRUE(after[4].at("host_id").is_null());
}

// An empty inventory answers an empty list with or without the filter, so it cannot be mistaken
// for an unknown connection, which answers 404.
TEST_F(InventoryRecords, AConnectionWithoutRecordsAndBadQueries) {
  connection("inv", "inventory");
  EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections/inv/records")), R"({"items":[]})");
  EXPECT_EQ(core::to_json_text(get_json("/api/v1/connections/inv/records?missing=true")),
            R"({"items":[]})");
  // Only the exact words true and false are read: 1, yes and a capitalised True are refused, and
  // so is a parameter given twice.
  for (const char* query :
       {"?missing=1", "?missing=yes", "?missing=True", "?missing=true&missing=false"}) {
    auto body = get_json(std::string("/api/v1/connections/inv/records") + query, 400);
    EXPECT_EQ(body.at("code").as_string(), "invalid_query") << query;
  }
  EXPECT_EQ(problem(get_json("/api/v1/connections/nope/records", 404)),
            "not_found connection not found");
}

}  // namespace
}  // namespace td::api::mgmt::connections
