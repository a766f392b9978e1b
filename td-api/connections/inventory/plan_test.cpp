/*
 * Checks planning against a real store: hosts, agents and teams are inserted on a tenant's
 * transaction, records are planned on that same transaction, and the resulting problems, records,
 * matches and creates are compared. Expected problems are written as "key | code | detail" texts,
 * so both their wording and their order are part of what is tested. The cases go from keys, labels
 * and owners through the match modes to creating hosts and to names that do not fit.
 */
#include "td-api/connections/inventory/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "td-core/json_read.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::connections {
namespace {

using core::Uuid;
using store::Tx;
using testing::ok;

const Uuid tenant_a = *Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");

// Builds a record with just the parts a test cares about. Labels left out become an empty map, not
// an absent one.
InputRecord rec(std::string key, std::optional<std::string> name = std::nullopt,
                std::map<std::string, std::string> labels = {},
                std::optional<std::string> owner = std::nullopt) {
  return InputRecord{std::move(key), std::move(name), std::move(labels), std::move(owner)};
}

// Flattens the problems to one line apiece, so that a failed comparison prints readable text. The
// key appears as pushed, with its spaces.
std::vector<std::string> problem_texts(const InventoryPlan& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan.problems) out.push_back(p.key + " | " + p.code + " | " + p.detail);
  return out;
}

// Gives a test its own tenant transaction. Rows inserted through the helpers are visible to
// planning without a commit, because both use tx().
class InventoryPlanning : public testing::StoreTest {
 protected:
  // The order matters: the store must be open before the tenant is inserted, and the tenant's row
  // must exist before rows that refer to it.
  void SetUp() override {
    open_store();
    insert_tenants({{tenant_a, "a"}});
    tx_.emplace(tenant(tenant_a));
  }

  Tx& tx() { return *tx_; }

  // Built in memory and not inserted. The fresh id has no earlier records in the store, so no host
  // counts as held by the connection.
  store::ConnectionRecord connection(std::string_view config) {
    store::ConnectionRecord c;
    c.id = Uuid::v7();
    c.name = "inv";
    c.config = *core::read_json(config);
    return c;
  }

  Uuid host(std::string_view name) {
    auto id = Uuid::v7();
    ok(tx().execute("INSERT INTO host (id, tenant_id, name) VALUES ($1, $2, $3)", id, tenant_a,
                    name));
    return id;
  }

  // Each call adds another agent, with its own id and external id, so a host can be given several.
  // The ids are version 7, which sort by creation time; the order of candidates in an ambiguous
  // fact match follows from that.
  void agent(const Uuid& host_id, std::string_view facts) {
    ok(tx().execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts) "
        "VALUES ($1, $2, $3, 'vector', $4, $5)",
        Uuid::v7(), tenant_a, host_id, Uuid::v7().to_string(), *core::read_json(facts)));
  }

  // The slug also serves as the display name.
  Uuid team(std::string_view slug) {
    auto id = Uuid::v7();
    ok(
        tx().execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                     "VALUES ($1, $2, $3, $3, 'local')",
                     id, tenant_a, slug));
    return id;
  }

  // Wraps the call under test in ok(), as a faulty record should appear among the problems and not
  // as a failed result.
  InventoryPlan plan(std::string_view config, const std::vector<std::string>& keys,
                     const std::vector<InputRecord>& records) {
    return ok(plan_inventory_records(tx(), tenant_a, connection(config), keys, records));
  }

  // Optional because the transaction can be opened only in SetUp, after the store and the tenant
  // are there.
  std::optional<Tx> tx_;
};

// " Web1 " and " web1 " both normalise to "web1": the first matches the host WEB1 and the second
// is dropped. The 256-character key is one too long, while the 255 two-byte letters pass as a key
// and fail later as a host name.
TEST_F(InventoryPlanning, KeysAreTrimmedLowerCasedAndTakenOnce) {
  auto web1 = host("WEB1");
  const std::string long_key(256, 'k');
  std::string wide_key;
  for (int i = 0; i < 255; ++i) wide_key += "\xc3\xa9";  // 255 characters, 510 bytes
  auto p = plan("{}", {}, {rec(" Web1 "), rec(" web1 "), rec("  "), rec(long_key), rec(wide_key)});
  EXPECT_EQ(problem_texts(p), (std::vector<std::string>{
                                  " web1  | duplicate | a record with this key came earlier; "
                                  "this one is ignored",
                                  "   | invalid | the key is empty or longer than 255 characters",
                                  long_key + " | invalid | the key is empty or longer than 255 "
                                             "characters",
                                  // As a host name it is too long: 510 bytes.
                                  wide_key + " | unmatched | matches no host and names none to "
                                             "create",
                              }));
  // Five records were pushed: two are planned and three dropped.
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.records[0].key, "web1");
  EXPECT_EQ(p.records[0].host_id, web1);
  EXPECT_EQ(p.records[1].key, wide_key);
  EXPECT_EQ(p.dropped, 3u);  // the repeated, the blank and the long key
  EXPECT_EQ(p.matched, 1u);
  EXPECT_EQ(p.host_labels.count(web1), 1u);  // a match always gets its entry
  EXPECT_TRUE(p.host_owners.empty());
  EXPECT_FALSE(p.sets_owners);
}

// Covers both sides of the length limit, with 256 characters accepted and 257 refused, and a tab
// as the control character.
TEST_F(InventoryPlanning, OnlyOwnedKeysWithValidValuesAreTaken) {
  auto web1 = host("web1");
  auto p = plan("{}", {"env", "role", "team/app"},
                {rec("web1", std::nullopt,
                     {{"env", std::string(256, 'v')},
                      {"role", std::string(257, 'v')},
                      {"team/app", "a\tb"},
                      {"zone", "eu"},
                      {"Env", "x"}})});
  // The labels come from a std::map, so problems follow byte order and not the order written
  // above: "Env" sorts before the lower-case keys and is reported first.
  EXPECT_EQ(problem_texts(p),
            (std::vector<std::string>{
                R"(web1 | label_not_owned | label "Env" is not a key of this connection; ignored)",
                "web1 | invalid_label | label \"role\": the value has more than 256 characters or "
                "control characters; ignored",
                "web1 | invalid_label | label \"team/app\": the value has more than 256 characters "
                "or control characters; ignored",
                R"(web1 | label_not_owned | label "zone" is not a key of this connection; ignored)",
            }));
  const core::Labels expected{{"env", std::string(256, 'v')}};
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0].labels, expected);
  // The record and the matched host get the same filtered set.
  EXPECT_EQ(p.host_labels.at(web1), expected);
}

// Plans the same kind of owner twice, first with a config that does not set owners and then with
// one that does.
TEST_F(InventoryPlanning, OwnersResolveOnlyWhenTheConnectionSetsThem) {
  auto web1 = host("web1");
  auto db1 = host("db1");
  auto app = host("app");
  auto ops = team("ops");

  auto without = plan("{}", {}, {rec("web1", std::nullopt, {}, "ops")});
  EXPECT_EQ(problem_texts(without),
            (std::vector<std::string>{
                "web1 | owner_not_allowed | this connection does not set owners; owner ignored"}));
  EXPECT_FALSE(without.records[0].owner);
  EXPECT_TRUE(without.host_owners.empty());

  // Four owner cases in one push: a slug with spaces around it, a slug in the wrong case, no owner
  // at all, and an owner on a record that creates its host.
  auto with = plan(R"({"owners":true})", {},
                   {rec("web1", std::nullopt, {}, " ops "), rec("db1", std::nullopt, {}, "Ops"),
                    rec("app"), rec("new1", std::nullopt, {}, "ops")});
  EXPECT_TRUE(with.sets_owners);
  EXPECT_EQ(problem_texts(with),
            (std::vector<std::string>{R"(db1 | unknown_team | no team "Ops"; owner ignored)"}));
  ASSERT_EQ(with.records.size(), 4u);
  EXPECT_EQ(with.records[0].owner, " ops ");  // as pushed
  EXPECT_FALSE(with.records[1].owner);
  EXPECT_EQ(with.host_owners.at(web1), ops);
  // Matched without a known owner: an empty entry, so that applying clears
  // an owner the inventory set.
  EXPECT_EQ(with.host_owners.at(db1), std::nullopt);
  EXPECT_EQ(with.host_owners.at(app), std::nullopt);
  ASSERT_EQ(with.creates.size(), 1u);
  // new1 has no host id yet, so its team travels with the host to create and not in host_owners.
  EXPECT_EQ(with.creates[0].owner, ops);
}

// The host web1.b.example is inserted before web1.a.example, yet the detail lists a first, which
// shows that hosts are sorted by name before they are indexed. The seven db hosts exceed the five
// names a detail lists, but the count still says 7.
TEST_F(InventoryPlanning, ShortNamesCanBeAmbiguous) {
  auto web2 = host("Web2.example.com");
  host("web1.b.example");
  host("web1.a.example");
  for (const char* name : {"db.1", "db.2", "db.3", "db.4", "db.5", "db.6", "db.7"}) host(name);
  // An upper-case key finds the mixed-case host, since both sides are lower-cased.
  auto p = plan(R"({"match":"short_name"})", {"env"},
                {rec("web1", std::nullopt, {{"env", "prod"}}), rec("WEB2"), rec("db")});
  EXPECT_EQ(
      problem_texts(p),
      (std::vector<std::string>{
          "web1 | ambiguous | matches 2 hosts (web1.a.example, web1.b.example); no labels set",
          "db | ambiguous | matches 7 hosts (db.1, db.2, db.3, db.4, db.5); no labels set",
      }));
  ASSERT_EQ(p.records.size(), 3u);
  EXPECT_FALSE(p.records[0].host_id);
  EXPECT_EQ(p.records[0].labels.size(), 1u);  // kept in the record, set on no host
  EXPECT_EQ(p.records[1].host_id, web2);
  // The two ambiguous records count neither as matches nor as hosts to create.
  EXPECT_EQ(p.matched, 1u);
  EXPECT_EQ(p.host_labels.size(), 1u);
  EXPECT_TRUE(p.creates.empty());
}

// The number 7 matches the key "7", whereas the boolean true gives no text to match. The host
// no-agent does exist, but in fact mode its name is not indexed and the key is not tried as a
// name, so that record stays unmatched. The last record gives a name of its own and therefore
// creates a host.
TEST_F(InventoryPlanning, FactsMatchThroughTheHostsAgents) {
  auto h7 = host("h7");
  auto deb = host("deb-host");
  auto two = host("two");
  host("no-agent");
  agent(h7, R"({"os":{"id":7}})");
  agent(deb, R"({"os":{"id":"Debian"}})");
  agent(deb, R"({"os":{"id":"debian"}})");  // the same text: one candidate
  agent(two, R"({"os":{"id":"x"}})");
  agent(host("other"), R"({"os":{"id":"x"}})");
  agent(host("flag"), R"({"os":{"id":true}})");
  auto p = plan(R"({"match":"fact:os.id"})", {"env"},
                {rec("7", std::nullopt, {{"env", "a"}}), rec("DEBIAN"), rec("x"), rec("true"),
                 rec("no-agent"), rec("nine", "Nine.example")});
  EXPECT_EQ(problem_texts(p),
            (std::vector<std::string>{
                "x | ambiguous | matches 2 hosts (two, other); no labels set",  // agent order
                "true | unmatched | matches no host and names none to create",
                "no-agent | unmatched | matches no host and names none to create",
            }));
  EXPECT_EQ(p.records[0].host_id, h7);
  EXPECT_EQ(p.records[1].host_id, deb);
  EXPECT_EQ(p.matched, 2u);
  ASSERT_EQ(p.creates.size(), 1u);
  EXPECT_EQ(p.creates[0].name, "Nine.example");
}

// Reaches one host twice in two ways. In the first push the keys collapse into one, so the earlier
// labels stay; in the second, two different keys lead to the host and the later record wins.
TEST_F(InventoryPlanning, AFactMatchedTwiceKeepsTheLaterRecordsLabels) {
  auto h = host("h");
  // The asset fact has the same text apart from case, but the config points at serial, so it plays
  // no part in the match.
  agent(h, R"({"serial":"A1","asset":"a1"})");
  auto p = plan(R"({"match":"fact:serial"})", {"env"},
                {rec("a1", std::nullopt, {{"env", "one"}}), rec("A1 ", std::nullopt, {})});
  // The keys normalise alike, so the second record is a duplicate.
  EXPECT_EQ(p.problems.size(), 1u);
  EXPECT_EQ(p.host_labels.at(h), (core::Labels{{"env", "one"}}));

  // A second agent makes the host reachable as "b2" beside "a1", without a repeated key.
  agent(h, R"({"serial":"b2"})");
  auto twice = plan(R"({"match":"fact:serial"})", {"env"},
                    {rec("a1", std::nullopt, {{"env", "one"}}), rec("b2", std::nullopt, {})});
  EXPECT_TRUE(twice.problems.empty());
  EXPECT_EQ(twice.matched, 2u);
  // The entry is present and empty: the later record had no labels, and the two sets are not
  // merged.
  EXPECT_EQ(twice.host_labels.at(h), core::Labels{});
}

// One push with a record for each outcome of a missed lookup. x2 names the existing db1 in another
// case, x3 repeats the name from x1 in another case, x5 contains U+007F, and x7 contains U+00A0,
// the first code point past the refused range.
TEST_F(InventoryPlanning, UnmatchedRecordsCreateHostsWhenTheyNameOne) {
  host("db1");
  auto p =
      plan(R"({"host_kind":"pod"})", {"env"},
           {rec("Web1", std::nullopt, {{"env", "prod"}}), rec("x1", " New.Example "),
            rec("x2", "DB1"), rec("x3", "new.example"), rec("x4", "   "), rec("x5", "bad\x7fname"),
            rec("x6", std::string(256, 'n')), rec("x7", "ok\xc2\xa0name")});
  // A name that is blank or too long gives two problems, one for the record's name and one for the
  // host it cannot create. x5 gives just the second, because its name fits the records table.
  EXPECT_EQ(problem_texts(p),
            (std::vector<std::string>{
                "x2 | unmatched | names host DB1, which the key does not match; no labels set",
                "x3 | duplicate | another record creates host new.example",
                "x4 | invalid | the name is empty or longer than 255 characters; kept without it",
                "x4 | unmatched | matches no host and names none to create",
                "x5 | unmatched | matches no host and names none to create",
                "x6 | invalid | the name is empty or longer than 255 characters; kept without it",
                "x6 | unmatched | matches no host and names none to create",
            }));
  // Web1, x1 and x7 create hosts; without a name of its own, Web1 falls back to its key.
  ASSERT_EQ(p.creates.size(), 3u);
  EXPECT_EQ(p.creates[0].name, "web1");  // the normalised key
  EXPECT_EQ(p.creates[0].labels, (core::Labels{{"env", "prod"}}));
  EXPECT_EQ(p.creates[1].name, "New.Example");
  EXPECT_EQ(p.creates[2].name, "ok\xc2\xa0name");
  ASSERT_EQ(p.records.size(), 8u);
  EXPECT_EQ(p.records[1].name, " New.Example ");  // as pushed
  EXPECT_EQ(p.records[4].name, std::nullopt);     // blank: kept without it
  EXPECT_EQ(p.records[6].name, std::nullopt);     // 256 characters
  EXPECT_EQ(p.dropped, 0u);  // a name problem keeps its record
  for (const auto& r : p.records) EXPECT_FALSE(r.host_id) << r.key;
  EXPECT_EQ(p.matched, 0u);
  // The created hosts belong to the records that named them.
  EXPECT_EQ(p.creates[1].record, 1u);
  // Nothing was dropped, so the position in the plan equals the position in the push.
  EXPECT_EQ(p.creates[2].record, 7u);
}

// The records table holds names of 1 to 255 characters: a record whose
// name does not fit keeps its labels and its host, without a name, and
// says why; it never fails the push.
TEST_F(InventoryPlanning, AMatchedRecordsUnusableNameIsDroppedWithAProblem) {
  // web1 is found by its key, so its empty name costs the record nothing but the name.
  auto web1 = host("web1");
  std::string two_byte;
  for (int i = 0; i < 255; ++i) two_byte += "\xc3\xa4";
  // web2 gives a name that is too long, and the key is not used in its place, so no host is
  // created. web4 is one character over the limit, and trimming cannot help it. web5 brings no
  // problem: trimmed, its name has exactly 255 characters and 255 bytes, which fits both the
  // record and a new host.
  auto p = plan("{}", {"env"},
                {rec("web1", "", {{"env", "prod"}}), rec("web2", std::string(300, 'n')),
                 rec("web3", two_byte), rec("web4", two_byte + "x"),
                 rec("web5", " " + std::string(255, 'n'))});
  EXPECT_EQ(problem_texts(p),
            (std::vector<std::string>{
                "web1 | invalid | the name is empty or longer than 255 characters; kept without it",
                "web2 | invalid | the name is empty or longer than 255 characters; kept without it",
                "web2 | unmatched | matches no host and names none to create",
                "web3 | unmatched | matches no host and names none to create",
                "web4 | invalid | the name is empty or longer than 255 characters; kept without it",
                "web4 | unmatched | matches no host and names none to create",
            }));
  ASSERT_EQ(p.records.size(), 5u);
  EXPECT_EQ(p.records[0].name, std::nullopt);
  EXPECT_EQ(p.records[0].host_id, web1);
  EXPECT_EQ(p.host_labels.at(web1), (core::Labels{{"env", "prod"}}));
  // 255 characters fit, whatever their bytes; the host it would create
  // does not (host names are at most 255 bytes).
  EXPECT_EQ(p.records[2].name, two_byte);
  // 256 characters as pushed, 255 once trimmed: the trimmed name is kept.
  EXPECT_EQ(p.records[4].name, std::string(255, 'n'));
}

}  // namespace
}  // namespace td::api::connections
