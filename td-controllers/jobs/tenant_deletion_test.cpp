/*
 * Runs tenant deletions through the real claim-and-run path against a database and checks what is
 * gone, what stays and what is audited. A test fills its tenants, queues an operation with
 * enqueue_deletion, lets run_next claim and run it, and reads the stored result with outcome. Row
 * counts per table, taken before and after, show whether a tenant was emptied or left untouched.
 * The telemetry test adds a fake HTTP server to fix the order of the two stages. Since run_next
 * takes whatever operation can be claimed next, a deletion has to be the only one that is due.
 */
#include "td-controllers/jobs/tenant_deletion.hpp"

#include <map>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "td-controllers/worker.hpp"
#include "td-store/audit.hpp"
#include "testing/controllers.hpp"
#include "testing/fake_http.hpp"

namespace td::controllers {
namespace {

namespace json = boost::json;
using Counts = std::map<std::string, std::int64_t>;

class TenantDeletion : public testing::ControllerTest {
 protected:
  void SetUp() override {
    testing::ControllerTest::SetUp();
    context_ = make_context("deleter");
    // A key manager is set up so that the tests can put keys into its cache and see which ones the
    // deletion drops.
    context_->keys = secrets::make_key_manager(std::nullopt, nullptr);
  }

  // Rows of the tenant in every table that has a tenant_id column.
  Counts tenant_rows(const Uuid& tenant) {
    // The table list comes from the database catalogue, so a table added later with a tenant_id
    // column is covered without a change here. platform_audit_event is left out because its rows
    // about a deleted tenant are meant to outlive it.
    auto counted = platform([&](store::Tx& tx) -> StoreResult<Counts> {
      auto tables = tx.query(
          "SELECT table_name::text AS name FROM information_schema.columns "
          "WHERE table_schema = 'taldrin' AND column_name = 'tenant_id' "
          "AND table_name <> 'platform_audit_event' ORDER BY 1");
      if (!tables) return store_fail(tables.error());
      Counts out;
      for (const auto& row : *tables) {
        auto name = *row.get<std::string>("name");
        // A table name cannot be a bound parameter, so it is formatted into the query; the tenant
        // id is bound.
        auto n = tx.query_value<std::int64_t>(
            fmt::format("SELECT count(*) FROM {} WHERE tenant_id = $1", name), tenant);
        if (!n) return store_fail(n.error());
        // Empty tables are omitted, so a tenant without rows compares equal to an empty map.
        if (*n > 0) out[name] = *n;
      }
      return out;
    });
    if (!counted) throw std::runtime_error(counted.error().message);
    return *counted;
  }

  Uuid make_service_user() {
    const Uuid id = Uuid::v7();
    sql("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
        "VALUES ($1, 'service', 'service', $2, 'bot')",
        id, id.to_string());
    return id;
  }

  std::int64_t count(std::string_view query) {
    auto n = platform([&](store::Tx& tx) { return tx.query_value<std::int64_t>(query); });
    if (!n) throw std::runtime_error(n.error().message);
    return *n;
  }

  // A tenant with members, a directory team on its connection, a rollout
  // its release names, agents on a connector with a workload, and queued
  // work.
  void fill(const Uuid& t, const Uuid& human, const Uuid& service) {
    sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local'), "
        "($1, $3, 'local')",
        t, human, service);
    // The placeholders are {0} tenant, {1} human, {2} connection, {3} enrollment token, {4}
    // connector, {5} host and {6} rollout. Rows come after those they refer to, and the ids are
    // new on each call, so two tenants can be filled side by side. The rollout is inserted first
    // and the release pointed at it afterwards. The queued operation has a run_after one day
    // ahead, which keeps run_next from claiming it in place of the deletion.
    admin(fmt::format(R"sql(
      INSERT INTO taldrin.connection (id, tenant_id, name, kind) VALUES ('{2}', '{0}', 'ldap', 'directory');
      INSERT INTO taldrin.team (id, tenant_id, slug, display_name, source, connection_id)
        VALUES (gen_random_uuid(), '{0}', 'synced', 'Synced', 'ldap', '{2}');
      INSERT INTO taldrin.api_token (id, tenant_id, name, token_prefix, token_hash, user_id)
        VALUES (gen_random_uuid(), '{0}', 'ci', 'tdk_', gen_random_uuid()::text::bytea, '{1}');
      INSERT INTO taldrin.enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash)
        VALUES ('{3}', '{0}', 'k8s', 'vector', 'tde_', gen_random_uuid()::text::bytea);
      INSERT INTO taldrin.connector (id, tenant_id, cluster, namespace, enrollment_token_id)
        VALUES ('{4}', '{0}', 'prod', 'telemetry', '{3}');
      INSERT INTO taldrin.host (id, tenant_id, name) VALUES ('{5}', '{0}', 'pod-1');
      INSERT INTO taldrin.agent_instance (id, tenant_id, host_id, kind, external_id, connector_id)
        VALUES (gen_random_uuid(), '{0}', '{5}', 'vector', 'pod-1', '{4}');
      INSERT INTO taldrin.workload (tenant_id, name, connector_id, desired_revision_id)
        VALUES ('{0}', 'collector', '{4}', 1);
      INSERT INTO taldrin.rollout (id, tenant_id, number, agent_kind, from_revision_id, to_revision_id)
        VALUES ('{6}', '{0}', 1, 'vector', 1, 1);
      UPDATE taldrin.release SET rollout_id = '{6}' WHERE tenant_id = '{0}' AND agent_kind = 'vector';
      INSERT INTO taldrin.operation (id, tenant_id, kind, object_id, created_by, run_after)
        VALUES (gen_random_uuid(), '{0}', 'connection.run', '{2}', '{1}', now() + interval '1 day');
    )sql",
                      t.to_string(), human.to_string(), Uuid::v7().to_string(),
                      Uuid::v7().to_string(), Uuid::v7().to_string(), Uuid::v7().to_string(),
                      Uuid::v7().to_string()));
  }

  // Claims and runs the next operation with the deletion as its handler
  // (the telemetry purge first when a store is given).
  void run_next(std::shared_ptr<const api::telemetry::TelemetryStore> telemetry = nullptr) {
    const OperationRegistry registry = {
        {std::string(TENANT_DELETE_KIND),
         [telemetry](ControllerContext& c, const store::ClaimedOperation& op) {
           return purge_tenant_telemetry(telemetry, c, op);
         }}};
    auto got = claim_operation(*context_);
    ASSERT_EQ(got.status, ClaimStatus::claimed) << got.error;
    // A deletion that fails still counts as run here: its failure is stored on the operation and
    // is seen through outcome, not through this result.
    auto ran = run(run_claimed_operation(*context_, registry, *got.operation));
    ASSERT_TRUE(ran) << ran.error().message;
  }

  // Result and error are added only when present, so comparing the whole object also proves that
  // the other one is missing.
  json::value outcome(const Uuid& id) {
    auto r = platform([&](store::Tx& tx) { return store::find_operation_by_id(tx, id); });
    if (!r || !*r) throw std::runtime_error("no operation");
    const auto& op = **r;
    json::object out;
    out["state"] = std::string(core::enum_text(op.state));
    if (op.result) out["result"] = *op.result;
    if (op.error) out["error"] = *op.error;
    return out;
  }

  // The operation is queued without a tenant of its own and names the one to delete only in its
  // object id. It therefore survives the purge, and its outcome can be read afterwards. The id is
  // a plain string so that a malformed one can be queued too.
  Uuid enqueue_deletion(std::string object_id) {
    auto op = platform([&](store::Tx& tx) {
      return store::enqueue_operation(tx, std::nullopt, TENANT_DELETE_KIND, object_id, std::nullopt,
                                      json::object());
    });
    if (!op) throw std::runtime_error(op.error().message);
    return op->operation.id;
  }

  std::shared_ptr<ControllerContext> context_;
};

// The three service users cover the cases of the member rule: own_bot belongs to the doomed tenant
// alone and goes, shared_bot is also in the kept tenant and stays, and unrelated_bot is in no
// tenant and must not be mistaken for one left over by this deletion.
TEST_F(TenantDeletion, RemovesEveryRowOfTheTenantAloneAndAuditsIt) {
  const Uuid doomed = make_tenant("doomed");
  const Uuid kept = make_tenant("kept");
  const Uuid human = make_user("human");
  const Uuid shared_bot = make_service_user();
  const Uuid own_bot = make_service_user();
  const Uuid unrelated_bot = make_service_user();  // in no tenant
  fill(doomed, human, own_bot);
  fill(kept, human, shared_bot);
  sql("INSERT INTO tenant_member (tenant_id, user_id, source) VALUES ($1, $2, 'local')", doomed,
      shared_bot);
  sql("UPDATE tenant SET state = 'deleting' WHERE id = $1", doomed);
  // Both tenants get a cached entry, so the checks at the end can tell dropping one tenant's keys
  // from clearing the whole cache. Only the presence of the entries is checked.
  context_->keys->cache_data_key(doomed, 1, std::make_shared<const secrets::KeyBytes>());
  context_->keys->cache_data_key(kept, 1, std::make_shared<const secrets::KeyBytes>());

  const Counts kept_before = tenant_rows(kept);
  // Guards against an empty success: without rows to begin with, the later comparison with an
  // empty map would prove nothing.
  ASSERT_GT(tenant_rows(doomed).count("workload"), 0u);
  const std::int64_t chain_before = count("SELECT count(*) FROM platform_audit_event");

  const Uuid id = enqueue_deletion(doomed.to_string());
  run_next();
  EXPECT_EQ(outcome(id), json::parse(R"({"state":"succeeded","result":{}})"));

  EXPECT_EQ(tenant_rows(doomed), Counts{});
  EXPECT_EQ(tenant_rows(kept), kept_before);
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM tenant WHERE id = '{}'", doomed.to_string())),
            0);
  // Only its own service user went.
  auto users = platform([](store::Tx& tx) -> StoreResult<std::vector<Uuid>> {
    // Sorting by id matches the order of creation in the expected list, as version 7 ids begin
    // with a timestamp.
    auto rows = tx.query("SELECT id FROM app_user ORDER BY id");
    if (!rows) return store_fail(rows.error());
    std::vector<Uuid> out;
    for (const auto& row : *rows) out.push_back(*row.get<Uuid>("id"));
    return out;
  });
  EXPECT_EQ(*users, (std::vector<Uuid>{human, shared_bot, unrelated_bot}));
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM blob_delete WHERE key = 'tenants/{}/'",
                              doomed.to_string())),
            1);
  // The platform chain has one more event, linked to the one before.
  EXPECT_EQ(count("SELECT count(*) FROM platform_audit_event"), chain_before + 1);
  // The newest event is flattened into one line. concat_ws skips nulls, so nullable columns become
  // "-" to keep their place. The last word compares prev_hash with the hash of the event before;
  // IS NOT DISTINCT FROM also yields true when both are null, as for the first event of a chain.
  auto event = platform([&](store::Tx& tx) -> StoreResult<std::string> {
    return tx.query_value<std::string>(
        "SELECT concat_ws(' ', actor_kind, coalesce(actor_id, '-'), action, object_kind, "
        "object_id, tenant_id, coalesce(request_id, '-'), coalesce(source_ip::text, '-'), "
        "details::text, (prev_hash IS NOT DISTINCT FROM (SELECT hash FROM platform_audit_event p "
        "WHERE p.id < e.id ORDER BY p.id DESC LIMIT 1))::text) "
        "FROM platform_audit_event e ORDER BY id DESC LIMIT 1");
  });
  ASSERT_TRUE(event) << event.error().message;
  EXPECT_EQ(*event,
            fmt::format("system - tenant.delete tenant {0} {0} - - {{}} true", doomed.to_string()));
  // Its keys left the cache; the other tenant's stayed.
  EXPECT_FALSE(context_->keys->cached_data_key(doomed, 1));
  EXPECT_TRUE(context_->keys->cached_data_key(kept, 1));

  // Deleting it again finds nothing, audits again and succeeds.
  const Uuid again = enqueue_deletion(doomed.to_string());
  run_next();
  EXPECT_EQ(outcome(again), json::parse(R"({"state":"succeeded","result":{}})"));
  EXPECT_EQ(count("SELECT count(*) FROM platform_audit_event"), chain_before + 2);
  EXPECT_EQ(tenant_rows(kept), kept_before);
}

// Covers two failures: an id that does not parse, which is refused before a transaction opens, and
// a database error raised in the middle of the purge. The counts are taken once at the start, so
// the checks at the end cover both attempts.
TEST_F(TenantDeletion, RefusalsAndFailuresChangeNothing) {
  const Uuid doomed = make_tenant("doomed");
  const Counts before = tenant_rows(doomed);
  const std::int64_t chain_before = count("SELECT count(*) FROM platform_audit_event");

  const Uuid bad = enqueue_deletion("abc");
  run_next();
  EXPECT_EQ(
      outcome(bad),
      json::parse(
          R"({"state":"failed","error":{"type":"about:blank","title":"Tenant deletion failed",)"
          R"("status":500,"code":"internal","detail":"bad tenant id abc"}})"));

  // A statement that fails half-way rolls everything back.
  admin(
      "CREATE FUNCTION taldrin.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'host rows are kept'; END $$; "
      "CREATE TRIGGER refuse BEFORE DELETE ON taldrin.spec_revision "
      "FOR EACH ROW EXECUTE FUNCTION taldrin.refuse();");
  // The trigger raises inside the purge, after the blob deletion has been queued in the same
  // transaction. The empty blob_delete table below thus shows a rollback rather than a step not
  // reached.
  const Uuid failing = enqueue_deletion(doomed.to_string());
  run_next();
  const json::value failed = outcome(failing);
  EXPECT_EQ(failed.at("state"), "failed");
  // The database message is only part of the detail, so it is searched for instead of compared
  // whole.
  EXPECT_NE(json::value_to<std::string>(failed.at("error").at("detail")).find("host rows are kept"),
            std::string::npos);
  EXPECT_EQ(tenant_rows(doomed), before);
  EXPECT_EQ(count("SELECT count(*) FROM platform_audit_event"), chain_before);
  EXPECT_EQ(count("SELECT count(*) FROM blob_delete"), 0);
}

// The same tenant is deleted twice, first with a failing store and then with a working one, to
// show that a failed attempt leaves enough behind for a later one to finish.
TEST_F(TenantDeletion, TheTenantsTelemetrySeriesGoFirstAndAStoreFailureKeepsItsRows) {
  const Uuid doomed = make_tenant("doomed");
  make_user("human");
  testing::FakeHttpServer store;
  // The answers are used in order: 500 for the first deletion, 204 for the second.
  store.set_answers({{500, "", {}}, {204, "", {}}});
  auto telemetry = api::telemetry::TelemetryStore::open(store.url("/tsdb/"), "t0ken");
  ASSERT_TRUE(telemetry) << telemetry.error();

  const Uuid first = enqueue_deletion(doomed.to_string());
  run_next(*telemetry);
  EXPECT_EQ(
      outcome(first),
      json::parse(
          R"({"state":"failed","error":{"type":"about:blank","title":"Tenant deletion failed",)"
          R"("status":503,"code":"telemetry.unavailable","detail":"telemetry store answered )"
          R"(500 Internal Server Error to the tenant's series deletion"}})"));
  EXPECT_FALSE(tenant_rows(doomed).empty());

  // The first operation has ended as failed, so the next attempt is a new operation for the same
  // tenant.
  const Uuid second = enqueue_deletion(doomed.to_string());
  run_next(*telemetry);
  EXPECT_EQ(outcome(second).at("state"), "succeeded");
  EXPECT_TRUE(tenant_rows(doomed).empty());
  const auto seen = store.requests();
  // One request per attempt: the failed call was not repeated within the first operation.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/tsdb/api/v1/admin/tsdb/delete_series");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen[1].headers.at("content-type"), "application/x-www-form-urlencoded");
  // Decoded, the form body reads match[]={td_tenant_id="<id>"}, which limits the deletion to
  // series labelled with this tenant.
  EXPECT_EQ(seen[1].body, "match%5B%5D=%7Btd_tenant_id%3D%22" + doomed.to_string() + "%22%7D");
}

}  // namespace
}  // namespace td::controllers
