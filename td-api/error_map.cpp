/*
 * Translates failures of the store, the secrets layer and the services into the ApiError a client
 * receives. problem_from_service_error is the widest entry: it picks a conversion by the failure's
 * type, and store and secrets failures pass on to their own converters. Database errors from both
 * of those meet in convert_db_error_to_api_error, so the same SQLSTATE gives the same answer by
 * either route. Whatever has no specific answer becomes a logged internal error whose text the
 * client does not see.
 */
#include "td-api/error_map.hpp"

#include <array>

#include "td-store/pg/pool.hpp"

namespace td::api {
namespace {

// Used both by rows of the constraint table and for the store's own Conflict kind, so a client
// sees one code for a lost race however it was detected.
constexpr std::string_view CONCURRENT = "conflict.concurrent";
constexpr std::string_view CONCURRENT_DETAIL = "a concurrent request changed this; retry";
constexpr std::string_view TENANT_EXISTS = "a tenant with this slug or external id exists";
constexpr std::string_view BUNDLE_EXISTS =
    "this bundle, or one for the same kind and version, is imported";
constexpr std::string_view OBJECT_EXISTS =
    "an object with this kind and name, or this path, exists";

// Holds views, so the names and texts must be literals or constants. The array size must equal the
// number of rows: a larger one would add rows with an empty constraint name, which would match an
// error that names no constraint.
struct UniqueRow {
  std::string_view constraint;
  ConflictText answer;
};

// Searched from the top for an exact match. PostgreSQL cuts identifiers at
// 63 bytes, hence the role_binding name.
constexpr std::array<UniqueRow, 30> UNIQUE_CONSTRAINTS{{
    {"tenant_slug_key", {"tenant.exists", TENANT_EXISTS}},
    {"tenant_external_id_key", {"tenant.exists", TENANT_EXISTS}},
    {"tenant_member_pkey", {"member.exists", "already a member of this tenant"}},
    {"app_user_issuer_subject_key", {"user.exists", "a user with this subject exists"}},
    {"team_tenant_id_slug_key", {"team.exists", "a team with this slug exists"}},
    {"team_member_pkey", {"team_member.exists", "already a member of this team"}},
    {"service_account_tenant_id_name_key",
     {"service_account.exists", "a service account with this name exists"}},
    {"role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key",
     {"role_binding.exists", "the same role binding exists"}},
    {"host_tenant_id_name_key", {"host.exists", "a host with this name exists"}},
    // Host names are unique whatever their letter case, too.
    {"host_tenant_name_folded_key", {"host.exists", "a host with this name exists"}},
    {"agent_instance_tenant_id_kind_external_id_key",
     {"agent.exists", "an agent instance of this kind with this external id exists"}},
    {"network_zone_tenant_id_cidr_key",
     {"network_zone.exists", "a network zone with this CIDR exists"}},
    {"trust_anchor_tenant_id_name_key",
     {"trust_anchor.exists", "a trust anchor with this name exists"}},
    {"llm_provider_tenant_id_name_key",
     {"llm_provider.exists", "an LLM provider with this name exists"}},
    {"catalog_bundle_agent_kind_version_key", {"catalog.bundle_exists", BUNDLE_EXISTS}},
    {"catalog_bundle_bundle_hash_key", {"catalog.bundle_exists", BUNDLE_EXISTS}},
    {"spec_object_current", {"spec.object_exists", OBJECT_EXISTS}},
    {"spec_object_current_path", {"spec.object_exists", OBJECT_EXISTS}},
    {"rollout_one_active", {"rollout.active", "a rollout of this agent kind is active"}},
    {"operation_active", {"operation.running", "an operation on this object is queued or running"}},
    {"connection_tenant_id_name_key", {"connection.exists", "a connection with this name exists"}},
    {"connection_label_key_pkey",
     {"connection.key_taken", "another connection owns this label key"}},
    {"connection_run_one_held", {CONCURRENT, CONCURRENT_DETAIL}},
    {"change_set_tenant_id_number_key", {CONCURRENT, CONCURRENT_DETAIL}},
    {"change_set_tenant_id_merged_revision_id_key", {CONCURRENT, CONCURRENT_DETAIL}},
    {"rollout_tenant_id_number_key", {CONCURRENT, CONCURRENT_DETAIL}},
    {"rollout_stage_tenant_id_rollout_id_idx_key", {CONCURRENT, CONCURRENT_DETAIL}},
    {"spec_revision_pkey", {CONCURRENT, CONCURRENT_DETAIL}},
    {"secret_version_pkey", {CONCURRENT, CONCURRENT_DETAIL}},
    {"change_set_file_pkey", {CONCURRENT, CONCURRENT_DETAIL}},
}};

// For unique violations on a constraint the table does not list: the client still gets a 409, only
// with a general text. Adding a row is enough to make it specific.
constexpr ConflictText UNIQUE_DEFAULT{"conflict.exists", "already exists"};

// An SQLSTATE marks an error the server reported; a Database error without one, such as a pool
// timeout, arose before any server answer.
bool is_server_error(const store::StoreError& error) {
  return error.kind == store::StoreError::Kind::Database && !error.sqlstate.empty();
}

}  // namespace

std::optional<std::string> get_db_error_sqlstate(const store::StoreError& error) {
  if (!is_server_error(error)) return std::nullopt;
  return error.sqlstate;
}

// Recognized by its exact text, as there is no SQLSTATE to go by. The message must therefore stay
// equal to the store's constant; with a prefix or suffix added it would turn into a 500.
bool is_pool_timeout(const store::StoreError& error) {
  return error.kind == store::StoreError::Kind::Database && error.sqlstate.empty() &&
         error.message == store::pool_timeout_message;
}

// Returns nothing when the error is not a unique violation, so the caller can go on to other
// mappings. Once it is one, there is always an answer.
std::optional<ConflictText> map_unique_violation_to_conflict(const store::StoreError& error) {
  if (!is_server_error(error) || !error.is_unique_violation()) return std::nullopt;
  for (const auto& row : UNIQUE_CONSTRAINTS) {
    if (row.constraint == error.constraint) return row.answer;
  }
  return UNIQUE_DEFAULT;
}

// Takes the most specific mapping first: the named constraint, then the pool timeout, then single
// SQLSTATE values. For example, a violation of tenant_slug_key gives 409 "tenant.exists", while
// 23503 matches no unique rule and gives 409 "conflict.referenced".
ApiError convert_db_error_to_api_error(const store::StoreError& error) {
  if (auto conflict = map_unique_violation_to_conflict(error)) {
    return make_api_error(409, conflict->code, conflict->detail);
  }
  if (is_pool_timeout(error)) return make_overloaded_error();
  // SQLSTATE values have five characters; one of another length skips the comparisons and ends as
  // an internal error. The optional lives to the end of this block, which keeps the view below
  // valid.
  if (const auto sqlstate = get_db_error_sqlstate(error); sqlstate && sqlstate->size() == 5) {
    const std::string_view state = *sqlstate;
    // Foreign key violation. PostgreSQL uses this one state both for deleting a row still
    // referenced and for pointing at a missing row, hence the two-sided text.
    if (state == "23503") {
      return make_api_error(409, "conflict.referenced",
                            "still referenced, or references something missing");
    }
    // Check constraint violation: the value itself is at fault, so repeating the request unchanged
    // would not help, unlike the overload case below.
    if (state == "23514") return make_api_error(400, "invalid", "the value violates a constraint");
    // Too many connections, and a canceled statement, which includes one stopped by a statement
    // timeout. Both can pass with time, so the client is told to retry.
    if (state == "53300" || state == "57014") return make_overloaded_error();
  }
  return make_internal_error(error.message);
}

ApiError convert_store_error_to_api_error(const store::StoreError& error) {
  switch (error.kind) {
    case store::StoreError::Kind::Database: return convert_db_error_to_api_error(error);
    // The store's message is appended to the detail and so reaches the client, unlike the one of
    // the Internal kind, which goes only to the log.
    case store::StoreError::Kind::Conflict:
      return make_api_error_with_detail(
          409, CONCURRENT, std::string(CONCURRENT_DETAIL) + " (" + error.message + ")");
    case store::StoreError::Kind::Internal:
      return make_internal_error("corrupt stored data: " + error.message);
  }
  // Reached only by a kind outside the listed ones. With no default label, compilers can warn when
  // a new enumerator is left unhandled.
  return make_internal_error(error.message);
}

ApiError convert_secrets_error_to_api_error(const secrets::SecretsError& error) {
  switch (error.kind) {
    case secrets::SecretsError::Kind::WrongKey:
      return make_api_error(503, "secrets.unavailable", "the secret key is not loaded");
    // error.db is read for this kind only. Using the shared conversion keeps overload and conflict
    // answers the same as for direct store access.
    case secrets::SecretsError::Kind::Db: return convert_db_error_to_api_error(error.db);
    // Both leave the switch for the internal error below, so the client cannot tell a failed
    // decryption from another secrets failure.
    case secrets::SecretsError::Kind::Decrypt:
    case secrets::SecretsError::Kind::Other: break;
  }
  // The log reads as the error displays: "decryption failed", or the text.
  return make_internal_error(error.text());
}

ApiError problem_from_service_error(const ServiceError& error) {
  // One overload for each kind of failure. std::visit must be able to call it with every
  // alternative, so a new alternative that fits no overload stops the build.
  struct Visit {
    ApiError operator()(const store::StoreError& e) const {
      return convert_store_error_to_api_error(e);
    }
    ApiError operator()(const secrets::SecretsError& e) const {
      return convert_secrets_error_to_api_error(e);
    }
    ApiError operator()(const EgressDenied& e) const {
      // The message becomes the detail the client reads, as it does for InvalidRequest and
      // ServiceConflict. Those two also bring their own code, while here it is fixed.
      return make_api_error(422, "egress.denied", e.message);
    }
    // This text and that of OtherFailure go to the log, and the client gets the fixed internal
    // error.
    ApiError operator()(const CatalogFailure& e) const { return make_internal_error(e.text()); }
    ApiError operator()(const OtherFailure& e) const { return make_internal_error(e.message); }
    ApiError operator()(const InvalidRequest& e) const {
      return make_api_error(422, e.code, e.message);
    }
    ApiError operator()(const ServiceConflict& e) const {
      return make_api_error(409, e.code, e.message);
    }
  };
  return std::visit(Visit{}, error);
}

}  // namespace td::api
