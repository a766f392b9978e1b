/*
 * Stores a tenant's spec files as numbered revisions. File content goes into spec_blob once per
 * hash, and each spec_object row says which content and index columns a path had from revision
 * valid_from up to, but not including, valid_to; a null valid_to marks the current row. Reads
 * choose rows by that range, while write_spec_revision draws the next number, closes the rows it
 * replaces and opens new ones with the same number. Everything runs in the caller's transaction,
 * so a write that fails part way has to be rolled back by the caller.
 */
#include "td-store/spec.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-core/unicode.hpp"
#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// The agent kind column of a new index row: named by the object for some
// kinds, fixed by the kind for others, absent for the rest.
std::optional<core::AgentKind> indexed_agent_kind(const SpecObjectIndex& object) {
  using core::SpecKind;
  switch (object.kind) {
    case SpecKind::Layer:
    case SpecKind::Route:
    case SpecKind::Template:
    case SpecKind::Attachment: return object.agent_kind;
    case SpecKind::Test:
    case SpecKind::Monitor:
    case SpecKind::Usage: return core::AgentKind::taldrin_agent;
    case SpecKind::Pipeline: return core::AgentKind::vector;
    // A kind added to SpecKind later ends up here and is stored without an agent kind until it is
    // listed above.
    default: return std::nullopt;
  }
}

// The selector column of a new index row. The result keeps apart a given selector, the empty
// object and no value at all.
std::optional<boost::json::value> indexed_selector(const SpecObjectIndex& object) {
  using core::SpecKind;
  switch (object.kind) {
    case SpecKind::Layer:
    case SpecKind::Monitor:
    case SpecKind::Usage:
    case SpecKind::Attachment:
      // These kinds always have one; none is the empty selector.
      if (object.selector) return object.selector;
      return boost::json::value(boost::json::object());
    case SpecKind::Test:
    case SpecKind::Suite:
    // For these kinds a missing selector stays missing and is not turned into the empty object.
    case SpecKind::Environment: return object.selector;
    default: return std::nullopt;
  }
}

// Appends exactly eight bytes, highest first, whatever the machine's byte order: 3 becomes seven
// zero bytes and then 0x03.
void append_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A view of the digest's raw bytes, not hex. It copies nothing, so the digest must outlive it.
std::string_view as_text(const core::Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

// Content that is not valid UTF-8 can come out different from the stored bytes, so hashes must be
// taken from the bytes and not from this text.
std::string bytes_to_text(const Bytes& bytes) {
  return core::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keeps absent and empty apart: no bytes stay no text, while empty bytes become an empty string.
std::optional<std::string> optional_bytes_to_text(const std::optional<Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return bytes_to_text(*bytes);
}

// --- counters -------------------------------------------------------------------

StoreResult<std::int64_t> next_tenant_counter(Tx& tx, const Uuid& tenant_id,
                                              std::string_view name) {
  // The update locks the counter row until the transaction ends, so concurrent callers queue up
  // and get different numbers. A rollback also takes the increment back, which leaves no gap. The
  // row must already exist, since this does not create it.
  return tx.query_value<std::int64_t>(
      "UPDATE tenant_counter SET value = value + 1 WHERE tenant_id = $1 AND name = $2 "
      "RETURNING value",
      tenant_id, name);
}

// Takes the same row lock as next_tenant_counter without moving the value. While the caller holds
// it, no other transaction can draw a revision number for this tenant.
StoreResult<std::int64_t> lock_revision_counter(Tx& tx, const Uuid& tenant_id) {
  return tx.query_value<std::int64_t>(
      "SELECT value FROM tenant_counter WHERE tenant_id = $1 AND name = 'revision' FOR UPDATE",
      tenant_id);
}

// --- blobs ------------------------------------------------------------------------

StoreResult<core::Sha256Digest> insert_spec_blob(Tx& tx, const Uuid& tenant_id,
                                                 std::string_view content) {
  // The hash is computed here and not read back, so it is right whether the insert adds a row or
  // finds the same content already stored.
  auto hash = core::sha256(content);
  Bytes bytes(content.begin(), content.end());
  auto r = tx.execute(
      "INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, $2, $3) "
      "ON CONFLICT DO NOTHING",
      tenant_id, digest_bytes(hash), bytes);
  if (!r) return store_fail(std::move(r.error()));
  return hash;
}

StoreResult<std::optional<std::string>> select_spec_blob_by_hash(Tx& tx, const Uuid& tenant_id,
                                                                 const Bytes& hash) {
  auto row = tx.query_opt("SELECT content FROM spec_blob WHERE tenant_id = $1 AND hash = $2",
                          tenant_id, hash);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto content = (*row)->get<Bytes>("content");
  if (!content) return store_fail(std::move(content.error()));
  return std::optional<std::string>(bytes_to_text(*content));
}

// --- revisions and files ------------------------------------------------------------

StoreResult<std::optional<std::int64_t>> select_head_revision_id(Tx& tx, const Uuid& tenant_id) {
  // max() over no rows still returns one row, holding null, so a tenant without revisions gives an
  // empty optional and not an error.
  return tx.query_value<std::optional<std::int64_t>>(
      "SELECT max(id) FROM spec_revision WHERE tenant_id = $1", tenant_id);
}

StoreResult<std::optional<SpecRevisionRecord>> select_spec_revision(Tx& tx, const Uuid& tenant_id,
                                                                    std::int64_t revision_id) {
  return find_tenant_row<SpecRevisionRecord>(tx, tenant_id, revision_id);
}

StoreResult<bool> spec_revision_exists(Tx& tx, const Uuid& tenant_id, std::int64_t revision_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM spec_revision WHERE tenant_id = $1 AND id = $2)", tenant_id,
      revision_id);
}

StoreResult<std::vector<SpecRevisionRecord>> list_spec_revisions(Tx& tx, const Uuid& tenant_id,
                                                                 std::optional<std::int64_t> before,
                                                                 std::int64_t limit) {
  // Pages backwards by id: with revisions 1 to 5, a cursor of 4 and a limit of 2 give 3 and 2.
  // Without a cursor the page starts at the newest. The cast gives the parameter a type even where
  // it is only tested for null.
  return query_rows<SpecRevisionRecord>(tx,
                                        "FROM spec_revision "
                                        "WHERE tenant_id = $1 AND ($2::bigint IS NULL OR id < $2) "
                                        "ORDER BY id DESC LIMIT $3",
                                        tenant_id, before, limit);
}

StoreResult<std::vector<SpecFileRecord>> select_spec_files_at_revision(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       std::int64_t revision_id) {
  // The start is included and the end is not. A row valid from 3 to 5 belongs to revisions 3 and
  // 4; at 5 its successor, if there is one, takes over, so a path never shows both.
  return query_rows<SpecFileRecord>(
      tx,
      "FROM spec_object o "
      "JOIN spec_blob b ON b.tenant_id = o.tenant_id AND b.hash = o.blob_hash "
      "WHERE o.tenant_id = $1 AND o.valid_from <= $2 AND (o.valid_to IS NULL OR o.valid_to > $2) "
      "ORDER BY o.path",
      tenant_id, revision_id);
}

StoreResult<std::vector<SpecFileEntryRecord>> select_spec_file_entries_at_revision(
    Tx& tx, const Uuid& tenant_id, std::int64_t revision_id) {
  // Selects the same rows as select_spec_files_at_revision; only the record type, and with it the
  // column list, differs. The two conditions have to change together.
  return query_rows<SpecFileEntryRecord>(
      tx,
      "FROM spec_object o "
      "JOIN spec_blob b ON b.tenant_id = o.tenant_id AND b.hash = o.blob_hash "
      "WHERE o.tenant_id = $1 AND o.valid_from <= $2 AND (o.valid_to IS NULL OR o.valid_to > $2) "
      "ORDER BY o.path",
      tenant_id, revision_id);
}

StoreResult<std::vector<std::string>> select_paths_changed_at_revision(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       std::int64_t revision_id) {
  // A change at revision N leaves N as the start of a new row, the end of an old one, or both. An
  // edit does both on one path, hence DISTINCT; a deletion shows only as an end, and a move lists
  // the old path as well as the new one.
  auto rows = tx.query(
      "SELECT DISTINCT path FROM spec_object "
      "WHERE tenant_id = $1 AND (valid_from = $2 OR valid_to = $2) ORDER BY path",
      tenant_id, revision_id);
  return decode_rows<std::string>(rows, [](const Row& row) { return row.get<std::string>(0); });
}

StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> count_changed_paths_by_revision(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::int64_t>& revision_ids) {
  // The join is an inner one, so a revision that changed no path is absent from the result and
  // does not appear with 0. Repeated input ids give one entry.
  auto rows = tx.query(
      "SELECT r.id, count(DISTINCT o.path) AS changed "
      "FROM (SELECT DISTINCT unnest($2::bigint[]) AS id) r "
      "JOIN spec_object o ON o.tenant_id = $1 AND (o.valid_from = r.id OR o.valid_to = r.id) "
      "GROUP BY r.id ORDER BY r.id",
      tenant_id, revision_ids);
  using Pair = std::pair<std::int64_t, std::int64_t>;
  return decode_rows<Pair>(rows, [](const Row& row) -> StoreResult<Pair> {
    RowReader r(row);
    Pair p{r.get<std::int64_t>("id"), r.get<std::int64_t>("changed")};
    // The reads above report failure only through status(), so the pair must not be used before
    // this check.
    if (auto s = r.status(); !s) return store_fail(s.error());
    return p;
  });
}

StoreResult<std::vector<SpecObjectRecord>> select_spec_object_history_by_path(Tx& tx,
                                                                              const Uuid& tenant_id,
                                                                              std::string_view path,
                                                                              std::int64_t limit) {
  // Follows the path, whatever object lived there. An object that moved away goes on in the
  // history by name.
  return query_rows<SpecObjectRecord>(tx,
                                      "FROM spec_object WHERE tenant_id = $1 AND path = $2 "
                                      "ORDER BY valid_from DESC LIMIT $3",
                                      tenant_id, path, limit);
}

StoreResult<std::vector<SpecObjectRecord>> select_spec_object_history_by_name(
    Tx& tx, const Uuid& tenant_id, std::string_view kind, std::string_view name) {
  // Follows the object by kind and name, so its rows stay together across moves between paths.
  return query_rows<SpecObjectRecord>(tx,
                                      "FROM spec_object WHERE tenant_id = $1 AND kind = $2 "
                                      "AND name = $3 ORDER BY valid_from DESC",
                                      tenant_id, kind, name);
}

StoreResult<std::vector<std::int64_t>> select_revisions_in_use(Tx& tx, const Uuid& tenant_id) {
  // Collects the revisions that agents should run, those they have applied and those set as class
  // defaults. UNION removes duplicates, and the outer filter drops agents that have no desired or
  // applied revision yet.
  auto rows = tx.query(
      "SELECT rev FROM ("
      "  SELECT desired_revision_id AS rev FROM agent_instance WHERE tenant_id = $1"
      "  UNION SELECT applied_revision_id FROM agent_instance WHERE tenant_id = $1"
      "  UNION SELECT desired_revision_id FROM class_default WHERE tenant_id = $1"
      ") used WHERE rev IS NOT NULL ORDER BY rev",
      tenant_id);
  return decode_rows<std::int64_t>(rows, [](const Row& row) { return row.get<std::int64_t>(0); });
}

// Writes one revision as a set of changes per path, where a path without a file is a deletion.
// Paths not listed keep their current rows and so carry over into the new revision unchanged.
StoreResult<std::int64_t> write_spec_revision(Tx& tx, const Uuid& tenant_id,
                                              std::int64_t parent_revision_id,
                                              const core::Sha256Digest& tree_hash,
                                              std::string_view message, std::optional<Uuid> author,
                                              const SpecRevisionChanges& changes) {
  auto next = next_tenant_counter(tx, tenant_id, counter_revision);
  if (!next) return store_fail(std::move(next.error()));
  const std::int64_t revision = *next;
  // Guards against building on an outdated parent. If the head is 7 and the caller started from 6,
  // the counter gives 8 where 7 was expected. The counter has already moved in this transaction,
  // so the caller must roll back after this conflict; committing would leave a gap that makes
  // later writes fail here too.
  if (revision != parent_revision_id + 1) {
    return store_fail(StoreError::conflict(
        fmt::format("revision counter at {}, expected {}", revision, parent_revision_id + 1)));
  }

  if (auto r =
          tx.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message, created_by) "
                     "VALUES ($1, $2, $3, $4, $5)",
                     tenant_id, revision, digest_bytes(tree_hash), message, author);
      !r)
    return store_fail(std::move(r.error()));

  // Close every replaced row before inserting any new one, so that the
  // unique indexes of current rows hold after every statement whatever the
  // moves and swaps among the changes.
  for (const auto& [path, file] : changes) {
    // Closing by path covers edits, deletions and a different object taking over the path.
    if (auto r = tx.execute("UPDATE spec_object SET valid_to = $3 "
                            "WHERE tenant_id = $1 AND path = $2 AND valid_to IS NULL",
                            tenant_id, path, revision);
        !r)
      return store_fail(std::move(r.error()));
    // A deletion is complete once its row is closed; there is no object to look up by name.
    if (!file) continue;
    // Catches moves. If a route goes from path a to path b, closing b finds nothing of it, and its
    // current row at a is found only by kind and name. After a plain edit the row is already
    // closed and this matches nothing.
    if (auto r =
            tx.execute("UPDATE spec_object SET valid_to = $4 "
                       "WHERE tenant_id = $1 AND kind = $2 AND name = $3 AND valid_to IS NULL",
                       tenant_id, core::enum_text(file->object.kind), file->object.name, revision);
        !r)
      return store_fail(std::move(r.error()));
  }

  for (const auto& [path, file] : changes) {
    if (!file) continue;
    const auto& object = file->object;
    // The blob goes in first because the object row refers to it by hash, and reads join the two.
    // Files with the same text share one blob.
    auto blob = insert_spec_blob(tx, tenant_id, file->canonical_text);
    if (!blob) return store_fail(std::move(blob.error()));
    // Agent versions and precedence are stored for layers alone; for other kinds the columns stay
    // null even if the object carries values.
    const bool layer = object.kind == core::SpecKind::Layer;
    std::optional<std::string_view> agent_kind;
    if (auto kind = indexed_agent_kind(object)) agent_kind = core::enum_text(*kind);
    // valid_from is the same number that closed the old rows, so the ranges meet with neither gap
    // nor overlap. The kind and the selector travel as text and are cast by the database.
    if (auto r = tx.execute(
            "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, "
            "agent_kind, agent_versions, precedence, selector, valid_from) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7::agent_kind, $8, $9, $10::json, $11)",
            tenant_id, core::enum_text(object.kind), object.name, path, digest_bytes(*blob),
            object.owner_team, agent_kind,
            layer ? object.agent_versions : std::optional<std::string>(),
            layer ? object.precedence : std::optional<std::int64_t>(),
            json_column_text(indexed_selector(object)), revision);
        !r)
      return store_fail(std::move(r.error()));
  }
  return revision;
}

// --- digests ----------------------------------------------------------------------

core::Sha256Digest digest_length_prefixed(std::span<const std::string_view> parts) {
  // Each part is preceded by its length, so the boundaries count: "ab", "c" and "a", "bc" join to
  // the same text but hash differently. An empty part still adds its eight length bytes.
  core::Sha256 hasher;
  std::string length;
  for (auto part : parts) {
    length.clear();
    append_be64(length, part.size());
    hasher.update(length);
    hasher.update(part);
  }
  return hasher.finish();
}

// Lets callers pass a braced list. The span only points into that list, which lives until the call
// returns.
core::Sha256Digest digest_length_prefixed(std::initializer_list<std::string_view> parts) {
  return digest_length_prefixed(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// The hash depends on paths and blob hashes but not on the order in which the files are given.
// Paths should be unique, because the order of equal ones is not fixed by the sort.
core::Sha256Digest compute_spec_tree_hash(std::span<const SpecTreeEntry> files) {
  // Sorting pointers avoids copying the entries and leaves the caller's span untouched.
  std::vector<const SpecTreeEntry*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  // std::string compares like memcmp: unsigned bytes, shorter first.
  std::sort(sorted.begin(), sorted.end(),
            [](const SpecTreeEntry* a, const SpecTreeEntry* b) { return a->path < b->path; });
  core::Sha256 hasher;
  for (const auto* f : sorted) {
    hasher.update(f->path);
    // The zero byte marks where the path ends, and the digest after it has a fixed size, so it
    // needs no mark. The explicit length matters: without it the literal would give an empty view.
    hasher.update(std::string_view("\0", 1));
    hasher.update(as_text(f->blob_hash));
  }
  return hasher.finish();
}

}  // namespace td::store
