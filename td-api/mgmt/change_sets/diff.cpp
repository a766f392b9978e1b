/*
 * Builds the answer that shows how a change set differs from its base revision. The staged files
 * are compared by path with the base tree, and each comparison adds both a structured entry and a
 * piece of one combined patch. When rendered diffs are asked for, the impact rows are first cut
 * down to hosts the caller may read, then grouped by their before and after artifacts, and one
 * host stands for each group. All reads share one tenant transaction, and a failing step returns
 * its error at once, so no partial diff is answered.
 */
#include "td-api/mgmt/change_sets/diff.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/spec/records.hpp"
#include "td-api/mgmt/spec/unified_diff.hpp"
#include "td-authz/engine.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/unicode.hpp"
#include "td-render/lib.hpp"
#include "td-store/artifacts.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// The largest number of hosts put to one authorization call.
constexpr std::size_t HOST_BATCH = 2000;
// Limits the artifact pairs shown, not the agents: one shown group may count thousands of agents.
constexpr std::size_t RENDERED_SAMPLE = 20;

// Keeps only string values, so {"env": "prod", "tier": 3} yields just env. Missing labels, or a
// value that is not an object, yield an empty set rather than an error.
core::Labels labels_of(const std::optional<boost::json::value>& labels) {
  core::Labels out;
  if (!labels || !labels->is_object()) return out;
  for (const auto& [key, value] : labels->as_object())
    if (value.is_string()) out.emplace(std::string(key), std::string(value.as_string()));
  return out;
}

}  // namespace

// Collects the distinct hosts in a map, asks about them in batches, then drops the rows of refused
// hosts. Rows without a host id share the nil id and are therefore decided together. The owner
// team and labels put to the check come from the first row seen for a host.
td::Result<std::vector<store::ChangeSetImpactRow>, ApiError> authorize_rows_by_distinct_id(
    const auth::TenantAuth& auth, std::vector<store::ChangeSetImpactRow> rows) {
  // The pointers refer into rows, so rows must not be changed until the last batch has been asked.
  std::map<core::Uuid, const store::ChangeSetImpactRow*> first;
  for (const auto& row : rows) first.try_emplace(row.host_id.value_or(core::Uuid{}), &row);
  std::set<core::Uuid> denied;
  std::vector<core::Uuid> ids;
  std::vector<authz::AuthzResource> batch;
  auto ask = [&]() -> td::Result<void, ApiError> {
    auto refused = auth::check_authz_allowed_for_resource(auth, auth::Action::host_read, batch);
    if (!refused) return std::unexpected(std::move(refused.error()));
    // The answer lists refused positions within the batch, so ids and batch must be filled and
    // cleared together for a position to name the right host.
    for (std::size_t position : *refused) denied.insert(ids[position]);
    ids.clear();
    batch.clear();
    return {};
  };
  for (const auto& [id, row] : first) {
    ids.push_back(id);
    batch.push_back(authz::AuthzResource::host(id, row->owner_team_id, labels_of(row->labels)));
    // With 4500 distinct hosts the calls carry 2000, 2000 and 500. With exactly 2000 the batch is
    // empty after the loop, and no further call is made.
    if (batch.size() == HOST_BATCH) {
      if (auto done = ask(); !done) return std::unexpected(std::move(done.error()));
    }
  }
  if (!batch.empty()) {
    if (auto done = ask(); !done) return std::unexpected(std::move(done.error()));
  }
  // Erasing in place keeps the remaining rows in their original order.
  std::erase_if(rows, [&](const store::ChangeSetImpactRow& row) {
    return denied.contains(row.host_id.value_or(core::Uuid{}));
  });
  return rows;
}

// A known kind that has a built-in renderer goes through that renderer's serve step. A name that
// does not parse and a kind without a renderer both fall back to the plain content.
std::string artifact_preview_text(std::string_view agent_kind, std::string_view content) {
  auto kind = core::parse_agent_kind(agent_kind);
  if (kind) {
    if (const auto* renderer = render::builtin_renderers().find(*kind))
      return renderer->serve(content, render::ServeValues{.token = std::string()});
  }
  return core::to_valid_utf8(content);
}

td::Result<std::string, ApiError> load_artifact_preview_text(
    store::Tx& tx, const core::Uuid& tenant_id, std::string_view agent_kind,
    const std::optional<store::Bytes>& hash) {
  if (!hash) return std::string();
  auto artifact = db(store::fetch_artifact(tx, tenant_id, *hash));
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  if (!*artifact) return std::string();
  // The view passed on points into the fetched artifact, which stays alive until the preview text
  // has been built.
  const auto& bytes = (*artifact)->content;
  return artifact_preview_text(
      agent_kind, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

common::HandlerAnswer diff_change_set(auth::TenantAuth& auth, std::string_view ref,
                                      const ChangeSetDiffQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, false);
  if (!row) return std::unexpected(std::move(row.error()));
  auto base = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), *tx, tenant_id,
                                                   row->base_revision_id));
  if (!base) return std::unexpected(std::move(base.error()));
  // A borrowed pointer: base owns the tree and must outlive the loop below.
  const td::spec::SpecTree* tree = base->get();
  auto entries = db(store::select_change_set_file_contents(*tx, tenant_id, row->id));
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An entry without content marks a file the change set deletes. The map orders the paths, which
  // fixes the order of the file diffs and of the combined patch.
  std::map<std::string, std::optional<std::string>> overlay;
  for (auto& entry : *entries) overlay.emplace(std::move(entry.path), std::move(entry.content));

  spec::SpecDiff diff;
  diff.from = row->base_revision_id;
  std::string combined;
  for (const auto& [path, text] : overlay) {
    std::optional<std::string> old_text;
    if (auto it = tree->objects.find(path); it != tree->objects.end())
      old_text = it->second->canonical;
    spec::DiffFile file;
    file.path = path;
    // The base text is tested first: no base text means added, base text without staged text means
    // deleted, and both together mean modified.
    file.change = !old_text ? spec::FileChangeKind::added
                  : !text   ? spec::FileChangeKind::deleted
                            : spec::FileChangeKind::modified;
    if (old_text) file.old_hash = core::sha256_hex(*old_text);
    if (text) file.new_hash = core::sha256_hex(*text);
    // A missing side is diffed as empty text, so an added file shows only new lines and a deleted
    // one only removed lines.
    file.unified = spec::render_unified_diff(path, old_text.value_or(""), text.value_or(""));
    combined += file.unified;
    diff.files.push_back(std::move(file));
  }

  if (query.rendered.value_or(false)) {
    auto impact = db(store::list_change_set_impact(*tx, tenant_id, row->id));
    if (!impact) return std::unexpected(std::move(impact.error()));
    auto visible = authorize_rows_by_distinct_id(auth, std::move(*impact));
    if (!visible) return std::unexpected(std::move(visible.error()));
    // Absent sorts before every hash, hashes byte by byte.
    using Pair = std::pair<std::optional<store::Bytes>, std::optional<store::Bytes>>;
    struct Group {
      const store::ChangeSetImpactRow* representative = nullptr;
      std::uint64_t count = 0;
    };
    // Groups are keyed by the before and after hashes. Three agents going from A to B and one from
    // A to C make two groups, with counts 3 and 1. The representatives point into visible, which
    // must stay unchanged while groups is in use.
    std::map<Pair, Group> groups;
    for (const auto& agent : *visible) {
      Group& group = groups[{agent.before_artifact, agent.after_artifact}];
      ++group.count;
      // The lowest host name represents the group. On a tie the earlier row stays, since the
      // comparison is strict.
      if (!group.representative ||
          agent.host_name.value_or("") < group.representative->host_name.value_or(""))
        group.representative = &agent;
    }
    for (const auto& [pair, group] : groups) {
      // Stops before loading artifacts for a group that would exceed the sample. Which groups are
      // shown follows from the key order, not from their size.
      if (diff.rendered.size() == RENDERED_SAMPLE) break;
      const auto& agent = *group.representative;
      // An impact row can outlive its agent: the group is still shown, with
      // an empty host and kind, from the artifacts decoded as plain text.
      const std::string kind = agent.kind ? std::string(core::enum_text(*agent.kind)) : "";
      auto before = load_artifact_preview_text(*tx, tenant_id, kind, pair.first);
      if (!before) return std::unexpected(std::move(before.error()));
      auto after = load_artifact_preview_text(*tx, tenant_id, kind, pair.second);
      if (!after) return std::unexpected(std::move(after.error()));
      const std::string host = agent.host_name.value_or("");
      diff.rendered.push_back(spec::RenderedDiff{host, kind,
                                                 static_cast<std::int64_t>(group.count),
                                                 spec::render_unified_diff(host, *before, *after)});
    }
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // The text form carries the file diffs alone; the hashes, change kinds and rendered diffs are in
  // the JSON record.
  if (query.format == DiffFormat::unified)
    return http::text_response(200, std::move(combined), "text/x-diff");
  return common::json_record_response(diff);
}

}  // namespace td::api::mgmt::change_sets
