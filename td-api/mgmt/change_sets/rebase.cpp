/*
 * Moves an open change set from its base revision onto another one, the latest by default. Each
 * overlay file is compared with its text in the old and the new base and is then kept, dropped or
 * replaced by a conflict text. All paths are authorised first; the file writes, the new base, the
 * new digest and the audit event then share one transaction. Conflicts do not fail the request:
 * their paths are returned with the updated change set, and an event is published after the
 * commit.
 */
#include "td-api/mgmt/change_sets/rebase.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/change_sets/files.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-core/hash.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// Stands in a conflict text for a side that has no file. It ends in a line break so that the
// marker after it starts on its own line.
constexpr std::string_view DELETED = "# (deleted)\n";

// Returns the canonical text, so that is what overlay contents are compared with. An empty result
// means the tree has no such file.
std::optional<std::string> text_at(const td::spec::SpecTree& tree, const std::string& path) {
  auto it = tree.objects.find(path);
  if (it == tree.objects.end()) return std::nullopt;
  return it->second->canonical;
}

// Empty both for a path the tree lacks and for a file without an owner; the caller treats the two
// alike.
std::optional<std::string> owner_at(const td::spec::SpecTree& tree, const std::string& path) {
  auto it = tree.objects.find(path);
  if (it == tree.objects.end()) return std::nullopt;
  return it->second->object.metadata.owner;
}

}  // namespace

// Decides one file by comparing whole texts, without merging lines; an empty optional means the
// file does not exist on that side. With old base "a" and ours "c", a new base of "a" keeps ours,
// "c" counts as landed, and "b" is a conflict. A file deleted on both sides has landed too.
RebasedFile rebase_overlay_file(const std::optional<std::string>& old_base,
                                const std::optional<std::string>& new_base,
                                const std::optional<std::string>& ours,
                                std::int64_t change_set_number, std::int64_t onto) {
  // Tested first, so a file the new base did not touch stays in the overlay even when ours equals
  // both bases.
  if (old_base == new_base) return {RebasedFile::Kind::keep, {}};
  if (ours == new_base) return {RebasedFile::Kind::landed, {}};
  // A path the change set holds as the old base had it changes nothing:
  // the new base's version stands, and no conflict is made up for it.
  if (ours == old_base) return {RebasedFile::Kind::landed, {}};
  // Both versions whole, each exactly as it is: no line break is added
  // after a text that lacks one.
  std::string text = fmt::format("<<<<<<< change set CS-{}\n", change_set_number);
  text += ours ? std::string_view(*ours) : DELETED;
  text += "=======\n";
  text += new_base ? std::string_view(*new_base) : DELETED;
  text += fmt::format(">>>>>>> r{}\n", onto);
  return {RebasedFile::Kind::conflict, std::move(text)};
}

// Refuses a change set that is not open, a target older than the current base and a target that
// does not exist, all before any write.
common::HandlerAnswer rebase_change_set(auth::TenantAuth& auth, std::string_view ref,
                                        const RebaseBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));

  // An explicit `onto` wins over the latest revision. A tenant without one gives 0, which the
  // checks below then judge like any other number.
  std::int64_t onto = 0;
  if (body.onto) {
    onto = *body.onto;
  } else {
    auto head = db(store::select_head_revision_id(*tx, tenant_id));
    if (!head) return std::unexpected(std::move(head.error()));
    onto = head->value_or(0);
  }
  // Only going backwards is refused. With base 5, onto 3 fails, while onto 5 passes and keeps
  // every file, since both trees are then the same.
  if (onto < row->base_revision_id) return change_set_fail(ChangeSetError::rebase());
  auto revision = db(store::select_spec_revision(*tx, tenant_id, onto));
  if (!revision) return std::unexpected(std::move(revision.error()));
  // A number given by the caller may name no revision, even if it is not below the base.
  if (!*revision) return change_set_fail(ChangeSetError::rebase());

  auto old_tree = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), *tx, tenant_id,
                                                       row->base_revision_id));
  if (!old_tree) return std::unexpected(std::move(old_tree.error()));
  auto new_tree = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), *tx, tenant_id, onto));
  if (!new_tree) return std::unexpected(std::move(new_tree.error()));
  auto overlay = db(store::select_change_set_file_contents(*tx, tenant_id, row->id));
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  // Sorting by path makes the order of the writes, and of the conflicts in the answer and the
  // audit details, predictable.
  std::ranges::sort(*overlay, {}, &store::OverlayContentEntry::path);

  // Every path is authorised before the first write, so a refusal writes
  // nothing.
  for (const auto& entry : *overlay) {
    // Collects the owners from the old base, the new base and the overlay text. If a file passed
    // from one team to another between the revisions, both owners go into the check.
    std::vector<std::optional<std::string>> owners;
    if (auto owner = owner_at(**old_tree, entry.path)) owners.push_back(std::move(owner));
    if (auto owner = owner_at(**new_tree, entry.path)) owners.push_back(std::move(owner));
    if (entry.content) {
      // Text that does not parse is no error here; it just adds no owner.
      if (auto parsed = td::spec::parse_spec_file(entry.path, *entry.content))
        owners.emplace_back(parsed->object.metadata.owner);
    }
    if (auto allowed = authorize_change_set_paths(auth, entry.path, owners); !allowed)
      return std::unexpected(std::move(allowed.error()));
  }

  std::vector<std::string> conflicts;
  for (const auto& entry : *overlay) {
    const auto new_text = text_at(**new_tree, entry.path);
    // Digest of the file's text in the new base, stored with the overlay entry whatever the
    // outcome. It stays empty when the new base has no such file.
    std::optional<store::Bytes> new_hash;
    if (new_text) {
      const auto digest = core::sha256(*new_text);
      new_hash = store::Bytes(digest.begin(), digest.end());
    }
    const RebasedFile file = rebase_overlay_file(text_at(**old_tree, entry.path), new_text,
                                                 entry.content, row->number, onto);
    store::OverlayWrite write;
    switch (file.kind) {
      case RebasedFile::Kind::keep:
        // An overlay entry without content is the change set's own deletion and is written back as
        // one. That differs from remove(), used for a landed file, which takes the entry out of
        // the overlay so that the base's version shows.
        write = entry.content ? store::OverlayWrite::text(*entry.content)
                              : store::OverlayWrite::deletion();
        break;
      case RebasedFile::Kind::landed: write = store::OverlayWrite::remove(); break;
      case RebasedFile::Kind::conflict:
        // The conflict text replaces our version as the file's content, even where the change set
        // had deleted the file.
        conflicts.push_back(entry.path);
        write = store::OverlayWrite::text(file.content);
        break;
    }
    if (auto written =
            db(store::write_change_set_file(*tx, tenant_id, row->id, entry.path, write, new_hash));
        !written)
      return std::unexpected(std::move(written.error()));
  }

  // The base and the digest are updated after all the file writes, so the digest is taken from the
  // finished overlay.
  if (auto moved = db(store::set_change_set_base(*tx, tenant_id, row->id, onto)); !moved)
    return std::unexpected(std::move(moved.error()));
  if (auto digest = db(store::update_change_set_digest(*tx, tenant_id, row->id)); !digest)
    return std::unexpected(std::move(digest.error()));
  // Read again because `row` still holds the old base and digest.
  auto updated = db(store::select_change_set(*tx, tenant_id, row->id));
  if (!updated) return std::unexpected(std::move(updated.error()));
  if (!*updated) return std::unexpected(make_not_found_error("change set"));
  auto record = summarize_change_set_validation(*tx, tenant_id, **updated);
  if (!record) return std::unexpected(std::move(record.error()));

  // Copied rather than moved, since `conflicts` itself goes into the answer at the end.
  boost::json::array listed;
  for (const auto& path : conflicts) listed.emplace_back(path);
  boost::json::object details;
  details["onto"] = onto;
  details["conflicts"] = std::move(listed);
  // Commits everything above and takes over the transaction, so the summary had to be loaded
  // before it.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.rebase",
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  common::publish_tenant_event_now(*auth.state, tenant_id, "change-sets", "updated", row->id);
  return common::json_record_response(Rebased<ChangeSet>{std::move(*record), std::move(conflicts)});
}

}  // namespace td::api::mgmt::change_sets
