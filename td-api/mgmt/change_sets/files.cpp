/*
 * Edits, lists and validates the files staged in a change set. The staged files form an overlay on
 * the base revision's tree: an entry holds either new text or a deletion, and a file equal to its
 * base has no entry. Applying changes checks each one against the caller's expected hash and edit
 * rights before writing its entry; listing derives the change kind from the stored hashes;
 * validation lays the overlay on a copy of the base tree. The functions work inside the caller's
 * transaction and do not commit it.
 */
#include "td-api/mgmt/change_sets/files.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-authz/engine.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-spec/file/read.hpp"
#include "td-spec/file/validate.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::change_sets {

namespace {

using Bytes = store::Bytes;

// Gives the raw digest bytes in the store's type, so they compare directly with stored blob hashes
// and decoded client hashes.
Bytes digest_of(std::string_view text) {
  const auto digest = core::sha256(text);
  return Bytes(digest.begin(), digest.end());
}

// Looks the slug up among the teams carried by the caller's auth context; an unknown slug gives no
// id instead of an error.
std::optional<core::Uuid> team_id_of(const auth::TenantAuth& auth, std::string_view slug) {
  for (const auto& team : auth.teams)
    if (team.slug == slug) return team.id;
  return std::nullopt;
}

ApiError base_hash_conflict(std::string_view path, std::string_view reason) {
  return problem_from_change_set_error(
      ChangeSetError::base_hash(fmt::format("{} {}", path, reason)));
}

// The expected hash of one change: not given, must not exist, or bytes.
struct Expected {
  // The hash below has meaning only for the kind bytes.
  enum class Kind { none, absent, bytes } kind = Kind::none;
  Bytes hash;
};

}  // namespace

// The caller must be allowed for every owner given, so one refusal rejects the path. Missing
// owners are skipped, and if none remain the path is checked once without a team: {none, "web"}
// makes one check for web, {none} one check without a team. An owner whose slug is unknown is also
// checked without a team.
td::Result<void, ApiError> authorize_change_set_paths(
    const auth::TenantAuth& auth, std::string_view path,
    std::span<const std::optional<std::string>> owners) {
  auto check = [&](std::optional<core::Uuid> team) -> td::Result<void, ApiError> {
    auto allowed = auth::check_authz_allowed(
        auth, auth::Action::spec_edit, authz::AuthzResource::spec_file(std::string(path), team));
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    if (!*allowed)
      return std::unexpected(
          make_api_error(403, "authz.denied", fmt::format("not allowed to edit {}", path)));
    return {};
  };
  bool any = false;
  for (const auto& owner : owners) {
    if (!owner) continue;
    any = true;
    if (auto done = check(team_id_of(auth, *owner)); !done) return done;
  }
  if (!any) return check(std::nullopt);
  return {};
}

// Works through the changes in order and stops at the first hard failure. Entries written before
// that failure are still in the transaction, so the caller must not commit after an error. Text
// that does not parse is no failure: it is stored and its findings are returned.
td::Result<std::vector<core::Diagnostic>, ApiError> apply_change_set_file_changes(
    const auth::TenantAuth& auth, store::Tx& tx, const store::ChangeSetRecord& change_set,
    std::span<const FileChange> changes) {
  std::vector<Expected> expected;
  expected.reserve(changes.size());
  // All hashes are decoded before anything is read or written, so a malformed one rejects the
  // whole request early. An explicit null means the file must not exist, and a field left out
  // means no check.
  for (const auto& change : changes) {
    Expected e;
    if (change.base_hash.is_null()) {
      e.kind = Expected::Kind::absent;
    } else if (change.base_hash.present) {
      auto bytes = core::hex_decode(*change.base_hash.value);
      if (!bytes)
        return std::unexpected(make_api_error(
            400, "invalid_body", fmt::format("base_hash of {} is not a hash", change.path)));
      e.kind = Expected::Kind::bytes;
      e.hash = std::move(*bytes);
    }
    expected.push_back(std::move(e));
  }

  const core::Uuid& tenant_id = auth.tenant_id();
  auto tree = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, tenant_id,
                                                   change_set.base_revision_id));
  if (!tree) return std::unexpected(std::move(tree.error()));
  const td::spec::SpecTree& base_tree = **tree;
  auto rows = db(store::select_change_set_file_by_change_set_id(tx, tenant_id, change_set.id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // A path mapped to no hash is a staged deletion, which differs from a path that has no entry at
  // all.
  std::map<std::string, std::optional<Bytes>, std::less<>> overlay;
  for (auto& row : *rows) overlay.emplace(std::move(row.path), std::move(row.blob_hash));

  std::vector<core::Diagnostic> diagnostics;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const FileChange& change = changes[i];
    const std::string& path = change.path;
    if (!td::spec::is_valid_spec_path(path))
      return change_set_fail(ChangeSetError::invalid_path(path));

    const td::spec::SpecObjectFile* base = nullptr;
    if (auto it = base_tree.objects.find(path); it != base_tree.objects.end())
      base = it->second.get();
    std::optional<Bytes> base_hash;
    if (base) base_hash = digest_of(base->canonical);
    // The overlay entry wins over the base even when it is a deletion. A file in the base but
    // deleted in the change set has no current hash, so "must not exist" passes for it.
    std::optional<Bytes> current = base_hash;
    if (auto it = overlay.find(path); it != overlay.end()) current = it->second;

    switch (expected[i].kind) {
      case Expected::Kind::none: break;
      case Expected::Kind::absent:
        if (current) return std::unexpected(base_hash_conflict(path, "exists"));
        break;
      case Expected::Kind::bytes:
        // A file that no longer exists fails here too, because the caller expected particular
        // content.
        if (!current || *current != expected[i].hash)
          return std::unexpected(base_hash_conflict(path, "changed since you read it"));
        break;
    }

    // Stays empty when the change has no content, which is how a deletion reaches the code below.
    std::optional<std::string> stored;
    std::optional<std::string> new_owner;
    if (change.content) {
      auto parsed = td::spec::parse_spec_file(path, *change.content);
      if (parsed) {
        // The canonical form is stored, not the text as sent, so a change of formatting alone
        // compares equal to the base.
        stored = std::move(parsed->canonical);
        new_owner = parsed->object.metadata.owner;
      } else {
        for (auto& d : parsed.error()) diagnostics.push_back(std::move(d));
        // The raw text is kept so that unfinished work can be saved; new_owner stays empty in this
        // case.
        stored = *change.content;
      }
    }

    // Both the old and the new owner are checked, so handing a file from one team to another needs
    // edit rights for both.
    std::vector<std::optional<std::string>> owners;
    if (base) owners.emplace_back(base->object.metadata.owner);
    owners.push_back(new_owner);
    if (auto allowed = authorize_change_set_paths(auth, path, owners); !allowed)
      return std::unexpected(std::move(allowed.error()));

    // With a base file, only text identical to its canonical form counts as no difference. Without
    // one, only a deletion does. Either way the entry is removed: restoring the base text, or
    // deleting a file that was added in this change set, leaves nothing staged.
    const bool differs = base ? !(stored && *stored == base->canonical) : stored.has_value();
    const store::OverlayWrite write = !differs ? store::OverlayWrite::remove()
                                      : stored ? store::OverlayWrite::text(std::move(*stored))
                                               : store::OverlayWrite::deletion();
    // The base hash is passed along with the write; listing later relies on the row's base hash to
    // tell added from modified files.
    if (auto written =
            db(store::write_change_set_file(tx, tenant_id, change_set.id, path, write, base_hash));
        !written)
      return std::unexpected(std::move(written.error()));
  }
  return diagnostics;
}

td::Result<std::vector<ChangeSetFile>, ApiError> load_change_set_files(
    store::Tx& tx, const core::Uuid& tenant_id, const core::Uuid& change_set_id,
    bool include_content) {
  auto rows = db(store::select_change_set_file_by_change_set_id(tx, tenant_id, change_set_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ChangeSetFile> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    ChangeSetFile file;
    file.path = row.path;
    // No base hash means added, a base hash without a blob means deleted, and both mean modified.
    file.change = !row.base_hash   ? FileChangeKind::added
                  : !row.blob_hash ? FileChangeKind::deleted
                                   : FileChangeKind::modified;
    if (row.blob_hash) file.hash = core::hex_encode(*row.blob_hash);
    if (row.base_hash) file.base_hash = core::hex_encode(*row.base_hash);
    // Content is fetched with one query per file, so it is read only on request. A deleted file
    // has no blob and gets no content.
    if (include_content && row.blob_hash) {
      auto content = db(store::select_spec_blob_by_hash(tx, tenant_id, *row.blob_hash));
      if (!content) return std::unexpected(std::move(content.error()));
      file.content = std::move(*content);
    }
    out.push_back(std::move(file));
  }
  return out;
}

// Builds the tree as it would look with the change set applied and returns the validator's
// findings. Findings are a normal result; the error side is for failed reads.
td::Result<std::vector<core::Diagnostic>, ApiError> validate_overlay_tree(
    const auth::TenantAuth& auth, store::Tx& tx, const store::ChangeSetRecord& change_set) {
  auto entries = db(store::select_change_set_file_contents(tx, auth.tenant_id(), change_set.id));
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto base = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx, auth.tenant_id(),
                                                   change_set.base_revision_id));
  if (!base) return std::unexpected(std::move(base.error()));
  // The shared tree stays as it is; the overlay goes on a copy.
  auto tree = std::make_shared<td::spec::SpecTree>(**base);
  for (const auto& entry : *entries) {
    if (!entry.content) {
      tree->objects.erase(entry.path);
      continue;
    }
    auto parsed = td::spec::parse_spec_file(entry.path, *entry.content);
    // An entry that does not parse cannot become an object, so the base version of the file, if
    // there is one, stays in the tree.
    if (!parsed) continue;
    tree->objects.insert_or_assign(
        entry.path, std::make_shared<const td::spec::SpecObjectFile>(std::move(*parsed)));
  }
  // The objects were edited directly, so the index has to be rebuilt before the validator runs on
  // the tree.
  td::spec::rebuild_spec_object_index(*tree);
  // The team slugs of the auth context are handed to the validator as the known team names.
  td::spec::TeamNames teams;
  for (const auto& team : auth.teams) teams.insert(team.slug);
  auto found = td::spec::validate_spec_tree(*tree, &teams);
  return std::vector<core::Diagnostic>(found.begin(), found.end());
}

}  // namespace td::api::mgmt::change_sets
