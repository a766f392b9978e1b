/*
 * Serves the list, create, read and edit calls for change sets and their overlay files. A call
 * opens one tenant transaction, does its checks and store work in it, and commits only at the end,
 * so an early error return leaves its writes uncommitted. Writers load or insert the row, change
 * it, and then read back or recompute what the change affects, such as the digest or the summary,
 * before the audit event and the commit go together. Undoing a revision is turned into ordinary
 * file changes, which take the same path as changes sent by the caller.
 */
#include "td-api/mgmt/change_sets/handlers.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/change_sets/files.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/views/review.hpp"
#include "td-core/unicode.hpp"
#include "td-store/chats.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// Topic under which creating a change set and writing its files are announced.
constexpr std::string_view TOPIC = "change-sets";

// Reads the row again inside the same transaction, so answers, summaries and ETags are built from
// what the store now holds rather than from the request. The store gives an optional inside a
// result: a failed query and a missing row become different errors.
td::Result<store::ChangeSetRecord, ApiError> reread(store::Tx& tx, const core::Uuid& tenant_id,
                                                    const core::Uuid& id) {
  auto row = db(store::select_change_set(tx, tenant_id, id));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("change set"));
  return std::move(**row);
}

// An unknown chat, a deleted one and one owned by somebody else all get the same error, so the
// answer does not tell the caller which case it was.
td::Result<void, ApiError> check_assistant_chat(const auth::TenantAuth& auth, store::Tx& tx,
                                                const core::Uuid& chat_id) {
  auto chat = db(store::select_chat(tx, auth.tenant_id(), chat_id, false));
  if (!chat) return std::unexpected(std::move(chat.error()));
  if (!*chat || (*chat)->deleted_at || (*chat)->owner_id != auth.principal.id())
    return std::unexpected(auth::invalid_chat_error());
  return {};
}

// The writes that put back, on the base, each path as it was before
// `revision`; paths the base already holds that way are left out.
td::Result<std::vector<FileChange>, ApiError> revert_changes(store::Tx& tx,
                                                             const core::Uuid& tenant_id,
                                                             std::int64_t revision,
                                                             std::int64_t base) {
  // The old texts come from the tree at `revision - 1`, so the lowest revision that can be undone
  // is r2, which reads r1.
  if (revision < 2)
    return std::unexpected(
        make_api_error(400, "change_set.revert", fmt::format("r{} cannot be reverted", revision)));
  // Three trees are compared: undoing r7 on base 9 reads r6 for the old text, r7 for what the
  // revision held, and r9 for what is there now.
  auto& trees = render::process_spec_tree_cache();
  auto before = db(render::get_spec_tree_at_revision(trees, tx, tenant_id, revision - 1));
  if (!before) return std::unexpected(std::move(before.error()));
  auto reverted = db(render::get_spec_tree_at_revision(trees, tx, tenant_id, revision));
  if (!reverted) return std::unexpected(std::move(reverted.error()));
  auto current = db(render::get_spec_tree_at_revision(trees, tx, tenant_id, base));
  if (!current) return std::unexpected(std::move(current.error()));
  auto paths = db(store::select_paths_changed_at_revision(tx, tenant_id, revision));
  if (!paths) return std::unexpected(std::move(paths.error()));

  // A path the tree lacks gives nullopt, which differs from an empty text. Comparing two results
  // therefore also covers "absent in both".
  auto text_in = [](const td::spec::SpecTree& tree,
                    const std::string& path) -> std::optional<std::string> {
    auto it = tree.objects.find(path);
    if (it == tree.objects.end()) return std::nullopt;
    return it->second->canonical;
  };
  std::vector<FileChange> changes;
  for (const auto& path : *paths) {
    auto old_text = text_in(**before, path);
    auto now_text = text_in(**current, path);
    // Also skips a path that r6 lacked and the base has since dropped: both sides are nullopt and
    // there is nothing left to undo.
    if (old_text == now_text) continue;
    // With no old text, getting here means the base does hold the path. If the reverted revision
    // did not hold it, that revision cannot have added it, so the base's file stays instead of
    // being removed.
    if (!old_text && !(*reverted)->objects.contains(path)) continue;
    // An absent old text travels as absent content, which stands for removing the path. Later
    // edits are not merged: if r7 and then r8 changed a file, undoing r7 on base 8 writes r6's
    // text.
    changes.push_back(FileChange{path, std::move(old_text), {}});
  }
  return changes;
}

// The view points into the argument, so the string must outlive the store call that uses it.
// Absent stays absent and does not turn into an empty text.
std::optional<std::string_view> text_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// Pages by change set number: the cursor decodes to the number that goes into `before_number`, and
// the last row kept supplies the next cursor.
HandlerAnswer list_change_sets(auth::TenantAuth& auth, const ChangeSetListQuery& query,
                               const core::api::PageQuery& page) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto before = common::parse_numeric_list_cursor(page.cursor);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::size_t size = core::api::page_size(page);

  store::ChangeSetFilter filter;
  if (query.state) {
    std::string_view rest = *query.state;
    // Splits the state list at commas, trims each piece and skips blank ones, so "a, ,b" gives a
    // and b. One unknown name refuses the whole request.
    while (true) {
      const auto comma = rest.find(',');
      // Without a further comma `find` gives npos and `substr` takes all that remains, so the last
      // piece is handled before the loop breaks.
      const std::string_view piece = core::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) {
        auto state = core::parse_change_set_state(piece);
        if (!state)
          return std::unexpected(make_api_error(400, "invalid_query",
                                                fmt::format("unknown ChangeSetState {}", piece)));
        filter.states.push_back(*state);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  filter.author_id = query.author;
  filter.before_number = *before;
  filter.limit = static_cast<std::int64_t>(common::fetch_limit(size));
  if (query.needs_review_by_me.value_or(false)) {
    // In-review is only the default here: states named in the query stand as they are. A `state`
    // made of nothing but blanks and commas counts as none named.
    if (filter.states.empty()) filter.states.push_back(core::ChangeSetState::in_review);
    auto scope = views::review_approval_scope(auth);
    if (!scope) return std::unexpected(std::move(scope.error()));
    filter.reviewer_id = auth.principal.id();
    filter.reviewer_team_ids = scope->teams;
    filter.reviewer_is_admin = scope->admin;
  }
  auto rows = db(store::list_change_sets(*tx, auth.tenant_id(), filter));
  if (!rows) return std::unexpected(std::move(rows.error()));

  core::api::Page<ChangeSet> answer;
  // Surplus rows show that another page follows. The cut comes before the cursor is made, so the
  // cursor names the last row shown: if 9, 8 and 7 come back for a size of 2, the answer holds 9
  // and 8 and the cursor is 8.
  if (rows->size() > size) {
    rows->resize(size);
    answer.next_cursor = common::encode_number_cursor(rows->back().number);
  }
  auto records = summarize_change_sets(*tx, auth.tenant_id(), *rows);
  if (!records) return std::unexpected(std::move(records.error()));
  answer.items = std::move(*records);
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

// Checks the body first, then takes a number, inserts the row, lays the files over it and computes
// the digest. The row must exist before the overlay is written, because the file writer works on a
// stored record.
HandlerAnswer create_change_set(auth::TenantAuth& auth, const CreateBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  // Only giving both is refused. With neither, the change set starts with an empty overlay.
  if (body.changes && body.revert_revision)
    return std::unexpected(
        make_api_error(400, "invalid_body", "give either changes or revert_revision"));

  auto head = db(store::select_head_revision_id(*tx, tenant_id));
  if (!head) return std::unexpected(std::move(head.error()));
  // The base is the revision asked for, else the head, else 0 for a tenant without a head.
  // Whichever it is, it must exist, or the request is refused.
  const std::int64_t base = body.base_revision.value_or(head->value_or(0));
  auto revision = db(store::select_spec_revision(*tx, tenant_id, base));
  if (!revision) return std::unexpected(std::move(revision.error()));
  if (!*revision)
    return std::unexpected(
        make_api_error(400, "change_set.base", fmt::format("revision {} does not exist", base)));

  // The revision to undo is one of the tenant's.
  if (body.revert_revision) {
    auto reverted = db(store::select_spec_revision(*tx, tenant_id, *body.revert_revision));
    if (!reverted) return std::unexpected(std::move(reverted.error()));
    // An unknown revision is answered as not found here. One that exists but is below 2 passes
    // this check and is refused later by `revert_changes`.
    if (!*reverted) return std::unexpected(make_not_found_error("revision"));
  }

  std::string title = body.title             ? *body.title
                      : body.revert_revision ? fmt::format("Revert r{}", *body.revert_revision)
                                             : std::string("Untitled change");
  std::optional<std::string> external_ref;
  if (body.external_ref) {
    auto checked = validate_external_ref(*body.external_ref);
    if (!checked) return std::unexpected(std::move(checked.error()));
    external_ref = std::move(*checked);
  }
  if (body.assistant_chat_id) {
    if (auto known = check_assistant_chat(auth, *tx, *body.assistant_chat_id); !known)
      return std::unexpected(std::move(known.error()));
  }

  // Drawn after the checks above, so a request they refuse does not touch the counter.
  auto number = db(store::next_tenant_counter(*tx, tenant_id, "change_set"));
  if (!number) return std::unexpected(std::move(number.error()));
  store::ChangeSetCreate create;
  create.id = core::Uuid::v7();
  create.number = *number;
  create.title = std::move(title);
  create.description = body.description;
  create.author_id = auth.principal.id();
  create.assistant_chat_id = body.assistant_chat_id;
  create.base_revision_id = base;
  // The digest of the base with no files, so the row has a matching one from the start. It is
  // replaced once the overlay is written.
  create.digest = store::digest_bytes(store::compute_change_set_digest(base, {}));
  create.reverts_revision_id = body.revert_revision;
  if (auto inserted = db(store::insert_change_set(*tx, tenant_id, create)); !inserted)
    return std::unexpected(std::move(inserted.error()));
  auto row = reread(*tx, tenant_id, create.id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (external_ref) {
    // The insert carries no external reference, so it is stored on its own. `row` was read before
    // this and does not show it; the second `reread` picks it up.
    if (auto stored = db(store::update_change_set_external_ref(*tx, tenant_id, create.id,
                                                               std::string_view(*external_ref)));
        !stored)
      return std::unexpected(std::move(stored.error()));
  }

  std::vector<FileChange> changes;
  if (body.changes) {
    changes = *body.changes;
  } else if (body.revert_revision) {
    // The list can come back empty when the base already holds the old texts. The change set is
    // then still created, without files.
    auto reverting = revert_changes(*tx, tenant_id, *body.revert_revision, base);
    if (!reverting) return std::unexpected(std::move(reverting.error()));
    changes = std::move(*reverting);
  }
  std::vector<core::Diagnostic> diagnostics;
  if (!changes.empty()) {
    auto applied = apply_change_set_file_changes(auth, *tx, *row, changes);
    if (!applied) return std::unexpected(std::move(applied.error()));
    diagnostics = std::move(*applied);
  }
  // Has to follow the file writes, since until now the row carries the digest of an empty overlay.
  if (auto digest = db(store::update_change_set_digest(*tx, tenant_id, create.id)); !digest)
    return std::unexpected(std::move(digest.error()));
  row = reread(*tx, tenant_id, create.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = summarize_change_set_validation(*tx, tenant_id, *row);
  if (!record) return std::unexpected(std::move(record.error()));
  // Findings from the file writes replace those of the summary only when there are some; otherwise
  // the summary's own stay.
  if (!diagnostics.empty()) record->diagnostics = std::move(diagnostics);

  boost::json::object details;
  details["number"] = create.number;
  details["reverts"] =
      body.revert_revision ? boost::json::value(*body.revert_revision) : boost::json::value();
  details["external_ref"] = external_ref ? boost::json::value(*external_ref) : boost::json::value();
  // Takes the transaction by move and commits the audit event together with the writes, so `tx`
  // must not be used after this call.
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.create",
                                                     "change_set", create.id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Announced only after the commit succeeded, so a listener that reads at once can find the
  // change set.
  common::publish_tenant_event_now(*auth.state, tenant_id, TOPIC, "created", create.id);
  return common::json_record_response(*record, 201);
}

HandlerAnswer get_change_set(auth::TenantAuth& auth, std::string_view ref) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = summarize_change_set_validation(*tx, auth.tenant_id(), *row);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // The ETag comes from the same row as the body and is the value `update_change_set` compares
  // with the If-Match header.
  return common::set_etag_header(common::json_record_response(*record),
                                 compute_change_set_etag(*row));
}

// Edits title, description and external reference, not files. The state, the If-Match header and
// the caller's right are checked before the first write.
HandlerAnswer update_change_set(auth::TenantAuth& auth, std::string_view ref,
                                const http::Headers& headers, const UpdateBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));
  if (auto fresh = common::check_if_match_header(headers, compute_change_set_etag(*row)); !fresh)
    return std::unexpected(std::move(fresh.error()));
  // The author passes without a further check. For others, a failed authorization check returns
  // its own error, while a plain refusal gives the 403.
  if (row->author_id != auth.principal.id()) {
    auto admin = auth::check_authz_allowed(auth, auth::Action::tenant_admin,
                                           authz::AuthzResource::tenant_object());
    if (!admin) return std::unexpected(std::move(admin.error()));
    if (!*admin)
      return std::unexpected(make_api_error(
          403, "authz.denied",
          "only the author or an admin edits title, description and external reference"));
  }
  if (auto written = db(store::update_change_set_text(*tx, tenant_id, row->id, text_of(body.title),
                                                      text_of(body.description)));
      !written)
    return std::unexpected(std::move(written.error()));
  std::optional<std::string> stored_ref;
  // Three cases: a reference that was not sent leaves the stored one alone, one sent as null
  // writes none, and one sent with text is validated and stored in its checked form.
  if (body.external_ref.present) {
    if (body.external_ref.value) {
      auto checked = validate_external_ref(*body.external_ref.value);
      if (!checked) return std::unexpected(std::move(checked.error()));
      stored_ref = std::move(*checked);
    }
    if (auto written =
            db(store::update_change_set_external_ref(*tx, tenant_id, row->id, text_of(stored_ref)));
        !written)
      return std::unexpected(std::move(written.error()));
  }
  auto updated = reread(*tx, tenant_id, row->id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto record = summarize_change_set_validation(*tx, tenant_id, *updated);
  if (!record) return std::unexpected(std::move(record.error()));

  boost::json::object details;
  details["title"] = body.title ? boost::json::value(*body.title) : boost::json::value();
  // The key appears only when the caller sent the field, so a null here means the reference was
  // cleared, not that it was left alone.
  if (body.external_ref.present)
    details["external_ref"] = stored_ref ? boost::json::value(*stored_ref) : boost::json::value();
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.update",
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  // The ETag is computed from the row as read after the write, so the caller can use it for the
  // next edit without another read.
  return common::set_etag_header(common::json_record_response(*record),
                                 compute_change_set_etag(*updated));
}

HandlerAnswer list_change_set_files(auth::TenantAuth& auth, std::string_view ref,
                                    const ChangeSetFilesQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto row = load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!row) return std::unexpected(std::move(row.error()));
  // Contents are included unless the query turns them off; the answer of `update_change_set_files`
  // leaves them out.
  auto files =
      load_change_set_files(*tx, auth.tenant_id(), row->id, query.include_content.value_or(true));
  if (!files) return std::unexpected(std::move(files.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(ChangeSetFiles{row->base_revision_id, std::move(*files)});
}

// Applies a batch to an open change set. The right to edit is checked for each path by
// `apply_change_set_file_changes`, not by authorship as in `update_change_set`.
HandlerAnswer update_change_set_files(auth::TenantAuth& auth, std::string_view ref,
                                      const FilesBody& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid& tenant_id = auth.tenant_id();
  auto row = load_change_set_by_ref(*tx, tenant_id, ref, true);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));
  auto diagnostics = apply_change_set_file_changes(auth, *tx, *row, body.changes);
  if (!diagnostics) return std::unexpected(std::move(diagnostics.error()));
  if (auto digest = db(store::update_change_set_digest(*tx, tenant_id, row->id)); !digest)
    return std::unexpected(std::move(digest.error()));
  // Runs in the same transaction after the batch is written, so the tree it checks includes the
  // new files.
  auto found = validate_overlay_tree(auth, *tx, *row);
  if (!found) return std::unexpected(std::move(found.error()));
  // The batch's parse findings come first, then those of the whole tree. The two add up because
  // files that do not parse are left out of the tree check.
  for (auto& d : *found) diagnostics->push_back(std::move(d));
  auto files = load_change_set_files(*tx, tenant_id, row->id, false);
  if (!files) return std::unexpected(std::move(files.error()));

  boost::json::array paths;
  // The audit event names the paths in the order sent and leaves out the contents.
  for (const auto& change : body.changes) paths.emplace_back(change.path);
  boost::json::object details;
  details["paths"] = std::move(paths);
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "change_set.files",
                                                     "change_set", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  common::publish_tenant_event_now(*auth.state, tenant_id, TOPIC, "updated", row->id);
  return common::json_record_response(FilesWritten{std::move(*files), std::move(*diagnostics)});
}

}  // namespace td::api::mgmt::change_sets
