/*
 * Turns what a render key depends on into comparable text and keeps tenants' last keys between
 * passes. The signature stands for the inputs of a whole tenant, the print for one agent. The memo
 * holds a map for lookup and a list for age, both under one mutex, and every map entry carries the
 * iterator of its own list node. Taking and storing must therefore change the two together.
 */
#include "td-controllers/reconcile/key_memo.hpp"

#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-core/selector.hpp"

namespace td::controllers {

namespace {

// The marker tells an absent id from a present one, and as a present id has a fixed length, the
// members after it can't be mistaken for part of it.
void append_uuid(std::string& out, const std::optional<core::Uuid>& id) {
  if (!id) {
    out += '-';
    return;
  }
  out += '+';
  out.append(reinterpret_cast<const char*>(id->bytes.data()), id->bytes.size());
}

boost::json::object labels_json(const core::Labels& labels) {
  boost::json::object out;
  for (const auto& [key, value] : labels) out[key] = value;
  return out;
}

}  // namespace

std::string agent_context_print(std::int64_t revision, const store::ReconcileAgent& agent) {
  std::string out;
  out.reserve(80);
  out.append(reinterpret_cast<const char*>(&revision), sizeof revision);
  append_uuid(out, agent.host_id);
  out += static_cast<char>(agent.kind);
  append_uuid(out, agent.enrollment_token_id);
  append_uuid(out, agent.connector_id);
  out += agent.identity_bound ? '1' : '0';
  out += agent.admin_desktop ? '1' : '0';
  out += agent.untrusted_desktop ? '1' : '0';
  // Last, as it is the only member of free length.
  if (agent.version) {
    out += '+';
    out += *agent.version;
  } else {
    out += '-';
  }
  return out;
}

std::string render_key_signature(const render::RenderInputs& inputs,
                                 const render::TokenAndConnectorMaps& maps) {
  boost::json::object secrets;
  for (const auto& [name, rule] : inputs.secrets)
    secrets[name] = boost::json::array{core::selector_to_json(rule.grant), rule.needs_high_assurance};
  boost::json::array unreviewed;
  for (const auto& name : inputs.unreviewed_secrets) unreviewed.emplace_back(name);
  boost::json::object versions;
  for (const auto& [name, version] : inputs.secret_versions) versions[name] = version;
  // Stays null when no target sets are given, which reads differently from an empty set of
  // numbers: null against {}.
  boost::json::value target_sets;
  if (const auto& sets = inputs.composition_extras.target_set_versions) {
    boost::json::object numbers;
    for (const auto& [name, number] : sets->numbers) numbers[name] = number;
    target_sets = std::move(numbers);
  }
  // The maps are unordered: sorted here so that equal maps read alike.
  std::map<std::string, boost::json::value> tokens, connectors;
  for (const auto& [id, labels] : maps.class_token_labels)
    tokens.emplace(id.to_string(), labels_json(labels));
  for (const auto& [id, entry] : maps.connectors)
    connectors.emplace(id.to_string(), boost::json::array{entry.local_url, entry.identity_bound});
  boost::json::object token_json, connector_json;
  for (auto& [id, value] : tokens) token_json[id] = std::move(value);
  for (auto& [id, value] : connectors) connector_json[id] = std::move(value);
  boost::json::array all{std::move(secrets), std::move(unreviewed), std::move(versions),
                         std::move(target_sets), std::move(token_json), std::move(connector_json)};
  return core::to_json_text(all);
}

std::optional<TenantRenderKeys> RenderKeyMemo::take(const core::Uuid& tenant) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tenant);
  if (it == entries_.end()) return std::nullopt;
  TenantRenderKeys keys = std::move(it->second.first);
  order_.erase(it->second.second);
  entries_.erase(it);
  return keys;
}

void RenderKeyMemo::store(const core::Uuid& tenant, TenantRenderKeys keys) {
  std::optional<TenantRenderKeys> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  // The tenant's own entry leaves first, so storing it again at full capacity evicts nobody else,
  // and with capacity 0 it is gone as well.
  if (auto it = entries_.find(tenant); it != entries_.end()) {
    dropped = std::move(it->second.first);
    order_.erase(it->second.second);
    entries_.erase(it);
  }
  if (capacity_ == 0) return;
  // With capacity 2 and stores of A, B, A, C the list reads B, A when C arrives, so B goes. The
  // entry is found before pop_front, which ends the life of the id it is looked up by.
  while (entries_.size() >= capacity_) {
    auto oldest = entries_.find(order_.front());
    order_.pop_front();
    entries_.erase(oldest);
  }
  order_.push_back(tenant);
  // Runs after push_back, so that std::prev(order_.end()) is this tenant's node; list iterators
  // outlive changes to other nodes.
  entries_.emplace(tenant, std::make_pair(std::move(keys), std::prev(order_.end())));
}

std::size_t RenderKeyMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RenderKeyMemo& process_render_key_memo() {
  static RenderKeyMemo memo;
  return memo;
}

}  // namespace td::controllers
