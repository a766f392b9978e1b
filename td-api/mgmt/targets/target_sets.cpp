/*
 * Answers read requests about target sets by joining two sources: definitions and uses come from
 * the tenant's head spec tree, while versions, their contents and connection runs come from the
 * store. A handler opens a tenant transaction, reads what it needs, commits and returns JSON; an
 * error on the way returns early without the commit. The tree walks, the diff and the JSON forms
 * work without the database, and the handlers combine them. Definitions keep pointers into the
 * tree, so a handler holds the shared tree for as long as it uses them.
 */
#include "td-api/mgmt/targets/target_sets.hpp"

#include <algorithm>
#include <span>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/published/records.hpp"
#include "td-api/views/connection_runs.hpp"
#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-store/connections.hpp"

namespace td::api::mgmt::targets {

namespace json = boost::json;
using auth::TenantAuth;
using common::HandlerAnswer;

namespace {

// Bounds both the run listing and the rows searched for a held run, so a held run beyond the 50
// rows read does not appear in the set's view.
constexpr std::int64_t RUNS_SHOWN = 50;

HandlerAnswer json_answer(int status, const json::value& value) {
  return http::json_response(status, core::to_json_text(value));
}

// Strings come out bare and other values as their JSON text: the string eu stays eu without
// quotes, and the number 8080 becomes the text 8080.
std::string attr_text(const json::value& value) {
  if (const auto* s = value.if_string()) return std::string(*s);
  return core::to_json_text(value);
}

ApiError version_not_found() { return make_not_found_error("target set version"); }

// The head spec tree (an empty one for a tenant without revisions).
td::Result<render::SharedSpecTree, ApiError> head_tree(store::Tx& tx, const TenantAuth& auth) {
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, auth.tenant_id());
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  // A non-null empty tree lets the handlers dereference the result without a check: lists come out
  // empty and lookups by name give 404.
  if (!head->tree) return render::SharedSpecTree(std::make_shared<const spec::SpecTree>());
  return head->tree;
}

// Converts the last of the rows given, so the caller decides by order and selection which run that
// is. Without rows the result is null and nothing is loaded.
td::Result<json::value, ApiError> run_json(store::Tx& tx,
                                           std::vector<store::ConnectionRunRecord> rows) {
  if (rows.empty()) return json::value(nullptr);
  auto views = views::load_connection_run_views(tx, rows);
  if (!views) return std::unexpected(std::move(views.error()));
  return core::to_json_value(views->back());
}

// Builds the JSON of one set for both the list and the single-set handler. The caller collects
// uses once, so the tree is not walked again for each set.
td::Result<json::object, ApiError> target_set_view(store::Tx& tx, const TenantAuth& auth,
                                                   const TargetSetDefinition& set,
                                                   const TargetSetUses& uses, bool may_see_runs) {
  auto latest = db(store::select_latest_target_set_version(tx, auth.tenant_id(), set.name));
  if (!latest) return std::unexpected(std::move(latest.error()));
  json::value last_run = nullptr;
  json::value held_run = nullptr;
  // Without the permission both runs stay null, which looks the same as a set that has never run.
  if (may_see_runs) {
    auto rows = db(store::list_connection_runs_of_target_set(tx, auth.tenant_id(), set.name,
                                                             RUNS_SHOWN));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<store::ConnectionRunRecord> newest;
    if (!rows->empty()) newest.push_back(rows->front());
    // The rows are taken as newest first: front() is the newest, and since run_json uses the last
    // row, the held list yields its oldest. If run 9 is held, 8 is not and 7 is held, last_run is
    // 9 and held_run is 7.
    std::vector<store::ConnectionRunRecord> held;
    for (const auto& row : *rows)
      if (row.state == store::RunState::held) held.push_back(row);
    auto last = run_json(tx, std::move(newest));
    if (!last) return std::unexpected(std::move(last.error()));
    last_run = std::move(*last);
    // The oldest held run among those read: the one waiting longest.
    auto oldest_held = run_json(tx, std::move(held));
    if (!oldest_held) return std::unexpected(std::move(oldest_held.error()));
    held_run = std::move(*oldest_held);
  }
  auto [source, connection] = resolve_target_source(set.spec->source);
  json::array usable_by;
  for (const auto& team : set.spec->usable_by.teams) usable_by.emplace_back(team);
  json::array uses_of;
  if (auto found = uses.find(set.name); found != uses.end())
    for (const auto& use : found->second) uses_of.emplace_back(use);
  json::object out;
  out["name"] = set.name;
  out["owner"] = set.owner;
  out["path"] = set.path;
  out["source"] = source;
  out["connection"] = connection ? json::value(*connection) : json::value(nullptr);
  out["usable_by"] = std::move(usable_by);
  out["max"] = set.spec->max;
  // Null until a version exists; get_target_set relies on that to decide whether there is content
  // to load.
  out["version"] = *latest ? json::value(target_set_version_json(**latest)) : json::value(nullptr);
  out["uses"] = std::move(uses_of);
  out["last_run"] = std::move(last_run);
  out["held_run"] = std::move(held_run);
  return out;
}

// Returns the permission as a value, so a refusal only hides the runs; an error means that the
// check itself failed.
td::Result<bool, ApiError> may_see_runs(const TenantAuth& auth) {
  return auth::check_authz_allowed(auth, auth::Action::connection_run,
                                   authz::AuthzResource::tenant_object());
}

struct LoadedVersion {
  store::TargetSetVersion row;
  std::vector<store::Endpoint> targets;
};

// Only the kept versions answer.
td::Result<LoadedVersion, ApiError> load_target_set_version(store::Tx& tx, const TenantAuth& auth,
                                                            std::string_view name,
                                                            std::int32_t version) {
  auto rows = db(store::list_target_set_versions(tx, auth.tenant_id(), name));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto found = std::ranges::find_if(*rows, [&](const auto& r) { return r.version == version; });
  if (found == rows->end()) return std::unexpected(version_not_found());
  auto content = store::select_target_set_version_content(tx, auth.tenant_id(), name, version);
  if (!content) return std::unexpected(convert_store_error_to_api_error(content.error()));
  if (!*content) return std::unexpected(version_not_found());
  return LoadedVersion{std::move(*found), std::move(**content)};
}

json::array targets_json(std::span<const store::Endpoint> targets) {
  json::array out;
  for (const auto& t : targets) out.push_back(target_json(t));
  return out;
}

}  // namespace

// ------------------------------------------------------------ shared

TargetSetUses collect_target_set_uses(const spec::SpecTree& tree) {
  // Scans the with entries of the uses in each layer. Entries whose value is not an object, or
  // whose targets member is missing or not a string, are skipped.
  TargetSetUses uses;
  for (const auto& [path, file] : tree.objects) {
    const auto* layer = std::get_if<spec::LayerSpec>(&file->object.spec);
    if (!layer) continue;
    for (const auto& [use_name, use] : layer->uses) {
      for (const auto& entry : use.with) {
        const auto* member = entry.value().if_object();
        if (!member) continue;
        auto targets = member->find("targets");
        if (targets == member->end() || !targets->value().is_string()) continue;
        // A use named scan in layer web adds web/scan. It is added once per matching entry, so a
        // use with two entries for one set is listed twice; the set need not be defined in the
        // tree.
        uses[std::string(targets->value().get_string())].push_back(
            file->object.metadata.name + "/" + use_name);
      }
    }
  }
  return uses;
}

// A hosts selector wins over a connection: with both set the result is hosts and the connection is
// not returned. With a connection and no hosts, the presence of object separates query from push.
std::pair<std::string, std::optional<std::string>> resolve_target_source(
    const spec::TargetSource& source) {
  if (!source.connection || source.hosts) return {"hosts", std::nullopt};
  if (source.object) return {"query", *source.connection};
  return {"push", *source.connection};
}

// Each definition points to the Targets inside the tree instead of copying it, so the tree must
// outlive the result.
std::vector<TargetSetDefinition> collect_target_set_definitions(const spec::SpecTree& tree) {
  std::vector<TargetSetDefinition> out;
  for (const auto& [path, file] : tree.objects) {
    const auto* targets = std::get_if<spec::Targets>(&file->object.spec);
    if (!targets) continue;
    out.push_back({file->object.metadata.name, file->object.metadata.owner, file->path, targets});
  }
  return out;
}

// Moves the match out of the temporary list, which lives until the loop ends. If two sets had the
// same name, the first in tree order would be returned.
td::Result<TargetSetDefinition, ApiError> find_target_set_definition(const spec::SpecTree& tree,
                                                                     std::string_view name) {
  for (auto& set : collect_target_set_definitions(tree))
    if (set.name == name) return std::move(set);
  return std::unexpected(make_not_found_error("target set"));
}

// The query is not lowered here, so the caller must pass it in lower case already. An empty one
// matches every target, because find returns 0 for it.
bool target_matches_query(const store::Endpoint& target, std::string_view lowered_q) {
  if (target.key.find(lowered_q) != std::string::npos) return true;
  if (target.address.find(lowered_q) != std::string::npos) return true;
  if (target.name.find(lowered_q) != std::string::npos) return true;
  std::vector<std::string_view> keys;
  for (const auto& entry : target.attrs) keys.push_back(entry.key());
  std::ranges::sort(keys);
  // Attribute values are matched through attr_text, so searching for 80 finds the number 8080;
  // attribute names are not searched.
  for (auto key : keys)
    if (core::to_lower(attr_text(target.attrs.at(key))).find(lowered_q) != std::string::npos)
      return true;
  return false;
}

// Attribute values become text and their keys are sorted, so the output does not depend on the
// stored order of the attributes.
json::object target_json(const store::Endpoint& target) {
  std::vector<std::string_view> keys;
  for (const auto& entry : target.attrs) keys.push_back(entry.key());
  std::ranges::sort(keys);
  json::object attrs;
  for (auto key : keys) attrs[key] = attr_text(target.attrs.at(key));
  return json::object{{"key", target.key},
                      {"address", target.address},
                      {"name", target.name},
                      {"attrs", std::move(attrs)}};
}

json::object target_set_version_json(const store::TargetSetVersion& version) {
  auto summary = published::summarize_target_set_version(version);
  return json::object{
      {"version", summary.version},
      {"count", summary.count},
      {"digest", std::move(summary.digest)},
      {"run_id", summary.run_id ? json::value(summary.run_id->to_string()) : json::value(nullptr)},
      {"created_at", core::format_rfc3339(summary.created_at)}};
}

TargetDiffLists diff_targets(const std::vector<store::Endpoint>& earlier,
                             const std::vector<store::Endpoint>& later) {
  // The maps are keyed by views into the input vectors and point at their elements, so neither
  // vector may change while they are in use; the result holds copies. With a and b earlier, and a
  // different b and c later, added is c, removed is a, and changed is the pair of b.
  std::map<std::string_view, const store::Endpoint*> before;
  std::map<std::string_view, const store::Endpoint*> after;
  for (const auto& t : earlier) before[t.key] = &t;
  for (const auto& t : later) after[t.key] = &t;
  TargetDiffLists out;
  for (const auto& [key, target] : after) {
    auto old = before.find(key);
    if (old == before.end())
      out.added.push_back(*target);
    else if (!(*old->second == *target))
      out.changed.emplace_back(*old->second, *target);
  }
  for (const auto& [key, target] : before)
    if (!after.contains(key)) out.removed.push_back(*target);
  return out;
}

// The clamp runs on the 64-bit value before the cast, so a huge limit becomes 5000 on any width of
// size_t.
std::size_t target_page_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return 500;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, 5000));
}

// ------------------------------------------------------------ handlers

HandlerAnswer list_target_sets(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto tree = head_tree(*tx, auth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  const auto uses = collect_target_set_uses(**tree);
  auto see_runs = may_see_runs(auth);
  if (!see_runs) return std::unexpected(std::move(see_runs.error()));
  json::array items;
  for (const auto& set : collect_target_set_definitions(**tree)) {
    auto view = target_set_view(*tx, auth, set, uses, *see_runs);
    if (!view) return std::unexpected(std::move(view.error()));
    items.push_back(std::move(*view));
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return json_answer(200, json::object{{"items", std::move(items)}});
}

HandlerAnswer get_target_set(TenantAuth& auth, std::string_view name,
                             const api::TargetSetQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto tree = head_tree(*tx, auth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto set = find_target_set_definition(**tree, name);
  if (!set) return std::unexpected(std::move(set.error()));
  auto see_runs = may_see_runs(auth);
  if (!see_runs) return std::unexpected(std::move(see_runs.error()));
  const auto uses = collect_target_set_uses(**tree);
  auto view = target_set_view(*tx, auth, *set, uses, *see_runs);
  if (!view) return std::unexpected(std::move(view.error()));
  std::vector<store::Endpoint> current;
  // The number is read back from the JSON view instead of asking the store again, so the targets
  // belong to the version the view shows. With a null version, or without stored content, current
  // stays empty and the answer has an empty page and a total of 0.
  if (const auto& latest = (*view)["version"]; !latest.is_null()) {
    const auto number = static_cast<std::int32_t>(latest.as_object().at("version").to_number<std::int64_t>());
    auto content = store::select_target_set_version_content(*tx, auth.tenant_id(), set->name, number);
    if (!content) return std::unexpected(convert_store_error_to_api_error(content.error()));
    if (*content) current = std::move(**content);
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  const std::string lowered = query.q ? core::to_lower(*query.q) : std::string();
  // Points into current, which must not change until the page is built.
  std::vector<const store::Endpoint*> matching;
  for (const auto& t : current)
    if (!query.q || target_matches_query(t, lowered)) matching.push_back(&t);
  const std::uint64_t total = matching.size();
  // Capping the offset at total keeps the unsigned subtraction total - offset from wrapping
  // around. With 30 matches, offset 20 and no limit, take is min(500, 10) = 10; offset 100 becomes
  // 30 and gives an empty page.
  const std::uint64_t offset = std::min<std::uint64_t>(query.offset.value_or(0), total);
  const std::uint64_t take = std::min<std::uint64_t>(target_page_limit(query.limit), total - offset);
  json::array page;
  for (std::uint64_t i = offset; i < offset + take; ++i) page.push_back(target_json(*matching[i]));
  (*view)["targets"] = std::move(page);
  (*view)["total"] = total;
  return json_answer(200, *view);
}

HandlerAnswer list_target_set_versions(TenantAuth& auth, std::string_view name) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto tree = head_tree(*tx, auth);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // The set must be defined in the head tree; otherwise the answer is 404 even if versions of it
  // are stored.
  if (auto set = find_target_set_definition(**tree, name); !set)
    return std::unexpected(std::move(set.error()));
  auto rows = db(store::list_target_set_versions(*tx, auth.tenant_id(), name));
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  json::array items;
  for (const auto& row : *rows) items.push_back(target_set_version_json(row));
  return json_answer(200, json::object{{"items", std::move(items)}});
}

HandlerAnswer get_target_set_version(TenantAuth& auth, std::string_view name,
                                     std::int32_t version) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Works from the stored versions alone, without reading the head tree.
  auto loaded = load_target_set_version(*tx, auth, name, version);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  auto out = target_set_version_json(loaded->row);
  out["targets"] = targets_json(loaded->targets);
  return json_answer(200, out);
}

HandlerAnswer diff_target_set_versions(TenantAuth& auth, std::string_view name,
                                       std::int32_t version, const DiffQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The earlier version; 0 is the empty set before the first.
  const std::int64_t against = query.against ? *query.against : std::int64_t{version} - 1;
  // The later side is loaded first, so an unknown version gives 404 whatever against says.
  auto later = load_target_set_version(*tx, auth, name, version);
  if (!later) return std::unexpected(std::move(later.error()));
  std::vector<store::Endpoint> earlier;
  // By default version 5 is compared with 4, and version 1 with 0, which loads nothing and lists
  // every target as added. A previous version that is no longer kept gives 404 rather than an
  // empty side.
  if (against != 0) {
    // Negative numbers are refused before the cast below. What passes fits 32 bits, since it is
    // either a 32-bit value from the query or one less than version.
    if (against < 0) return std::unexpected(version_not_found());
    auto loaded = load_target_set_version(*tx, auth, name, static_cast<std::int32_t>(against));
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    earlier = std::move(loaded->targets);
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  auto lists = diff_targets(earlier, later->targets);
  json::array changed;
  for (const auto& [before, after] : lists.changed)
    changed.push_back(json::object{{"before", target_json(before)}, {"after", target_json(after)}});
  return json_answer(200, json::object{{"version", version},
                                       {"against", against},
                                       {"added", targets_json(lists.added)},
                                       {"removed", targets_json(lists.removed)},
                                       {"changed", std::move(changed)}});
}

HandlerAnswer list_target_set_runs(TenantAuth& auth, std::string_view name) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Refuses the request with an error where the set views only show null, and does so before any
  // run is read.
  if (auto allowed = auth::authorize_or_forbid(auth, auth::Action::connection_run,
                                               authz::AuthzResource::tenant_object());
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto rows = db(store::list_connection_runs_of_target_set(*tx, auth.tenant_id(), name, RUNS_SHOWN));
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto runs = views::load_connection_run_views(*tx, *rows);
  if (!runs) return std::unexpected(std::move(runs.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  json::array items;
  for (const auto& run : *runs) items.push_back(core::to_json_value(run));
  return json_answer(200, json::object{{"items", std::move(items)}});
}

}  // namespace td::api::mgmt::targets
