/*
 * Answers the file listing of one revision, or the bare text of a single file. list_revision_files
 * resolves the revision, loads its files, then prepares what the whole listing shares (host
 * labels, reference index) before one loop filters the files and builds an entry for each that
 * passes. The agent kind and selector come from spec_file_agent_kind and spec_file_selector both
 * when filtering and when building, so a file is filtered by the same values it shows. An error at
 * any step ends the request with no partial list.
 */
#include "td-api/mgmt/spec/files.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/value.hpp>

#include "td-api/error_map.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-store/inventory.hpp"
#include "td-store/inventory_query.hpp"

namespace td::api::mgmt::spec {

namespace {

using core::SpecKind;

// The first Accept header asks for TOML: visible ASCII and tabs only, and
// "application/toml" somewhere in it (case-sensitive).
bool accepts_toml(const http::Headers& headers) {
  auto accept = headers.get("accept");
  if (!accept) return false;
  // Where char is signed, bytes from 0x80 up are negative and fail the c < 0x20 test; where it is
  // unsigned, they fail c > 0x7e. Non-ASCII is rejected either way.
  for (char c : *accept)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return accept->find("application/toml") != std::string_view::npos;
}

// Values that are not strings are dropped, and anything but an object gives no labels, so neither
// makes the request fail.
core::Labels labels_of(const boost::json::value& labels) {
  core::Labels out;
  if (const auto* object = labels.if_object())
    for (const auto& [key, value] : *object)
      if (const auto* text = value.if_string()) out.emplace(key, std::string(*text));
  return out;
}

// An unreadable selector comes from stored data, not from the request, so it becomes an internal
// error that names the file.
td::Result<core::Selector, ApiError> stored_selector(const boost::json::value& json,
                                                     std::string_view path) {
  auto selector = core::parse_label_selector_value(json);
  if (!selector)
    return std::unexpected(make_internal_error("stored selector of " + std::string(path) +
                                               " does not read: " + selector.error().message));
  return std::move(*selector);
}

}  // namespace

std::optional<core::AgentKind> spec_file_agent_kind(const store::SpecFileEntryRecord& file) {
  switch (file.kind) {
    case SpecKind::Layer:
    case SpecKind::Route:
    case SpecKind::Template:
    case SpecKind::Attachment: return file.agent_kind;
    case SpecKind::Test:
    case SpecKind::Monitor:
    case SpecKind::Usage: return core::AgentKind::taldrin_agent;
    case SpecKind::Pipeline: return core::AgentKind::vector;
    default: return std::nullopt;
  }
}

std::optional<boost::json::value> spec_file_selector(const store::SpecFileEntryRecord& file) {
  switch (file.kind) {
    case SpecKind::Layer:
    case SpecKind::Attachment:
    case SpecKind::Monitor:
    case SpecKind::Usage:
    case SpecKind::Test:
    case SpecKind::Suite:
    case SpecKind::Environment:
      // A stored JSON null counts as no selector, so callers do not try to parse it.
      if (file.selector && !file.selector->is_null()) return file.selector;
      return std::nullopt;
    default: return std::nullopt;
  }
}

SpecFile build_spec_file_entry(const store::SpecFileEntryRecord& file,
                               std::optional<std::int64_t> matching_hosts, bool include_content) {
  SpecFile entry;
  entry.path = file.path;
  entry.hash = core::sha256_hex(file.content);
  entry.size = file.content.size();
  entry.kind = file.kind;
  entry.name = file.name;
  entry.owner = file.owner_team;
  entry.agent_kind = spec_file_agent_kind(file);
  // Other kinds leave both fields unset, even if the record carries values for them.
  if (file.kind == SpecKind::Layer) {
    entry.agent_versions = file.agent_versions;
    entry.precedence = file.precedence;
  }
  entry.selector = spec_file_selector(file);
  entry.matching_hosts = matching_hosts;
  if (include_content) entry.content = file.content;
  return entry;
}

td::Result<std::int64_t, ApiError> count_hosts_matching_selector(store::Tx& tx,
                                                                 const core::Uuid& tenant_id,
                                                                 const core::Selector& selector) {
  store::HostQuery query;
  query.where("h.tenant_id = {}", tenant_id).where_labels_match(selector);
  auto count = store::count_host_page(tx, query);
  if (!count) return std::unexpected(convert_db_error_to_api_error(count.error()));
  return *count;
}

SpecAnswer list_revision_files(store::Tx& tx, const core::Uuid& tenant_id, std::string_view rev,
                               const SpecFilesQuery& query, const http::Headers& headers,
                               const ReferenceIndexSource& references) {
  auto revision = resolve_revision_ref(tx, tenant_id, rev);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto files = store::select_spec_file_entries_at_revision(tx, tenant_id, *revision);
  if (!files) return std::unexpected(convert_db_error_to_api_error(files.error()));
  // The database orders by its collation; paths compare by bytes here.
  std::sort(files->begin(), files->end(),
            [](const auto& a, const auto& b) { return a.path < b.path; });

  // This branch returns before the host lookup and the loop, so the prefix, kind, owner, agent
  // kind and host filters have no effect on a bare TOML answer.
  if (query.path && accepts_toml(headers)) {
    auto it = std::find_if(files->begin(), files->end(),
                           [&](const auto& f) { return f.path == *query.path; });
    if (it == files->end()) return std::unexpected(make_not_found_error("file"));
    http::Response response;
    response.headers.add("content-type", "application/toml");
    response.body = std::move(it->content);
    return response;
  }

  // Unset means no host filter; a host without labels still gives a set value, and the filter then
  // applies.
  std::optional<core::Labels> host_labels;
  if (query.matches_host) {
    auto host = store::find_host_by_name(tx, tenant_id, *query.matches_host);
    if (!host) return std::unexpected(convert_db_error_to_api_error(host.error()));
    if (!*host) return std::unexpected(make_not_found_error("host"));
    host_labels = labels_of((*host)->labels);
  }

  const bool include_references = query.include_references.value_or(false);
  SpecReferenceIndex index;
  if (include_references) {
    if (!references) return std::unexpected(make_internal_error("no spec reference index"));
    auto built = references(*revision);
    if (!built) return std::unexpected(std::move(built.error()));
    index = std::move(*built);
  }

  // Naming a path brings the content along, even with include_content set to false.
  const bool include_content = query.include_content.value_or(false) || query.path.has_value();
  const bool include_counts = query.include_host_counts.value_or(false);
  RevisionFiles answer;
  answer.revision = *revision;
  for (const auto& file : *files) {
    if (query.path && file.path != *query.path) continue;
    if (query.prefix && !file.path.starts_with(*query.prefix)) continue;
    if (query.kind && file.kind != *query.kind) continue;
    if (query.owner && file.owner_team != *query.owner) continue;
    // Kinds without an agent kind yield nullopt, which cannot equal a requested value, so they
    // drop out here.
    if (query.agent_kind && spec_file_agent_kind(file) != query.agent_kind) continue;
    const auto selector_json = spec_file_selector(file);
    std::optional<core::Selector> selector;
    // Selectors are parsed only when a host filter or counts need them, so an unreadable stored
    // one does not fail a plain listing.
    if (selector_json && (host_labels || include_counts)) {
      auto read = stored_selector(*selector_json, file.path);
      if (!read) return std::unexpected(std::move(read.error()));
      selector = std::move(*read);
    }
    // Files without a selector, such as a Route, are left out when filtering by host instead of
    // being taken to match.
    if (host_labels && (!selector || !core::selector_matches_labels(*selector, *host_labels)))
      continue;

    std::optional<std::int64_t> matching_hosts;
    // This runs one count query per file that passed the filters and has a selector. Without a
    // selector the count stays unset rather than 0.
    if (include_counts && selector) {
      auto count = count_hosts_matching_selector(tx, tenant_id, *selector);
      if (!count) return std::unexpected(std::move(count.error()));
      matching_hosts = *count;
    }
    auto entry = build_spec_file_entry(file, matching_hosts, include_content);
    if (include_references) {
      // Set even when the index knows nothing of the file, so the entry then holds two empty lists
      // instead of no references at all.
      SpecReferences refs;
      if (auto it = index.uses.find(file.path); it != index.uses.end()) refs.uses = it->second;
      if (auto it = index.used_by.find(file.path); it != index.used_by.end())
        refs.used_by = it->second;
      entry.references = std::move(refs);
    }
    answer.items.push_back(std::move(entry));
  }
  // A file at the path that another filter excluded is also reported as not found, while an empty
  // result without a path is a normal 200.
  if (query.path && answer.items.empty()) return std::unexpected(make_not_found_error("file"));
  return http::json_response(200, core::to_json(answer));
}

}  // namespace td::api::mgmt::spec
