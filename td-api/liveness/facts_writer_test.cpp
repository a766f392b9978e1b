// The group writer of reported facts against a test database: reports
// handed over together are written in one statement and each answered
// once it committed; reports of one agent merge; a host name that differs
// only in letter case respells the host; a group that cannot be written
// at once is written report by report; writes of one lane run side by
// side, but an agent's reports wait for its write still running.

#include "td-api/liveness/facts_writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::liveness {
namespace {

namespace asio = boost::asio;
using core::Uuid;
using td::testing::ok;

const core::Timestamp t0 = *core::parse_rfc3339("2025-03-01T10:00:00Z");

boost::json::object members(std::string_view json) {
  return core::read_json(json)->as_object();
}

class FactsWriter : public td::testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_a_ = make_tenant("alpha");
    tenant_b_ = make_tenant("beta");
    state_ = std::make_shared<state::AppState>(*pool_, 4);
    state_->blocking = std::make_shared<state::BlockingPool>(2);
    writer_ = make_facts_group_writer(state_);
  }

  // Hands every report over from one thread (the first starts a write, the
  // rest wait for it), then runs until all were answered; the outcomes in
  // order.
  std::vector<store::StoreResult<void>> write_together(
      const std::vector<store::ReportedFacts>& reports) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<store::StoreResult<void>> outcomes(reports.size());
    std::size_t answered = 0;
    for (std::size_t i = 0; i < reports.size(); ++i)
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            outcomes[i] = co_await writer_->write(reports[i]);
            if (++answered == reports.size()) work.reset();
          },
          asio::detached);
    io.run();
    EXPECT_EQ(answered, reports.size());
    return outcomes;
  }

  std::string row(const Uuid& agent) {
    return ok(platform([&](store::Tx& tx) {
      return tx.query_value<std::string>(
          "SELECT a.facts::text || ' | ' || coalesce(to_char(a.last_seen_at AT TIME ZONE 'UTC', "
          "'HH24:MI:SS'), '-') || ' ' || coalesce(host(a.last_source_ip), '-') || ' | ' || h.name "
          "FROM agent_instance a JOIN host h ON h.id = a.host_id WHERE a.id = $1",
          agent);
    }));
  }

  Uuid tenant_a_, tenant_b_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<FactsGroupWriter> writer_;
};

TEST_F(FactsWriter, ReportsHandedOverTogetherAreOneStatementAndAllLand) {
  std::vector<Uuid> agents;
  std::vector<store::ReportedFacts> reports;
  for (int i = 0; i < 40; ++i) {
    const auto tenant = i % 2 == 0 ? tenant_a_ : tenant_b_;
    agents.push_back(make_agent(tenant, "web-" + std::to_string(i)));
    reports.push_back({tenant, agents.back(),
                       members(R"({"uptime_seconds":)" + std::to_string(i) + "}"),
                       t0 + std::chrono::seconds(i), store::InetAddress::parse("192.0.2.7")});
  }
  for (const auto& outcome : write_together(reports)) EXPECT_TRUE(outcome);
  // The first report of each lane starts its write at once; the others
  // wait for it and go together.
  EXPECT_LE(writer_->groups(), 2 * writer_->lanes());
  EXPECT_EQ(writer_->reports(), 40u);
  EXPECT_EQ(row(agents[0]), R"({"uptime_seconds": 0} | 10:00:00 192.0.2.7 | web-0)");
  EXPECT_EQ(row(agents[39]), R"({"uptime_seconds": 39} | 10:00:39 192.0.2.7 | web-39)");
}

TEST_F(FactsWriter, ReportsOfOneAgentMergeAndAHostNameRespellsItsHost) {
  const Uuid agent = make_agent(tenant_a_, "web-1");
  const Uuid other = make_agent(tenant_a_, "db-1");
  sql("UPDATE agent_instance SET facts = '{\"kept\": true}', last_seen_at = $2 WHERE id = $1",
      agent, t0 + std::chrono::hours(1));
  const std::vector<store::ReportedFacts> reports = {
      {tenant_a_, agent, members(R"({"uptime_seconds":1,"hostname":"WEB-1"})"), t0, std::nullopt},
      {tenant_a_, agent, members(R"({"uptime_seconds":2})"), t0 + std::chrono::seconds(5),
       std::nullopt},
      // Not the host's name in another spelling: the host keeps its own.
      {tenant_a_, other, members(R"({"hostname":"db-2"})"), t0, std::nullopt},
  };
  for (const auto& outcome : write_together(reports)) EXPECT_TRUE(outcome);
  // last_seen_at never moves backwards.
  EXPECT_EQ(row(agent), R"({"kept": true, "hostname": "WEB-1", "uptime_seconds": 2} | 11:00:00 - | WEB-1)");
  EXPECT_EQ(row(other), R"({"hostname": "db-2"} | 10:00:00 - | db-1)");
}

// A report the group statement cannot take (another tenant's agent under
// the wrong tenant is simply not found; a row locked away is not needed):
// an agent that no longer exists leaves the others written.
TEST_F(FactsWriter, AGoneAgentLeavesTheRestOfItsGroupWritten) {
  const Uuid agent = make_agent(tenant_a_, "web-1");
  const std::vector<store::ReportedFacts> reports = {
      {tenant_a_, Uuid::v7(), members(R"({"uptime_seconds":1})"), t0, std::nullopt},
      {tenant_b_, agent, members(R"({"uptime_seconds":1})"), t0, std::nullopt},
      {tenant_a_, agent, members(R"({"uptime_seconds":3})"), t0, std::nullopt},
  };
  for (const auto& outcome : write_together(reports)) EXPECT_TRUE(outcome);
  EXPECT_EQ(row(agent), R"({"uptime_seconds": 3} | 10:00:00 - | web-1)");
}

// Reports handed over one at a time from a thread of their own while the
// writer's io_context runs on another; each answer is noted in order.
class RunningWriter {
 public:
  explicit RunningWriter(std::shared_ptr<FactsGroupWriter> writer)
      : writer_(std::move(writer)), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RunningWriter() {
    work_.reset();
    thread_.join();
  }

  void hand_over(std::string name, store::ReportedFacts report) {
    asio::co_spawn(
        io_,
        [this, name = std::move(name), report = std::move(report)]() -> asio::awaitable<void> {
          auto outcome = co_await writer_->write(report);
          std::lock_guard lock(mutex_);
          answered_.emplace_back(name, outcome.has_value());
          changed_.notify_all();
        },
        asio::detached);
  }

  // Waits until `n` reports were answered; the answers so far.
  std::vector<std::pair<std::string, bool>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_.size() >= n; });
    return answered_;
  }
  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answered_.size();
  }

 private:
  std::shared_ptr<FactsGroupWriter> writer_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> answered_;
  std::thread thread_;
};

// One lane, two writes at a time: while the write of a report of one
// agent waits on its row, another agent's report is written beside it,
// and the first agent's next report waits for the write of its first, so
// the agent's facts end as its last report says.
TEST_F(FactsWriter, AnAgentsReportsWaitForItsRunningWriteWhileOthersGoBeside) {
  const Uuid slow = make_agent(tenant_a_, "slow-1");
  const Uuid quick = make_agent(tenant_b_, "quick-1");
  auto writer = std::make_shared<FactsGroupWriter>(state_, 1, 2);
  RunningWriter running(writer);
  auto held = platform();
  ASSERT_TRUE(held.execute("SELECT 1 FROM agent_instance WHERE id = $1 FOR UPDATE", slow));

  running.hand_over("slow 1", {tenant_a_, slow, members(R"({"uptime_seconds":1})"), t0,
                               std::nullopt});
  wait_for_lock_waiter();
  running.hand_over("slow 2", {tenant_a_, slow, members(R"({"uptime_seconds":2})"),
                               t0 + std::chrono::seconds(15), std::nullopt});
  running.hand_over("quick 1", {tenant_b_, quick, members(R"({"uptime_seconds":7})"), t0,
                                std::nullopt});
  const auto first = running.wait_for(1);
  EXPECT_EQ(first.front().first, "quick 1");
  EXPECT_EQ(row(quick), R"({"uptime_seconds": 7} | 10:00:00 - | quick-1)");
  EXPECT_EQ(running.answered(), 1u);  // the slow agent's reports still wait

  ASSERT_TRUE(held.commit());
  const auto all = running.wait_for(3);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"quick 1", true}, {"slow 1", true}, {"slow 2", true}};
  EXPECT_EQ(all, expected);
  EXPECT_EQ(row(slow), R"({"uptime_seconds": 2} | 10:00:15 - | slow-1)");
  EXPECT_EQ(writer->groups(), 3u);
  EXPECT_EQ(writer->reports(), 3u);
}

// A group the statement refuses is written again report by report: the
// report that fails alone gets the failure, the others are written and
// answered as written.
TEST_F(FactsWriter, AFailedGroupIsAnsweredReportByReport) {
  const Uuid refused = make_agent(tenant_a_, "refused-1");
  const Uuid kept = make_agent(tenant_a_, "kept-1");
  const Uuid other = make_agent(tenant_b_, "other-1");
  admin(fmt::format(
      "CREATE FUNCTION taldrin.refuse_facts() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
      "CREATE TRIGGER refuse_facts BEFORE UPDATE ON taldrin.agent_instance FOR EACH ROW "
      "WHEN (NEW.id = '{}') EXECUTE FUNCTION taldrin.refuse_facts();",
      refused.to_string()));
  writer_ = std::make_shared<FactsGroupWriter>(state_, 1);
  const std::vector<store::ReportedFacts> reports = {
      {tenant_a_, kept, members(R"({"uptime_seconds":1})"), t0, std::nullopt},
      {tenant_a_, refused, members(R"({"uptime_seconds":2})"), t0, std::nullopt},
      {tenant_b_, other, members(R"({"uptime_seconds":3})"), t0, std::nullopt},
  };
  const auto outcomes = write_together(reports);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_NE(outcomes[1].error().message.find("refused"), std::string::npos)
      << outcomes[1].error().message;
  EXPECT_TRUE(outcomes[2]);
  EXPECT_EQ(row(kept), R"({"uptime_seconds": 1} | 10:00:00 - | kept-1)");
  EXPECT_EQ(row(other), R"({"uptime_seconds": 3} | 10:00:00 - | other-1)");
  EXPECT_EQ(row(refused), R"({} | - - | refused-1)");
}

// As the server's connections do: requesters on strands of their own, on
// a runtime of several threads. A group is answered with one hand-over to
// one requester's strand; every requester still resumes on its own strand
// with its own outcome, never on another's.
TEST_F(FactsWriter, EachRequesterResumesOnItsOwnStrand) {
  constexpr int requesters = 48;
  std::vector<Uuid> agents;
  for (int i = 0; i < requesters; ++i)
    agents.push_back(make_agent(i % 2 == 0 ? tenant_a_ : tenant_b_, fmt::format("strand-{}", i)));
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::atomic<int> answered = 0, on_own_strand = 0, succeeded = 0;
  for (int i = 0; i < requesters; ++i) {
    auto strand = asio::make_strand(io.get_executor());
    asio::co_spawn(
        strand,
        [&, strand, i]() -> asio::awaitable<void> {
          // Named: GCC 12 may destroy a co_await argument's temporaries twice.
          store::ReportedFacts report{i % 2 == 0 ? tenant_a_ : tenant_b_, agents[i],
                                      members(fmt::format(R"({{"uptime_seconds":{}}})", i)), t0,
                                      std::nullopt};
          auto outcome = co_await writer_->write(std::move(report));
          if (strand.running_in_this_thread()) ++on_own_strand;
          if (outcome) ++succeeded;
          if (++answered == requesters) work.reset();
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, requesters);
  EXPECT_EQ(on_own_strand, requesters);
  EXPECT_EQ(succeeded, requesters);
  EXPECT_LT(writer_->groups(), static_cast<std::uint64_t>(requesters));
  for (int i = 0; i < requesters; ++i)
    EXPECT_EQ(row(agents[i]), fmt::format(R"({{"uptime_seconds": {}}} | 10:00:00 - | strand-{})", i, i));
}

}  // namespace
}  // namespace td::api::liveness
