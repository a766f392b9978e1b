#pragma once
// The history of a tenant's spec: numbered, immutable spec revisions whose
// files are content-addressed blobs, indexed by a temporal table of which
// object lies at which path from which revision on; the per-tenant
// counters; and the two hash formats other code relies on (the tree hash of
// a revision and the length-prefixed digest of the audit chains).
//
// Every function runs in the caller's tenant transaction and never commits.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/hash.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// --- shared small helpers -------------------------------------------------------

inline Bytes digest_bytes(const core::Sha256Digest& digest) {
  return Bytes(digest.begin(), digest.end());
}

// Stored bytes as text: every ill-formed UTF-8 sequence becomes U+FFFD.
std::string bytes_to_text(const Bytes& bytes);
// The same for bytes that may be absent.
std::optional<std::string> optional_bytes_to_text(const std::optional<Bytes>& bytes);

// --- counters -------------------------------------------------------------------

// Names of the tenant's counter rows.
inline constexpr std::string_view counter_revision = "revision";
inline constexpr std::string_view counter_change_set = "change_set";
inline constexpr std::string_view counter_rollout = "rollout";
inline constexpr std::string_view counter_audit = "audit";

// Increments the counter and returns the new value; the row stays locked
// until the transaction ends. A tenant without the row fails ("no row").
StoreResult<std::int64_t> next_tenant_counter(Tx& tx, const Uuid& tenant_id, std::string_view name);

// The head revision, read with the revision counter row locked until the
// transaction ends. Revision writers take it first.
StoreResult<std::int64_t> lock_revision_counter(Tx& tx, const Uuid& tenant_id);

// --- records ----------------------------------------------------------------------

struct SpecRevisionRecord {
  std::int64_t id = 0;
  Bytes tree_hash;
  std::string message;
  std::optional<Uuid> created_by;
  Timestamp created_at{};
};

template <>
struct RowShape<SpecRevisionRecord> {
  using T = SpecRevisionRecord;
  static constexpr std::string_view table = "spec_revision";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tree_hash", &T::tree_hash), col("message", &T::message),
      col("created_by", &T::created_by), col("created_at", &T::created_at));
};

struct SpecFileRecord {
  std::string path;
  Bytes blob_hash;
  std::string content;  // ill-formed UTF-8 replaced by U+FFFD
};

// One row of an object's or a path's history.
struct SpecObjectRecord {
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
  std::string path;
  Bytes blob_hash;
  std::string owner_team;
  std::optional<core::AgentKind> agent_kind;
  std::int64_t valid_from = 0;
  std::optional<std::int64_t> valid_to;  // none: current
};

// spec_object `o` joined with the blob `b` it points at.
template <>
struct RowShape<SpecFileRecord> {
  using T = SpecFileRecord;
  static constexpr auto columns =
      row_columns<T>(col("path", &T::path).of("o."), col("blob_hash", &T::blob_hash).of("o."),
                     col("content", &T::content).of("b.").via(bytes_to_text));
};

template <>
struct RowShape<SpecObjectRecord> {
  using T = SpecObjectRecord;
  static constexpr auto columns =
      row_columns<T>(col("kind", &T::kind), col("name", &T::name), col("path", &T::path),
                     col("blob_hash", &T::blob_hash), col("owner_team", &T::owner_team),
                     col("agent_kind", &T::agent_kind).text(), col("valid_from", &T::valid_from),
                     col("valid_to", &T::valid_to));
};

// A file of a revision with what the index keeps of its object, for
// listings that show both.
struct SpecFileEntryRecord {
  std::string path;
  Bytes blob_hash;
  std::string content;  // ill-formed UTF-8 replaced by U+FFFD
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
  std::string owner_team;
  std::optional<core::AgentKind> agent_kind;
  std::optional<std::string> agent_versions;
  std::optional<std::int64_t> precedence;
  std::optional<boost::json::value> selector;
};

template <>
struct RowShape<SpecFileEntryRecord> {
  using T = SpecFileEntryRecord;
  static constexpr auto columns = row_columns<T>(
      col("path", &T::path).of("o."), col("blob_hash", &T::blob_hash).of("o."),
      col("content", &T::content).of("b.").via(bytes_to_text), col("kind", &T::kind).of("o."),
      col("name", &T::name).of("o."), col("owner_team", &T::owner_team).of("o."),
      col("agent_kind", &T::agent_kind).of("o.").text(),
      col("agent_versions", &T::agent_versions).of("o."),
      col("precedence", &T::precedence).of("o."), col("selector", &T::selector).of("o."));
};

// What the revision index keeps of one spec object. The spec layer fills
// it from the typed object; fields that do not belong to the object's kind
// are not stored.
struct SpecObjectIndex {
  core::SpecKind kind = core::SpecKind::Layer;
  std::string name;
  std::string owner_team;
  // The agent kind a Layer, Route, Template or Attachment names (the other
  // kinds that carry one get theirs from their kind).
  std::optional<core::AgentKind> agent_kind;
  std::optional<std::string> agent_versions;   // Layer
  std::optional<std::int64_t> precedence;      // Layer
  std::optional<boost::json::value> selector;  // long JSON form of the label selector
};

// A file as it lies at its path from the new revision on.
struct SpecFileWrite {
  SpecObjectIndex object;
  std::string canonical_text;
};

// Path (byte order) to the file written there, or none for a deletion.
using SpecRevisionChanges = std::map<std::string, std::optional<SpecFileWrite>>;

// --- blobs ------------------------------------------------------------------------

// Stores the content under its SHA-256 (idempotent) and returns the hash.
StoreResult<core::Sha256Digest> insert_spec_blob(Tx& tx, const Uuid& tenant_id,
                                                 std::string_view content);
StoreResult<std::optional<std::string>> select_spec_blob_by_hash(Tx& tx, const Uuid& tenant_id,
                                                                 const Bytes& hash);

// --- revisions and files ------------------------------------------------------------

StoreResult<std::optional<std::int64_t>> select_head_revision_id(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<SpecRevisionRecord>> select_spec_revision(Tx& tx, const Uuid& tenant_id,
                                                                    std::int64_t revision_id);
StoreResult<bool> spec_revision_exists(Tx& tx, const Uuid& tenant_id, std::int64_t revision_id);
// Newest first, below the cursor when one is given.
StoreResult<std::vector<SpecRevisionRecord>> list_spec_revisions(Tx& tx, const Uuid& tenant_id,
                                                                 std::optional<std::int64_t> before,
                                                                 std::int64_t limit);
// The files valid at the revision, ordered by path (database text order).
StoreResult<std::vector<SpecFileRecord>> select_spec_files_at_revision(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       std::int64_t revision_id);
// The same files with their objects' index fields.
StoreResult<std::vector<SpecFileEntryRecord>> select_spec_file_entries_at_revision(
    Tx& tx, const Uuid& tenant_id, std::int64_t revision_id);
StoreResult<std::vector<std::string>> select_paths_changed_at_revision(Tx& tx,
                                                                       const Uuid& tenant_id,
                                                                       std::int64_t revision_id);
// (revision, number of distinct paths changed there) for the revisions of
// the list that changed any, ascending.
StoreResult<std::vector<std::pair<std::int64_t, std::int64_t>>> count_changed_paths_by_revision(
    Tx& tx, const Uuid& tenant_id, const std::vector<std::int64_t>& revision_ids);
StoreResult<std::vector<SpecObjectRecord>> select_spec_object_history_by_path(Tx& tx,
                                                                              const Uuid& tenant_id,
                                                                              std::string_view path,
                                                                              std::int64_t limit);
StoreResult<std::vector<SpecObjectRecord>> select_spec_object_history_by_name(
    Tx& tx, const Uuid& tenant_id, std::string_view kind, std::string_view name);
// Revisions that agents or class defaults want or run, ascending.
StoreResult<std::vector<std::int64_t>> select_revisions_in_use(Tx& tx, const Uuid& tenant_id);

// Writes revision parent + 1 with the changes. The caller holds the
// revision counter (lock_revision_counter) and has checked that the head is
// the parent; a counter that moved on anyway fails with a Conflict error.
StoreResult<std::int64_t> write_spec_revision(Tx& tx, const Uuid& tenant_id,
                                              std::int64_t parent_revision_id,
                                              const core::Sha256Digest& tree_hash,
                                              std::string_view message, std::optional<Uuid> author,
                                              const SpecRevisionChanges& changes);

// --- digests ----------------------------------------------------------------------

// SHA-256 over each part preceded by its length (8 bytes, big-endian).
core::Sha256Digest digest_length_prefixed(std::span<const std::string_view> parts);
core::Sha256Digest digest_length_prefixed(std::initializer_list<std::string_view> parts);

struct SpecTreeEntry {
  std::string path;
  core::Sha256Digest blob_hash{};
};

// SHA-256 of path, 0x00, blob hash for every file in byte order of paths.
core::Sha256Digest compute_spec_tree_hash(std::span<const SpecTreeEntry> files);

}  // namespace td::store
