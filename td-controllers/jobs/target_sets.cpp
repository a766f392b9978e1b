/*
 * Derives target sets from the labels of a tenant's hosts. One transaction walks the head spec
 * tree, and for each set sourced from hosts alone it reads the matching hosts' labels, turns them
 * into endpoints and appends them as a version with an audit event. If any set gained a version,
 * reconcile is notified once in that same transaction. build_host_targets works on values alone,
 * without the database, and the awaitable entry point only moves the blocking work off the
 * caller's executor.
 */
#include "td-controllers/jobs/target_sets.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-api/common/spec_tree.hpp"
#include "td-controllers/pass.hpp"
#include "td-core/selector_sql.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-spec/objects/target_format.hpp"
#include "td-store/audit.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/sql_args.hpp"
#include "td-store/reconcile.hpp"

namespace td::controllers {

namespace {

// Gives an empty string alike for labels that are not an object, a missing key and a value that is
// not a string.
std::string label(const boost::json::value& labels, std::string_view key) {
  if (const auto* object = labels.if_object())
    if (const auto* value = object->if_contains(key))
      if (const auto* text = value->if_string()) return std::string(*text);
  return {};
}

// Surrounding white space removed, ASCII letters in lower case.
std::string trimmed_lower(std::string_view text) {
  std::string out(spec::trim_target_text(text));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A set that also has a connection or object source is left alone. refresh_set dereferences
// source.hosts unchecked, so this test has to come first.
bool host_derived(const spec::Targets& set) {
  return set.source.hosts && !set.source.connection && !set.source.object;
}

StoreResult<std::vector<boost::json::value>> matching_host_labels(store::Tx& tx, const Uuid& tenant,
                                                                  const core::Selector& selector) {
  core::SqlArgs args;
  // The tenant is $1, so the selector's placeholders start at $2; params must keep that order,
  // tenant first.
  args.offset = 1;
  const std::string predicate = core::selector_to_sql_predicate(selector, "h.labels", args);
  std::vector<store::Param> params{store::Param(tenant)};
  for (const auto& arg : args.args) params.push_back(store::sql_arg_param(arg));
  auto rows =
      tx.run("SELECT h.id, h.labels FROM host h WHERE h.tenant_id = $1 AND " + predicate, params);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<boost::json::value> out;
  for (const auto& row : *rows) {
    auto labels = row.get<boost::json::value>("labels");
    if (!labels) return store_fail(std::move(labels.error()));
    out.push_back(std::move(*labels));
  }
  return out;
}

// True only when a new version was stored. An unchanged set and one over its maximum both give
// false, so neither causes a reconcile, and the other sets are still refreshed.
StoreResult<bool> refresh_set(store::Tx& tx, const Uuid& tenant, const std::string& name,
                              const spec::Targets& set) {
  auto labels = matching_host_labels(tx, tenant, set.source.hosts->selector);
  if (!labels) return store_fail(std::move(labels.error()));
  const HostTargets built = build_host_targets(set, *labels);
  if (auto too_many = render::check_target_set_max(set, built.targets.size())) {
    auto latest = store::select_latest_target_set_version(tx, tenant, name);
    if (!latest) return store_fail(std::move(latest.error()));
    // Stays quiet when the latest version has as many targets as the refused list. With 50 targets
    // stored and the maximum then lowered to 40, building the same 50 again logs nothing; building
    // 51 does.
    if (!*latest || (*latest)->count != static_cast<std::int32_t>(built.targets.size()))
      controller_log().warn(*too_many + "; the current version stays",
                            {{"tenant", tenant.to_string()}, {"set", name}});
    return false;
  }
  auto stored = store::append_target_set_version(tx, tenant, name, built.targets, std::nullopt);
  if (!stored) return store_fail(std::move(stored.error()));
  // No stored version means there is nothing to audit or announce.
  if (!*stored) return false;
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = "targets.version";
  event.object_kind = "target_set";
  event.object_id = name;
  boost::json::object details;
  details["version"] = (*stored)->version;
  details["targets"] = (*stored)->count;
  // Counts warnings, not hosts: a host with several bad attributes adds one, and a duplicate key
  // adds one only if its record differs.
  details["dropped"] = built.warnings.size();
  details["source"] = "hosts";
  event.details = std::move(details);
  if (auto audited = store::append_audit_event(tx, tenant, event); !audited)
    return store_fail(std::move(audited.error()));
  return true;
}

}  // namespace

// A host whose address, name or attributes are not acceptable is left out with a warning, and the
// rest of the set is still built.
HostTargets build_host_targets(const spec::Targets& set,
                               const std::vector<boost::json::value>& host_labels) {
  HostTargets out;
  // Ordered by key, so the resulting list does not follow the order in which the hosts were read.
  std::map<std::string, store::Endpoint> by_key;
  for (const auto& labels : host_labels) {
    const std::string raw = label(labels, "host.name");
    const auto address = spec::normalize_target_address(raw);
    if (!address) {
      out.warnings.push_back(spec::target_text_prefix(raw) + ": not an IP address or DNS name");
      continue;
    }
    std::string name = trimmed_lower(raw);
    if (name.empty()) name = *address;
    if (!spec::is_valid_target_text(name)) {
      out.warnings.push_back(*address + ": name out of bounds");
      continue;
    }
    boost::json::object attrs;
    std::vector<std::string> unbounded;
    for (const auto& [attr, reference] : set.attrs) {
      // Only "labels." references apply to hosts. The seven characters of the prefix are cut off,
      // so "labels.region" reads the label "region"; if it is missing or not a string, the
      // attribute is omitted but the host stays.
      if (!reference.starts_with("labels.")) continue;
      const auto* object = labels.if_object();
      const auto* value = object ? object->if_contains(reference.substr(7)) : nullptr;
      if (!value || !value->is_string()) continue;
      // Collects every bad attribute before the host is dropped, so that one warning can name them
      // all.
      if (!spec::is_valid_target_text(value->get_string())) unbounded.push_back(attr);
      attrs[attr] = value->get_string();
    }
    if (!unbounded.empty()) {
      out.warnings.push_back(
          fmt::format("{}: {} out of bounds", *address, fmt::join(unbounded, ", ")));
      continue;
    }
    store::Endpoint target{set.key == spec::TargetKey::name ? name : *address, *address, name,
                           std::move(attrs)};
    // try_emplace leaves an existing entry as it is, so the first record wins. Identical repeats
    // merge silently; only a differing one is reported.
    auto [found, added] = by_key.try_emplace(target.key, target);
    if (!added && !(found->second == target))
      out.warnings.push_back(target.key + ": records with this key differ; the first is kept");
  }
  for (auto& [key, target] : by_key) out.targets.push_back(std::move(target));
  return out;
}

Result<void> refresh_host_target_sets_now(ControllerContext& context, const Uuid& tenant) {
  auto refreshed = store::transact(
      context.db, store::TxScope::tenant(tenant), [&](store::Tx& tx) -> StoreResult<void> {
        auto tree = api::common::load_head_spec_tree(tx, tenant);
        if (!tree) return store_fail(std::move(tree.error()));
        bool changed = false;
        for (const auto& [path, file] : tree->objects) {
          if (!file) continue;
          const auto* set = std::get_if<spec::Targets>(&file->object.spec);
          if (set == nullptr || !host_derived(*set)) continue;
          auto set_changed = refresh_set(tx, tenant, file->object.metadata.name, *set);
          if (!set_changed) return store_fail(std::move(set_changed.error()));
          // refresh_set has already run by this point, so the short-circuit never skips a set.
          changed = changed || *set_changed;
        }
        if (changed) return store::notify_reconcile(tx, tenant);
        return {};
      });
  if (!refreshed) return fail(refreshed.error().message);
  return {};
}

boost::asio::awaitable<Result<void>> refresh_host_target_sets(ControllerContext& context,
                                                              const Uuid& tenant) {
  // The lambda holds references, as do the coroutine's own parameters, so the caller must keep
  // context and tenant alive until the await completes.
  co_return co_await api::state::run_blocking(
      *context.blocking, [&] { return refresh_host_target_sets_now(context, tenant); });
}

}  // namespace td::controllers
