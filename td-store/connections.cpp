/*
 * Stores connections, their runs, the records an inventory reported, the host labels taken from
 * them, and the links between directory entries and users. Each function runs its SQL on the
 * caller's transaction and leaves the commit to the caller. Functions with several statements
 * return at the first error and undo nothing themselves, so the caller has to roll back to get all
 * or nothing. Changes to inventory labels end in refresh_host_labels for the hosts they touched,
 * and a new directory link turns waiting memberships into team memberships.
 */
#include "td-store/connections.hpp"

#include <algorithm>

#include <boost/json/object.hpp>

#include "td-core/json_write.hpp"
#include "td-core/result.hpp"
#include "td-core/unicode.hpp"
#include "td-store/identity.hpp"
#include "td-store/inventory.hpp"
#include "td-store/json_text.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {
namespace {

// Reads one uuid column by name from each row. Duplicates stay in, so callers that need each host
// once sort the list and drop repeats.
StoreResult<std::vector<Uuid>> decode_ids(StoreResult<Rows> rows, std::string_view column) {
  return decode_rows<Uuid>(std::move(rows),
                           [column](const Row& row) { return row.get<Uuid>(column); });
}

}  // namespace

// --- connections --------------------------------------------------------------------------

td::Result<ConnectionKind, std::string> parse_connection_kind(std::string_view text) {
  // The error is a plain string, not a store error, as no database is involved.
  if (auto k = core::enum_from_text<ConnectionKind>(text)) return *k;
  return std::unexpected("unknown ConnectionKind " + std::string(text));
}

StoreResult<std::vector<ConnectionRecord>> list_connections(Tx& tx, const Uuid& tenant_id) {
  return query_rows<ConnectionRecord>(tx, "FROM connection WHERE tenant_id = $1 ORDER BY name",
                                      tenant_id);
}

StoreResult<std::optional<ConnectionRecord>> find_connection_by_id(Tx& tx, const Uuid& tenant_id,
                                                                   const Uuid& connection_id) {
  return find_tenant_row<ConnectionRecord>(tx, tenant_id, connection_id);
}

StoreResult<std::optional<ConnectionRecord>> find_connection_by_name(Tx& tx, const Uuid& tenant_id,
                                                                     std::string_view name) {
  return query_opt_row<ConnectionRecord>(tx, "FROM connection WHERE tenant_id = $1 AND name = $2",
                                         tenant_id, name);
}

StoreResult<std::optional<ConnectionRecord>> lock_connection_for_update(Tx& tx,
                                                                        const Uuid& tenant_id,
                                                                        const Uuid& connection_id) {
  // The row lock lasts until the transaction ends. Others that update, delete or lock the row wait
  // for it, while plain reads go on.
  return query_opt_row<ConnectionRecord>(
      tx, "FROM connection WHERE tenant_id = $1 AND id = $2 FOR UPDATE", tenant_id, connection_id);
}

StoreResult<std::int64_t> update_connection(Tx& tx, const Uuid& tenant_id,
                                            const Uuid& connection_id, const ConnectionUpdate& u) {
  // For config, limits and enabled a NULL parameter means keep the column, so this statement
  // cannot set them to NULL. The credential may be cleared, so it needs a flag beside the value:
  // false keeps it, true with an id sets it, true with NULL clears it. The result counts matched
  // rows, 0 when the tenant has no such connection; updated_at moves even when no value differs.
  return tx.execute(
      "UPDATE connection SET config = coalesce($3::json, config), limits = coalesce($4, limits), "
      "enabled = coalesce($5, enabled), "
      "credential_id = CASE WHEN $6 THEN $7::uuid ELSE credential_id END, updated_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, connection_id, json_column_text(u.config), u.limits, u.enabled,
      u.credential.changes(), u.credential.value_id());
}

StoreResult<std::int64_t> schedule_next_connection_run(Tx& tx, const Uuid& tenant_id,
                                                       const Uuid& connection_id,
                                                       double delay_seconds) {
  // now() is the start of the transaction on the database's clock, so time already spent in the
  // transaction counts towards the delay. A delay of 0 makes the run due at once. updated_at is
  // left alone.
  return tx.execute(
      "UPDATE connection SET next_run_at = now() + make_interval(secs => $3) "
      "WHERE tenant_id = $1 AND id = $2",
      tenant_id, connection_id, delay_seconds);
}

StoreResult<std::optional<DeletedConnection>> delete_connection_row(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& connection_id) {
  // The credential id is read in the deleting statement itself, since the row is gone afterwards.
  // An empty outer optional means there was no such connection; a DeletedConnection holding no id
  // means it had no credential.
  auto row = tx.query_opt(
      "DELETE FROM connection WHERE tenant_id = $1 AND id = $2 RETURNING credential_id", tenant_id,
      connection_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<DeletedConnection>();
  auto credential = (*row)->get<std::optional<Uuid>>("credential_id");
  if (!credential) return store_fail(std::move(credential.error()));
  return std::optional<DeletedConnection>(DeletedConnection{*credential});
}

// Gives the connection's git revision and commit, not the connection itself. The result is empty
// both when the row does not exist and when either column is NULL, so a caller cannot tell these
// cases apart.
StoreResult<std::optional<std::pair<std::int64_t, std::string>>> select_connection_by_id(
    Tx& tx, const Uuid& tenant_id, const Uuid& connection_id) {
  using Pair = std::pair<std::int64_t, std::string>;
  auto row = tx.query_opt(
      "SELECT git_revision, git_commit FROM connection WHERE tenant_id = $1 AND id = $2", tenant_id,
      connection_id);
  if (!row) return store_fail(std::move(row.error()));
  if (!*row) return std::optional<Pair>();
  RowReader r(**row);
  auto revision = r.get<std::optional<std::int64_t>>("git_revision");
  auto commit = r.get<std::optional<std::string>>("git_commit");
  // The reader hands out plain values and keeps any failure for status(), so this check has to
  // come before the values are used.
  if (auto s = r.status(); !s) return store_fail(s.error());
  if (!revision || !commit) return std::optional<Pair>();
  return std::optional<Pair>(Pair{*revision, std::move(*commit)});
}

// --- runs ---------------------------------------------------------------------------------

namespace {

// A run's texts come from outside (a server's answer, a URL's host, a
// record): ill-formed UTF-8 and NUL, which no text or jsonb column holds,
// become U+FFFD, so that the run is recorded whatever its failure says.
std::string storable_text(std::string_view text) {
  // Two steps are needed because NUL is well-formed UTF-8: mending the encoding leaves it in
  // place, and the loop below replaces it.
  std::string valid = core::is_valid_utf8(text) ? std::string(text) : core::to_valid_utf8(text);
  if (valid.find('\0') == std::string::npos) return valid;
  std::string out;
  // A NUL grows from one byte to three, so the 8 spare bytes cover four of them; with more the
  // string simply grows. For example a, NUL, b turns from 3 bytes into 5.
  out.reserve(valid.size() + 8);
  for (const char c : valid) {
    if (c == '\0')
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

// Has to agree with storable_text: a text accepted here is one that function returns unchanged.
// That lets callers test first and copy nothing in the usual case.
bool storable(std::string_view text) {
  return text.find('\0') == std::string_view::npos && core::is_valid_utf8(text);
}

// Goes down through arrays and objects and stops at the first bad text. Member names are checked
// as well as values, as both end up in the stored JSON.
bool json_storable(const boost::json::value& value) {
  if (const auto* text = value.if_string()) return storable(*text);
  if (const auto* array = value.if_array())
    return std::all_of(array->begin(), array->end(), [](const auto& e) { return json_storable(e); });
  if (const auto* object = value.if_object())
    return std::all_of(object->begin(), object->end(), [](const auto& m) {
      return storable(m.key()) && json_storable(m.value());
    });
  // Numbers, booleans and null hold no text.
  return true;
}

// Mends a value in place, following the same paths as json_storable, so whatever that function
// refuses is reached here.
void make_storable(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    if (!storable(*text)) *text = storable_text(*text);
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) make_storable(element);
  } else if (auto* object = value.if_object()) {
    // A member's name cannot be changed inside a boost object, so one bad name means building the
    // whole object again. Objects with good names keep their storage.
    const bool keys_storable =
        std::all_of(object->begin(), object->end(), [](const auto& m) { return storable(m.key()); });
    if (!keys_storable) {
      // Members keep their order. Two names may become equal once mended, for example one ending
      // in NUL and one ending in U+FFFD; the later value then takes the place of the earlier one.
      boost::json::object rewritten;
      for (auto& member : *object)
        rewritten[storable_text(member.key())] = std::move(member.value());
      *object = std::move(rewritten);
    }
    // Runs on the members of the final object, whether or not it was rebuilt, because the values
    // were moved there as they were.
    for (auto& member : *object) make_storable(member.value());
  }
}

}  // namespace

// Mends the run's texts, retires the held run it supersedes and inserts the new one. The update
// has to come before the insert: a new run in state held would otherwise match the update and be
// replaced at once.
StoreResult<ConnectionRunRecord> insert_connection_run(Tx& tx, const Uuid& tenant_id,
                                                       const NewConnectionRun& given) {
  // Copied only when something needs mending.
  std::optional<NewConnectionRun> mended;
  // The fields tested here and those mended below are the same four: error, effect, payload and
  // exceeded. A field added to one list has to be added to the other.
  if ((given.error && !storable(*given.error)) || !json_storable(given.effect) ||
      (given.payload && !json_storable(*given.payload)) ||
      !std::all_of(given.exceeded.begin(), given.exceeded.end(),
                   [](const std::string& name) { return storable(name); })) {
    mended = given;
    if (mended->error) mended->error = storable_text(*mended->error);
    make_storable(mended->effect);
    if (mended->payload) make_storable(*mended->payload);
    for (auto& name : mended->exceeded) name = storable_text(name);
  }
  // May refer to the local copy, so mended has to live until the insert has run.
  const NewConnectionRun& run = mended ? *mended : given;
  // Any new run, whatever its state, replaces a held one of the same connection and target set,
  // and the old payload is dropped. IS NOT DISTINCT FROM treats two NULLs as equal, so a run
  // without a target set replaces a held run without one; a plain = would never match there.
  auto replaced = tx.execute(
      "UPDATE connection_run SET state = 'replaced', payload = NULL, decided_at = now() "
      "WHERE tenant_id = $1 AND connection_id = $2 AND state = 'held' "
      "AND target_set IS NOT DISTINCT FROM $3::text",
      tenant_id, run.connection_id, run.target_set);
  if (!replaced) return store_fail(std::move(replaced.error()));
  static const std::string q =
      "INSERT INTO connection_run (id, tenant_id, connection_id, trigger, state, effect, "
      "exceeded, approver, payload, error, created_by, target_set) "
      "VALUES ($1, $2, $3, $4, $5::connection_run_state, $6, $7, $8, $9, $10, $11, $12) "
      "RETURNING " +
      select_list<ConnectionRunRecord>();
  // The id is made here as a version 7 uuid, which begins with the time. The listings rely on this
  // when they take id DESC as newest first.
  auto row = tx.query_one(q, Uuid::v7(), tenant_id, run.connection_id, run.trigger, run.state,
                          run.effect, run.exceeded, run.approver, run.payload, run.error,
                          run.created_by, run.target_set);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<ConnectionRunRecord>(*row);
}

StoreResult<std::optional<ConnectionRunRecord>> set_connection_run_decision(
    Tx& tx, const Uuid& tenant_id, const Uuid& run_id, RunState state,
    const std::optional<boost::json::value>& effect, const Uuid& decided_by) {
  // The condition on held lets a run be decided once. When two callers decide together, the second
  // waits for the row and then finds it no longer held. The payload is dropped with the decision,
  // and a NULL effect keeps the stored one.
  static const std::string q =
      "UPDATE connection_run SET state = $3::connection_run_state, "
      "effect = coalesce($4, effect), payload = NULL, decided_by = $5, decided_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND state = 'held' RETURNING " +
      select_list<ConnectionRunRecord>();
  // Empty when the tenant has no such run, and also when it is no longer held.
  return decode_opt_row<ConnectionRunRecord>(
      tx.query_opt(q, tenant_id, run_id, state, effect, decided_by));
}

StoreResult<std::optional<ConnectionRunRecord>> find_connection_run(Tx& tx, const Uuid& tenant_id,
                                                                    const Uuid& connection_id,
                                                                    const Uuid& run_id) {
  // The connection is part of the condition, so a run id that belongs to another connection finds
  // nothing.
  return query_opt_row<ConnectionRunRecord>(
      tx, "FROM connection_run WHERE tenant_id = $1 AND connection_id = $2 AND id = $3", tenant_id,
      connection_id, run_id);
}

StoreResult<void> update_connection_run_effect(Tx& tx, const Uuid& tenant_id, const Uuid& run_id,
                                               const boost::json::value& effect) {
  // The number of rows is not looked at: an unknown run id changes nothing and still returns
  // success.
  auto updated =
      tx.execute("UPDATE connection_run SET effect = $3 WHERE tenant_id = $1 AND id = $2",
                 tenant_id, run_id, effect);
  if (!updated) return store_fail(std::move(updated.error()));
  return {};
}

StoreResult<std::vector<ConnectionRunRecord>> list_held_and_latest_connection_runs(
    Tx& tx, const Uuid& tenant_id) {
  // The first half takes the held runs, the second the newest run of each connection: DISTINCT ON
  // keeps the first row per connection and the sort puts the highest id there. UNION drops
  // repeats, so a run that is both held and newest comes once, while held run 5 and newest run 7
  // both come. UNION compares whole rows, so each column needs a type with equality; a json
  // column, unlike jsonb, would make the query fail. The rows have no promised order.
  static const std::string q =
      select_sql<ConnectionRunRecord>(
          "FROM connection_run WHERE tenant_id = $1 AND state = 'held' "
          "UNION SELECT * FROM (SELECT DISTINCT ON (connection_id) ") +
      select_list<ConnectionRunRecord>() +
      " FROM connection_run WHERE tenant_id = $1 ORDER BY connection_id, id DESC) latest";
  return decode_rows<ConnectionRunRecord>(tx.query(q, tenant_id));
}

StoreResult<std::int64_t> count_recent_failed_connection_runs(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& connection_id) {
  // id breaks ties between runs recorded in one transaction (same now()).
  auto states =
      decode_rows<std::string>(tx.query("SELECT state::text AS state FROM connection_run "
                                        "WHERE tenant_id = $1 AND connection_id = $2 "
                                        "ORDER BY created_at DESC, id DESC LIMIT 10",
                                        tenant_id, connection_id),
                               [](const Row& row) { return row.get<std::string>("state"); });
  if (!states) return store_fail(std::move(states.error()));
  // Counts the failures at the newest end and stops at the first other state: failed, failed,
  // applied, failed gives 2. With the LIMIT above the result lies between 0 and 10, so 10 means
  // ten or more.
  std::int64_t n = 0;
  for (const auto& s : *states) {
    if (s != "failed") break;
    ++n;
  }
  return n;
}

StoreResult<std::vector<ConnectionRunRecord>> list_connection_runs_of_target_set(
    Tx& tx, const Uuid& tenant_id, std::string_view target_set, std::int64_t limit) {
  // Runs are found by target set across all connections of the tenant. A run without a target set
  // is never matched by the =.
  return query_rows<ConnectionRunRecord>(
      tx, "FROM connection_run WHERE tenant_id = $1 AND target_set = $2 ORDER BY id DESC LIMIT $3",
      tenant_id, target_set, limit);
}

// --- inventory records and label keys -------------------------------------------------------

StoreResult<std::vector<ConnectionRecordRow>> list_connection_records(Tx& tx, const Uuid& tenant_id,
                                                                      const Uuid& connection_id) {
  return query_rows<ConnectionRecordRow>(
      tx, "FROM connection_record WHERE tenant_id = $1 AND connection_id = $2 ORDER BY key",
      tenant_id, connection_id);
}

StoreResult<void> replace_connection_records(Tx& tx, const Uuid& tenant_id,
                                             const Uuid& connection_id,
                                             std::span<const ConnectionRecordInput> records) {
  // The new list takes the place of the old one as a whole, so an empty list leaves the connection
  // without records. Host links are not carried over from the deleted rows; they come from the
  // input.
  auto deleted =
      tx.execute("DELETE FROM connection_record WHERE tenant_id = $1 AND connection_id = $2",
                 tenant_id, connection_id);
  if (!deleted) return store_fail(std::move(deleted.error()));
  // Five parallel arrays, one element per record in each. unnest pairs them by position, so every
  // pass of the loop has to push to all five, an absent name, host or owner included.
  std::vector<std::string> keys;
  std::vector<std::optional<std::string>> names, owners;
  std::vector<boost::json::value> labels;
  std::vector<std::optional<Uuid>> hosts;
  for (const auto& rec : records) {
    keys.push_back(rec.key);
    names.push_back(rec.name);
    boost::json::object o;
    for (const auto& [k, v] : rec.labels) o[k] = v;
    labels.emplace_back(std::move(o));
    hosts.push_back(rec.host_id);
    owners.push_back(rec.owner);
  }
  // One statement inserts the records however many there are; empty arrays give no rows. The casts
  // fix the array types, and the alias list must follow the parameter order.
  auto inserted = tx.execute(
      "INSERT INTO connection_record (tenant_id, connection_id, key, name, labels, host_id, owner) "
      "SELECT $1, $2, r.key, r.name, r.labels, r.host_id, r.owner "
      "FROM unnest($3::text[], $4::text[], $5::jsonb[], $6::uuid[], $7::text[]) "
      "AS r(key, name, labels, host_id, owner)",
      tenant_id, connection_id, keys, names, labels, hosts, owners);
  if (!inserted) return store_fail(std::move(inserted.error()));
  return {};
}

StoreResult<std::vector<std::string>> list_connection_label_keys(Tx& tx, const Uuid& tenant_id,
                                                                 const Uuid& connection_id) {
  return decode_rows<std::string>(
      tx.query("SELECT key FROM connection_label_key WHERE tenant_id = $1 AND connection_id = $2 "
               "ORDER BY key",
               tenant_id, connection_id),
      [](const Row& row) { return row.get<std::string>("key"); });
}

// Makes the inventory labels under the owned keys equal to the desired ones. The result is what
// refresh_host_labels returned, sorted, which need not be each host whose rows were touched.
StoreResult<std::vector<Uuid>> sync_inventory_host_labels(Tx& tx, const Uuid& tenant_id,
                                                          std::span<const std::string> owned_keys,
                                                          const std::map<Uuid, LabelMap>& desired) {
  std::vector<std::string> owned(owned_keys.begin(), owned_keys.end());
  std::vector<Uuid> hosts;
  std::vector<std::string> keys, values;
  for (const auto& [host, labels] : desired) {
    for (const auto& [k, v] : labels) {
      // Keys the connection does not own are passed over, so an inventory cannot write labels
      // under them. With no owned keys nothing is written or removed.
      if (std::find(owned.begin(), owned.end(), k) == owned.end()) continue;
      hosts.push_back(host);
      keys.push_back(k);
      values.push_back(v);
    }
  }
  // Removes owned inventory labels that are no longer desired. Host and key are compared as a
  // pair, so a key still wanted on one host goes from another. If nothing is desired, all
  // inventory labels under the owned keys go. Labels of other sources stay.
  auto removed = decode_ids(
      tx.query("DELETE FROM host_label l WHERE l.tenant_id = $1 AND l.source = 'inventory' "
               "AND l.key = ANY($2) AND NOT EXISTS (SELECT 1 FROM unnest($3::uuid[], $4::text[]) "
               "AS d(host_id, key) WHERE d.host_id = l.host_id AND d.key = l.key) "
               "RETURNING l.host_id",
               tenant_id, owned, hosts, keys),
      "host_id");
  if (!removed) return removed;
  // The WHERE on the update skips rows whose value is the same, and RETURNING leaves them out too,
  // so an unchanged label does not mark its host as touched. A pair of host and key may come just
  // once in the arrays, as Postgres refuses to update one row twice in an upsert.
  auto written = decode_ids(
      tx.query("INSERT INTO host_label AS l (tenant_id, host_id, source, key, value) "
               "SELECT $1, d.host_id, 'inventory', d.key, d.value "
               "FROM unnest($2::uuid[], $3::text[], $4::text[]) AS d(host_id, key, value) "
               "ON CONFLICT (host_id, source, key) DO UPDATE SET value = EXCLUDED.value, "
               "updated_at = now() WHERE l.value IS DISTINCT FROM EXCLUDED.value "
               "RETURNING l.host_id",
               tenant_id, hosts, keys, values),
      "host_id");
  if (!written) return written;
  // A host can lose one label and gain another, or change several, so the two lists are joined and
  // repeats dropped before the refresh.
  std::vector<Uuid> touched = std::move(*removed);
  touched.insert(touched.end(), written->begin(), written->end());
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  if (touched.empty()) return touched;
  auto changed = refresh_host_labels(tx, tenant_id, touched);
  if (!changed) return changed;
  std::sort(changed->begin(), changed->end());
  return changed;
}

StoreResult<std::vector<Uuid>> remove_inventory_labels(Tx& tx, const Uuid& tenant_id,
                                                       std::span<const std::string> keys) {
  // Without keys there is nothing to delete, so no statement is sent.
  if (keys.empty()) return std::vector<Uuid>();
  const std::vector<std::string> listed(keys.begin(), keys.end());
  auto lost =
      decode_ids(tx.query("DELETE FROM host_label WHERE tenant_id = $1 AND source = 'inventory' "
                          "AND key = ANY($2) RETURNING host_id",
                          tenant_id, listed),
                 "host_id");
  if (!lost) return lost;
  // The delete returns one row per label: a host that lost two keys appears twice until this step.
  std::sort(lost->begin(), lost->end());
  lost->erase(std::unique(lost->begin(), lost->end()), lost->end());
  if (lost->empty()) return lost;
  // The refresh follows the delete so that it works on the remaining labels. Its list is used just
  // for the error; the caller gets every host that lost a label, unlike in
  // sync_inventory_host_labels.
  if (auto refreshed = refresh_host_labels(tx, tenant_id, *lost); !refreshed)
    return store_fail(std::move(refreshed.error()));
  return lost;
}

StoreResult<std::vector<HostOwnerRow>> list_host_owners(Tx& tx, const Uuid& tenant_id) {
  return query_rows<HostOwnerRow>(tx, "FROM host WHERE tenant_id = $1", tenant_id);
}

// Deletes those candidates that nothing holds any more and returns their names. An owner team, an
// agent, a manual or inventory label or a connection record keeps a host; a label of another
// source does not.
StoreResult<std::vector<std::string>> delete_orphan_hosts(Tx& tx, const Uuid& tenant_id,
                                                          std::span<const Uuid> candidates) {
  // The rows are locked in id order, so two calls with overlapping candidates take these locks in
  // the same order and do not deadlock over them.
  std::vector<Uuid> ids(candidates.begin(), candidates.end());
  // Lock the candidates first, so a transaction that is putting an agent, a
  // label or a record on one of them has committed before the checks below
  // run with a fresh snapshot; the delete would otherwise cascade its rows away.
  if (auto locked = tx.execute("SELECT 1 FROM (SELECT id FROM host WHERE tenant_id = $1 "
                               "AND id = ANY($2) ORDER BY id FOR UPDATE) l",
                               tenant_id, ids);
      !locked)
    return store_fail(std::move(locked.error()));
  // A separate statement, because under read committed each statement gets a new snapshot. Joined
  // with the lock, the checks could miss rows committed while it waited.
  return decode_rows<std::string>(
      tx.query("DELETE FROM host h WHERE h.tenant_id = $1 AND h.id = ANY($2) "
               "AND h.owner_team_id IS NULL "
               "AND NOT EXISTS (SELECT 1 FROM agent_instance a "
               "  WHERE a.tenant_id = h.tenant_id AND a.host_id = h.id) "
               "AND NOT EXISTS (SELECT 1 FROM host_label l WHERE l.tenant_id = h.tenant_id "
               "  AND l.host_id = h.id AND l.source IN ('manual', 'inventory')) "
               "AND NOT EXISTS (SELECT 1 FROM connection_record r "
               "  WHERE r.tenant_id = h.tenant_id AND r.host_id = h.id) "
               "RETURNING h.name",
               tenant_id, ids),
      [](const Row& row) { return row.get<std::string>("name"); });
}

std::string inventory_short_name(std::string_view host_name) {
  // Without a dot, find gives npos and the whole name is kept: Web01.lan and WEB01 both give
  // web01.
  return core::to_lower(host_name.substr(0, host_name.find('.')));
}

std::optional<std::string> fact_text_at_path(const boost::json::value& facts,
                                             std::string_view path) {
  // Follows the path one member at a time. For net.host the first pass takes net and moves start
  // to 4, the second takes host and ends the loop.
  const boost::json::value* at = &facts;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    // At the last part dot is npos, which substr reads as everything that is left.
    auto part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A path that goes on below a text, number or array finds nothing. Array elements cannot be
    // reached, nor can a member whose own name contains a dot.
    const auto* obj = at->if_object();
    if (!obj) return std::nullopt;
    auto it = obj->find(part);
    if (it == obj->end()) return std::nullopt;
    at = &it->value();
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Texts and numbers have a text form to compare with a record key. Booleans, null, arrays and
  // objects fall through to the empty result.
  if (const auto* s = at->if_string()) return std::string(*s);
  if (at->is_int64()) return std::to_string(at->get_int64());
  if (at->is_uint64()) return std::to_string(at->get_uint64());
  if (at->is_double()) {
    std::string out;
    core::append_json_double(out, at->get_double());
    return out;
  }
  return std::nullopt;
}

StoreResult<std::optional<Uuid>> find_connection_records_to_match(Tx& tx, const Uuid& tenant_id,
                                                                  std::string_view host_name,
                                                                  const boost::json::value& facts) {
  std::string short_name = inventory_short_name(host_name);
  // Candidates are records whose host has no agent yet. The short name is compared in SQL. For
  // fact rules the path differs per connection, so all their records are fetched and compared
  // below.
  auto rows = tx.query(
      "SELECT r.key, c.config->>'match' AS match, r.host_id FROM connection_record r "
      "JOIN connection c ON c.tenant_id = r.tenant_id AND c.id = r.connection_id "
      "WHERE r.tenant_id = $1 AND r.host_id IS NOT NULL "
      "AND NOT EXISTS (SELECT 1 FROM agent_instance a "
      "  WHERE a.tenant_id = r.tenant_id AND a.host_id = r.host_id) "
      "AND ((c.config->>'match' = 'short_name' AND r.key = $2) "
      "  OR c.config->>'match' LIKE 'fact:%')",
      tenant_id, short_name);
  if (!rows) return store_fail(std::move(rows.error()));
  std::vector<Uuid> hosts;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto key = r.get<std::string>("key");
    auto match = r.get<std::string>("match");
    auto host = r.get<Uuid>("host_id");
    if (auto s = r.status(); !s) return store_fail(s.error());
    constexpr std::string_view fact_prefix = "fact:";
    if (match.starts_with(fact_prefix)) {
      // A rule fact:net.host gives the path net.host. The fact is lower-cased and the key is not,
      // so a key with capitals never matches. A short_name row skips this block, as SQL has
      // compared it already.
      auto text = fact_text_at_path(facts, std::string_view(match).substr(fact_prefix.size()));
      if (!text || core::to_lower(*text) != key) continue;
    }
    hosts.push_back(host);
  }
  // Several records may point to one host, so repeats are dropped before counting.
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  // Exactly one host has to remain. With two different hosts the match is ambiguous, and the
  // answer is empty, as it is with none.
  if (hosts.size() != 1) return std::optional<Uuid>();
  return std::optional<Uuid>(hosts.front());
}

// --- directory -------------------------------------------------------------------------------

StoreResult<void> sync_directory_teams(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                       std::span<const DirectoryTeamMapping> mapping) {
  std::vector<Uuid> team_ids;
  std::vector<std::string> external_ids;
  for (const auto& m : mapping) {
    team_ids.push_back(m.team_id);
    external_ids.push_back(m.external_id);
  }
  // Teams of this connection that left the mapping become local again. With an empty mapping that
  // is all of them, and the delete below then clears all of its pending members too.
  auto unmapped = tx.execute(
      "UPDATE team SET source = 'local', connection_id = NULL, external_id = NULL "
      "WHERE tenant_id = $1 AND connection_id = $2 AND NOT (id = ANY($3))",
      tenant_id, connection_id, team_ids);
  if (!unmapped) return store_fail(std::move(unmapped.error()));
  // Selects by tenant and team id alone, so a team that was local or tied to another connection
  // now belongs to this one.
  auto mapped = tx.execute(
      "UPDATE team t SET source = 'ldap', connection_id = $2, external_id = m.external_id "
      "FROM unnest($3::uuid[], $4::text[]) AS m(team_id, external_id) "
      "WHERE t.tenant_id = $1 AND t.id = m.team_id",
      tenant_id, connection_id, team_ids, external_ids);
  if (!mapped) return store_fail(std::move(mapped.error()));
  // A pending member left behind for an unmapped team would still be added to it by a later
  // link_directory_member.
  auto pruned = tx.execute(
      "DELETE FROM directory_pending_member WHERE tenant_id = $1 AND connection_id = $2 "
      "AND NOT (team_id = ANY($3))",
      tenant_id, connection_id, team_ids);
  if (!pruned) return store_fail(std::move(pruned.error()));
  return {};
}

StoreResult<bool> link_directory_member(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                        const Uuid& user_id, std::string_view entry_id,
                                        std::string_view dn) {
  // The conflict clause turns an existing link into a count of 0 instead of an error, which would
  // abort the caller's transaction.
  auto made = tx.execute(
      "INSERT INTO directory_link (tenant_id, connection_id, entry_id, user_id, dn) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
      tenant_id, connection_id, entry_id, user_id, dn);
  if (!made) return store_fail(std::move(made.error()));
  // Only a link made here settles the entry's pending memberships: when the
  // entry or the user is linked already, the entry's teams are not this
  // user's to join.
  if (*made == 0) return false;
  // Deleting and reading in one statement uses each pending membership up, so it is joined once.
  auto pending = tx.query(
      "DELETE FROM directory_pending_member WHERE tenant_id = $1 AND connection_id = $2 AND "
      "entry_id = $3 RETURNING team_id",
      tenant_id, connection_id, entry_id);
  if (!pending) return store_fail(std::move(pending.error()));
  for (const auto& row : *pending) {
    RowReader r(row);
    auto team_id = r.get<Uuid>("team_id");
    if (auto s = r.status(); !s) return store_fail(s.error());
    auto added = add_team_member(tx, tenant_id, team_id, user_id);
    if (!added) return store_fail(std::move(added.error()));
  }
  // True says that the link was made here, even if no team was waiting.
  return true;
}

StoreResult<bool> has_directory_link(Tx& tx, const Uuid& tenant_id, const Uuid& connection_id,
                                     const Uuid& user_id) {
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM directory_link WHERE tenant_id = $1 AND connection_id = $2 "
      "AND user_id = $3)",
      tenant_id, connection_id, user_id);
}

StoreResult<std::map<std::string, Uuid>> list_directory_links(Tx& tx, const Uuid& tenant_id,
                                                              const Uuid& connection_id) {
  auto rows = tx.query(
      "SELECT entry_id, user_id FROM directory_link WHERE tenant_id = $1 AND connection_id = $2",
      tenant_id, connection_id);
  if (!rows) return store_fail(std::move(rows.error()));
  // Keyed by entry id, so a caller can look up the user for an entry it has read.
  std::map<std::string, Uuid> out;
  for (const auto& row : *rows) {
    RowReader r(row);
    auto entry = r.get<std::string>("entry_id");
    auto user = r.get<Uuid>("user_id");
    if (auto s = r.status(); !s) return store_fail(s.error());
    out.emplace(std::move(entry), user);
  }
  return out;
}

}  // namespace td::store
