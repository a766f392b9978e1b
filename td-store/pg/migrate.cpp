/*
 * Brings a database up to the binary's migrations and keeps a ledger of what ran in
 * public.taldrin_migrations. run_migrations takes an advisory lock, creates the ledger if needed,
 * sorts ledger rows and migrations into applied, unknown and pending, refuses to go on if the two
 * sides disagree, then runs what is pending. A migration's SQL text is the source of both its
 * checksum and its directives, which are read from its leading comment lines. The ledger can also
 * be read and compared without running anything, as those steps only query.
 */
#include "td-store/pg/migrate.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace td::store {

// --- checksum -------------------------------------------------------------------

std::string normalize_migration_text(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  // Set when white space or a comment has been skipped but nothing written for it yet. A run of
  // both becomes one space, and at the start or end of the text it vanishes: "SELECT  1 -- x", a
  // newline and ";" give "SELECT 1 ;".
  bool separator = false;
  const auto n = sql.size();
  std::size_t i = 0;
  auto write_separator = [&] {
    if (separator && !out.empty()) out.push_back(' ');
    separator = false;
  };
  while (i < n) {
    const char c = sql[i];
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      auto eol = sql.find('\n', i);
      // Stops on the newline, not after it; the next round takes it as white space. A comment
      // without a newline ends the text.
      i = eol == std::string_view::npos ? n : eol;
      separator = true;
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      separator = true;
      continue;
    }
    // String literals are copied byte for byte, since white space or "--" inside them is data and
    // must change the checksum. A doubled quote, as in 'it''s', stays inside the literal instead
    // of ending it.
    if (c == '\'') {
      write_separator();
      out.push_back(c);
      ++i;
      while (i < n) {
        out.push_back(sql[i]);
        if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            out.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    // One character, decoded as UTF-8 to recognise Unicode white space;
    // bytes that are not UTF-8 are copied as they are.
    std::int32_t at = static_cast<std::int32_t>(i);
    UChar32 cp;
    // U8_NEXT moves at past the character and sets cp negative for malformed input, so such bytes
    // fall to the copying branch.
    U8_NEXT(reinterpret_cast<const uint8_t*>(sql.data()), at, static_cast<std::int32_t>(n), cp);
    if (cp >= 0 && u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)) {
      separator = true;
    } else {
      write_separator();
      out.append(sql.substr(i, static_cast<std::size_t>(at) - i));
    }
    i = static_cast<std::size_t>(at);
  }
  return out;
}

// SHA-256 of the normalized text as 64 lower-case hex digits. Reformatting or editing comments in
// an applied migration keeps its checksum, and so does changing a directive, because directives
// are comments. Any change to the normalization rules can alter the checksums compared with stored
// rows.
std::string migration_checksum(std::string_view sql) {
  std::string text = normalize_migration_text(sql);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    out.push_back(hex[digest[k] >> 4]);
    out.push_back(hex[digest[k] & 15]);
  }
  return out;
}

// --- directives -------------------------------------------------------------------

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The words of every directive among the leading comment lines.
std::set<std::string_view> directive_words(std::string_view sql) {
  // The words are views into sql, so the set must not outlive that text.
  std::set<std::string_view> words;
  while (!sql.empty()) {
    auto eol = sql.find('\n');
    std::string_view line = sql.substr(0, eol);
    sql = eol == std::string_view::npos ? std::string_view() : sql.substr(eol + 1);
    // The first line that does not begin with "--" ends the search, even if it is blank or an
    // indented comment. Directives further down have no effect.
    if (line.size() < 2 || line.substr(0, 2) != "--") break;
    std::string_view text = trim(line.substr(2));
    constexpr std::string_view tag = "migrate:";
    if (!text.starts_with(tag)) continue;
    text.remove_prefix(tag.size());
    // One line may carry several words: "-- migrate: compatible no-transaction" yields two.
    while (true) {
      text = trim(text);
      if (text.empty()) break;
      auto end = std::find_if(text.begin(), text.end(), is_blank) - text.begin();
      words.insert(text.substr(0, static_cast<std::size_t>(end)));
      text.remove_prefix(static_cast<std::size_t>(end));
    }
  }
  return words;
}

}  // namespace

bool is_compatible(const Migration& migration) {
  return directive_words(migration.sql).contains("compatible");
}

// A transaction is the default; a migration opts out with the no-transaction directive, for
// statements PostgreSQL rejects inside a transaction block, such as CREATE INDEX CONCURRENTLY.
bool uses_transaction(const Migration& migration) {
  return !directive_words(migration.sql).contains("no-transaction");
}

// --- ledger -----------------------------------------------------------------------

StoreResult<AppliedMigration> decode_applied_migration_row(const Row& row) {
  RowReader r(row);
  AppliedMigration m;
  m.version = r.get<std::int64_t>("version");
  m.name = r.get<std::string>("name");
  m.checksum = r.get<std::string>("checksum");
  m.compatible = r.get<bool>("compatible");
  m.applied_at = r.get<Timestamp>("applied_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return m;
}

namespace {
// Versions are compared as signed 64-bit values because the ledger column is a bigint. The result
// points into the span, or is null if the version is absent.
const Migration* find_migration(std::span<const Migration> migrations, std::int64_t version) {
  for (const auto& m : migrations)
    if (static_cast<std::int64_t>(m.version) == version) return &m;
  return nullptr;
}

std::uint64_t latest_version(std::span<const Migration> migrations) {
  std::uint64_t latest = 0;
  for (const auto& m : migrations) latest = std::max(latest, m.version);
  return latest;
}
}  // namespace

// With migrations 1, 2, 3 and rows 1, 4, applied is 1, unknown is 4 and pending is 2, 3. Applied
// and unknown come out in version order, but pending keeps the order of the span, which is
// therefore the order in which migrations run.
MigrationStatus migration_status(std::vector<AppliedMigration> rows,
                                 std::span<const Migration> migrations) {
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.version < b.version; });
  MigrationStatus status;
  std::set<std::int64_t> applied;
  for (auto& row : rows) {
    if (find_migration(migrations, row.version)) {
      applied.insert(row.version);
      status.applied.push_back(std::move(row));
    } else {
      status.unknown.push_back(std::move(row));
    }
  }
  for (const auto& m : migrations)
    if (!applied.contains(static_cast<std::int64_t>(m.version))) status.pending.push_back(m);
  return status;
}

StoreResult<MigrationStatus> read_migration_ledger(Connection& conn,
                                                   std::span<const Migration> migrations) {
  // to_regclass gives null for a missing table instead of an error, so a database without a ledger
  // reads as having no rows and every migration is pending.
  auto exists =
      conn.query_value<bool>("SELECT to_regclass('public.taldrin_migrations') IS NOT NULL");
  if (!exists) return store_fail(std::move(exists.error()));
  std::vector<AppliedMigration> rows;
  if (*exists) {
    auto result = conn.query(
        "SELECT version, name, checksum, compatible, applied_at FROM public.taldrin_migrations "
        "ORDER BY version");
    if (!result) return store_fail(std::move(result.error()));
    for (const auto& row : *result) {
      auto m = decode_applied_migration_row(row);
      if (!m) return store_fail(std::move(m.error()));
      rows.push_back(std::move(*m));
    }
  }
  return migration_status(std::move(rows), migrations);
}

// Unknown rows alone are accepted if each was recorded as compatible: an older binary may then
// work with a newer database. The flag comes from the ledger row, since the binary has no text for
// that migration.
StoreResult<void> compare_migration_ledger(const MigrationStatus& status,
                                           std::span<const Migration> migrations) {
  for (const auto& row : status.applied) {
    const Migration* m = find_migration(migrations, row.version);
    if (m && migration_checksum(m->sql) != row.checksum) {
      return store_fail(StoreError::internal(
          fmt::format("migration {} ({}) changed after it was applied", m->version, m->name)));
    }
  }
  // The row that blocks this program names itself in the message, so the
  // version and the name always belong together.
  for (const auto& row : status.unknown) {
    if (!row.compatible) {
      return store_fail(StoreError::internal(fmt::format(
          "the database is at migration {} ({}), which this binary (latest {}) does not know "
          "and which is not compatible with older binaries: upgrade the binary",
          row.version, row.name, latest_version(migrations))));
    }
  }
  // Reached only when the unknown rows are compatible. Rows 1, 3 against migrations 1, 2 end here.
  if (!status.unknown.empty() && !status.pending.empty()) {
    return store_fail(StoreError::internal(
        "the database has migrations this binary does not know while missing some of its own: "
        "it was migrated by another branch"));
  }
  return {};
}

// --- runner -------------------------------------------------------------------------

namespace {

constexpr std::string_view create_ledger =
    "CREATE TABLE IF NOT EXISTS public.taldrin_migrations ("
    "version bigint PRIMARY KEY, "
    "name text NOT NULL, "
    "checksum text NOT NULL, "
    "compatible boolean NOT NULL DEFAULT false, "
    "applied_at timestamptz NOT NULL DEFAULT now())";

constexpr std::string_view insert_ledger_row =
    "INSERT INTO public.taldrin_migrations (version, name, checksum, compatible) "
    "VALUES ($1, $2, $3, $4)";

// Only the message gains the version and name; the SQLSTATE and the other fields stay as they
// were.
StoreError migration_failure_context(const Migration& m, StoreError e) {
  e.message = fmt::format("migration {} ({}): {}", m.version, m.name, e.message);
  return e;
}

StoreResult<void> record(Connection& conn, const Migration& m) {
  auto r = conn.execute(insert_ledger_row, static_cast<std::int64_t>(m.version),
                        std::string(m.name), migration_checksum(m.sql), is_compatible(m));
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// The script and its ledger row commit together, so a failure before COMMIT leaves neither behind.
StoreResult<void> apply_in_transaction(Connection& conn, const Migration& m) {
  if (auto r = conn.run_script("BEGIN"); !r) return r;
  auto body = [&]() -> StoreResult<void> {
    // The last argument, true, limits the setting to this transaction, so it needs no reset.
    if (auto r = conn.query("SELECT set_config('taldrin.scope', 'platform', true)"); !r)
      return store_fail(std::move(r.error()));
    if (auto r = conn.run_script(m.sql); !r)
      return store_fail(migration_failure_context(m, r.error()));
    if (auto r = record(conn, m); !r) return r;
    return conn.run_script("COMMIT");
  }();
  // Rolls back only if the connection still works and is not idle. The result of ROLLBACK is
  // dropped so that the caller gets the original error.
  if (!body && !conn.broken() && !conn.idle()) (void)conn.run_script("ROLLBACK");
  return body;
}

StoreResult<void> apply_outside_transaction(Connection& conn, const Migration& m) {
  // With false the setting lasts for the session, so it has to be put back by hand.
  if (auto r = conn.query("SELECT set_config('taldrin.scope', 'platform', false)"); !r)
    return store_fail(std::move(r.error()));
  auto text = conn.run_script(m.sql);
  // Runs before the script's result is checked, so a failed script does not leave the scope set on
  // the connection. If both fail, the script's error is reported.
  auto reset = conn.query("SELECT set_config('taldrin.scope', '', false)");
  if (!text) return store_fail(migration_failure_context(m, text.error()));
  if (!reset) return store_fail(std::move(reset.error()));
  // Written separately from the script: if this insert fails, the script's effects remain without
  // a row, and the next run finds the migration still pending.
  return record(conn, m);
}

// Expects the caller to hold the migration lock, so the ledger cannot change through another
// runner between reading it and applying. The first failure stops the loop; migrations committed
// before it stay applied and recorded.
StoreResult<std::vector<std::uint64_t>> run_locked(Connection& conn,
                                                   std::span<const Migration> migrations) {
  if (auto r = conn.run_script(create_ledger); !r) return store_fail(std::move(r.error()));
  auto status = read_migration_ledger(conn, migrations);
  if (!status) return store_fail(std::move(status.error()));
  if (auto r = compare_migration_ledger(*status, migrations); !r)
    return store_fail(std::move(r.error()));
  std::vector<std::uint64_t> applied;
  for (const auto& m : status->pending) {
    // Set again for each migration because an earlier script may have changed it for the session.
    if (auto r = conn.run_script("SET search_path = taldrin"); !r)
      return store_fail(std::move(r.error()));
    auto r =
        uses_transaction(m) ? apply_in_transaction(conn, m) : apply_outside_transaction(conn, m);
    if (!r) return store_fail(std::move(r.error()));
    applied.push_back(m.version);
  }
  if (auto r = conn.run_script("SET search_path = taldrin"); !r)
    return store_fail(std::move(r.error()));
  return applied;
}

}  // namespace

StoreResult<std::vector<std::uint64_t>> run_migrations(Connection& conn,
                                                       std::span<const Migration> migrations) {
  // A session-level lock, not tied to a transaction, so it holds across the separate commits of
  // the migrations. A second runner waits here, then reads the ledger the first one left.
  if (auto r = conn.query("SELECT pg_advisory_lock($1)", MIGRATION_LOCK_KEY); !r)
    return store_fail(std::move(r.error()));
  // The result is kept, not returned at once, so the unlock also runs after a failed migration.
  auto result = run_locked(conn, migrations);
  if (auto r = conn.query("SELECT pg_advisory_unlock($1)", MIGRATION_LOCK_KEY); !r)
    return store_fail(std::move(r.error()));
  return result;
}

}  // namespace td::store
