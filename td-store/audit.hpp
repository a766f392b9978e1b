#pragma once
// The audit hash chains and the audit sinks.
//
// Every tenant event carries hash = SHA-256 over (previous hash, JSON form),
// each prefixed with its length as a 64-bit big-endian number; the previous
// hash is empty for a first link. The JSON form is built here, byte for
// byte, and kept with the event (hashed_form), so an exported chain can be
// re-verified by anyone: the stored columns alone would not reproduce it
// (details stored before they were kept as text are in jsonb's order).
// The platform chain hashes the same form with its row id as "seq".
//
// Appends run on the caller's transaction: an event commits or vanishes
// with the change it records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/hash.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct NewAuditEvent {
  // Tenant chain: user, agent, system, assistant or mcp; platform chain:
  // user, system or idp. Left empty it is refused by the table.
  std::string actor_kind;
  std::optional<std::string> actor_id;
  std::optional<Uuid> on_behalf_of;
  std::string action;  // dotted, e.g. "rollout.create"
  std::string object_kind;
  std::string object_id;
  std::optional<std::string> request_id;
  // The client's address; stored as a single-host network (/32, /128), so
  // any prefix given here is ignored.
  std::optional<InetAddress> source_ip;
  // Members keep their insertion order; the hash depends on it.
  boost::json::value details = boost::json::object();
};

// Empty texts, nothing optional set, details an empty object.
NewAuditEvent default_audit_event();

// The event's JSON form as hashed: eleven members in fixed order, compact,
// ts with six fraction digits in UTC.
std::string build_audit_event_json(const NewAuditEvent& event, std::int64_t seq, Timestamp ts);

// The link hash: SHA-256 over the previous hash (empty for a first link) and
// the JSON form, each preceded by its length (digest_length_prefixed).
core::Sha256Digest audit_link_hash(std::span<const std::uint8_t> prev_hash,
                                   std::string_view json_form);

// An address in its usual text form without prefix: dotted quad, or the
// RFC 5952 form of IPv6 (lower case, "::" for the first longest run of two
// or more zero groups, IPv4-mapped addresses as "::ffff:" and a dotted quad).
std::string format_ip_address(const InetAddress& address);

// Appends to the tenant's chain: takes the next number from the tenant's
// "audit" counter (its row lock serialises appends of the tenant until the
// transaction ends), chains onto the event before it, stores the event.
StoreResult<void> append_audit_event(Tx& tx, const Uuid& tenant_id, const NewAuditEvent& event);

// The last number taken (0 before the first event). Takes no lock.
StoreResult<std::int64_t> read_audit_head_seq(Tx& tx, const Uuid& tenant_id);

// One stored tenant event as exports and listings read it.
struct AuditRow {
  std::int64_t seq = 0;
  Timestamp ts;
  std::string actor_kind;
  std::optional<std::string> actor_id;
  std::optional<Uuid> on_behalf_of;
  std::string action;
  std::string object_kind;
  std::string object_id;
  std::optional<std::string> request_id;
  std::optional<InetAddress> source_ip;
  boost::json::value details;
  Bytes hash;
  // What a reader needs to re-check the link on its own; read when the
  // statement selects them.
  std::optional<Bytes> prev_hash;
  std::optional<Bytes> hashed_form;
  // The display name of the user behind the event (the acting user, or the
  // one it was done on behalf of), as that user is named now; read by the
  // tenant listing's page statement.
  std::optional<std::string> actor_name;
};

// prev_hash and hashed_form are decoded only when present; actor_name only
// where a statement selects it.
template <>
struct RowShape<AuditRow> {
  using T = AuditRow;
  static constexpr auto columns =
      row_columns<T>(col("seq", &T::seq), col("ts", &T::ts), col("actor_kind", &T::actor_kind),
                     col("actor_id", &T::actor_id), col("on_behalf_of", &T::on_behalf_of),
                     col("action", &T::action), col("object_kind", &T::object_kind),
                     col("object_id", &T::object_id), col("request_id", &T::request_id),
                     col("source_ip", &T::source_ip), col("details", &T::details),
                     col("hash", &T::hash), col("prev_hash", &T::prev_hash).if_present(),
                     col("hashed_form", &T::hashed_form).if_present(),
                     col("actor_name", &T::actor_name).when_selected());
};

// The export form: seq, ts (RFC 3339, fraction only when not zero),
// actor_kind, actor_id, on_behalf_of, action, object_kind, object_id,
// request_id, source_ip ("address/prefix"), details, hash (hex), then
// prev_hash (hex or null) and hashed_form (standard base64 of the exact
// hashed bytes, or null for events stored without them).
boost::json::value audit_row_to_json(const AuditRow& row);
void write_audit_row_json(std::string& out, const AuditRow& row);

// Events after the sink cursor, ascending, at most `limit`.
StoreResult<std::vector<AuditRow>> read_audit_export_batch(Tx& tx, const Uuid& tenant_id,
                                                           std::int64_t after_seq,
                                                           std::int64_t limit);

struct AuditEventFilter {
  std::optional<std::string> object_kind;
  std::optional<std::string> object_id;
  std::optional<std::string> action;
  // Matches actor_id, or the user an assistant or MCP client acted for.
  std::optional<std::string> actor;
  std::optional<Timestamp> since;          // ts at or after
  std::optional<std::int64_t> before_seq;  // page cursor
  std::int64_t limit = 100;
};

// Newest first.
StoreResult<std::vector<AuditRow>> list_audit_events(Tx& tx, const Uuid& tenant_id,
                                                     const AuditEventFilter& filter);

// The ids of the objects that listed events name, by kind.
struct AuditObjectIds {
  std::vector<Uuid> change_sets;
  std::vector<Uuid> rollouts;
  std::vector<Uuid> hosts;
  std::vector<Uuid> agents;
  std::vector<Uuid> teams;
};

// A display label of an object that still exists.
struct AuditObjectLabel {
  std::string kind;  // change_set, rollout, host, agent, team
  std::string id;    // the id as the database writes it
  std::string label;
};

template <>
struct RowShape<AuditObjectLabel> {
  using T = AuditObjectLabel;
  static constexpr auto columns =
      row_columns<T>(col("kind", &T::kind), col("id", &T::id), col("label", &T::label));
};

// One statement for all kinds: "CS-<number>", "RO-<number>", the host's
// name, "<host name> · <agent kind>", the team's slug.
StoreResult<std::vector<AuditObjectLabel>> select_audit_object_labels(Tx& tx, const Uuid& tenant_id,
                                                                      const AuditObjectIds& ids);

// --- platform chain ------------------------------------------------------------------

// Appends to the platform chain under the advisory lock 7366627. The row's
// id is drawn first and is the "seq" hashed into the JSON form, so stored
// and hashed numbers agree even after rolled-back appends. Returns the id.
// The event's on_behalf_of is hashed (normally null) but not stored.
StoreResult<std::int64_t> append_platform_audit_event(Tx& tx, const NewAuditEvent& event,
                                                      const std::optional<Uuid>& tenant_id);

// One stored platform event with the current display name of a user actor.
struct PlatformAuditRow {
  std::int64_t id = 0;
  Timestamp ts;
  std::string actor_kind;
  std::optional<std::string> actor_id;
  std::optional<std::string> actor_name;  // only while the user exists
  std::string action;
  std::string object_kind;
  std::string object_id;
  std::optional<Uuid> tenant_id;
  std::optional<std::string> request_id;
  std::optional<InetAddress> source_ip;
  boost::json::value details;
  Bytes hash;
};

template <>
struct RowShape<PlatformAuditRow> {
  using T = PlatformAuditRow;
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("ts", &T::ts), col("actor_kind", &T::actor_kind),
      col("actor_id", &T::actor_id), col("actor_name", &T::actor_name), col("action", &T::action),
      col("object_kind", &T::object_kind), col("object_id", &T::object_id),
      col("tenant_id", &T::tenant_id), col("request_id", &T::request_id),
      col("source_ip", &T::source_ip), col("details", &T::details), col("hash", &T::hash));
};

struct PlatformAuditFilter {
  std::optional<Uuid> tenant_id;  // leaves out events without a tenant
  std::optional<std::string> action;
  std::optional<std::int64_t> before_id;  // page cursor, exclusive
  std::int64_t limit = 100;
};

// Newest first; one statement (the names come from a join).
StoreResult<std::vector<PlatformAuditRow>> list_platform_audit_events(
    Tx& tx, const PlatformAuditFilter& filter);

// --- sinks ---------------------------------------------------------------------------

struct AuditSinkRow {
  Uuid id;
  std::string kind;  // "syslog" or "webhook"
  boost::json::value config;
  std::optional<Uuid> credential_id;
  std::int64_t cursor_seq = 0;
  std::optional<Timestamp> last_attempt_at;
  std::optional<std::string> last_error;
  Timestamp created_at;
};

template <>
struct RowShape<AuditSinkRow> {
  using T = AuditSinkRow;
  static constexpr std::string_view table = "audit_sink";
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("kind", &T::kind), col("config", &T::config),
                     col("credential_id", &T::credential_id), col("cursor_seq", &T::cursor_seq),
                     col("last_attempt_at", &T::last_attempt_at), col("last_error", &T::last_error),
                     col("created_at", &T::created_at));
};

StoreResult<std::optional<AuditSinkRow>> find_audit_sink_by_id(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& sink_id);

// Ordered by creation time.
StoreResult<std::vector<AuditSinkRow>> list_audit_sinks(Tx& tx, const Uuid& tenant_id);

// The sink, locked for export until the transaction ends; nothing when it
// does not exist or another transaction is exporting it.
StoreResult<std::optional<AuditSinkRow>> claim_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& sink_id);

struct NewAuditSink {
  std::string kind;
  boost::json::value config;
  std::optional<Uuid> credential_id;
  // Export starts after this number; absent: after the chain's current end.
  std::optional<std::int64_t> start_after_seq;
};

StoreResult<AuditSinkRow> create_audit_sink(Tx& tx, const Uuid& tenant_id, const Uuid& sink_id,
                                            const NewAuditSink& sink);

struct AuditSinkChange {
  std::optional<boost::json::value> config;  // absent: unchanged
  bool change_credential = false;
  std::optional<Uuid> credential_id;  // the new one when changing; absent clears
};

// The changed sink, or nothing when the tenant has no sink with that id.
StoreResult<std::optional<AuditSinkRow>> update_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& sink_id,
                                                           const AuditSinkChange& change);

struct DeletedAuditSink {
  std::optional<Uuid> credential_id;  // for the caller to delete the sealed value
};

StoreResult<std::optional<DeletedAuditSink>> delete_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& sink_id);

// After a delivery: the cursor moves to the greater of itself and
// `delivered_seq` (never back), the attempt time is now, and last_error is
// the given text (absent clears it). An unknown sink is no error.
StoreResult<void> advance_audit_sink_cursor(Tx& tx, const Uuid& tenant_id, const Uuid& sink_id,
                                            std::int64_t delivered_seq,
                                            const std::optional<std::string>& error);

}  // namespace td::store
