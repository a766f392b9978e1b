/*
 * Checks the wait texts, the reading of the browser capability and the runner list on plain
 * values, then the count and the Environment conditions against a database. The RunnerLoad fixture
 * creates one tenant, user and run, and its helpers insert agents, cases and sessions directly
 * with SQL, so a test can set up states without going through a claim. The conditions are tested
 * by putting them into a query shaped like the agent list and passing its rows to
 * collect_environment_runners.
 */
#include "td-store/runner_load.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-core/json_read.hpp"
#include "td-core/selector.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/tenant.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// Throws on unreadable text, so a mistyped literal fails its test instead of passing as an empty
// document.
boost::json::value json(std::string_view text) {
  auto v = core::read_json(text);
  if (!v) throw std::runtime_error(v.error().message());
  return *v;
}

// Dereferences without a check: the text must be valid RFC 3339.
Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// ----------------------------------------------------------- wait texts

TEST(RunnerWaitReasons, EachCodeHasItsLine) {
  // The fraction is there to show that the line prints whole seconds: 07.891 becomes 07.
  const auto seen = at("2026-03-04T05:06:07.891Z");
  // Each entry gives label, detail, last seen and code, and pairs with the line at the same index
  // in `want`. "drained" appears with a text, an empty and an absent detail, the last two reading
  // alike. The final two entries have codes without a line of their own, one differing from "busy"
  // only in case, and their details must not show.
  const std::vector<RunnerWaitReason> reasons = {
      {"taldrin-agent 1.4.0 on web-1", "case login of this run", std::nullopt, "busy"},
      {"taldrin-agent 1.4.0 on web-2", "for maintenance", std::nullopt, "drained"},
      {"taldrin-agent 1.4.0 on web-3", "", std::nullopt, "drained"},
      {"taldrin-agent 1.4.0 on web-4", std::nullopt, std::nullopt, "drained"},
      {"taldrin-agent 1.4.0 on web-5", std::nullopt, seen, "offline"},
      {"taldrin-agent 1.4.0 on web-6", std::nullopt, std::nullopt, "offline"},
      {"taldrin-agent 1.4.0 on web-7", "is not in the environment's allow-list", std::nullopt,
       "excluded"},
      {"taldrin-agent 1.4.0 on web-8", std::nullopt, std::nullopt, "trusted"},
      {"taldrin-agent 1.4.0 on web-9", std::nullopt, std::nullopt, "untrusted"},
      {"taldrin-agent 1.4.0 on web-10", "chromium 99 is below 120", std::nullopt, "no_browser"},
      {"taldrin-agent 1.4.0 on web-11", "is locked", std::nullopt, "desktop_unusable"},
      {"taldrin-agent 1.4.0 on web-12",
       "taldrin-agent 1.2.0 on web-12 is older than this server's test API 1; upgrade it",
       std::nullopt, "too_old"},
      {"taldrin-agent 1.4.0 on web-13", "ignored", seen, "ready"},
      {"taldrin-agent 1.4.0 on web-14", "ignored", std::nullopt, "Busy"},
  };
  const std::vector<std::string> want = {
      "taldrin-agent 1.4.0 on web-1 runs case login of this run",
      "taldrin-agent 1.4.0 on web-2 drained (for maintenance)",
      "taldrin-agent 1.4.0 on web-3 drained",
      "taldrin-agent 1.4.0 on web-4 drained",
      "taldrin-agent 1.4.0 on web-5 offline since 2026-03-04T05:06:07Z",
      "taldrin-agent 1.4.0 on web-6 never seen",
      "taldrin-agent 1.4.0 on web-7 is not in the environment's allow-list",
      "taldrin-agent 1.4.0 on web-8 has a trusted desktop, and unreviewed desktop code runs only on "
      "one that explores desktop apps",
      "taldrin-agent 1.4.0 on web-9 has an untrusted desktop, and the case's secrets need a trusted one",
      "taldrin-agent 1.4.0 on web-10 has no browser (chromium 99 is below 120)",
      "taldrin-agent 1.4.0 on web-11 desktop is locked",
      "taldrin-agent 1.2.0 on web-12 is older than this server's test API 1; upgrade it",
      "taldrin-agent 1.4.0 on web-13 takes it at its next poll",
      "taldrin-agent 1.4.0 on web-14 takes it at its next poll",
  };
  auto lines = format_runner_wait_reasons(reasons);
  // Has to stop the test on a mismatch, since the loop below indexes both vectors.
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << "reason " << i;
  EXPECT_TRUE(format_runner_wait_reasons({}).empty());
}

TEST(RunnerWaitReasons, HeldCasesNameTheirRun) {
  const Uuid run = *Uuid::parse("0190c0de-1234-7000-8000-000000000001");
  // Parsed from upper-case digits, while the label shows the id's first eight in lower case.
  const Uuid other = *Uuid::parse("0190C0FF-ABCD-7000-8000-000000000002");
  EXPECT_EQ(format_held_case_label(run, HeldCase{"login", run}), "case login of this run");
  EXPECT_EQ(format_held_case_label(run, HeldCase{"checkout", other}),
            "case checkout of run 0190c0ff\u2026");
}

// ---------------------------------------------------- browser capability

TEST(RunnerBrowser, ReadsTheMembersItKnows) {
  // "os" beside the browser and "extra" inside it are unknown members and must not disturb the
  // reading.
  auto full = read_runner_browser(json(
      R"({"os":"linux","browser":{"available":true,"product":"chrome","version":"124.0.6367.60",)"
      R"("concurrency":4,"message":"ok","extra":[1,2]}})"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->available);
  EXPECT_EQ(full->product, BrowserProduct::chrome);
  EXPECT_EQ(full->version, "124.0.6367.60");
  EXPECT_EQ(full->concurrency, 4u);
  EXPECT_EQ(full->message, "ok");

  auto bare = read_runner_browser(json(R"({"browser":{"available":false}})"));
  ASSERT_TRUE(bare);
  // `available` alone is enough: the texts stay absent and the concurrency is 0.
  EXPECT_EQ(*bare, (TaldrinAgentBrowser{false, std::nullopt, std::nullopt, 0, std::nullopt}));

  // For these three members null means the same as missing. A null concurrency is refused, as the
  // next test shows.
  auto nulls = read_runner_browser(
      json(R"({"browser":{"available":true,"product":null,"version":null,"message":null}})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, (TaldrinAgentBrowser{true, std::nullopt, std::nullopt, 0, std::nullopt}));

  for (auto [text, product] :
       {std::pair{"chromium", BrowserProduct::chromium},
        std::pair{"chrome", BrowserProduct::chrome}, std::pair{"edge", BrowserProduct::edge}}) {
    // The doubled braces are fmt's escapes for single ones in the JSON.
    auto b = read_runner_browser(
        json(fmt::format(R"({{"browser":{{"available":true,"product":"{}"}}}})", text)));
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b->product, product);
  }
  // 4294967295 is the largest value of 32 unsigned bits; the next test refuses the number after
  // it.
  auto largest =
      read_runner_browser(json(R"({"browser":{"available":true,"concurrency":4294967295}})"));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->concurrency, 4294967295u);
}

TEST(RunnerBrowser, ARunnerWhoseBrowserDoesNotReadHasNone) {
  // The first three have no object or no browser member to read. The others break one rule each:
  // the browser must be an object, `available` a real boolean that is present, the product one of
  // the known lower-case names, the version and message texts, and the concurrency an integer from
  // 0 to 4294967295. 2.0 and 1e2 are refused although their values are whole, because they are
  // written as floating-point numbers.
  const char* const cases[] = {
      R"({})",
      R"([])",
      R"("browser")",
      R"({"browser":null})",
      R"({"browser":"chrome"})",
      R"({"browser":true})",
      R"({"browser":3})",
      R"({"browser":{}})",
      R"({"browser":{"available":"true"}})",
      R"({"browser":{"available":null}})",
      R"({"browser":{"available":1}})",
      R"({"browser":{"available":true,"product":"firefox"}})",
      R"({"browser":{"available":true,"product":"Chrome"}})",
      R"({"browser":{"available":true,"product":1}})",
      R"({"browser":{"available":true,"version":124}})",
      R"({"browser":{"available":true,"message":{}}})",
      R"({"browser":{"available":true,"concurrency":-1}})",
      R"({"browser":{"available":true,"concurrency":2.5}})",
      R"({"browser":{"available":true,"concurrency":2.0}})",
      R"({"browser":{"available":true,"concurrency":1e2}})",
      R"({"browser":{"available":true,"concurrency":4294967296}})",
      R"({"browser":{"available":true,"concurrency":null}})",
      R"({"browser":{"available":true,"concurrency":"2"}})",
  };
  // Absent, not merely unavailable: one bad member discards the whole capability. The failing
  // document is printed to tell the cases apart.
  for (const char* facts : cases) EXPECT_FALSE(read_runner_browser(json(facts))) << facts;
}

// ---------------------------------------------------- environment runners

EnvironmentRunnerRow row(const char* id, std::string host, std::string_view labels,
                         std::string_view facts = "{}") {
  // Fills the row in the order of its members: id, facts, host name, labels.
  return {*Uuid::parse(id), json(facts), std::move(host), json(labels)};
}

TEST(EnvironmentRunners, SelectorFilterAndOrder) {
  // Given out of order on purpose of the sort: three agents share host "a", and "B" and "b" differ
  // only in case. The agent ending in 9 has a browser that does not read.
  const std::vector<EnvironmentRunnerRow> rows = {
      row("00000000-0000-7000-8000-000000000003", "b", R"({"env":"prod","zone":"eu"})",
          R"({"browser":{"available":true,"product":"edge","concurrency":2}})"),
      row("00000000-0000-7000-8000-000000000002", "a", R"({"env":"staging"})"),
      row("00000000-0000-7000-8000-000000000009", "a", R"({"env":"prod"})",
          R"({"browser":{"available":"yes"}})"),
      row("00000000-0000-7000-8000-000000000001", "a", R"({"env":"prod"})"),
      row("00000000-0000-7000-8000-000000000005", "B", R"({})"),
  };

  // Without a selector: every runner, by host name byte-wise, then agent id.
  auto all = collect_environment_runners(rows, nullptr);
  ASSERT_EQ(all.size(), 5u);
  // Byte-wise, "B" (0x42) comes before "a" (0x61), which comes before "b" (0x62).
  EXPECT_EQ(all[0].host, "B");
  // The three agents on host "a" follow by id, ending in 1, 2 and 9, which are rows 3, 1 and 2.
  EXPECT_EQ(all[1].agent_id, rows[3].agent_id);
  EXPECT_EQ(all[2].agent_id, rows[1].agent_id);
  EXPECT_EQ(all[3].agent_id, rows[2].agent_id);
  EXPECT_EQ(all[4].host, "b");
  EXPECT_TRUE(all[0].labels.empty());
  EXPECT_EQ(all[4].labels, (core::Labels{{"env", "prod"}, {"zone", "eu"}}));
  ASSERT_TRUE(all[4].browser);
  EXPECT_EQ(all[4].browser->product, BrowserProduct::edge);
  EXPECT_EQ(all[4].browser->concurrency, 2u);
  EXPECT_FALSE(all[3].browser);  // unreadable: no browser, still listed
  EXPECT_FALSE(all[1].browser);

  // With a selector: only the runners whose host labels match.
  auto selector = core::parse_selector_expression("env=prod");
  ASSERT_TRUE(selector) << selector.error().message;
  // The staging runner and the one without labels drop out; the rest keep the same order as
  // before.
  auto prod = collect_environment_runners(rows, &*selector);
  ASSERT_EQ(prod.size(), 3u);
  EXPECT_EQ(prod[0].agent_id, rows[3].agent_id);
  EXPECT_EQ(prod[1].agent_id, rows[2].agent_id);
  EXPECT_EQ(prod[2].agent_id, rows[0].agent_id);

  EXPECT_TRUE(collect_environment_runners({}, nullptr).empty());
}

// -------------------------------------------------------- database reads

class RunnerLoad : public testing::StoreTest {
 protected:
  // The run and the blob are what held_case refers to: each case it inserts belongs to `run_` and
  // names the hash '\x01' as its test_blob.
  void SetUp() override {
    open_store();
    tenant_ = make_tenant("acme", "Acme");
    user_ = make_user("u");
    run_ = Uuid::v7();
    sql("INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, request_hash, "
        "queue_timeout_s) VALUES ($1, $2, 'revision', 1, $3, '\\x00', 60)",
        run_, tenant_, user_);
    sql("INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, '\\x01', '')", tenant_);
  }

  // Starts out approved, just seen, not quarantined and, by default, not paired, so it meets every
  // Environment condition. A test then breaks the one condition it is about.
  Uuid agent(const std::string& host, std::string_view facts = "{}",
             std::string_view labels = "{}") {
    const Uuid host_id = Uuid::v7();
    const Uuid id = Uuid::v7();
    // The host row goes in first because the agent row refers to it by id.
    sql("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4)", host_id, tenant_,
        host, json(labels));
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, facts, approved_at, "
        "last_seen_at) VALUES ($1, $2, $3, 'taldrin-agent', $4, $5, now(), now())",
        id, tenant_, host_id, host, json(facts));
    return id;
  }

  // The runner is stored as holder in any state, even 'queued', so a count that looked only at the
  // holder would be wrong. A result and an end time are written for finished cases alone.
  void held_case(const Uuid& runner, std::string_view state, const std::string& name) {
    const bool finished = state == "finished";
    // The result and the end time are put in as SQL text because now() is an expression and cannot
    // be passed as a parameter. $5 serves twice, as the only eligible runner and as the holder.
    sql(fmt::format("INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, "
                    "test_blob, script_hash, desktop, eligible, agent_instance_id, state, result, "
                    "finished_at) VALUES ($1, $2, $3, $4, 'tests/x.toml', '\\x01', '\\x02', false, "
                    "ARRAY[$5]::uuid[], $5, $6::suite_case_state, {}, {})",
                    finished ? "'passed'" : "NULL", finished ? "now()" : "NULL"),
        Uuid::v7(), tenant_, run_, name, runner, state);
  }

  // Closing sets the time and the reason together; an open session has NULL in both.
  void session(const Uuid& runner, std::string_view kind, bool closed) {
    sql("INSERT INTO explore_session (id, tenant_id, agent_instance_id, kind, created_by, start_url, "
        "closed_at, close_reason) VALUES ($1, $2, $3, $4, $5, 'https://a.test/', $6, $7)",
        Uuid::v7(), tenant_, runner, kind, user_,
        closed ? std::optional<Timestamp>(core::now()) : std::nullopt,
        closed ? std::optional<std::string>("done") : std::nullopt);
  }

  Uuid user_, run_;
};

TEST_F(RunnerLoad, OpenCasesAndSessionsCountPerRunner) {
  // Runner a has two running cases and one open session, so 3: the finished and the queued case
  // and the closed session do not count. Runner b has a dispatched and a cancelling case and two
  // open sessions, so 4, whatever the kind of session. The idle runner must have no entry at all
  // rather than a zero.
  const Uuid a = agent("a");
  const Uuid b = agent("b");
  const Uuid idle = agent("c");
  held_case(a, "running", "t1");
  held_case(a, "running", "t2");
  session(a, "try", false);
  held_case(a, "finished", "t3");
  held_case(a, "queued", "t4");
  session(a, "session", true);
  held_case(b, "dispatched", "t5");
  held_case(b, "cancelling", "t6");
  session(b, "run", false);
  session(b, "session", false);

  auto counts = as_tenant([&](Tx& tx) {
    return count_open_cases_per_runner(tx, tenant_, {a, b, idle});
  });
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::map<Uuid, std::int64_t>{{a, 3}, {b, 4}}));
  // Only the runners asked about.
  counts = as_tenant([&](Tx& tx) { return count_open_cases_per_runner(tx, tenant_, {b}); });
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<Uuid, std::int64_t>{{b, 4}}));

  // An empty list asks nothing: it works even on a transaction that can no
  // longer run statements.
  auto tx = begin_tenant_tx(*pool_, tenant_);
  ASSERT_TRUE(tx);
  // The division by zero aborts the transaction, and PostgreSQL then refuses further statements
  // until a rollback. Had the empty list led to a query, the call below would fail.
  ASSERT_FALSE(tx->execute("SELECT 1/0"));
  auto none = count_open_cases_per_runner(*tx, tenant_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(RunnerLoad, TheEnvironmentConditionsListOnlineRunners) {
  // Two agents that qualify and four that each miss one condition: last seen too long ago, paired,
  // quarantined, not approved. Those on the list are inserted in the reverse of their host order.
  const Uuid online = agent("web-b", R"({"browser":{"available":true}})", R"({"env":"prod"})");
  const Uuid online2 = agent("web-a", "{}", R"({"env":"staging"})");
  const Uuid stale = agent("web-c");
  const Uuid paired = agent("laptop", R"({"paired_by":"u"})");
  const Uuid quarantined = agent("web-d");
  const Uuid unapproved = agent("web-e");
  // Four minutes lies just past the three that the conditions allow.
  sql("UPDATE agent_instance SET last_seen_at = now() - interval '4 minutes' WHERE id = $1", stale);
  sql("UPDATE agent_instance SET quarantined_at = now(), quarantine_reason = 'x' WHERE id = $1",
      quarantined);
  sql("UPDATE agent_instance SET approved_at = NULL WHERE id = $1", unapproved);
  (void)paired;

  // The agent list's shape: the agent row with its host's name and labels.
  std::string where;
  // Joined with AND, as the conditions are meant to be used; they name the agent row by the alias
  // `a` that the query below gives it.
  for (const auto& c : environment_runner_conditions()) where += (where.empty() ? "" : " AND ") + c;
  // The return type is spelled out because the lambda returns an error in one place and a vector
  // in another, from which no common type can be deduced.
  auto rows = as_tenant([&](Tx& tx) -> StoreResult<std::vector<EnvironmentRunnerRow>> {
    auto r =
        tx.query(fmt::format("SELECT a.id, a.facts, h.name AS host_name, h.labels AS host_labels "
                             "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id "
                             "AND h.id = a.host_id WHERE a.tenant_id = $1 AND {} LIMIT $2",
                             where),
                 tenant_, ENVIRONMENT_RUNNER_LIMIT);
    if (!r) return store_fail(r.error());
    std::vector<EnvironmentRunnerRow> out;
    for (const auto& row : *r) {
      out.push_back({*row.get<Uuid>("id"), *row.get<boost::json::value>("facts"),
                     *row.get<std::string>("host_name"),
                     *row.get<boost::json::value>("host_labels")});
    }
    return out;
  });
  ASSERT_TRUE(rows) << rows.error().message;
  auto runners = collect_environment_runners(*rows, nullptr);
  // The four others are gone through the SQL conditions alone, as no selector is passed.
  ASSERT_EQ(runners.size(), 2u);
  // web-a was inserted second but sorts first by host name.
  EXPECT_EQ(runners[0].agent_id, online2);
  EXPECT_EQ(runners[0].host, "web-a");
  EXPECT_EQ(runners[1].agent_id, online);
  ASSERT_TRUE(runners[1].browser);
  EXPECT_TRUE(runners[1].browser->available);
  EXPECT_EQ(runners[1].labels, (core::Labels{{"env", "prod"}}));
}

}  // namespace
}  // namespace td::store
