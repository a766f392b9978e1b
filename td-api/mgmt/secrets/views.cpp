/*
 * Derives the records shown for secrets from a parsed spec tree and stored version rows. The
 * Secret objects are picked out of the tree, the references are indexed over the whole tree, and
 * build_secret_view joins both with one secret's rows. SecretObject holds raw pointers into the
 * tree's files, so those files must outlive it.
 */
#include "td-api/mgmt/secrets/views.hpp"

#include <set>
#include <variant>

#include <fmt/format.h>

#include "td-spec/objects/json_form.hpp"
#include "td-spec/objects/secret_value.hpp"

namespace td::api::mgmt::secrets {

bool is_secret_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
    // multi-byte UTF-8 characters.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<SecretObject> secret_objects(const spec::SpecTree& tree) {
  std::vector<SecretObject> out;
  for (const auto& [path, file] : tree.objects) {
    // get_if gives null for another kind, so one call both filters the files and yields the typed
    // pointer.
    if (const auto* secret = std::get_if<spec::Secret>(&file->object.spec))
      out.push_back({file.get(), secret});
  }
  return out;
}

std::optional<SecretObject> find_secret_object(std::span<const SecretObject> secrets,
                                               std::string_view name) {
  for (const auto& object : secrets)
    if (object.name() == name) return object;
  return std::nullopt;
}

SecretReferenceIndex index_secret_references(const spec::SpecTree& tree) {
  SecretReferenceIndex index;
  for (const auto& [path, file] : tree.objects) {
    std::set<std::string, std::less<>> names;
    // Searching the JSON form lets one walk serve objects of different kinds. The set folds
    // repeated references, so an object naming TOKEN twice adds its label once.
    spec::collect_secret_refs(spec::spec_object_spec_to_json(file->object.spec), names);
    if (names.empty()) continue;
    const std::string label =
        fmt::format("{}/{}", core::enum_text(file->object.kind), file->object.metadata.name);
    for (const auto& name : names) index[name].push_back(label);
  }
  return index;
}

std::optional<std::string> check_secret_value(const spec::SecretConstraints& constraints,
                                              std::string_view value) {
  return spec::check_secret_value(constraints, value);
}

std::optional<std::int32_t> current_version_of(std::span<const store::SecretVersionRow> rows) {
  std::optional<std::int32_t> current;
  // Comparing the numbers avoids relying on row order: with 3 disabled and 2 and 1 enabled, the
  // result is 2.
  for (const auto& row : rows)
    if (!row.disabled_at && (!current || row.version > *current)) current = row.version;
  return current;
}

SecretVersion build_secret_version_view(const store::SecretVersionRow& row,
                                        std::optional<std::int32_t> current,
                                        const ActorMap& actors) {
  SecretVersion view;
  view.version = row.version;
  // The disabled test comes first, so a disabled row stays disabled even when its number equals
  // the current one.
  view.state = row.disabled_at                      ? VersionState::disabled
               : current && *current == row.version ? VersionState::active
                                                    : VersionState::superseded;
  view.comment = row.comment;
  if (row.created_by) view.created_by = views::resolve_actor(actors, *row.created_by);
  view.created_at = row.created_at;
  view.source_version = row.source_version;
  return view;
}

Secret build_secret_view(const SecretObject& object, std::span<const store::SecretVersionRow> rows,
                         const ActorMap& actors, const SecretReferenceIndex& references,
                         std::int64_t agents) {
  Secret view;
  view.name = object.name();
  view.owner = object.owner();
  view.description = object.file->object.metadata.description;
  view.min_assurance = object.secret->min_assurance;
  view.grant = object.secret->grant;
  // Must be set before the loop below, which passes it on to label each row.
  view.current_version = current_version_of(rows);
  for (const auto& row : rows)
    view.versions.push_back(build_secret_version_view(row, view.current_version, actors));
  // An unreferenced secret has no key in the index, so a miss leaves the list empty.
  if (auto it = references.find(view.name); it != references.end())
    view.referenced_by.spec_objects = it->second;
  view.referenced_by.agents = agents;
  if (const auto& source = object.secret->source)
    view.source = SecretSourceView{source->connection, source->path, source->key};
  view.allow_in_unreviewed = object.secret->allow_in_unreviewed;
  return view;
}

}  // namespace td::api::mgmt::secrets
