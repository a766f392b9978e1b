/*
 * Keeps hash chains of audit events, one for each tenant and one for the platform, and the sinks
 * that record how far a tenant's events were delivered. An append takes its chain's lock, reads
 * the predecessor's hash, builds a JSON form with the new number and time, hashes the two together
 * and stores the form beside the row. Reading the predecessor before the lock could link two
 * events to the same one. Readers page by the same numbers, and a new sink can start from the
 * counter that tenant appends advance.
 */
#include "td-store/audit.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-store/paging.hpp"
#include "td-store/spec.hpp"

namespace td::store {
namespace {

// Appends of the platform chain, on every replica, wait for each other here.
constexpr std::int64_t platform_audit_lock_key = 7366627;

InetAddress as_host(InetAddress a) {
  a.prefix = a.family == 4 ? 32 : 128;
  return a;
}

std::optional<InetAddress> host_address(const std::optional<InetAddress>& a) {
  if (!a) return std::nullopt;
  return as_host(*a);
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes to_bytes(const core::Sha256Digest& d) { return Bytes(d.begin(), d.end()); }

// The details as stored (json columns): the text the hashed form holds, so
// that they are served back with their members and numbers as written.
std::string details_text(const NewAuditEvent& e) { return core::to_json_text(e.details); }

// Writes an absent string as null and an empty one as "", so the two give different hashed forms.
void append_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    core::append_json_string(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace

NewAuditEvent default_audit_event() { return NewAuditEvent{}; }

// Writes the address without its prefix. This text goes into the hashed form, so any change to the
// notation would make newly built forms differ from those already stored.
std::string format_ip_address(const InetAddress& a) {
  const auto& b = a.addr;
  if (a.family == 4) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<unsigned, 8> w{};
  // Joins two bytes into one group, high byte first: 0x20 and 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) w[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  // IPv4-mapped addresses keep their dotted ending, as in ::ffff:10.0.0.7. They must be caught
  // before the general path, which would write the last two groups in hexadecimal.
  if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0 && w[4] == 0 && w[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The first longest run of two or more zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // The strict comparison lets the first of two equally long runs win: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    // Continues behind the run, so each run is measured once and from its start.
    i = j;
  }
  // A single zero group is not shortened and is written as 0.
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run, the loop's own increment taking the last step. For
      // 2001:db8:0:0:0:0:0:1 the run starts at group 2 and has length 5, so i goes to 6 and then
      // 7, giving 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    // No separator is needed at the start or behind "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

// Builds the text that is hashed, so member order, spelling and number format are all part of the
// chain. It is written by hand to fix that order. Absent values appear as null instead of being
// left out. A changed or added member alters the hash of each event built afterwards, while stored
// events keep the form they were hashed with.
std::string build_audit_event_json(const NewAuditEvent& e, std::int64_t seq, Timestamp ts) {
  std::string out;
  out.reserve(256);
  out += "{\"seq\":";
  out += std::to_string(seq);
  out += ",\"ts\":";
  // Microseconds are written here, unlike the plain format_rfc3339 used by audit_row_to_json, so
  // the two texts of one event's time need not be equal.
  core::append_json_string(out, core::format_rfc3339_micros(ts));
  out += ",\"actor_kind\":";
  core::append_json_string(out, e.actor_kind);
  out += ",\"actor_id\":";
  append_optional_string(out, e.actor_id);
  out += ",\"on_behalf_of\":";
  if (e.on_behalf_of) {
    core::append_json_string(out, e.on_behalf_of->to_string());
  } else {
    out += "null";
  }
  out += ",\"action\":";
  core::append_json_string(out, e.action);
  out += ",\"object_kind\":";
  core::append_json_string(out, e.object_kind);
  out += ",\"object_id\":";
  core::append_json_string(out, e.object_id);
  out += ",\"request_id\":";
  append_optional_string(out, e.request_id);
  out += ",\"source_ip\":";
  if (e.source_ip) {
    core::append_json_string(out, format_ip_address(*e.source_ip));
  } else {
    out += "null";
  }
  out += ",\"details\":";
  core::append_json(out, e.details);
  out += '}';
  return out;
}

// The previous hash comes first and the JSON form second, as separate pieces. For the first event
// the previous hash is an empty piece and is not left out, so a check has to pass it the same way.
core::Sha256Digest audit_link_hash(std::span<const std::uint8_t> prev_hash,
                                   std::string_view json_form) {
  std::array<std::string_view, 2> pieces{
      std::string_view(reinterpret_cast<const char*>(prev_hash.data()), prev_hash.size()),
      json_form};
  return digest_length_prefixed(pieces);
}

// --- tenant chain ----------------------------------------------------------------------

StoreResult<void> append_audit_event(Tx& tx, const Uuid& tenant_id, const NewAuditEvent& event) {
  // The counter's row lock orders appends of one tenant; the previous hash
  // is read only once it is held, so it sees the predecessor committed.
  auto seq = next_tenant_counter(tx, tenant_id, "audit");
  if (!seq) return store_fail(std::move(seq.error()));
  // Event 42 looks for the hash of event 41. The caller's transaction must be able to see rows
  // committed while it waited for the counter, which PostgreSQL's read committed level allows with
  // a new snapshot for each statement.
  auto prev_row = tx.query_opt("SELECT hash FROM audit_event WHERE tenant_id = $1 AND seq = $2",
                               tenant_id, *seq - 1);
  if (!prev_row) return store_fail(std::move(prev_row.error()));
  std::optional<Bytes> prev;
  // Without a predecessor, prev stays empty: it is hashed as an empty piece and stored as NULL.
  if (*prev_row) {
    auto h = (*prev_row)->get<Bytes>("hash");
    if (!h) return store_fail(std::move(h.error()));
    prev = std::move(*h);
  }
  // Taken once and used for both the hashed form and the column, so the two name the same moment.
  // It is read under the counter's lock, not at the start of the transaction.
  Timestamp ts = core::now();
  std::string form = build_audit_event_json(event, *seq, ts);
  auto hash = audit_link_hash(
      prev ? std::span<const std::uint8_t>(*prev) : std::span<const std::uint8_t>(), form);
  // The cast to json keeps the details as the text that was hashed, where jsonb would reorder
  // members and drop duplicates. The form is stored as bytes, so the hash can be recomputed from
  // exactly what went into it.
  auto done = tx.execute(
      "INSERT INTO audit_event (tenant_id, seq, ts, actor_kind, actor_id, on_behalf_of, action, "
      "object_kind, object_id, request_id, source_ip, details, prev_hash, hash, hashed_form) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::json, $13, $14, $15)",
      tenant_id, *seq, ts, event.actor_kind, event.actor_id, event.on_behalf_of, event.action,
      event.object_kind, event.object_id, event.request_id, host_address(event.source_ip),
      details_text(event), prev, to_bytes(hash), to_bytes(form));
  if (!done) return store_fail(std::move(done.error()));
  return {};
}

// Returns the number last given out for the tenant's chain, read from the counter and not from the
// events. It takes no lock, so an append still in progress is not included.
StoreResult<std::int64_t> read_audit_head_seq(Tx& tx, const Uuid& tenant_id) {
  return tx.query_value<std::int64_t>(
      "SELECT value FROM tenant_counter WHERE tenant_id = $1 AND name = 'audit'", tenant_id);
}

// The form for readers, not the one that is hashed. To verify an event, decode hashed_form from
// base64 and hash it with prev_hash, because this object differs in time format, address format
// and members.
boost::json::value audit_row_to_json(const AuditRow& a) {
  boost::json::object o;
  auto opt = [](const std::optional<std::string>& s) -> boost::json::value {
    if (s) return boost::json::value(*s);
    return nullptr;
  };
  auto opt_bytes_hex = [](const std::optional<Bytes>& b) -> boost::json::value {
    if (b) return boost::json::value(core::hex_encode(*b));
    return nullptr;
  };
  o["seq"] = a.seq;
  o["ts"] = core::format_rfc3339(a.ts);
  o["actor_kind"] = a.actor_kind;
  o["actor_id"] = opt(a.actor_id);
  o["on_behalf_of"] = a.on_behalf_of ? boost::json::value(a.on_behalf_of->to_string())
                                     : boost::json::value(nullptr);
  o["action"] = a.action;
  o["object_kind"] = a.object_kind;
  o["object_id"] = a.object_id;
  o["request_id"] = opt(a.request_id);
  o["source_ip"] = a.source_ip ? boost::json::value(format_ip_address(*a.source_ip) + "/" +
                                                    std::to_string(a.source_ip->prefix))
                               : boost::json::value(nullptr);
  o["details"] = a.details;
  o["hash"] = core::hex_encode(a.hash);
  o["prev_hash"] = opt_bytes_hex(a.prev_hash);
  o["hashed_form"] = a.hashed_form ? boost::json::value(core::base64_encode(*a.hashed_form))
                                   : boost::json::value(nullptr);
  return o;
}

// Appends one object without a separator or line end, which is left to the caller.
void write_audit_row_json(std::string& out, const AuditRow& row) {
  core::append_json(out, audit_row_to_json(row));
}

// Returns events in ascending order so that a reader can continue from the last seq it received.
// After 100 with a limit of 50, a chain without gaps gives 101 to 150. An empty result means that
// nothing newer is visible yet.
StoreResult<std::vector<AuditRow>> read_audit_export_batch(Tx& tx, const Uuid& tenant_id,
                                                           std::int64_t after_seq,
                                                           std::int64_t limit) {
  return query_rows<AuditRow>(
      tx, "FROM audit_event WHERE tenant_id = $1 AND seq > $2 ORDER BY seq LIMIT $3", tenant_id,
      after_seq, limit);
}

StoreResult<std::vector<AuditRow>> list_audit_events(Tx& tx, const Uuid& tenant_id,
                                                     const AuditEventFilter& f) {
  QueryParts parts;
  // The tenant condition is always present, so the WHERE clause is never empty even when no filter
  // is set. Values are bound as arguments, and only their placeholders enter the SQL text.
  parts.conditions.push_back("tenant_id = " + push_query_arg(parts, tenant_id));
  if (f.object_kind)
    parts.conditions.push_back("object_kind = " + push_query_arg(parts, *f.object_kind));
  if (f.object_id) parts.conditions.push_back("object_id = " + push_query_arg(parts, *f.object_id));
  if (f.action) parts.conditions.push_back("action = " + push_query_arg(parts, *f.action));
  if (f.actor) {
    auto p = push_query_arg(parts, *f.actor);
    // One argument serves both comparisons. The column is cast to text, not the argument to uuid,
    // because an actor id need not be a UUID and a failing cast would end the query with an error.
    parts.conditions.push_back("(actor_id = " + p + " OR on_behalf_of::text = " + p + ")");
  }
  if (f.since) parts.conditions.push_back("ts >= " + push_query_arg(parts, *f.since));
  // The bound is exclusive, so the last seq of one page can be passed for the next. Before 50 with
  // a limit of 20 gives 49 down to 30 in a chain without gaps.
  if (f.before_seq) parts.conditions.push_back("seq < " + push_query_arg(parts, *f.before_seq));
  auto limit = push_query_arg(parts, f.limit);
  // The user behind each event is named in the same statement: a user actor
  // by its id, any other actor by the user it acted for.
  std::string q = "SELECT " + select_list<AuditRow>() +
                  ", actor_name "
                  "FROM (SELECT a.*, (SELECT u.display_name FROM app_user u WHERE "
                  "CASE WHEN a.actor_kind = 'user' AND a.actor_id IS NOT NULL "
                  "THEN u.id::text = a.actor_id ELSE u.id = a.on_behalf_of END) AS actor_name "
                  "FROM audit_event a WHERE " +
                  join_where_conditions(parts) + " ORDER BY seq DESC LIMIT " + limit +
                  ") page ORDER BY seq DESC";
  return decode_rows<AuditRow>(tx.run(q, parts.args));
}

StoreResult<std::vector<PlatformAuditRow>> list_platform_audit_events(
    Tx& tx, const PlatformAuditFilter& f) {
  // A NULL parameter switches its condition off, and the casts give PostgreSQL a type for it. The
  // LEFT JOIN keeps events whose actor is no user or no longer has a row; their actor_name is
  // NULL.
  return decode_rows<PlatformAuditRow>(tx.query(
      "SELECT e.id, e.ts, e.actor_kind, e.actor_id, u.display_name AS actor_name, e.action, "
      "e.object_kind, e.object_id, e.tenant_id, e.request_id, e.source_ip, e.details, e.hash "
      "FROM platform_audit_event e "
      "LEFT JOIN app_user u ON e.actor_kind = 'user' AND u.id::text = e.actor_id "
      "WHERE ($1::uuid IS NULL OR e.tenant_id = $1) AND ($2::text IS NULL OR e.action = $2) "
      "AND ($3::bigint IS NULL OR e.id < $3) "
      "ORDER BY e.id DESC LIMIT $4",
      f.tenant_id, f.action, f.before_id, f.limit));
}

// Finds readable names for many objects in one query, with one branch for each kind. An empty id
// list matches nothing in its branch, and ids unknown to the tenant produce no row, so callers
// must expect fewer labels than ids. Change set number 12 gets the label CS-12.
StoreResult<std::vector<AuditObjectLabel>> select_audit_object_labels(Tx& tx, const Uuid& tenant_id,
                                                                      const AuditObjectIds& ids) {
  return query_rows<AuditObjectLabel>(
      tx,
      "FROM ("
      "SELECT 'change_set' AS kind, id::text AS id, 'CS-' || number AS label FROM change_set "
      "WHERE tenant_id = $1 AND id = ANY($2) "
      "UNION ALL SELECT 'rollout', id::text, 'RO-' || number FROM rollout "
      "WHERE tenant_id = $1 AND id = ANY($3) "
      "UNION ALL SELECT 'host', id::text, name FROM host WHERE tenant_id = $1 AND id = ANY($4) "
      "UNION ALL SELECT 'agent', a.id::text, h.name || ' \u00b7 ' || a.kind::text "
      "FROM agent_instance a JOIN host h ON h.tenant_id = a.tenant_id AND h.id = a.host_id "
      "WHERE a.tenant_id = $1 AND a.id = ANY($5) "
      "UNION ALL SELECT 'team', id::text, slug FROM team WHERE tenant_id = $1 AND id = ANY($6)"
      ") labels",
      tenant_id, ids.change_sets, ids.rollouts, ids.hosts, ids.agents, ids.teams);
}

// --- platform chain --------------------------------------------------------------------

StoreResult<std::int64_t> append_platform_audit_event(Tx& tx, const NewAuditEvent& event,
                                                      const std::optional<Uuid>& tenant_id) {
  // The lock lasts until the caller's transaction ends, so other platform appends wait until this
  // event is committed or rolled back. It is best to append late in a long transaction.
  if (auto r = tx.query("SELECT pg_advisory_xact_lock($1)", platform_audit_lock_key); !r)
    return store_fail(std::move(r.error()));
  // Looks for the highest id instead of id minus one, because rolled-back appends leave gaps in
  // this chain: after 7, the next stored event may be 9 and must link to 7.
  auto newest = tx.query_opt("SELECT id, hash FROM platform_audit_event ORDER BY id DESC LIMIT 1");
  if (!newest) return store_fail(std::move(newest.error()));
  std::optional<Bytes> prev;
  if (*newest) {
    auto h = (*newest)->get<Bytes>("hash");
    if (!h) return store_fail(std::move(h.error()));
    prev = std::move(*h);
  }
  // The id is drawn before hashing, under the lock, so the number in the
  // hashed form is the one stored; ids drawn by rolled-back appends are
  // simply missing from the chain.
  auto id = tx.query_value<std::int64_t>(
      "SELECT nextval(pg_get_serial_sequence('platform_audit_event', 'id'))");
  if (!id) return store_fail(std::move(id.error()));
  Timestamp ts = core::now();
  std::string form = build_audit_event_json(event, *id, ts);
  auto hash = audit_link_hash(
      prev ? std::span<const std::uint8_t>(*prev) : std::span<const std::uint8_t>(), form);
  // The user acted for has no column in this insert, so on_behalf_of is kept only inside
  // hashed_form.
  auto done = tx.execute(
      "INSERT INTO platform_audit_event (id, ts, actor_kind, actor_id, action, object_kind, "
      "object_id, tenant_id, request_id, source_ip, details, prev_hash, hash, hashed_form) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::json, $12, $13, $14)",
      *id, ts, event.actor_kind, event.actor_id, event.action, event.object_kind, event.object_id,
      tenant_id, event.request_id, host_address(event.source_ip), details_text(event), prev,
      to_bytes(hash), to_bytes(form));
  if (!done) return store_fail(std::move(done.error()));
  return *id;
}

// --- sinks ------------------------------------------------------------------------------

StoreResult<std::optional<AuditSinkRow>> find_audit_sink_by_id(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& sink_id) {
  return find_tenant_row<AuditSinkRow>(tx, tenant_id, sink_id);
}

StoreResult<std::vector<AuditSinkRow>> list_audit_sinks(Tx& tx, const Uuid& tenant_id) {
  // The id breaks ties between sinks created at the same time, which keeps the order stable
  // between calls.
  return query_rows<AuditSinkRow>(
      tx, "FROM audit_sink WHERE tenant_id = $1 ORDER BY created_at, id", tenant_id);
}

// Locks the sink for the rest of the transaction so that only one worker handles it at a time.
// SKIP LOCKED returns at once when another transaction holds the row, so an empty result means
// either busy or unknown.
StoreResult<std::optional<AuditSinkRow>> claim_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& sink_id) {
  return query_opt_row<AuditSinkRow>(
      tx, "FROM audit_sink WHERE tenant_id = $1 AND id = $2 FOR UPDATE SKIP LOCKED", tenant_id,
      sink_id);
}

StoreResult<AuditSinkRow> create_audit_sink(Tx& tx, const Uuid& tenant_id, const Uuid& sink_id,
                                            const NewAuditSink& sink) {
  std::int64_t cursor = 0;
  if (sink.start_after_seq) {
    // A negative start counts as 0, which puts the whole chain ahead of the cursor.
    cursor = std::max<std::int64_t>(0, *sink.start_after_seq);
  } else {
    auto head = read_audit_head_seq(tx, tenant_id);
    if (!head) return store_fail(std::move(head.error()));
    // Without a given start the sink begins at the current head, so events already in the chain
    // are not ahead of its cursor.
    cursor = *head;
  }
  static const std::string q =
      "INSERT INTO audit_sink (id, tenant_id, kind, config, credential_id, cursor_seq) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      select_list<AuditSinkRow>();
  auto row =
      tx.query_one(q, sink_id, tenant_id, sink.kind, sink.config, sink.credential_id, cursor);
  if (!row) return store_fail(std::move(row.error()));
  return decode_row<AuditSinkRow>(*row);
}

// A missing config keeps the stored one. The credential needs a flag of its own, because NULL is a
// valid new value: with the flag set and no id the credential is removed, without the flag it
// stays. An empty result means that the tenant has no such sink.
StoreResult<std::optional<AuditSinkRow>> update_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                           const Uuid& sink_id,
                                                           const AuditSinkChange& change) {
  static const std::string q =
      "UPDATE audit_sink SET config = coalesce($3, config), "
      "credential_id = CASE WHEN $4 THEN $5::uuid ELSE credential_id END "
      "WHERE tenant_id = $1 AND id = $2 RETURNING " +
      select_list<AuditSinkRow>();
  return decode_opt_row<AuditSinkRow>(tx.query_opt(q, tenant_id, sink_id, change.config,
                                                   change.change_credential, change.credential_id));
}

// Returns the credential id the sink held, which is gone from the table afterwards. No result
// means no such sink, while a result with an empty id means a sink without a credential.
StoreResult<std::optional<DeletedAuditSink>> delete_audit_sink(Tx& tx, const Uuid& tenant_id,
                                                               const Uuid& sink_id) {
  return decode_opt_row<DeletedAuditSink>(
      tx.query_opt("DELETE FROM audit_sink WHERE tenant_id = $1 AND id = $2 "
                   "RETURNING credential_id",
                   tenant_id, sink_id),
      [](const Row& row) -> StoreResult<DeletedAuditSink> {
        // Read as an optional so that a NULL column is a value here and not a decoding error.
        auto c = row.get<std::optional<Uuid>>("credential_id");
        if (!c) return store_fail(std::move(c.error()));
        return DeletedAuditSink{*c};
      });
}

StoreResult<void> advance_audit_sink_cursor(Tx& tx, const Uuid& tenant_id, const Uuid& sink_id,
                                            std::int64_t delivered_seq,
                                            const std::optional<std::string>& error) {
  // The cursor never moves back: with 120 stored, a late report of 100 leaves 120. A failed
  // attempt can therefore pass an old position with its error, and passing no error clears the
  // previous one.
  auto n = tx.execute(
      "UPDATE audit_sink SET cursor_seq = greatest(cursor_seq, $3), last_attempt_at = now(), "
      "last_error = $4 WHERE tenant_id = $1 AND id = $2",
      tenant_id, sink_id, delivered_seq, error);
  // An unknown sink updates no row and still counts as success, so a sink deleted during a
  // delivery causes no error here.
  if (!n) return store_fail(std::move(n.error()));
  return {};
}

}  // namespace td::store
