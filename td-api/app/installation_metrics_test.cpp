/*
 * Scrapes the installation's gauges over HTTP and compares the Prometheus text with rows the tests
 * insert straight into the database. The fixture runs two servers over one shared state_, the API
 * itself and a metrics listener, so what a test writes or requests on the first shows up in a
 * scrape of the second. Tests put their rows in place, fetch the text with scrape(), and cut it
 * down to one metric family with family() to compare counts or exact lines. One test calls the
 * metrics router in process instead, so that it can hand it a request already marked as refused.
 */
#include "td-api/mgmt/platform/installation_metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "td-api/app/assembly.hpp"
#include "td-api/http/refusal.hpp"
#include "testing/api_app.hpp"
#include "testing/promtool.hpp"

namespace td::api::mgmt::platform {
namespace {

using testing::http_fetch;

class InstallationMetrics : public testing::ApiAppTest {
 protected:
  // gtest runs just the most derived SetUp(), so the base one has to be called by hand. It comes
  // first because start() and the metrics app both build on what it prepares, state_ included.
  void SetUp() override {
    ApiAppTest::SetUp();
    start();
    metrics_.emplace(app::build_metrics_app(state_));
  }

  // The checks here are EXPECTs, so a failed scrape still returns its body and the caller's own
  // comparisons go on and report against it.
  std::string scrape() {
    auto reply = http_fetch(metrics_->url("/metrics"));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4");
    return reply.body;
  }

  // A host of that kind with one agent in that sync state; the agent's id.
  Uuid agent(const Uuid& tenant, std::string_view kind, std::string_view host_kind,
             std::string_view sync) {
    // Each call makes a host of its own. The host is named by its id and the agent's external id
    // is its own id, so calls with equal arguments still write distinct rows.
    const Uuid host = Uuid::v7(), id = Uuid::v7();
    sql("INSERT INTO host (id, tenant_id, name, kind) VALUES ($1, $2, $3, $4::host_kind)", host,
        tenant, host.to_string(), host_kind);
    // The version is fixed at 1.0.0; the validation rows in the grouping test rely on it to match
    // or not match this agent.
    sql("INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, sync) "
        "VALUES ($1, $2, $3, $4::agent_kind, $5, '1.0.0', $6::agent_sync)",
        id, tenant, host, kind, id.to_string(), sync);
    return id;
  }

  // Optional because the app is built from state_, which SetUp() prepares after the fixture has
  // been constructed. As a member of the derived class it is destroyed before the members of the
  // base fixture.
  std::optional<testing::InProcessServer> metrics_;
};

// The lines of one family: its header lines and samples.
std::vector<std::string> family(const std::string& text, std::string_view name) {
  // Lines keep the order they have in the text, so callers may compare the result as a whole or
  // take back() for the last sample.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // For a last line without a newline, end is npos and end - at is a huge count, which substr
    // cuts to the rest of the text; the next statement then moves at to the end and the loop
    // stops.
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const std::string help = "# HELP " + std::string(name) + " ";
    const std::string type = "# TYPE " + std::string(name) + " ";
    // The name must be followed by a space or an opening brace. A bare prefix test would also take
    // in longer names: "taldrin_agents" would match a line of "taldrin_agents_x".
    if (line.starts_with(help) || line.starts_with(type) ||
        line.starts_with(std::string(name) + "{") || line.starts_with(std::string(name) + " "))
      out.push_back(std::move(line));
  }
  return out;
}

TEST_F(InstallationMetrics, AnEmptyInstallationWritesEveryFamilyHeader) {
  const std::string text = scrape();
  // In this order, each with its header even without samples.
  std::size_t last = 0;
  // The comparison with last is strict and last starts at 0, so even the first header has to stand
  // after something else in the text.
  for (const char* name :
       {"taldrin_agents", "taldrin_render_errors", "taldrin_validation_errors",
        "taldrin_render_classes", "taldrin_rollouts_active", "taldrin_live_views",
        "taldrin_tenants", "taldrin_controller_shard_lag_seconds", "taldrin_controller_shards_held",
        "taldrin_operations_pending", "taldrin_db_pool_size", "taldrin_db_pool_idle",
        "taldrin_postgres_database_bytes", "taldrin_postgres_connections",
        "taldrin_agent_reports_backlog", "taldrin_uptime_seconds"}) {
    const auto at = text.find("# HELP " + std::string(name) + " ");
    // Stops the test when a header is absent: npos is the largest offset, so it would pass the
    // order check and then make each later name fail.
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name << " out of order";
    last = at;
  }
  // Two lines are the HELP and TYPE headers alone, so the family has no samples. The newline in
  // the shards check further down pins the whole value, as "0" alone would also match the start of
  // a longer number.
  EXPECT_EQ(family(text, "taldrin_agents").size(), 2u);
  EXPECT_EQ(family(text, "taldrin_render_errors").size(), 2u);
  EXPECT_NE(text.find("taldrin_controller_shards_held 0\n"), std::string::npos) << text;
  // This server has pg_stat_checkpointer or pg_stat_bgwriter.
  EXPECT_EQ(family(text, "taldrin_postgres_checkpoints").size(), 4u);
}

TEST_F(InstallationMetrics, CountsAreGroupedAsTheFamiliesSay) {
  const Uuid a = make_tenant("alpha");
  make_tenant("beta", "suspended");
  // The telegraf agents differ from one another in host kind or sync state, so a query that
  // dropped either label from its grouping would merge two of them and change the counts below.
  agent(a, "telegraf", "server", "render_error");
  agent(a, "telegraf", "client", "render_error");
  agent(a, "telegraf", "server", "in_sync");
  const Uuid failing = agent(a, "vector", "server", "out_of_sync");
  // The failing agent's desired artifact failed at one level for its
  // version, and at another level for another version (not counted).
  sql("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
      "VALUES ($1, '\\x01', 'vector', '\\x00', 1)",
      a);
  // The artifact is inserted before the agent points to it. Hash and version together decide what
  // counts: the schema failure is for 1.0.0, which agent() wrote, and the sandbox failure is for
  // 2.0.0.
  sql("UPDATE agent_instance SET desired_artifact = '\\x01' WHERE id = $1", failing);
  sql("INSERT INTO artifact_validation (tenant_id, artifact_hash, agent_version, level, ok, "
      "validator) VALUES ($1, '\\x01', '1.0.0', 'schema', false, 't'), "
      "($1, '\\x01', '2.0.0', 'sandbox', false, 't')",
      a);
  // One live view open, one whose watch ended.
  const Uuid watcher = make_user("watcher");
  // The expression is spliced into the statement so that the database evaluates now(). The same
  // text is also bound as the target, which gives the two rows different targets.
  for (const char* until : {"now() + interval '1 minute'", "now() - interval '1 minute'"})
    sql(std::string("INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, "
                    "frames, created_by, watched_until) VALUES ($1, $2, $3, 'case', $5, false, "
                    "$4, ") +
            until + ")",
        Uuid::v7(), a, failing, watcher, std::string(until));
  // Render classes of a tenant that exists and of one that does not.
  state_->controller_stats->record_render_classes(a, 7);
  // No tenant row has this id, so there is no name to label the sample with; the 3 must leave no
  // line, which the comparison of the whole family below would show.
  state_->controller_stats->record_render_classes(Uuid::v7(), 3);

  const std::string text = scrape();
  const auto agents = family(text, "taldrin_agents");
  // Two headers and one sample for each distinct label set: telegraf on server with render_error,
  // telegraf on client with render_error, telegraf on server with in_sync, and vector on server
  // with out_of_sync.
  EXPECT_EQ(agents.size(), 2u + 4u) << text;
  EXPECT_NE(text.find("taldrin_agents{tenant=\"alpha\",kind=\"telegraf\",host_kind=\"client\","
                      "availability=\"always_on\",health=\"pending\",sync=\"render_error\"} 1\n"),
            std::string::npos)
      << text;
  // Render errors sum over host kinds; other sync states add nothing.
  EXPECT_EQ(family(text, "taldrin_render_errors"),
            (std::vector<std::string>{
                "# HELP taldrin_render_errors Agents whose desired config cannot be rendered.",
                "# TYPE taldrin_render_errors gauge",
                "taldrin_render_errors{tenant=\"alpha\",kind=\"telegraf\"} 2"}));
  // back() is the last line of the family, and the size of 3 shows it is the sole sample: a
  // counted sandbox failure would add a fourth line.
  EXPECT_EQ(family(text, "taldrin_validation_errors").back(),
            "taldrin_validation_errors{tenant=\"alpha\",kind=\"vector\",level=\"schema\"} 1");
  EXPECT_EQ(family(text, "taldrin_validation_errors").size(), 3u);
  EXPECT_EQ(family(text, "taldrin_live_views").back(), "taldrin_live_views{tenant=\"alpha\"} 1");
  EXPECT_EQ(
      family(text, "taldrin_render_classes"),
      (std::vector<std::string>{
          "# HELP taldrin_render_classes Render equivalence classes per tenant at its last "
          "reconcile on this replica.",
          "# TYPE taldrin_render_classes gauge", "taldrin_render_classes{tenant=\"alpha\"} 7"}));
  // The two samples are looked up by content, so the test does not depend on their order or on
  // samples for other tenant states.
  const auto tenants = family(text, "taldrin_tenants");
  EXPECT_NE(std::find(tenants.begin(), tenants.end(), "taldrin_tenants{state=\"active\"} 1"),
            tenants.end())
      << text;
  EXPECT_NE(std::find(tenants.begin(), tenants.end(), "taldrin_tenants{state=\"suspended\"} 1"),
            tenants.end())
      << text;
}

TEST_F(InstallationMetrics, TheManagementRouteNeedsAPlatformCaller) {
  const auto path = server_->url("/metrics");
  auto anonymous = http_fetch(path);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_NE(anonymous.body.find("\"auth.unauthenticated\""), std::string::npos);

  // Being admin of a tenant is not enough: the caller is known, so the answer is 403 and not the
  // 401 of the anonymous request.
  auto member = seed_tenant_caller("acme", "admin");
  auto tenant_bound = http_fetch(path, {.headers = {member.bearer()}});
  EXPECT_EQ(tenant_bound.status, 403) << tenant_bound.body;

  const Uuid admin = make_user("root", true);
  // Issued with no tenant, unlike the token of the member above.
  const std::string token = issue_token(std::nullopt, admin);
  auto platform = http_fetch(path, {.headers = {"Authorization: Bearer " + token}});
  EXPECT_EQ(platform.status, 200);
  EXPECT_EQ(platform.header("content-type"), "text/plain; version=0.0.4");
  // The same installation families as on the metrics listener.
  const std::string listener = scrape();
  // These families are built from rows that stay the same between the two fetches. A value such as
  // the uptime may differ from one fetch to the next and could not be compared this way.
  for (const char* name : {"taldrin_agents", "taldrin_tenants", "taldrin_render_errors"})
    EXPECT_EQ(family(platform.body, name), family(listener, name)) << name;
}

// The listener's refusal of a scrape (no room for its answer among the
// answers that connections do not take) is a problem document with
// Retry-After, as the handler's own errors are problems; a refusal that is
// no shedding (a body over the limit) has no Retry-After.
TEST_F(InstallationMetrics, TheListenersRefusalsAreProblemsAndTheOverloadedOneSaysWhenToRetry) {
  // Called directly, without a socket, so the test can set the refusal on the request itself and
  // need not fill the listener up to provoke one.
  const auto router = app::build_metrics_app(state_);
  // Puts the status in request.refused and the reason in the extensions, then drives the router on
  // a context of its own. run() returns once the coroutine has ended, so get() does not block, and
  // it rethrows what the handler threw.
  const auto refused = [&](int status, std::string detail) {
    http::Request request;
    request.method = "GET";
    request.target = request.path = std::string(app::METRICS_PATH);
    request.refused = status;
    request.extensions.insert(http::RefusalDetail{std::move(detail)});
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, router.handle(request), boost::asio::use_future);
    io.run();
    return done.get();
  };
  const std::string busy_text =
      "too many answers are waiting for their clients to take them; try again later";
  const auto busy = refused(503, busy_text);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.get("content-type").value_or(""), "application/problem+json");
  EXPECT_EQ(busy.headers.get("retry-after").value_or(""), "1");
  const auto problem = boost::json::parse(busy.body).as_object();
  EXPECT_EQ(problem.at("code").as_string(), "overloaded");
  EXPECT_EQ(problem.at("detail").as_string(), busy_text);

  const auto large = refused(413, "too large");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.headers.get("content-type").value_or(""), "application/problem+json");
  EXPECT_FALSE(large.headers.get("retry-after"));
}

TEST_F(InstallationMetrics, TheListenerExposesRouteDurationsAfterRequests) {
  // These go to the API server, yet their durations are read from the metrics listener: both apps
  // record to and render from the same state.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/v1/health/live").status, 200);
  // Offers gzip and still expects an answer without a content encoding.
  auto scraped = http_fetch(metrics_->url("/metrics"), {.headers = {"accept-encoding: gzip"}});
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.header("content-encoding"), "");
  // The brace is left open here and closed with "} " where the line is put together. The line ends
  // before the value, so the test does not pin how many requests were counted.
  const std::string series = R"({route="/api/v1/health/live",method="GET",status="200")";
  for (const std::string& line :
       std::vector<std::string>{"# HELP taldrin_http_request_duration_seconds ",
                                "# TYPE taldrin_http_request_duration_seconds histogram\n",
                                "taldrin_http_request_duration_seconds_count" + series + "} "})
    EXPECT_NE(scraped.body.find(line), std::string::npos) << line << "\n" << scraped.body;
  // The recorder's rendering comes first, the installation families after.
  EXPECT_LT(scraped.body.find("taldrin_http_request_duration_seconds"),
            scraped.body.find("# HELP taldrin_agents "));

  // HEAD gets the status of the GET but no body.
  auto head = http_fetch(metrics_->url("/metrics"), {.method = "HEAD"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // No layers: the library's plain refusals.
  EXPECT_EQ(http_fetch(metrics_->url("/metrics"), {.method = "POST"}).status, 405);
  auto elsewhere = http_fetch(metrics_->url("/api/v1/health/live"));
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(elsewhere.body, "");
}

TEST_F(InstallationMetrics, TheScrapePassesPromtool) {
  const std::string promtool = testing::find_promtool();
  // An absent promtool fails the test instead of skipping it.
  ASSERT_FALSE(promtool.empty()) << testing::PROMTOOL_MISSING;
  // One request beforehand gives the duration histogram samples, so promtool checks those as well
  // as the gauges.
  EXPECT_EQ(get("/api/v1/health/live").status, 200);
  const std::string text = scrape();
  const auto [status, output] = testing::promtool_check_metrics(promtool, text);
  EXPECT_EQ(status, 0) << output;
  // Empty output is asked for besides status 0, so a mere remark by promtool fails the test too.
  EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace td::api::mgmt::platform
