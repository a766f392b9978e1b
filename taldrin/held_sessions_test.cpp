// The database sessions that keyed requests keep open while their handlers
// wait, against the real `taldrin serve`: while one caller keeps many
// keyed previews of heavy Tests in flight, each claim keeping its session
// until its answer is stored, that caller keeps no more sessions than its
// share, and another tenant's caller and another caller of its own tenant
// are answered at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "td-api/config/database.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-store/tenant.hpp"
#include "testing/script_tests.hpp"
#include "testing/server_process.hpp"
#include "testing/sign_in.hpp"
#include "testing/taldrin_program.hpp"

namespace td::taldrin {
namespace {

using namespace td::testing;

// Keyed previews the heavy caller keeps in flight.
constexpr int kHeavyPreviews = 24;
// Rounds of the other callers' requests while they are.
constexpr int kRounds = 10;
// Far below the 10 s that a request waiting for a session would take to
// be refused, and far above what an answer takes on a loaded machine.
constexpr auto kAnswerBound = std::chrono::seconds(5);

// A user of a tenant of its own, bound to admin there, and its API token:
// the Authorization header.
std::string other_tenant_caller(const store::StorePool& pool) {
  const std::string token = "tdk_" + std::string(64, 'c');
  auto made = store::transact(pool, store::TxScope::platform(), [&](store::Tx& tx) {
    auto tenant = store::create_tenant(tx, {.slug = "gamma", .display_name = "gamma"});
    if (!tenant) return store::StoreResult<void>(std::unexpected(tenant.error()));
    const auto user = core::Uuid::v7();
    for (auto done :
         {tx.execute("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
                     "VALUES ($1, 'human', 'local', 'gamma-admin', 'Gamma')",
                     user),
          tx.execute("INSERT INTO tenant_member (tenant_id, user_id, source) "
                     "VALUES ($1, $2, 'local')",
                     tenant->id, user),
          tx.execute("INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) "
                     "VALUES (gen_random_uuid(), $1, $2, 'admin', 'tenant')",
                     tenant->id, user),
          tx.execute("INSERT INTO api_token (id, tenant_id, name, token_prefix, token_hash, "
                     "user_id) VALUES (gen_random_uuid(), $1, 'gamma', substr($3, 1, 8), "
                     "sha256(convert_to($3, 'UTF8')), $2)",
                     tenant->id, user, token)})
      if (!done) return store::StoreResult<void>(std::unexpected(done.error()));
    return store::StoreResult<void>{};
  });
  EXPECT_TRUE(made.has_value()) << made.error().message;
  return "Authorization: Bearer " + token;
}

class HeldSessions : public ProgramTest {};

TEST_F(HeldSessions, OneCallersKeyedPreviewsLeaveSessionsToEveryOtherCaller) {
  auto db = migrated_database();
  const auto management = free_loopback_port();
  ASSERT_NO_FATAL_FAILURE(serve(db, management));
  const AdminSession admin(management);
  ASSERT_TRUE(admin.ok());
  const auto heavy = appoint_service_account(admin, "heavy", "viewer");
  ASSERT_FALSE(heavy.header.empty());
  auto pool = pool_on(db);
  const std::string gamma = other_tenant_caller(pool);

  // The claims the server keeps open now: its sessions idle inside a
  // transaction whose last statement claimed a key.
  const auto open_claims = [&] {
    return std::stoi(platform_value(
        pool,
        "SELECT count(*)::text FROM pg_stat_activity WHERE state = 'idle in transaction' "
        "AND query LIKE 'INSERT INTO idempotency_key%'"));
  };

  // The heavy caller: each of its previews, once answered, is sent again
  // with a key of its own. Its answers are the findings, or 503 when its
  // share of the checks or of the kept sessions is full.
  const std::string heavy_body =
      preview_body({{"tests/a.toml", script_test_file("a", limit_long_script())},
                    {"tests/b.toml", script_test_file("b", limit_long_script())}});
  std::atomic<bool> stop{false};
  std::mutex seen_mutex;
  std::set<long> heavy_statuses;
  std::vector<std::thread> senders;
  for (int i = 0; i < kHeavyPreviews; ++i)
    senders.emplace_back([&, i] {
      for (int n = 0; !stop.load(); ++n) {
        auto reply = http_fetch(admin.url("/api/v1/preview/validate"),
                                {.method = "POST",
                                 .headers = {heavy.header, "Content-Type: application/json",
                                             fmt::format("Idempotency-Key: heavy-{}-{}", i, n)},
                                 .body = heavy_body});
        std::lock_guard lock(seen_mutex);
        heavy_statuses.insert(reply.status);
      }
    });
  const auto hang_guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Until the heavy caller's claims are being kept open.
  int most_open = 0;
  while ((most_open = std::max(most_open, open_claims())) < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), hang_guard) << "no claim was ever kept open";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Another tenant's caller, and another caller of the heavy one's tenant.
  for (int round = 0; round < kRounds; ++round) {
    for (const bool other_tenant : {true, false}) {
      SCOPED_TRACE(
          fmt::format("round {}, {}", round, other_tenant ? "other tenant" : "same tenant"));
      const auto asked = std::chrono::steady_clock::now();
      const auto me = other_tenant ? http_fetch(admin.url("/api/v1/me"), {.headers = {gamma}})
                                   : admin.ask("GET", "/api/v1/me");
      const auto took = std::chrono::steady_clock::now() - asked;
      EXPECT_EQ(me.status, 200) << me.body;
      EXPECT_LT(took, kAnswerBound)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      most_open = std::max(most_open, open_claims());
    }
  }
  stop = true;
  for (auto& sender : senders) sender.join();

  // The heavy caller never kept more sessions open than its share.
  const auto shares = api::state::held_session_settings(api::Database{}.pool_size);
  EXPECT_LE(most_open, static_cast<int>(shares.per_caller));
  for (const long status : heavy_statuses) EXPECT_TRUE(status == 200 || status == 503) << status;
}

}  // namespace
}  // namespace td::taldrin
