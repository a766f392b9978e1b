/*
 * Checks which agents are forgotten for a given cutoff, what traces a removal leaves, and that the
 * retention pass forgets agents only when the tenant's settings ask for it. The tests insert hosts
 * and agents with chosen last-seen and enrolment ages, run the job, and compare the remaining
 * rows. The traces are read from four places: the tables, the audit trail, the notification
 * channel and the captured log. The first two tests call the job directly with a cutoff; the last
 * goes through the tenant's retention, which builds the cutoff from the settings and the shard's
 * resume time.
 */
#include "td-controllers/jobs/silent_agents.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "td-controllers/jobs/retention.hpp"
#include "td-store/spec.hpp"
#include "testing/controllers.hpp"
#include "testing/log_capture.hpp"

namespace td::controllers {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Each test starts with its own context and a tenant without agents or settings.
class SilentAgents : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("forget");
    tenant_ = make_tenant("t");
  }

  // An agent on its own host (or on `host` when it exists), last seen that
  // long ago (never: null) and enrolled that long ago.
  void agent(const std::string& name, const std::string& host, const char* seen,
             const char* enrolled) {
    // The host insert does nothing when the name is taken, and the agent insert then looks the
    // host up by name, so two agents can share one. The name also serves as the external id and as
    // the bytes of the credential hash. A missing last-seen age must become an unquoted NULL,
    // which is why the whole expression is passed in and not just the interval.
    admin(fmt::format(
        "SET search_path = taldrin;"
        "INSERT INTO host (id, tenant_id, name) VALUES (gen_random_uuid(), '{0}', '{2}') "
        "ON CONFLICT DO NOTHING;"
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, last_seen_at, "
        "enrolled_at, credential_hash) SELECT gen_random_uuid(), '{0}', id, 'vector', '{1}', {3}, "
        "now() - interval '{4}', '{1}'::bytea FROM host WHERE tenant_id = '{0}' AND name = '{2}';",
        tenant_.to_string(), name, host, seen ? fmt::format("now() - interval '{}'", seen) : "NULL",
        enrolled));
  }
  // Reads the first column of each row, which must be text and not null.
  Strings texts(std::string_view query) {
    auto rows = platform([&](store::Tx& tx) -> StoreResult<Strings> {
      auto result = tx.query(query);
      if (!result) return store_fail(result.error());
      Strings out;
      for (const auto& row : *result) out.push_back(*row.get<std::string>(0));
      return out;
    });
    if (!rows) throw std::runtime_error(rows.error().message);
    return *rows;
  }
  // Without floor_ago the cutoff has no floor and the full silence counts. The text must be a
  // valid duration, as the parse result is dereferenced at once.
  SilentCutoff cutoff(const char* after, std::optional<std::chrono::hours> floor_ago = {}) {
    SilentCutoff c{*core::parse_duration(after), std::nullopt};
    if (floor_ago) c.floor = core::now() - *floor_ago;
    return c;
  }

  std::shared_ptr<ControllerContext> context_;
  Uuid tenant_;
};

TEST_F(SilentAgents, SilenceCountsFromLastSeenOrEnrolmentAndNotBeforeTheFloor) {
  // The agents with a last-seen time enrolled 60 days ago, so "seen-20d" would be forgotten at a
  // 30 day limit if enrolment were used for it. The other two never reported and have only their
  // enrolment to count from.
  agent("seen-40d", "h1", "40 days", "60 days");
  agent("seen-20d", "h2", "20 days", "60 days");
  agent("never-40d", "h3", nullptr, "40 days");
  agent("never-20d", "h4", nullptr, "20 days");

  // A floor 10 days ago keeps everyone for another 20 days.
  ASSERT_TRUE(forget_silent_agents(context_->db, tenant_, cutoff("30d", 240h)));
  // With the floor at 240 hours, even the 40 day agents count as silent for just 10 days, which is
  // below 30.
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_instance"), Strings{"4"});

  ASSERT_TRUE(forget_silent_agents(context_->db, tenant_, cutoff("30d")));
  // Now 40 days exceed the limit and 20 days do not, whether counted from the last report or from
  // enrolment.
  EXPECT_EQ(texts("SELECT external_id FROM agent_instance ORDER BY 1"),
            (Strings{"never-20d", "seen-20d"}));
  // Each agent was alone on its host and nothing else held h1 and h3, so those went too.
  EXPECT_EQ(texts("SELECT name FROM host ORDER BY 1"), (Strings{"h2", "h4"}));
}

TEST_F(SilentAgents, TheLastAgentOfAnUnheldHostTakesItAlongAndEverythingIsRecorded) {
  agent("lonely", "free", nullptr, "2 days");
  agent("labelled", "kept", nullptr, "2 days");
  // A manual label is enough to hold a host, so "kept" must outlive its only agent.
  admin(fmt::format(
      "SET search_path = taldrin; INSERT INTO host_label (tenant_id, host_id, source, key, value) "
      "SELECT tenant_id, id, 'manual', 'site', 'x' FROM host WHERE name = 'kept' AND "
      "tenant_id = '{}';",
      tenant_.to_string()));
  // The ids are looked up now because the rows are gone after the run, while the audit events and
  // notifications still name them.
  const std::string lonely =
      texts("SELECT id::text FROM agent_instance WHERE external_id = 'lonely'")[0];
  const std::string labelled =
      texts("SELECT id::text FROM agent_instance WHERE external_id = 'labelled'")[0];
  const std::string free_host = texts("SELECT id::text FROM host WHERE name = 'free'")[0];

  // Must be listening before the run: PostgreSQL delivers a notification only to sessions that
  // listen when it is sent.
  testing::NotifyListener listener(db_.app_conninfo, {"td_events", "td_cache"});
  testing::LogCapture logs;
  ASSERT_TRUE(forget_silent_agents(context_->db, tenant_, cutoff("1d")));

  EXPECT_EQ(texts("SELECT name FROM host ORDER BY 1"), Strings{"kept"});
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_instance"), Strings{"0"});
  // Audit: each agent, the free host right after its agent. The reason's
  // times vary; their forms are checked apart.
  const Strings audit = texts(
      "SELECT concat_ws(' ', actor_kind, action, object_kind, object_id, "
      "(details::jsonb #- '{reason,silent_since}' #- '{reason,silence}')::text) "
      "FROM audit_event ORDER BY seq");
  // Two agent removals and one host removal. The size is asserted first because the elements are
  // indexed below.
  ASSERT_EQ(audit.size(), 3u);
  // The longest silent first: "lonely" was enrolled a moment earlier.
  EXPECT_EQ(audit[0].substr(0, audit[0].find('{')), "system agent.forget agent " + lonely + " ");
  // The host's event names the agent whose removal freed it. Its reason holds only the setting, so
  // the complete text can be compared here, with no varying times in it.
  EXPECT_EQ(audit[1],
            fmt::format(R"(system host.forget host {} {{"name": "free", "agents": ["{}"], )"
                        R"("reason": {{"setting": "retention.silentAgents"}}}})",
                        free_host, lonely));
  EXPECT_EQ(audit[2].substr(0, audit[2].find('{')), "system agent.forget agent " + labelled + " ");
  // Members in their order, with the reason's times in their forms.
  const Strings details =
      texts(fmt::format("SELECT details::text FROM audit_event WHERE object_id = '{}'", labelled));
  // The search by object id finds only the agent's own event, since a host event carries the
  // host's id there.
  ASSERT_EQ(details.size(), 1u);
  auto parsed = boost::json::parse(details[0]).as_object();
  EXPECT_EQ(parsed.at("host"), "kept");
  EXPECT_EQ(parsed.at("external_id"), "labelled");
  EXPECT_EQ(parsed.at("unenroll"), false);
  const auto& reason = parsed.at("reason").as_object();
  // Enrolment 2 days ago stands in for the last report that never came. 172800 seconds are written
  // as 2d, with part seconds cut off before the text is made.
  EXPECT_EQ(reason.at("silence"), "2d");
  // The start of the silence varies from run to run, so only its form as a timestamp is checked.
  EXPECT_TRUE(core::parse_rfc3339(reason.at("silent_since").as_string()));

  // Events after the commits: the agent's, then its host's.
  sql("SELECT pg_notify('td_events', 'marker')");
  Strings events;
  for (const auto& [channel, payload] : listener.notes_until({"td_events", "marker"})) {
    // The listener also hears td_cache, whose notes are not part of this comparison.
    if (channel != "td_events") continue;
    auto event = boost::json::parse(payload).as_object();
    EXPECT_EQ(event.at("tenant").as_string(), tenant_.to_string());
    EXPECT_EQ(event.at("topic"), "agents");
    events.push_back(std::string(event.at("kind").as_string()) + " " +
                     std::string(event.at("id").as_string()));
  }
  // "labelled" has no host event because its host was kept. For "lonely" the agent comes before
  // its host.
  EXPECT_EQ(events, (Strings{"agent.forgotten " + lonely, "host.forgotten " + free_host,
                             "agent.forgotten " + labelled}));
  // One line per forgotten agent; the removed host gets no line of its own.
  EXPECT_EQ(logs.lines_starting("info forgot").size(), 2u);
  EXPECT_EQ(logs.lines_starting("info forgot silent agent tenant=" + tenant_.to_string() +
                                " agent=" + labelled + " host=kept silence=2d"),
            Strings{"info forgot silent agent tenant=" + tenant_.to_string() +
                    " agent=" + labelled + " host=kept silence=2d"});
}

TEST_F(SilentAgents, RetentionForgetsOnlyWhenTheSettingIsSet) {
  agent("old", "h", nullptr, "3 days");
  // Three days of silence do not matter while no setting exists: the pass succeeds and leaves the
  // agent in place.
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_instance"), Strings{"1"});

  store::SpecRevisionChanges changes;
  store::SpecFileWrite file;
  file.object.kind = core::SpecKind::Settings;
  file.object.name = "retention";
  file.object.owner_team = "platform";
  file.canonical_text =
      "apiVersion = \"v1\"\nkind = \"Settings\"\nmetadata = { name = \"retention\", owner = "
      "\"platform\" }\nspec = { silentAgents = \"2d\" }\n";
  changes["settings/retention.toml"] = std::move(file);
  auto tx = tenant(tenant_);
  // The revision is written under the counter's lock and committed, so the next pass finds
  // silentAgents at 2 days.
  auto head = store::lock_revision_counter(tx, tenant_);
  ASSERT_TRUE(head);
  ASSERT_TRUE(store::write_spec_revision(tx, tenant_, *head, {}, "s", std::nullopt, changes));
  ASSERT_TRUE(tx.commit());

  // The shard resumed a day ago: silence counts from then.
  admin(fmt::format(
      "INSERT INTO taldrin.controller_shard (shard, alive_at, resumed_at) SELECT shard, now(), "
      "now() - interval '1 day' FROM taldrin.tenant WHERE id = '{}'",
      tenant_.to_string()));
  // The agent has been silent for 3 days, but only the day since the shard resumed counts, and 1
  // day is below the limit of 2. The time in which the controllers were not running is thus not
  // held against an agent.
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_instance"), Strings{"1"});

  // Moving the resume time back to 3 days ago lets about 3 days count, more than the 2 allowed, so
  // the same agent is now forgotten.
  admin("UPDATE taldrin.controller_shard SET resumed_at = now() - interval '3 days'");
  ASSERT_TRUE(run_tenant_retention_now(*context_, tenant_));
  EXPECT_EQ(texts("SELECT count(*)::text FROM agent_instance"), Strings{"0"});
}

}  // namespace
}  // namespace td::controllers
