/*
 * Gathers what rendering an agent needs besides its spec. The two loaders read a tenant's rows
 * inside the caller's transaction and turn them into maps keyed by id, handing back the store's
 * error if a query fails. The builders then join one agent's row with its host's labels and those
 * maps without a query, so one load serves many agents. Both row types are first reduced to
 * AgentMembers, which keeps the joining rules in build_context alone.
 */
#include "td-render/reconcile/context.hpp"

#include <boost/json.hpp>

#include "td-store/connectors.hpp"
#include "td-store/reconcile_rows.hpp"
#include "td-store/runners.hpp"

namespace td::render {

core::Labels labels_from_json(const boost::json::value& labels) {
  core::Labels out;
  if (const auto* object = labels.if_object())
    for (const auto& entry : *object)
      if (const auto* text = entry.value().if_string())
        out.insert_or_assign(std::string(entry.key()), std::string(*text));
  return out;
}

store::StoreResult<HostLabelMap> load_host_map(store::Tx& tx, const core::Uuid& tenant) {
  auto hosts = store::list_host_label_maps(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  HostLabelMap map;
  map.reserve(hosts->size());
  for (auto& host : *hosts) {
    auto labels = labels_from_json(host.labels);
    // try_emplace leaves a label that already sets this key, so a host labelled "custom" keeps it
    // and the column only fills the gap.
    labels.try_emplace("host.availability", std::move(host.availability));
    map.insert_or_assign(host.id, std::move(labels));
  }
  return map;
}

// Here the columns win, the reverse of load_host_map: insert_or_assign replaces a "host.kind" or
// "host.availability" found among the token's labels.
core::Labels class_token_labels(const store::EnrollmentToken& token) {
  auto labels = labels_from_json(token.labels);
  labels.insert_or_assign("host.kind", std::string(core::enum_text(token.host_kind)));
  labels.insert_or_assign("host.availability",
                          std::string(core::enum_text(token.host_availability)));
  return labels;
}

store::StoreResult<TokenAndConnectorMaps> load_token_and_connector_maps(store::Tx& tx,
                                                                        const core::Uuid& tenant) {
  auto tokens = store::list_enrollment_tokens(tx, tenant);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto connectors = store::list_connectors(tx, tenant);
  if (!connectors) return std::unexpected(std::move(connectors.error()));
  TokenAndConnectorMaps maps;
  for (const auto& token : *tokens)
    if (token.mode == "class") maps.class_token_labels.emplace(token.id, class_token_labels(token));
  // A connector without a URL is still entered, with an empty one, so that build_context can tell
  // it from a connector that is not in the map.
  for (const auto& connector : *connectors)
    maps.connectors.insert_or_assign(connector.id,
                                     ConnectorEntry{connector.local_url.value_or(""),
                                                    connector.identity_fingerprint.has_value()});
  return maps;
}

bool agent_reports_admin_desktop(const boost::json::value& facts) {
  return store::agent_reports_admin_desktop(facts);
}

bool agent_allows_untrusted_desktop(const boost::json::value& facts) {
  return store::agent_allows_untrusted_desktop(facts);
}

namespace {

// What the context takes from the agent's row besides its labels.
struct AgentMembers {
  core::AgentKind kind;
  // References into the agent's row, so this object must not outlive the row. Both builders pass
  // it as a temporary, which lives until build_context returns.
  const std::optional<std::string>& version;
  const std::optional<core::Uuid>& enrollment_token_id;
  const std::optional<core::Uuid>& connector_id;
  bool identity_bound;
  bool admin_desktop;
  bool untrusted_desktop;
};

AgentRenderContext build_context(const AgentMembers& agent, const core::Labels& host_labels,
                                 const TokenAndConnectorMaps& maps) {
  AgentRenderContext context;
  context.kind = agent.kind;
  context.agent_version = agent.version;
  context.labels = host_labels;
  // A token id missing from the map, as for a token of another mode, leaves class_labels and
  // class_id both unset; they are set together.
  if (agent.enrollment_token_id) {
    if (auto it = maps.class_token_labels.find(*agent.enrollment_token_id);
        it != maps.class_token_labels.end()) {
      context.class_labels = it->second;
      context.class_id = agent.enrollment_token_id->to_string();
    }
  }
  const ConnectorEntry* connector = nullptr;
  if (agent.connector_id)
    if (auto it = maps.connectors.find(*agent.connector_id); it != maps.connectors.end())
      connector = &it->second;
  if (connector) context.connector = connector->local_url;
  // One binding is enough, the agent's own or its connector's. The null check has to come first,
  // as the agent may have no connector.
  context.certificate_bound =
      agent.identity_bound || (connector != nullptr && connector->identity_bound);
  context.admin_desktop = agent.admin_desktop;
  context.untrusted_desktop = agent.untrusted_desktop;
  return context;
}

}  // namespace

AgentRenderContext build_agent_render_context(const store::AgentInstance& agent,
                                              const core::Labels& host_labels,
                                              const TokenAndConnectorMaps& maps) {
  return build_context({agent.kind, agent.version, agent.enrollment_token_id, agent.connector_id,
                        agent.identity_fingerprint.has_value(),
                        agent_reports_admin_desktop(agent.facts),
                        agent_allows_untrusted_desktop(agent.facts)},
                       host_labels, maps);
}

// This row brings the three flags ready-made, where the other overload derives them from the
// fingerprint and the facts.
AgentRenderContext build_agent_render_context(const store::ReconcileAgent& agent,
                                              const core::Labels& host_labels,
                                              const TokenAndConnectorMaps& maps) {
  return build_context({agent.kind, agent.version, agent.enrollment_token_id, agent.connector_id,
                        agent.identity_bound, agent.admin_desktop, agent.untrusted_desktop},
                       host_labels, maps);
}

}  // namespace td::render
