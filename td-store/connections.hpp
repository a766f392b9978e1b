#pragma once
// Connections to outside systems and what they leave behind: the connection
// rows and their runs; an inventory connection's records and owned label
// keys (with the "inventory" host labels it writes); a directory
// connection's synced teams, links and pending memberships. Every function
// runs on the caller's tenant transaction, names the tenant explicitly and
// never commits.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/enum_text.hpp"
#include "td-core/result.hpp"
#include "td-core/types/connection.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

// The core enumeration, so that the store and the API name one type.
using ConnectionKind = core::ConnectionKind;
enum class RunState { applied, held, discarded, replaced, failed };
enum class RunTrigger { push, schedule, manual, merge };

}  // namespace td::store

namespace td::core {
template <>
struct EnumText<store::RunState> {
  static constexpr std::string_view name = "RunState";
  static constexpr std::array<std::string_view, 5> texts = {"applied", "held", "discarded",
                                                            "replaced", "failed"};
};
template <>
struct EnumText<store::RunTrigger> {
  static constexpr std::string_view name = "RunTrigger";
  static constexpr std::array<std::string_view, 4> texts = {"push", "schedule", "manual", "merge"};
};
}  // namespace td::core

namespace td::store {

// --- connections --------------------------------------------------------------------------

struct ConnectionRecord {
  Uuid id;
  std::string name;
  ConnectionKind kind = ConnectionKind::inventory;
  boost::json::value config;
  std::optional<Uuid> credential_id;
  boost::json::value limits;
  bool enabled = true;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  Timestamp updated_at;
};

template <>
struct RowShape<ConnectionRecord> {
  using T = ConnectionRecord;
  static constexpr std::string_view table = "connection";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("name", &T::name), col("kind", &T::kind).text(),
      col("config", &T::config), col("credential_id", &T::credential_id), col("limits", &T::limits),
      col("enabled", &T::enabled), col("created_by", &T::created_by),
      col("created_at", &T::created_at), col("updated_at", &T::updated_at));
};

// Exact match against the eight kind texts; else "unknown ConnectionKind <text>".
td::Result<ConnectionKind, std::string> parse_connection_kind(std::string_view text);

// Ordered by name.
StoreResult<std::vector<ConnectionRecord>> list_connections(Tx& tx, const Uuid& tenant_id);
StoreResult<std::optional<ConnectionRecord>> find_connection_by_id(Tx& tx, const Uuid& tenant_id,
                                                                   const Uuid& connection_id);
// Exact, case-sensitive name.
StoreResult<std::optional<ConnectionRecord>> find_connection_by_name(Tx& tx, const Uuid& tenant_id,
                                                                     std::string_view name);
// The connection, its row locked until the transaction ends.
StoreResult<std::optional<ConnectionRecord>> lock_connection_for_update(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& connection_id);

// Keep, clear, or set the stored credential (a sealed value's id).
class CredentialChange {
 public:
  static CredentialChange keep() { return {false, std::nullopt}; }
  static CredentialChange clear() { return {true, std::nullopt}; }
  static CredentialChange set(const Uuid& value_id) { return {true, value_id}; }

  bool changes() const { return change_; }
  const std::optional<Uuid>& value_id() const { return value_id_; }

 private:
  CredentialChange(bool change, std::optional<Uuid> id) : change_(change), value_id_(id) {}
  bool change_;
  std::optional<Uuid> value_id_;
};

struct ConnectionUpdate {
  std::optional<boost::json::value> config;  // absent: unchanged
  std::optional<boost::json::value> limits;
  std::optional<bool> enabled;
  CredentialChange credential = CredentialChange::keep();
};

// Applies the given parts and always sets updated_at; rows updated (0 or 1).
StoreResult<std::int64_t> update_connection(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& connection_id,
                                            const ConnectionUpdate& update);

// next_run_at = now() + delay (fractions of a second allowed); rows updated.
StoreResult<std::int64_t> schedule_next_connection_run(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& connection_id,
                                                       double delay_seconds);

// Deletes the connection; its label keys, records, runs, directory links
// and pending memberships go with it, secret versions and target-set
// versions it wrote stay without it. None when no row matched; else the
// sealed credential it referenced, which the caller deletes after.
struct DeletedConnection {
  std::optional<Uuid> credential_id;
};
StoreResult<std::optional<DeletedConnection>> delete_connection_row(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& connection_id);

// The Git export position (revision, commit) when the connection exists
// and both are set.
StoreResult<std::optional<std::pair<std::int64_t, std::string>>> select_connection_by_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id);

// --- runs ---------------------------------------------------------------------------------

struct ConnectionRunRecord {
  Uuid id;
  Uuid connection_id;
  RunTrigger trigger = RunTrigger::manual;
  RunState state = RunState::applied;
  boost::json::value effect;
  std::vector<std::string> exceeded;
  std::optional<std::string> approver;
  std::optional<boost::json::value> payload;
  std::optional<std::string> error;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Uuid> decided_by;
  std::optional<Timestamp> decided_at;
  std::optional<std::string> target_set;
};

template <>
struct RowShape<ConnectionRunRecord> {
  using T = ConnectionRunRecord;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("connection_id", &T::connection_id), col("trigger", &T::trigger),
      col("state", &T::state).text(), col("effect", &T::effect), col("exceeded", &T::exceeded),
      col("approver", &T::approver), col("payload", &T::payload), col("error", &T::error),
      col("created_by", &T::created_by), col("created_at", &T::created_at),
      col("decided_by", &T::decided_by), col("decided_at", &T::decided_at),
      col("target_set", &T::target_set));
};

struct NewConnectionRun {
  Uuid connection_id;
  std::string trigger;
  std::string state;
  boost::json::value effect = boost::json::object();
  std::vector<std::string> exceeded;
  std::optional<std::string> approver;
  std::optional<boost::json::value> payload;  // exactly for "held"
  std::optional<std::string> error;
  std::optional<Uuid> created_by;
  std::optional<std::string> target_set;
};

// Marks the held run of the same connection and target set (absent equals
// absent) "replaced", then inserts the new run. Its texts (error, effect,
// payload) are stored with ill-formed UTF-8 and NUL made U+FFFD, which no
// column holds, so that every run can be recorded.
StoreResult<ConnectionRunRecord> insert_connection_run(Tx& tx, const Uuid& tenant_id,
                                                       const NewConnectionRun& run);

// Decides a held run (applied or discarded); nothing when the tenant has
// no held run with that id. The effect stays unless a new one is given.
StoreResult<std::optional<ConnectionRunRecord>> set_connection_run_decision(
    Tx& tx, const Uuid& tenant_id, const Uuid& run_id, RunState state,
    const std::optional<boost::json::value>& effect, const Uuid& decided_by);

// The run of that connection, whatever its state.
StoreResult<std::optional<ConnectionRunRecord>> find_connection_run(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& connection_id,
                                                                    const Uuid& run_id);

// Replaces the stored effect of a run.
StoreResult<void> update_connection_run_effect(Tx& tx, const Uuid& tenant_id, const Uuid& run_id,
                                               const boost::json::value& effect);

// Every held run and the newest run of each connection, each once.
StoreResult<std::vector<ConnectionRunRecord>> list_held_and_latest_connection_runs(
    Tx& tx, const Uuid& tenant_id);

// Consecutive failed runs counted from the newest, looking at 10 at most.
StoreResult<std::int64_t> count_recent_failed_connection_runs(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& connection_id);

// Newest first.
StoreResult<std::vector<ConnectionRunRecord>> list_connection_runs_of_target_set(
    Tx& tx, const Uuid& tenant_id, std::string_view target_set, std::int64_t limit);

// --- inventory records and label keys -------------------------------------------------------

// Label maps are ordered by key.
using LabelMap = std::map<std::string, std::string>;

struct ConnectionRecordRow {
  std::string key;
  std::optional<std::string> name;
  boost::json::value labels;
  std::optional<Uuid> host_id;
  std::optional<std::string> owner;
};

template <>
struct RowShape<ConnectionRecordRow> {
  using T = ConnectionRecordRow;
  static constexpr auto columns =
      row_columns<T>(col("key", &T::key), col("name", &T::name), col("labels", &T::labels),
                     col("host_id", &T::host_id), col("owner", &T::owner));
};

struct ConnectionRecordInput {
  std::string key;
  std::optional<std::string> name;
  LabelMap labels;
  std::optional<Uuid> host_id;
  std::optional<std::string> owner;
};

// Ordered by key.
StoreResult<std::vector<ConnectionRecordRow>> list_connection_records(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& connection_id);
// Deletes the connection's records and inserts these.
StoreResult<void> replace_connection_records(Tx& tx, const Uuid& tenant_id,
                                             const Uuid& connection_id,
                                             std::span<const ConnectionRecordInput> records);
// Ordered by key.
StoreResult<std::vector<std::string>> list_connection_label_keys(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& connection_id);

// Makes the tenant's "inventory" labels under the owned keys equal to the
// desired ones (labels under other keys are dropped), then recomputes the
// effective labels of the hosts touched. Returns the hosts whose effective
// labels changed, ascending.
StoreResult<std::vector<Uuid>> sync_inventory_host_labels(Tx& tx, const Uuid& tenant_id,
                                                          std::span<const std::string> owned_keys,
                                                          const std::map<Uuid, LabelMap>& desired);

// Removes every "inventory" label under these keys from every host,
// answering every host that lost at least one such label
// (ascending), whether or not its effective labels changed: a manual label
// of the same key may still decide them. No keys: nothing is removed.
StoreResult<std::vector<Uuid>> remove_inventory_labels(Tx& tx, const Uuid& tenant_id,
                                                       std::span<const std::string> keys);

struct HostOwnerRow {
  Uuid id;
  std::optional<Uuid> owner_team_id;
  std::optional<std::string> owner_source;
};

template <>
struct RowShape<HostOwnerRow> {
  using T = HostOwnerRow;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("owner_team_id", &T::owner_team_id),
                     col("owner_source", &T::owner_source));
};

StoreResult<std::vector<HostOwnerRow>> list_host_owners(Tx& tx, const Uuid& tenant_id);

// Deletes the candidates that nothing keeps (no owner team, no agent, no
// "manual" or "inventory" label, no connection record); their names.
StoreResult<std::vector<std::string>> delete_orphan_hosts(Tx& tx, const Uuid& tenant_id,
                                                          std::span<const Uuid> candidates);

// The one inventory host, not yet carrying an agent, whose record matches
// the enrolling agent by short host name or by a fact; nothing when none or
// several hosts match.
StoreResult<std::optional<Uuid>> find_connection_records_to_match(Tx& tx, const Uuid& tenant_id,
                                                                  std::string_view host_name,
                                                                  const boost::json::value& facts);

// The host name up to its first ".", lower-cased (full Unicode mapping).
std::string inventory_short_name(std::string_view host_name);

// The text at a dotted path of the facts: a string as is, a number as it
// prints; nothing for other values or a missing member.
std::optional<std::string> fact_text_at_path(const boost::json::value& facts,
                                             std::string_view path);

// --- directory -------------------------------------------------------------------------------

struct DirectoryTeamMapping {
  Uuid team_id;
  std::string external_id;
};

// Makes exactly the mapped teams this connection's "ldap" teams (others it
// had become local) and drops its pending memberships of unmapped teams.
StoreResult<void> sync_directory_teams(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                       std::span<const DirectoryTeamMapping> mapping);

// Links the user to the directory entry, unless the entry or the user is
// linked on that connection already; only when it made the link, turns the
// entry's pending team memberships of the connection into memberships of
// the user. True when it made the link.
StoreResult<bool> link_directory_member(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                        const Uuid& user_id, std::string_view entry_id,
                                        std::string_view dn);

// Whether the user is linked to an entry on that connection.
StoreResult<bool> has_directory_link(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                     const Uuid& user_id);

// entry id -> user id.
StoreResult<std::map<std::string, Uuid>> list_directory_links(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& connection_id);

}  // namespace td::store
