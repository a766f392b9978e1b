#pragma once
// What rendering an agent knows besides the spec: the labels of its host,
// of its class-mode enrollment token and the URL and certificate binding of
// its connector, loaded once per tenant and pass into maps keyed by id, and
// each agent's render context built from its row and those maps.

#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "td-core/selector.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::render {

// Host id to its labels, with "host.availability" from the host's column
// unless a label sets it.
using HostLabelMap = std::unordered_map<core::Uuid, core::Labels>;

struct ConnectorEntry {
  std::string local_url;  // empty when the connector has none
  bool identity_bound = false;
};

struct TokenAndConnectorMaps {
  // Class-mode tokens only, revoked and expired ones included.
  std::unordered_map<core::Uuid, core::Labels> class_token_labels;
  std::unordered_map<core::Uuid, ConnectorEntry> connectors;
};

// The text members of a JSON object of labels; anything else gives none.
core::Labels labels_from_json(const boost::json::value& labels);

store::StoreResult<HostLabelMap> load_host_map(store::Tx& tx, const core::Uuid& tenant);
store::StoreResult<TokenAndConnectorMaps> load_token_and_connector_maps(store::Tx& tx,
                                                                        const core::Uuid& tenant);

// The token's labels with "host.kind" and "host.availability" set from its
// columns.
core::Labels class_token_labels(const store::EnrollmentToken& token);

bool agent_reports_admin_desktop(const boost::json::value& facts);
// The store's one rule of an untrusted desktop (td-store/runners.hpp).
bool agent_allows_untrusted_desktop(const boost::json::value& facts);

AgentRenderContext build_agent_render_context(const store::AgentInstance& agent,
                                              const core::Labels& host_labels,
                                              const TokenAndConnectorMaps& maps);
// The same from the narrow row of a reconcile pass.
AgentRenderContext build_agent_render_context(const store::ReconcileAgent& agent,
                                              const core::Labels& host_labels,
                                              const TokenAndConnectorMaps& maps);

}  // namespace td::render
