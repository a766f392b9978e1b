#pragma once
// The management app for the rollout routes' tests: a caller of one role
// in a new tenant "acme", and spec revisions, releases and rollouts of a
// tenant written as rows.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <boost/json/object.hpp>

#include "td-core/types/agent_kind.hpp"
#include "td-store/rollouts.hpp"
#include "testing/api_app.hpp"

namespace td::testing {

class RolloutAppTest : public ApiAppTest {
 protected:
  // Serves the app with caller_, of `role` in tenant_ "acme".
  void start_with_caller(std::string_view role) {
    start();
    caller_ = seed_tenant_caller("acme", role);
    tenant_ = *caller_.tenant;
  }

  // Empty spec revisions 1 … head.
  void revisions(const Uuid& tenant, std::int64_t head) {
    sql("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
        "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series(1, $2) g",
        tenant, head);
  }

  // Every agent kind released at revision 1.
  void release_first_revision(const Uuid& tenant) {
    sql("INSERT INTO release (tenant_id, agent_kind, revision_id) "
        "SELECT $1, k, 1 FROM unnest(enum_range(NULL::agent_kind)) AS k",
        tenant);
  }

  // Stores the rollout; throws when it cannot.
  void insert_rollout(const Uuid& tenant, const store::RolloutCreate& create) {
    auto done = store::transact(*pool_, store::TxScope::tenant(tenant), [&](store::Tx& tx) {
      return store::insert_rollout(tx, tenant, create);
    });
    if (!done) throw std::runtime_error(done.error().message);
  }

  SeededCaller caller_;
  Uuid tenant_;
};

// A rollout with a new id and no policy, guardrails, author or stages.
inline store::RolloutCreate new_rollout(std::int64_t number, core::AgentKind kind,
                                        std::int64_t from, std::int64_t to) {
  return store::RolloutCreate{.id = core::Uuid::v7(),
                              .number = number,
                              .agent_kind = kind,
                              .from_revision_id = from,
                              .to_revision_id = to,
                              .policy_name = std::nullopt,
                              .guardrails = boost::json::object(),
                              .created_by = std::nullopt,
                              .stages = {}};
}

}  // namespace td::testing
