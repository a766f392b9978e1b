#pragma once
// What a change set changes and what it would do: its overlay of files on
// the base revision, the digest that condenses base and overlay (reviews,
// validations and the merge bind to it), and the impact rows listing the
// agents whose rendered configuration it changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/hash.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"
#include "td-store/spec.hpp"

namespace td::store {

struct ChangeSetFileRecord {
  std::string path;
  std::optional<Bytes> blob_hash;  // none: the change set deletes the file
  std::optional<Bytes> base_hash;  // none: the base had no file there
  Timestamp updated_at{};
};

template <>
struct RowShape<ChangeSetFileRecord> {
  using T = ChangeSetFileRecord;
  static constexpr auto columns =
      row_columns<T>(col("path", &T::path), col("blob_hash", &T::blob_hash),
                     col("base_hash", &T::base_hash), col("updated_at", &T::updated_at));
};

struct OverlayContentEntry {
  std::string path;
  std::optional<std::string> content;  // none for a deletion; ill-formed UTF-8 as U+FFFD
};

// change_set_file `f` with the blob `b` it points at, if any.
template <>
struct RowShape<OverlayContentEntry> {
  using T = OverlayContentEntry;
  static constexpr auto columns =
      row_columns<T>(col("path", &T::path).of("f."),
                     col("content", &T::content).of("b.").via(optional_bytes_to_text));
};

// One path of an overlay as the digest sees it.
struct OverlayDigestEntry {
  std::string path;
  std::optional<Bytes> blob_hash;  // none: deleted
};

// What writing one path of the overlay does.
struct OverlayWrite {
  enum class Kind {
    remove,   // the path leaves the overlay
    content,  // the path gets this text
    del,      // the change set deletes the file
  };
  Kind kind = Kind::remove;
  std::string content;

  static OverlayWrite remove() { return {Kind::remove, {}}; }
  static OverlayWrite text(std::string content) { return {Kind::content, std::move(content)}; }
  static OverlayWrite deletion() { return {Kind::del, {}}; }
};

struct ImpactEntry {
  Uuid agent_instance_id;
  std::optional<Bytes> before_artifact;
  std::optional<Bytes> after_artifact;
};

// An impact row with what is known of its agent and host (none once they
// are gone). A stored artifact value that is no 32-byte digest is read as
// none.
struct ChangeSetImpactRow {
  Uuid agent_instance_id;
  std::optional<Bytes> before_artifact;
  std::optional<Bytes> after_artifact;
  std::optional<Uuid> host_id;
  std::optional<std::string> host_name;
  std::optional<core::AgentKind> kind;
  std::optional<std::string> version;
  std::optional<Uuid> owner_team_id;
  std::optional<boost::json::value> labels;
};

// change_set_impact `i` joined with its agent `a` and the agent's host `h`.
template <>
struct RowShape<ChangeSetImpactRow> {
  using T = ChangeSetImpactRow;
  static constexpr auto columns = row_columns<T>(
      col("agent_instance_id", &T::agent_instance_id).of("i."),
      col("before_artifact", &T::before_artifact).of("i."),
      col("after_artifact", &T::after_artifact).of("i."), col("host_id", &T::host_id).of("a."),
      col("host_name", &T::host_name).computed("h.name"), col("kind", &T::kind).of("a.").text(),
      col("version", &T::version).of("a."), col("owner_team_id", &T::owner_team_id).of("h."),
      col("labels", &T::labels).of("h."));
};

// Impact rows go in one statement per this many agents.
inline constexpr std::size_t impact_chunk_size = 5000;

// Ordered by path.
StoreResult<std::vector<ChangeSetFileRecord>> select_change_set_file_by_change_set_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id);
// Every overlay path with its new content, in no particular order.
StoreResult<std::vector<OverlayContentEntry>> select_change_set_file_contents(
    Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id);
// (id, number) of draft and in-review change sets whose overlay has the
// path, by number.
StoreResult<std::vector<std::pair<Uuid, std::int64_t>>> select_open_change_sets_by_path(
    Tx& tx, const Uuid& tenant_id, std::string_view path);

// The caller recomputes the digest (update_change_set_digest) after it has
// written every path of one request.
StoreResult<void> write_change_set_file(Tx& tx, const Uuid& tenant_id, const Uuid& change_set_id,
                                        std::string_view path, const OverlayWrite& write,
                                        const std::optional<Bytes>& base_hash);

// SHA-256 of the base id (8 bytes, big-endian) and, in byte order of
// paths, each path, 0x00, then 0x00 for a deletion or 0x01 and the blob
// hash.
core::Sha256Digest compute_change_set_digest(std::int64_t base_revision_id,
                                             std::span<const OverlayDigestEntry> overlay);

// Recomputes and stores the digest; a changed digest sends an in-review
// change set back to draft and clears its submission. A missing change set
// fails ("no row").
StoreResult<core::Sha256Digest> update_change_set_digest(Tx& tx, const Uuid& tenant_id,
                                                         const Uuid& change_set_id);

// Replaces the change set's impact rows, one statement per chunk of agents.
StoreResult<void> replace_change_set_impact(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& change_set_id,
                                            std::span<const ImpactEntry> entries);
StoreResult<std::vector<ChangeSetImpactRow>> list_change_set_impact(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& change_set_id);

}  // namespace td::store
