/*
 * Checks how store, secrets and service failures become API answers, from constraint names and
 * SQLSTATEs up to the wrappers that pass their database failures down to the same rules. The
 * conversion tests build a failure by hand, without a database, and compare every part of the
 * answer in one helper. Meanwhile the fixture captures the error log, which separates failures
 * answered silently from those logged with their cause and answered only as "internal error".
 */
#include "td-api/error_map.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <span>

#include "td-store/pg/pool.hpp"
#include "testing/frame_log.hpp"

namespace td::api {
namespace {

// GoogleTest makes a new fixture object for each TEST_F, so the capture covers one test only and
// spans its whole body.
class ErrorMap : public ::testing::Test {
 protected:
  std::vector<std::string> logged_errors() const { return frame_log_.texts(); }

 private:
  td::testing::FrameErrorLog frame_log_;
};

// Imitates a failure the server reported. What sets it apart from a client-side one is the
// SQLSTATE, which the plain database() factory is not given.
store::StoreError server_error(std::string sqlstate, std::string constraint = {},
                               std::string message = "server says no") {
  auto e = store::StoreError::database(std::move(message));
  e.sqlstate = std::move(sqlstate);
  e.constraint = std::move(constraint);
  return e;
}

// The retry time is compared even when the caller leaves it out, so the default asserts that the
// answer has none. The title is tied to the status, not to the error's code.
void expect_answer(const ApiError& e, std::uint16_t status, std::string_view code,
                   std::string_view detail,
                   std::optional<std::uint64_t> retry_after = std::nullopt) {
  EXPECT_EQ(e.status, status);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.detail, std::string(detail));
  EXPECT_EQ(e.retry_after, retry_after);
  EXPECT_EQ(e.title, status_title(status));
}

// Runs each constraint name through both the lookup and the full conversion, so a row fails if
// either one drifts from the table.
TEST_F(ErrorMap, UniqueConstraintTableRowByRow) {
  const std::string concurrent = "a concurrent request changed this; retry";
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"tenant_slug_key", "tenant.exists", "a tenant with this slug or external id exists"},
      {"tenant_external_id_key", "tenant.exists", "a tenant with this slug or external id exists"},
      {"tenant_member_pkey", "member.exists", "already a member of this tenant"},
      {"app_user_issuer_subject_key", "user.exists", "a user with this subject exists"},
      {"team_tenant_id_slug_key", "team.exists", "a team with this slug exists"},
      {"team_member_pkey", "team_member.exists", "already a member of this team"},
      {"service_account_tenant_id_name_key", "service_account.exists",
       "a service account with this name exists"},
      {"role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key", "role_binding.exists",
       "the same role binding exists"},
      {"host_tenant_id_name_key", "host.exists", "a host with this name exists"},
      {"host_tenant_name_folded_key", "host.exists", "a host with this name exists"},
      {"agent_instance_tenant_id_kind_external_id_key", "agent.exists",
       "an agent instance of this kind with this external id exists"},
      {"network_zone_tenant_id_cidr_key", "network_zone.exists",
       "a network zone with this CIDR exists"},
      {"trust_anchor_tenant_id_name_key", "trust_anchor.exists",
       "a trust anchor with this name exists"},
      {"llm_provider_tenant_id_name_key", "llm_provider.exists",
       "an LLM provider with this name exists"},
      {"catalog_bundle_agent_kind_version_key", "catalog.bundle_exists",
       "this bundle, or one for the same kind and version, is imported"},
      {"catalog_bundle_bundle_hash_key", "catalog.bundle_exists",
       "this bundle, or one for the same kind and version, is imported"},
      {"spec_object_current", "spec.object_exists",
       "an object with this kind and name, or this path, exists"},
      {"spec_object_current_path", "spec.object_exists",
       "an object with this kind and name, or this path, exists"},
      {"rollout_one_active", "rollout.active", "a rollout of this agent kind is active"},
      {"operation_active", "operation.running", "an operation on this object is queued or running"},
      {"connection_tenant_id_name_key", "connection.exists", "a connection with this name exists"},
      {"connection_label_key_pkey", "connection.key_taken",
       "another connection owns this label key"},
      {"connection_run_one_held", "conflict.concurrent", concurrent},
      {"change_set_tenant_id_number_key", "conflict.concurrent", concurrent},
      {"change_set_tenant_id_merged_revision_id_key", "conflict.concurrent", concurrent},
      {"rollout_tenant_id_number_key", "conflict.concurrent", concurrent},
      {"rollout_stage_tenant_id_rollout_id_idx_key", "conflict.concurrent", concurrent},
      {"spec_revision_pkey", "conflict.concurrent", concurrent},
      {"secret_version_pkey", "conflict.concurrent", concurrent},
      {"change_set_file_pkey", "conflict.concurrent", concurrent},
      // Not in the table, no name, a name that differs in case or is the
      // uncut form of row 8.
      {"some_other_key", "conflict.exists", "already exists"},
      {"", "conflict.exists", "already exists"},
      {"Tenant_Slug_Key", "conflict.exists", "already exists"},
      {"role_binding_tenant_id_user_id_team_id_role_scope_kind_scope_id_key", "conflict.exists",
       "already exists"},
  };
  // PostgreSQL cuts identifiers to 63 bytes, and in a generated name it shortens the column part
  // and keeps the suffix: 67 characters ending in scope_id_key become these 63 ending in scop_key.
  // The uncut name would not match what the server reports. Index 7 is the role_binding row and
  // must follow if rows are added above it.
  EXPECT_EQ(std::get<0>(rows[7]).size(), 63u);
  for (const auto& [constraint, code, detail] : rows) {
    SCOPED_TRACE(constraint);
    const auto err = server_error("23505", constraint);
    const auto mapped = map_unique_violation_to_conflict(err);
    // ASSERT, because the next lines dereference the optional; a miss ends the whole test and
    // leaves later rows unchecked.
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->code, code);
    EXPECT_EQ(mapped->detail, detail);
    expect_answer(convert_db_error_to_api_error(err), 409, code, detail);
  }
  // A duplicate is an expected outcome, so none of the rows, the fallback ones included, may write
  // to the error log.
  EXPECT_TRUE(logged_errors().empty());
}

TEST_F(ErrorMap, DatabaseConditions) {
  struct Case {
    store::StoreError error;
    std::uint16_t status;
    std::string code;
    std::string detail;
    std::optional<std::uint64_t> retry_after;
  };
  // Codes are compared whole: "2350" is a prefix of 23503 and "235030" begins with it, yet neither
  // counts as a foreign key violation. The pool's time-out has no SQLSTATE and is recognised by
  // its message, which earns it the same 503 and retry time of 5 as 53300 and 57014.
  const std::vector<Case> cases = {
      {server_error("23503", "agent_host_fk"),
       409,
       "conflict.referenced",
       "still referenced, or references something missing",
       {}},
      {server_error("23514", "tenant_slug_check"),
       400,
       "invalid",
       "the value violates a constraint",
       {}},
      {server_error("53300"), 503, "overloaded", "try again later", 5},
      {server_error("57014"), 503, "overloaded", "try again later", 5},
      {store::StoreError::database(std::string(store::pool_timeout_message)), 503, "overloaded",
       "try again later", 5},
      // Unlisted, wrongly sized and client-side failures are internal.
      {server_error("42P01"), 500, "internal", "internal error", {}},
      {server_error("2350"), 500, "internal", "internal error", {}},
      {server_error("235030"), 500, "internal", "internal error", {}},
      {store::StoreError::database("connection refused"), 500, "internal", "internal error", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.sqlstate + " " + c.error.message);
    // A constraint name alone is not enough: agent_host_fk arrives with 23503, not 23505, so the
    // lookup yields nothing.
    EXPECT_FALSE(map_unique_violation_to_conflict(c.error));
    expect_answer(convert_db_error_to_api_error(c.error), c.status, c.code, c.detail,
                  c.retry_after);
  }
  // One entry for each of the last four cases, in table order; the five before them log nothing.
  // The cause appears here and not in the answer's detail.
  const std::vector<std::string> expected = {
      "internal error: server says no", "internal error: server says no",
      "internal error: server says no", "internal error: connection refused"};
  EXPECT_EQ(logged_errors(), expected);
}

TEST_F(ErrorMap, SqlstateOnlyForServerFailures) {
  EXPECT_EQ(get_db_error_sqlstate(server_error("23505", "x")), "23505");
  EXPECT_FALSE(get_db_error_sqlstate(store::StoreError::database("timed out")));
  EXPECT_FALSE(get_db_error_sqlstate(store::StoreError::conflict("lost")));
  EXPECT_TRUE(
      is_pool_timeout(store::StoreError::database(std::string(store::pool_timeout_message))));
  // The same text in an internal failure is not a pool time-out: the kind of error counts as well
  // as the message.
  EXPECT_FALSE(
      is_pool_timeout(store::StoreError::internal(std::string(store::pool_timeout_message))));
}

TEST_F(ErrorMap, StoreAndSecretsFailures) {
  // The store's own message is appended in parentheses, unlike the conflicts found by constraint
  // name, which carry the fixed text alone.
  expect_answer(convert_store_error_to_api_error(store::StoreError::conflict("revision moved")),
                409, "conflict.concurrent",
                "a concurrent request changed this; retry (revision moved)");
  expect_answer(convert_store_error_to_api_error(server_error("23505", "host_tenant_id_name_key")),
                409, "host.exists", "a host with this name exists");
  expect_answer(convert_store_error_to_api_error(store::StoreError::internal("bad zstd frame")),
                500, "internal", "internal error");

  expect_answer(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()), 503,
                "secrets.unavailable", "the secret key is not loaded");
  // The database failure inside a secrets error is unwrapped: 57014 still gives 503 with a retry
  // time of 5, whereas the unloaded key above gives 503 with none.
  expect_answer(
      convert_secrets_error_to_api_error(secrets::SecretsError::from_db(server_error("57014"))),
      503, "overloaded", "try again later", 5);
  expect_answer(convert_secrets_error_to_api_error(secrets::SecretsError::decrypt()), 500,
                "internal", "internal error");
  expect_answer(convert_secrets_error_to_api_error(secrets::SecretsError::other("no data key")),
                500, "internal", "internal error");

  // Three of the seven conversions are logged. The unloaded key adds no entry, although it too is
  // answered with a 5xx status.
  const std::vector<std::string> expected = {"internal error: corrupt stored data: bad zstd frame",
                                             "internal error: decryption failed",
                                             "internal error: no data key"};
  EXPECT_EQ(logged_errors(), expected);
}

TEST_F(ErrorMap, ServiceErrors) {
  // The struct converts implicitly to the ServiceError variant, and its message reaches the client
  // unchanged as the detail.
  expect_answer(problem_from_service_error(EgressDenied{"10.0.0.1 is in the egress deny list"}),
                422, "egress.denied", "10.0.0.1 is in the egress deny list");
  expect_answer(problem_from_service_error(InvalidRequest{"connection.invalid", "url is required"}),
                422, "connection.invalid", "url is required");
  expect_answer(problem_from_service_error(ServiceConflict{"rollout.active", "busy"}), 409,
                "rollout.active", "busy");
  expect_answer(problem_from_service_error(store::StoreError::conflict("m")), 409,
                "conflict.concurrent", "a concurrent request changed this; retry (m)");
  expect_answer(problem_from_service_error(secrets::SecretsError::wrong_key()), 503,
                "secrets.unavailable", "the secret key is not loaded");
  expect_answer(problem_from_service_error(CatalogFailure{"manifest missing"}), 500, "internal",
                "internal error");
  expect_answer(problem_from_service_error(OtherFailure{"disk full"}), 500, "internal",
                "internal error");
  // Only the last two failures are logged. The catalog entry carries the "catalog: " prefix that
  // text() adds, the other its message as it stands.
  const std::vector<std::string> expected = {"internal error: catalog: manifest missing",
                                             "internal error: disk full"};
  EXPECT_EQ(logged_errors(), expected);
}

}  // namespace
}  // namespace td::api
