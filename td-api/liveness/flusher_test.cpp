// The liveness flusher against a test database: what one flush writes,
// a failed flush putting its marks back, the task started by the first
// mark, and the last flush of an orderly shutdown.

#include "td-api/liveness/flusher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "td-api/state/app_state.hpp"
#include "testing/store_fixture.hpp"

namespace td::api::liveness {
namespace {

namespace asio = boost::asio;
using core::Uuid;
using namespace std::chrono_literals;
using td::testing::ok;

const core::Timestamp t0 = *core::parse_rfc3339("2025-03-01T10:00:00Z");
const IpAddress addr_1 = *IpAddress::parse("192.0.2.1");

class Flusher : public td::testing::StoreTest {
 protected:
  void SetUp() override {
    open_store();
    tenant_a_ = make_tenant("alpha");
    tenant_b_ = make_tenant("beta");
    state_ = std::make_shared<state::AppState>(*pool_, 4);
    state_->blocking = std::make_shared<state::BlockingPool>(2);
  }

  std::optional<core::Timestamp> seen_at(const Uuid& agent) {
    return ok(platform([&](store::Tx& tx) {
      return tx.query_value<std::optional<core::Timestamp>>(
          "SELECT last_seen_at FROM agent_instance WHERE id = $1", agent);
    }));
  }
  std::optional<std::string> source_ip(const Uuid& agent) {
    return ok(platform([&](store::Tx& tx) {
      return tx.query_value<std::optional<std::string>>(
          "SELECT host(last_source_ip) FROM agent_instance WHERE id = $1", agent);
    }));
  }

  Uuid tenant_a_, tenant_b_;
  std::shared_ptr<state::AppState> state_;
};

TEST_F(Flusher, OneFlushWritesTheAgentsOfEveryTenantAndEmptiesTheBatch) {
  const Uuid a = make_agent(tenant_a_, "a"), b = make_agent(tenant_b_, "b");
  auto& batch = *state_->liveness;
  batch.mark_at(a, addr_1, t0);
  batch.mark_at(a, std::nullopt, t0 + 1s);  // one row update, the later time
  batch.mark_at(b, std::nullopt, t0);
  batch.mark_at(Uuid::v7(), std::nullopt, t0);  // no such agent
  auto outcome = flush_liveness_blocking(batch, state_->db);
  EXPECT_EQ(outcome.written, 3u);
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(pending_liveness_count(batch), 0u);
  EXPECT_EQ(seen_at(a), t0 + 1s);
  EXPECT_EQ(source_ip(a), "192.0.2.1");
  EXPECT_EQ(seen_at(b), t0);
  EXPECT_EQ(source_ip(b), std::nullopt);
  EXPECT_EQ(flush_liveness_blocking(batch, state_->db).written, 0u) << "nothing left";
}

TEST_F(Flusher, AFailedFlushPutsItsMarksBackAndAMarkMadeMeanwhileWins) {
  const Uuid a = make_agent(tenant_a_, "a"), b = make_agent(tenant_a_, "b");
  auto& batch = *state_->liveness;
  batch.mark_at(a, addr_1, t0);
  batch.mark_at(b, addr_1, t0);

  // A pool that can no longer hand out sessions: the write fails.
  auto broken = td::testing::open_store_pool(db_);
  broken.pool.close();
  auto failed = flush_liveness_blocking(batch, broken);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(pending_liveness_count(batch), 2u);
  EXPECT_EQ(seen_at(a), std::nullopt);

  batch.mark_at(a, std::nullopt, t0 + 10s);
  EXPECT_EQ(flush_liveness_blocking(batch, state_->db).written, 2u);
  EXPECT_EQ(seen_at(a), t0 + 10s);
  EXPECT_EQ(source_ip(a), "192.0.2.1");
  EXPECT_EQ(seen_at(b), t0);
}

// The flusher as `serve` runs it: started by the first mark, and flushed
// once more at shutdown.
TEST_F(Flusher, TheTaskStartsWithTheFirstMarkAndShutdownWritesWhatIsLeft) {
  const Uuid a = make_agent(tenant_a_, "a"), b = make_agent(tenant_a_, "b");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto flusher = start_liveness_flusher(io.get_executor(), state_);

  // The first tick is immediate: a's mark is written without a shutdown.
  mark_agent_seen(*state_->liveness, a, addr_1);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!seen_at(a)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the first mark started no flusher";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(source_ip(a), "192.0.2.1");

  // Marked between ticks, then an orderly shutdown.
  state_->liveness->mark_at(b, std::nullopt, t0);
  auto last = asio::co_spawn(io, flusher->stop_and_flush(), asio::use_future).get();
  EXPECT_EQ(last.written, 1u);
  EXPECT_EQ(seen_at(b), t0);
  EXPECT_GE(flusher->statements(), 2u);

  work.reset();
  io.stop();
  runner.join();
}

TEST_F(Flusher, ManyAgentsAreWrittenInFewStatements) {
  // 12,000 agents of two tenants, marked as fast as possible while the
  // flusher runs: the early flushes write thousands at a time.
  constexpr int kAgents = 12'000;
  std::vector<Uuid> agents(kAgents);
  for (auto& id : agents) id = Uuid::v7();
  sql("INSERT INTO host (id, tenant_id, name) VALUES ('0190c0de-0000-7000-8000-0000000000f1', $1, 'h')",
      tenant_a_);
  ok(platform([&](store::Tx& tx) {
    return tx.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) "
        "SELECT a.id, $2, '0190c0de-0000-7000-8000-0000000000f1', 'telegraf', a.id::text "
        "FROM unnest($1::uuid[]) AS a(id)",
        agents, tenant_a_);
  }));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto flusher = start_liveness_flusher(io.get_executor(), state_);
  for (const auto& id : agents) mark_agent_seen(*state_->liveness, id, addr_1);
  asio::co_spawn(io, flusher->stop_and_flush(), asio::use_future).get();
  work.reset();
  io.stop();
  runner.join();

  auto written = ok(platform([&](store::Tx& tx) {
    return tx.query_value<std::int64_t>(
        "SELECT count(*) FROM agent_instance WHERE last_seen_at IS NOT NULL AND "
        "last_source_ip = '192.0.2.1'");
  }));
  EXPECT_EQ(written, kAgents);
  EXPECT_LE(flusher->statements(), 12u) << "far fewer statements than agents";
  EXPECT_EQ(pending_liveness_count(*state_->liveness), 0u);
}

}  // namespace
}  // namespace td::api::liveness
