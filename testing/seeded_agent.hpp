#pragma once
// An approved agent instance with a credential of its own, written straight
// into the store inside the caller's tenant transaction, for tests that
// speak to the agent API as that agent.
//
//   auto agent = in_tx([&](store::Tx& tx) {
//     return td::testing::seed_approved_agent(tx, tenant_, core::AgentKind::logstash,
//                                             "ls-1", "ls-1");
//   });
//   call(..., {"Authorization: Bearer " + agent.credential});

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "td-api/agent/credentials.hpp"
#include "td-store/agents.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"

namespace td::testing {

struct SeededAgent {
  store::AgentInstance row;
  std::string credential;
};

// An agent of `kind` on the server `host` (made when new), known to the
// agent by `external_id` and reporting `version`; approved only when
// `pre_approved`.
inline store::StoreResult<store::AgentInstance> seed_agent(
    store::Tx& tx, const core::Uuid& tenant, core::AgentKind kind, std::string_view host,
    std::string external_id, std::optional<std::string> version = std::nullopt,
    bool pre_approved = false) {
  auto made = store::upsert_host(tx, tenant, host, core::HostKind::server,
                                 core::HostAvailability::always_on, std::nullopt);
  if (!made) return store::store_fail(std::move(made.error()));
  store::NewAgentInstance n;
  n.host_id = made->id;
  n.kind = kind;
  n.external_id = std::move(external_id);
  n.version = std::move(version);
  n.pre_approved = pre_approved;
  return store::insert_agent_instance(tx, tenant, n);
}

// An approved agent of `kind` on the server `host` (made when new), known to
// the agent by `external_id`.
inline store::StoreResult<SeededAgent> seed_approved_agent(store::Tx& tx, const core::Uuid& tenant,
                                                           core::AgentKind kind,
                                                           std::string_view host,
                                                           std::string external_id) {
  SeededAgent seeded;
  seeded.credential = api::agent::generate_agent_credential(kind);
  auto inserted = seed_agent(tx, tenant, kind, host, std::move(external_id), std::nullopt, true);
  if (!inserted) return store::store_fail(std::move(inserted.error()));
  if (auto set = store::set_credential_hash(tx, store::CredentialOwner::agent_instance, tenant,
                                            inserted->id,
                                            api::agent::credential_digest(seeded.credential));
      !set)
    return store::store_fail(std::move(set.error()));
  seeded.row = std::move(*inserted);
  return seeded;
}

}  // namespace td::testing
