// The schema as the migrations build it: applied in order on an empty
// database as the ordinary application role, checked against the catalog,
// row-level security exercised on every tenant table, and the data
// conversions run over rows of the old shape.

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "td-store/pg/migrations.hpp"
#include "testing/pg_fixture.hpp"

namespace td::store {
namespace {

using Row = std::vector<std::optional<std::string>>;

// A thin libpq session for the test: every failure becomes an exception
// carrying PostgreSQL's message and SQLSTATE.
class Session {
 public:
  // Keeps the violated constraint beside the SQLSTATE, so a test can tell which rule refused a
  // statement. Either string is empty when the server sent none. As it derives from runtime_error,
  // code that catches std::exception still gets the message.
  struct Failure : std::runtime_error {
    Failure(const std::string& msg, std::string state, std::string constraint_name)
        : std::runtime_error(msg),
          sqlstate(std::move(state)),
          constraint(std::move(constraint_name)) {}
    std::string sqlstate;
    std::string constraint;
  };

  // PQconnectdb hands back a connection object even when connecting failed, so the status has to
  // be asked for. conn_ owns the object by then, and the throw below still releases it.
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn_.get()));
    }
  }

  // Runs one or more statements (simple query protocol), or one statement
  // with text parameters, and returns the rows of the last result.
  std::vector<Row> run(std::string_view sql, const std::vector<std::string>& params = {}) {
    // The pointers lead into the strings of params, which outlive the call. They are read as C
    // strings, so a parameter ends at its first zero byte.
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // libpq needs a terminated string, which a string_view does not promise, so the text is
    // copied.
    std::string text(sql);
    // PQexec takes several statements separated by semicolons and returns the last result;
    // PQexecParams takes exactly one statement. A caller that passes parameters must therefore not
    // join statements. Without a BEGIN of their own, the statements of one PQexec call share one
    // implicit transaction. The null type list leaves parameter types to the server, and the final
    // 0 asks for results as text.
    PGresult* raw = params.empty()
                        ? PQexec(conn_.get(), text.c_str())
                        : PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                                       nullptr, values.data(), nullptr, nullptr, 0);
    // Owned from here on, so the throw below releases the result as well.
    std::unique_ptr<PGresult, decltype(&PQclear)> r(raw, &PQclear);
    auto st = PQresultStatus(r.get());
    // Every other status counts as a failure, also that of a text with no statement in it.
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      // Both fields are null when the server did not send them, and a std::string must not be
      // built from a null pointer.
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      const char* constraint = PQresultErrorField(r.get(), PG_DIAG_CONSTRAINT_NAME);
      throw Failure(PQresultErrorMessage(r.get()), state ? state : "",
                    constraint ? constraint : "");
    }
    // A command that returns no rows, such as a plain INSERT, has zero tuples and yields an empty
    // vector.
    std::vector<Row> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Row row;
      for (int j = 0; j < PQnfields(r.get()); ++j) {
        // PQgetvalue gives an empty string for NULL too, so NULL is asked for separately to keep
        // it apart from ''.
        if (PQgetisnull(r.get(), i, j)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(PQgetvalue(r.get(), i, j));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // The single value of a one-row, one-column answer ("" for NULL).
  std::string value(std::string_view sql, const std::vector<std::string>& params = {}) {
    // Any other shape throws, so a query that unexpectedly finds no row or two rows cannot pass
    // for an empty value. Where NULL and '' must be told apart, use run().
    auto rows = run(sql, params);
    if (rows.size() != 1 || rows[0].size() != 1) {
      throw std::runtime_error("expected one value from: " + std::string(sql));
    }
    return rows[0][0].value_or("");
  }

  // SQLSTATE of the failure of `sql`, or "" when it succeeds.
  std::string failure_of(std::string_view sql, const std::vector<std::string>& params = {}) {
    // Only failures reported for the statement are caught here. Inside an explicit transaction a
    // failure leaves that transaction aborted, so the caller has to roll back, fully or to a
    // savepoint, before it sends anything else.
    try {
      run(sql, params);
      return "";
    } catch (const Failure& f) {
      // The question mark keeps a failure without an SQLSTATE apart from success, which is the
      // empty string.
      return f.sqlstate.empty() ? "?" : f.sqlstate;
    }
  }

 private:
  // PQfinish as the deleter closes the connection together with the session.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};

 public:
  // The session can be moved but not copied, since two owners would close the same connection
  // twice. migrated_db needs the move to hand its session to the caller.
  Session(Session&&) = default;
};

// Whether a migration text asks to run outside a transaction: a leading
// comment line of the form "-- migrate: ... no-transaction ...".
bool runs_outside_transaction(std::string_view sql) {
  // Only the unbroken block of comment lines at the top is searched. The first line that does not
  // begin with two dashes ends it, even an empty one, so a directive further down has no effect.
  std::size_t pos = 0;
  while (pos < sql.size()) {
    std::size_t end = sql.find('\n', pos);
    // A last line without a newline is read as well: with npos the substring runs to the end of
    // the text.
    std::string_view line = sql.substr(pos, end == std::string_view::npos ? sql.npos : end - pos);
    if (line.size() < 2 || line.substr(0, 2) != "--") break;
    std::string_view rest = line.substr(2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Blanks after the dashes are skipped, but the keyword must match exactly, colon included. Its
    // eight characters are removed before the words are read.
    if (rest.starts_with("migrate:")) {
      rest.remove_prefix(8);
      std::size_t w = 0;
      // Cuts the rest of the line into words and compares whole words. In "-- migrate:
      // no-transaction compatible" the first word matches; in "-- migrate: compatible" none does,
      // and a longer word that merely begins with no-transaction would not match either. A
      // carriage return counts as a blank, so line endings of either kind work.
      while (w < rest.size()) {
        while (w < rest.size() && (rest[w] == ' ' || rest[w] == '\t' || rest[w] == '\r')) ++w;
        std::size_t e = w;
        while (e < rest.size() && rest[e] != ' ' && rest[e] != '\t' && rest[e] != '\r') ++e;
        if (rest.substr(w, e - w) == "no-transaction") return true;
        // After trailing blanks the word is empty and both positions stand at the end of the line,
        // so the loop stops.
        w = e;
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// Applies the migrations with from < version <= to, in list order, the way
// the runner does: search path first, then the text in a platform-scoped
// transaction (or with a session-wide scope for a no-transaction one).
void apply_migrations(Session& db, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) {
  for (const auto& m : MIGRATIONS) {
    // from is excluded and to is included: apply_migrations(db, 5, 6) runs migration 6 alone on a
    // database that stands at 5.
    if (m.version <= from || m.version > to) continue;
    // Goes in front of any error, because the server's message alone would not tell which
    // migration failed.
    std::string context =
        "migration " + std::to_string(m.version) + " (" + std::string(m.name) + "): ";
    try {
      // Set again for each migration. Migration 9 does not set the path itself and depends on this
      // line.
      db.run("SET search_path = taldrin");
      if (runs_outside_transaction(m.sql)) {
        // The false makes the setting last for the session, as there is no surrounding transaction
        // to end it. It is therefore cleared on both ways out; left in place, later statements on
        // this session would still see the rows of all tenants.
        db.run("SELECT set_config('taldrin.scope', 'platform', false)");
        try {
          db.run(m.sql);
        } catch (...) {
          db.run("SELECT set_config('taldrin.scope', '', false)");
          throw;
        }
        db.run("SELECT set_config('taldrin.scope', '', false)");
      } else {
        db.run("BEGIN");
        try {
          // The true ties the scope to this transaction, so COMMIT and ROLLBACK both end it. A
          // conversion needs the scope: row security is forced on the tenant tables, even for the
          // role that owns them, and without a tenant or this scope it would find no rows to
          // convert.
          db.run("SELECT set_config('taldrin.scope', 'platform', true)");
          db.run(m.sql);
          db.run("COMMIT");
        } catch (...) {
          // After an error the server refuses further statements until the transaction is rolled
          // back, so this leaves the session usable.
          db.run("ROLLBACK");
          throw;
        }
      }
    } catch (const std::exception& e) {
      // The new exception is a plain runtime_error: the message survives, while the separate
      // SQLSTATE and constraint of a Failure do not.
      throw std::runtime_error(context + e.what());
    }
  }
  // Stays in force after the last migration, so the tests can name tables without the schema, even
  // if no migration was in range.
  db.run("SET search_path = taldrin");
}

// A fresh database migrated up to `to`, and a td_app session on it.
struct MigratedDb {
  // Declared before the session, so on destruction the session closes first and the database
  // object goes last. Callers bind both for that reason, even when they use only the session.
  td::testing::TestDatabase db;
  Session app;
};

// Without an argument the whole list is applied. The conversion tests pass the version just before
// the one they examine, fill in rows of the old shape, and then apply that single migration.
MigratedDb migrated_db(std::uint64_t to = UINT64_MAX) {
  auto db = td::testing::fresh_database();
  Session app(db.app_conninfo);
  apply_migrations(app, 0, to);
  return {std::move(db), std::move(app)};
}

// Collects the first column of a result. Duplicates fall together and NULL becomes an empty
// string; a row without columns makes at() throw.
std::set<std::string> column_set(const std::vector<Row>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.at(0).value_or(""));
  return out;
}

// ---------------------------------------------------------------------------
// The list of migrations

TEST(SchemaMigrations, ListHasTheReleasedVersionsNamesAndDirectives) {
  // A literal copy of what the list has to say. A new migration needs a new line here, and a
  // change to the version, name or directive of an existing one fails the test.
  struct Expected {
    std::uint64_t version;
    const char* name;
    const char* directive;  // first line, or nullptr: none
  };
  // The versions go from 1 straight to 3, so a version cannot be derived from its position;
  // entries are matched by index and their version is compared like any other field.
  const Expected expected[] = {
      {1, "schema", nullptr},
      {3, "mcp", "-- migrate: compatible"},
      {4, "grafana_connection", "-- migrate: compatible"},
      {5, "staged_secret_value", "-- migrate: compatible"},
      {6, "elastic_input_outputs", "-- migrate: compatible"},
      {7, "agent_session", nullptr},
      {8, "pipeline_attachment", "-- migrate: compatible"},
      {9, "host_name_case", nullptr},
      {10, "alloy_kind", "-- migrate: no-transaction compatible"},
      {11, "alloy", "-- migrate: compatible"},
      {12, "tests", nullptr},
      {13, "suite_runs", "-- migrate: compatible"},
      {14, "test_structure", "-- migrate: compatible"},
      {15, "test_evidence_mode", nullptr},
      {16, "test_run_params", "-- migrate: compatible"},
      {17, "suite_enterprise", "-- migrate: compatible"},
      {18, "testing_phase2", "-- migrate: compatible"},
      {19, "catalog_minor_tracks", "-- migrate: compatible"},
      {20, "runner_drain", "-- migrate: compatible"},
      {21, "desktop_trust", "-- migrate: compatible"},
      {22, "live_view", "-- migrate: compatible"},
      {23, "host_availability", "-- migrate: compatible"},
      {24, "audit_hashed_form", "-- migrate: compatible"},
      {25, "idempotency_body_withheld", "-- migrate: compatible"},
      {26, "agent_instance_fillfactor", "-- migrate: compatible"},
      {27, "access_lookup_indexes", "-- migrate: compatible"},
      {28, "agent_list_order", "-- migrate: compatible"},
      {29, "serving_notices", "-- migrate: compatible"},
      {30, "agent_count", "-- migrate: compatible"},
      {31, "idempotency_digest_key", "-- migrate: compatible"},
      {32, "operation_outcome_text", nullptr},
      {33, "connection_run_payload", "-- migrate: compatible"},
      {34, "audit_details_text", nullptr},
      {35, "agent_values_text", nullptr},
      {36, "management_values_text", nullptr},
      {37, "catalog_bundle_contents_text", nullptr},
      {38, "operation_turns", "-- migrate: compatible"},
      {39, "connection_run_payload_held", nullptr},
      {40, "host_name_folded", "-- migrate: compatible"},
  };
  auto list = MIGRATIONS;
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(list.size(), std::size(expected));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    SCOPED_TRACE("migration " + std::to_string(m.version));
    EXPECT_EQ(m.version, expected[i].version);
    EXPECT_EQ(m.name, expected[i].name);
    // The directive has to be the very first line and is compared in full. For a text without any
    // newline the substring is the whole text.
    std::string_view first_line = m.sql.substr(0, m.sql.find('\n'));
    if (expected[i].directive) {
      EXPECT_EQ(first_line, expected[i].directive);
    } else {
      // Where no directive is expected, the keyword may not occur anywhere in the text, so one
      // that slipped below the first line is noticed too.
      EXPECT_EQ(m.sql.find("migrate:"), std::string_view::npos);
    }
    // Checks the parser above against the real texts: it must say yes for version 10 and no for
    // all others in the list.
    EXPECT_EQ(runs_outside_transaction(m.sql), m.version == 10);
    // Each text sets its own search path, except the two that must not
    // depend on it (9 leaves it to the runner, 10 names the schema).
    bool sets_path = m.sql.find("SET search_path = taldrin;") != std::string_view::npos;
    EXPECT_EQ(sets_path, m.version != 9 && m.version != 10);
  }
}

// ---------------------------------------------------------------------------
// The final schema, read back from the catalog

class FinalSchema : public ::testing::Test {
 protected:
  // Applying the whole list is slow compared with reading the catalog, so one database serves all
  // tests of this fixture. They share the session as well, so a test here must not leave an open
  // transaction or a changed schema behind.
  static void SetUpTestSuite() {
    auto db = td::testing::fresh_database();
    session_ = new Session(db.app_conninfo);
    apply_migrations(*session_);
  }
  static void TearDownTestSuite() {
    // If the setup failed before it made the session, this deletes a null pointer, which does
    // nothing.
    delete session_;
    session_ = nullptr;
  }
  static Session& db() { return *session_; }
  // Made in SetUpTestSuite and freed in TearDownTestSuite; in between, db() may dereference it
  // without a check.
  static inline Session* session_ = nullptr;
};

// The complete set of 84 tables. It is compared for equality, so a migration that adds, drops or
// renames a table has to change this set as well.
const std::set<std::string> kTables = {
    // tenancy, installation and operations
    "tenant", "tenant_counter", "installation", "controller_shard", "operation", "idempotency_key",
    "idempotency_digest_key", "blob_delete",
    // identity and access
    "app_user", "tenant_member", "team", "team_member", "service_account", "role_binding",
    "api_token", "web_session", "oauth_client", "oauth_request", "oauth_grant",
    // spec revisions and change sets
    "spec_blob", "spec_revision", "spec_object", "change_set", "change_set_file",
    "change_set_impact", "change_set_review", "staged_secret_value",
    // artifacts, releases, rollouts, pins and workloads
    "artifact", "artifact_validation", "release", "rollout", "rollout_stage", "rollout_assignment",
    "pin", "workload", "target_set_version",
    // hosts, enrollment and connectors
    "host", "host_label", "network_zone", "enrollment_token", "trust_anchor", "connector",
    // agent instances and their state
    "agent_instance", "class_default", "class_served", "agent_status_event", "agent_log_entry",
    "agent_component", "agent_action", "agent_diagnostics", "agent_diagnostics_chunk",
    "agent_session", "tap_sample", "agent_count",
    // secrets and audit
    "secret_key", "tenant_key", "sealed_value", "secret_version", "secret_delivery", "audit_event",
    "platform_audit_event", "audit_sink",
    // connections and directory
    "connection", "connection_label_key", "connection_run", "connection_record", "directory_link",
    "directory_pending_member", "grafana_cloud_resource",
    // tests, suites and monitors
    "test_run", "test_run_receipt", "monitor_state", "test_evidence", "suite_run", "suite_run_case",
    "suite_schedule_state",
    // explorations, live views, catalog and assistant
    "explore_session", "explore_request", "live_view", "catalog_bundle", "plugin_schema",
    "llm_provider", "chat", "chat_row"};

// The 12 tables without row security; the other 72 of kTables must have it. platform_audit_event
// is listed although it has a tenant_id column. A new table without that column has to be added
// here, or the isolation test fails.
const std::set<std::string> kInstallationWide = {
    "tenant",         "installation",  "controller_shard",
    "app_user",       "web_session",   "secret_key",
    "catalog_bundle", "plugin_schema", "platform_audit_event",
    "blob_delete",    "oauth_client",  "idempotency_digest_key"};

TEST_F(FinalSchema, HasExactlyTheTablesEachWithAComment) {
  // Kind 'r' stands for ordinary tables, so indexes, sequences and views stay out of the
  // comparison. obj_description yields NULL for a table that has no comment.
  auto rows = db().run(
      "SELECT c.relname, obj_description(c.oid, 'pg_class') FROM pg_class c "
      "WHERE c.relnamespace = 'taldrin'::regnamespace AND c.relkind = 'r' ORDER BY 1");
  EXPECT_EQ(column_set(rows), kTables);
  for (const auto& r : rows) {
    EXPECT_TRUE(r[1].has_value() && !r[1]->empty()) << *r[0] << " has no comment";
  }
  EXPECT_TRUE(db().value("SELECT obj_description('taldrin'::regnamespace, 'pg_namespace')")
                  .starts_with("Spec (immutable revisions, edited through change sets) and state "
                               "(inventory, agents, delivery, audit)."));
  // Persistence "u" means unlogged: changes to live_view are not written to the write-ahead log,
  // and the table is emptied after a server crash.
  EXPECT_EQ(
      db().value("SELECT relpersistence FROM pg_class WHERE oid = 'taldrin.live_view'::regclass"),
      "u");
}

TEST_F(FinalSchema, EveryTenantTableHasForcedTenantIsolation) {
  // One row per table: its name, whether row security is on, whether it is forced, the number of
  // policies, their full text, and whether there is a tenant_id column. Forcing matters because
  // the role that ran the migrations owns the tables, and PostgreSQL exempts an owner from
  // policies unless they are forced. Dropped columns keep a row in pg_attribute and have to be
  // filtered out.
  auto rows = db().run(
      "SELECT c.relname, c.relrowsecurity, c.relforcerowsecurity, "
      "  (SELECT count(*) FROM pg_policy p WHERE p.polrelid = c.oid), "
      "  (SELECT string_agg(p.polname || '|' || p.polcmd::text || '|' || p.polpermissive::text || '|' || "
      "      p.polroles::text || '|' || pg_get_expr(p.polqual, p.polrelid) || '|' || "
      "      coalesce(pg_get_expr(p.polwithcheck, p.polrelid), '-'), ',') "
      "   FROM pg_policy p WHERE p.polrelid = c.oid), "
      "  EXISTS (SELECT 1 FROM pg_attribute a WHERE a.attrelid = c.oid "
      "          AND a.attname = 'tenant_id' AND NOT a.attisdropped) "
      "FROM pg_class c WHERE c.relnamespace = 'taldrin'::regnamespace AND c.relkind = 'r'");
  int protected_tables = 0;
  std::set<std::string> policies;
  for (const auto& r : rows) {
    const std::string& table = *r[0];
    bool has_tenant = *r[5] == "t";
    // The one table with a tenant_id column that is not held to the tenant policy.
    bool expect_rls = has_tenant && table != "platform_audit_event";
    SCOPED_TRACE(table);
    // Ties the catalog to the list kept by hand, in both directions: a protected table may not be
    // listed, and an unprotected one may not be left out.
    EXPECT_EQ(expect_rls, !kInstallationWide.contains(table));
    EXPECT_EQ(*r[1] == "t", expect_rls);
    EXPECT_EQ(*r[2] == "t", expect_rls);
    EXPECT_EQ(*r[3], expect_rls ? "1" : "0");
    if (expect_rls) {
      ++protected_tables;
      // Equal texts fall together in the set, so a size of 1 afterwards means that all the
      // protected tables share one policy, word for word.
      policies.insert(r[4].value_or(""));
    }
  }
  EXPECT_EQ(protected_tables, 72);
  // One policy text for all: permissive, all commands, all roles, no
  // separate check expression.
  ASSERT_EQ(policies.size(), 1u);
  // The {0} in the role list means PUBLIC. current_setting with true gives NULL for an unknown
  // setting instead of an error, and NULLIF turns an empty one into NULL, because casting '' to
  // uuid would fail. A comparison with NULL is not true, so no row is shown. The dash marks an
  // absent check expression, in which case PostgreSQL applies the same condition to rows being
  // written.
  EXPECT_EQ(
      *policies.begin(),
      "tenant_isolation|*|true|{0}|((tenant_id = (NULLIF(current_setting('taldrin.tenant'::text, "
      "true), ''::text))::uuid) OR (current_setting('taldrin.scope'::text, true) = "
      "'platform'::text))|-");
}

TEST_F(FinalSchema, EnumTypesHaveTheirValuesInOrder) {
  // The order counts as much as the values, because PostgreSQL compares enum values by their
  // position. In label_source the position is the precedence, with agent lowest and manual
  // highest. The maps are compared whole, so a new enum type has to be added here too.
  const std::map<std::string, std::string> expected = {
      {"tenant_state", "active,suspended,deleting"},
      {"role_name", "viewer,author,approver,operator,secret-admin,admin"},
      {"host_kind", "server,client,pod"},
      {"label_source", "agent,zone,enrollment,inventory,placement,manual"},
      {"agent_kind", "telegraf,elastic-agent,taldrin-agent,vector,logstash,alloy"},
      {"change_set_state", "draft,in_review,merged,closed"},
      {"agent_health", "pending,healthy,degraded,failed,not_reporting"},
      {"agent_sync", "in_sync,updating,out_of_sync,render_error"},
      {"assurance", "low,high"},
      {"rollout_state", "running,paused,halted,completed,aborted"},
      {"rollout_stage_state", "pending,running,passed,breached,skipped"},
      {"operation_state", "queued,running,succeeded,failed"},
      {"test_result", "passed,failed,error"},
      {"connection_kind", "inventory,directory,vault,cyberark,git,grafana-cloud,infoblox,grafana"},
      {"connection_run_state", "applied,held,discarded,replaced,failed"},
      {"suite_run_state", "queued,running,cancelling,finished"},
      {"suite_case_state", "queued,dispatched,running,cancelling,finished"},
      {"suite_result", "passed,failed,error,cancelled,unknown"},
      {"host_availability", "always_on,intermittent"},
  };
  // Sorted by enumsortorder, not by name, since a value added later can be placed between existing
  // ones.
  auto rows = db().run(
      "SELECT t.typname, string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) "
      "FROM pg_type t JOIN pg_enum e ON e.enumtypid = t.oid "
      "WHERE t.typnamespace = 'taldrin'::regnamespace GROUP BY t.typname");
  std::map<std::string, std::string> actual;
  for (const auto& r : rows) actual[*r[0]] = *r[1];
  EXPECT_EQ(actual, expected);

  EXPECT_EQ(db().value("SELECT obj_description('taldrin.label_source'::regtype, 'pg_type')"),
            "in ascending precedence: a higher source wins per label key");
  EXPECT_EQ(db().value("SELECT obj_description('taldrin.assurance'::regtype, 'pg_type')"),
            "high: a bound client certificate");
}

// A selection: other constraints may exist without failing this test. PostgreSQL numbers unnamed
// checks as they are created, as in app_user_check1, so inserting a check before others in a
// migration can shift the names. It also cuts generated names to 63 bytes, which is why the key of
// role_binding ends in scope_kind_scop_key. The list expects the names that a failed statement
// reports, and the rule tests below compare those same names.
TEST_F(FinalSchema, ConstraintsCarryTheirNames) {
  // (table, constraint, kind: p primary, u unique, c check, f foreign key)
  const std::vector<std::tuple<std::string, std::string, char>> expected = {
      {"tenant", "tenant_slug_check", 'c'},
      {"installation", "installation_id_check", 'c'},
      {"operation", "operation_check2", 'c'},
      {"idempotency_key", "idempotency_key_principal_id_tenant_id_key_key", 'u'},
      {"app_user", "app_user_check1", 'c'},
      {"team", "team_ldap_connection", 'c'},
      {"team", "team_tenant_id_connection_id_fkey", 'f'},
      {"service_account", "service_account_tenant_id_owner_team_id_fkey", 'f'},
      {"role_binding", "role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key", 'u'},
      {"role_binding", "role_binding_check2", 'c'},
      {"oauth_request", "oauth_request_client_id_fkey", 'f'},
      {"oauth_grant", "oauth_grant_refresh_hash_key", 'u'},
      {"spec_object", "spec_object_check2", 'c'},
      {"spec_object", "spec_object_check3", 'c'},
      {"change_set", "change_set_check1", 'c'},
      {"change_set_impact", "change_set_impact_tenant_id_after_artifact_fkey", 'f'},
      {"staged_secret_value", "staged_secret_value_tenant_id_value_id_fkey", 'f'},
      {"release", "release_tenant_id_rollout_id_fkey", 'f'},
      {"rollout_stage", "rollout_stage_tenant_id_rollout_id_idx_key", 'u'},
      {"rollout_assignment", "rollout_assignment_tenant_id_rollout_id_stage_idx_fkey", 'f'},
      {"pin", "pin_check1", 'c'},
      {"workload", "workload_tenant_id_connector_id_fkey", 'f'},
      {"target_set_version", "target_set_version_run_id_fkey", 'f'},
      {"host", "host_tenant_id_name_key", 'u'},
      {"host_label", "host_label_value_check", 'c'},
      {"enrollment_token", "enrollment_token_connector_check", 'c'},
      {"connector", "connector_identity_check", 'c'},
      {"agent_instance", "agent_instance_drain_check", 'c'},
      {"agent_instance", "agent_instance_tenant_id_served_artifact_fkey", 'f'},
      {"agent_diagnostics_chunk", "agent_diagnostics_chunk_idx_check", 'c'},
      {"agent_session", "agent_session_pkey", 'p'},
      {"agent_session", "agent_session_tenant_id_id_key", 'u'},
      {"agent_session", "agent_session_finished_check", 'c'},
      {"agent_session", "agent_session_served_check", 'c'},
      {"agent_session", "agent_session_tenant_id_connector_id_fkey", 'f'},
      {"tap_sample", "tap_sample_tenant_id_session_id_fkey", 'f'},
      {"tenant_key", "tenant_key_kek", 'c'},
      {"secret_version", "secret_version_tenant_id_connection_id_fkey", 'f'},
      {"secret_delivery", "secret_delivery_channel_check", 'c'},
      {"audit_event", "audit_event_actor_kind_check", 'c'},
      {"connection_run", "connection_run_check", 'c'},
      {"grafana_cloud_resource", "grafana_cloud_resource_check1", 'c'},
      {"test_run", "test_run_pkey", 'p'},
      {"test_run", "test_run_tenant_id_id_key", 'u'},
      {"test_run", "test_run_triggered_by_fkey", 'f'},
      {"test_run_receipt", "test_run_receipt_pkey", 'p'},
      {"monitor_state", "monitor_state_pkey", 'p'},
      {"monitor_state", "monitor_state_tenant_id_last_failed_run_id_fkey", 'f'},
      {"test_evidence", "test_evidence_kind_check", 'c'},
      {"test_evidence", "test_evidence_tenant_id_run_id_fkey", 'f'},
      {"suite_run", "suite_run_requested_by_check", 'c'},
      {"suite_run", "suite_run_evidence_check", 'c'},
      {"suite_run_case", "suite_run_case_try_check", 'c'},
      {"suite_run_case", "suite_run_case_desktop_trust_check", 'c'},
      {"suite_schedule_state", "suite_schedule_state_tenant_id_fkey", 'f'},
      {"explore_session", "explore_session_target", 'c'},
      {"live_view", "live_view_target_key", 'u'},
      {"catalog_bundle", "catalog_bundle_agent_kind_version_key", 'u'},
      {"chat_row", "chat_row_key_check", 'c'},
  };
  auto rows = db().run(
      "SELECT c.relname, k.conname, k.contype FROM pg_constraint k "
      "JOIN pg_class c ON c.oid = k.conrelid WHERE c.relnamespace = 'taldrin'::regnamespace");
  std::set<std::tuple<std::string, std::string, char>> actual;
  // The constraint kind arrives as a text of one character, and the tuple holds just that
  // character.
  for (const auto& r : rows) actual.insert({*r[0], *r[1], (*r[2])[0]});
  for (const auto& e : expected) {
    EXPECT_TRUE(actual.contains(e)) << std::get<0>(e) << "." << std::get<1>(e);
  }
  // No name of a renamed table survives on a constraint or an index.
  for (const auto& r : db().run(
           "SELECT conname FROM pg_constraint WHERE connamespace = 'taldrin'::regnamespace "
           "UNION ALL SELECT relname FROM pg_class WHERE relnamespace = 'taldrin'::regnamespace")) {
    // Renaming a table in PostgreSQL leaves the names of its constraints and indexes as they were,
    // so each has to be renamed by itself. This finds one that was forgotten.
    EXPECT_FALSE(r[0]->starts_with("journey") || r[0]->starts_with("connector_session")) << *r[0];
  }
  // Unique constraints whose nulls are not distinct.
  EXPECT_EQ(db().value("SELECT string_agg(c.relname, ',' ORDER BY c.relname) FROM pg_index i "
                       "JOIN pg_class c ON c.oid = i.indexrelid "
                       "WHERE c.relnamespace = 'taldrin'::regnamespace AND i.indnullsnotdistinct"),
            "idempotency_key_principal_id_tenant_id_key_key,"
            "role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key");
  // Set-null actions that clear only some columns of a composite key.
  EXPECT_EQ(db().value("SELECT confdelsetcols::text FROM pg_constraint "
                       "WHERE conname = 'host_tenant_id_owner_team_id_fkey'"),
            "{5}");
}

// Again a selection. The fragments have to follow the form in which pg_get_indexdef prints a
// definition, with casts spelled out and predicates in parentheses, not the form written in the
// migration.
TEST_F(FinalSchema, IndexesCarryTheirNamesAndShapes) {
  // (index, table, unique, definition fragment)
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> expected = {
      {"operation_active", "operation", true, "WHERE (state = ANY"},
      {"operation_turn_caller", "operation", false, "WHERE (claimed_at IS NOT NULL)"},
      {"spec_object_current", "spec_object", true, "WHERE (valid_to IS NULL)"},
      {"spec_object_current_path", "spec_object", true, "(tenant_id, path)"},
      {"rollout_one_active", "rollout", true, "(tenant_id, agent_kind)"},
      {"connection_run_one_held", "connection_run", true, "COALESCE(target_set, ''::text)"},
      {"host_tenant_name_folded_key", "host", true, "(tenant_id, name_folded)"},
      {"host_labels_gin", "host", false, "USING gin (labels jsonb_path_ops)"},
      {"network_zone_cidr", "network_zone", false, "USING gist (cidr inet_ops)"},
      {"grafana_current_management", "grafana_cloud_resource", true, "WHERE current"},
      {"suite_run_case_try", "suite_run_case", true,
       "(tenant_id, run_id, phase, test_name, COALESCE(variant, ''::text), try)"},
      {"suite_run_case_queued", "suite_run_case", false, "(tenant_id, queued_at, seq)"},
      {"suite_run_unnotified", "suite_run", false, "notified_at IS NULL"},
      {"agent_session_finished", "agent_session", false, "(finished_at)"},
      {"agent_session_pending", "agent_session", false, "(tenant_id, connector_id, created_at)"},
      {"agent_session_served", "agent_session", false, "(tenant_id, agent_instance_id)"},
      {"test_run_test", "test_run", false, "(tenant_id, test_name, started_at DESC)"},
      {"test_run_result", "test_run", false, "'passed'::test_result"},
      {"test_run_monitor", "test_run", false, "WHERE (monitor_name IS NOT NULL)"},
      {"test_run_environment", "test_run", false, "(tenant_id, test_name, environment"},
      {"test_run_receipt_received", "test_run_receipt", false, "(received_at)"},
      {"agent_action_pending", "agent_action", false, "superseded_by IS NULL"},
      {"chat_row_key", "chat_row", false, "WHERE (key IS NOT NULL)"},
      {"role_binding_tenant_user", "role_binding", false, "(tenant_id, user_id)"},
      {"team_member_tenant_user", "team_member", false, "(tenant_id, user_id)"},
  };
  for (const auto& [index, table, unique, fragment] : expected) {
    SCOPED_TRACE(index);
    // The schema is part of the condition, because an index name is unique only within its schema.
    auto rows = db().run(
        "SELECT t.relname, i.indisunique, pg_get_indexdef(i.indexrelid) FROM pg_index i "
        "JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_class t ON t.oid = i.indrelid "
        "WHERE c.relnamespace = 'taldrin'::regnamespace AND c.relname = $1",
        {index});
    // Zero rows means that the index does not exist; stopping here keeps the accesses to rows[0]
    // valid.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], table);
    EXPECT_EQ(*rows[0][1] == "t", unique);
    // A substring is enough to pin the key columns or the predicate without repeating the whole
    // definition. The full text is printed on a mismatch.
    EXPECT_NE(rows[0][2]->find(fragment), std::string::npos) << *rows[0][2];
  }
  EXPECT_EQ(db().value("SELECT obj_description('taldrin.host_tenant_name_folded_key'::regclass, "
                       "'pg_class')"),
            "One host per tenant and case-insensitive host name.");
}

// Covers columns whose type, default or nullability has to come out of the migrations in a given
// form. Many of them are json and not jsonb: json keeps the text of a value as it was written,
// with its spacing and member order, while jsonb stores a normalized value.
TEST_F(FinalSchema, ColumnsChangedByLaterMigrationsHaveTheirFinalForm) {
  // (table, column, type, not null, default or "" for none, generated)
  const std::vector<std::tuple<std::string, std::string, std::string, bool, std::string, bool>>
      expected = {
          {"spec_object", "precedence", "bigint", false, "", false},
          {"agent_session", "connector_id", "uuid", false, "", false},
          {"agent_session", "ends_at", "timestamp with time zone", false, "", false},
          {"suite_run", "requested_by", "uuid", false, "", false},
          {"suite_run", "trigger", "text", true, "'manual'::text", false},
          {"suite_run_case", "try", "smallint", true, "1", false},
          {"suite_run_case", "phase", "text", true, "'case'::text", false},
          {"test_run", "test_name", "text", true, "", false},
          {"test_run", "result", "test_result", true, "", false},
          {"test_run", "soft_failures", "json", true, "'[]'::json", false},
          {"test_run", "steps", "json", true, "'[]'::json", false},
          {"test_run", "params", "json", false, "", false},
          {"spec_object", "selector", "json", false, "", false},
          {"connection", "config", "json", true, "'{}'::json", false},
          {"rollout_stage", "selector", "json", true, "", false},
          {"rollout_stage", "gate", "json", true, "'{}'::json", false},
          {"pin", "selector", "json", false, "", false},
          {"explore_request", "body", "json", true, "'{}'::json", false},
          {"explore_request", "answer", "json", false, "", false},
          {"plugin_schema", "schema", "json", true, "", false},
          {"plugin_schema", "ui_schema", "json", false, "", false},
          {"suite_run", "params", "json", true, "'{}'::json", false},
          {"suite_run_case", "params", "json", true, "'{}'::json", false},
          {"monitor_state", "monitor_name", "text", true, "", false},
          {"monitor_state", "test_name", "text", true, "", false},
          {"host", "availability", "host_availability", true, "'always_on'::host_availability",
           false},
          {"enrollment_token", "host_availability", "host_availability", true,
           "'always_on'::host_availability", false},
          {"agent_instance", "drained_by", "uuid", false, "", false},
          {"catalog_bundle", "catalog_revision", "integer", true, "1", false},
          {"catalog_bundle", "contents", "json", true, "", false},
          {"plugin_schema", "popular", "boolean", true, "false", false},
          {"connector", "assurance", "assurance", false, "", true},
          {"agent_instance", "assurance", "assurance", false, "", true},
          {"agent_status_event", "id", "bigint", true, "nextval", false},
      };
  for (const auto& [table, column, type, not_null, def, generated] : expected) {
    SCOPED_TRACE(table + "." + column);
    // An unknown table makes the cast to regclass fail with an error, while an unknown column
    // gives no row and stops at the size check. The left join keeps columns without a default,
    // whose last field is then NULL.
    auto rows = db().run(
        "SELECT format_type(a.atttypid, a.atttypmod), a.attnotnull, a.attgenerated, "
        "  pg_get_expr(d.adbin, d.adrelid) "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = ('taldrin.' || $1)::regclass AND a.attname = $2 AND NOT a.attisdropped",
        {table, column});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], type);
    EXPECT_EQ(*rows[0][1] == "t", not_null);
    // The catalog marks a stored generated column with "s" and leaves the field empty for an
    // ordinary one.
    EXPECT_EQ(*rows[0][2] == "s", generated);
    // PostgreSQL keeps the expression of a generated column in the same place as a default, so for
    // such a column an expression is normal and is not compared. For the others, an empty
    // expectation means there must be no default.
    if (generated || def.empty()) {
      EXPECT_TRUE(generated || !rows[0][3].has_value()) << *rows[0][3];
    } else {
      ASSERT_TRUE(rows[0][3].has_value());
      // Compared as a prefix, so that "nextval" is enough for agent_status_event.id without naming
      // its sequence.
      EXPECT_TRUE(rows[0][3]->starts_with(def)) << *rows[0][3];
    }
  }
}

// Runs migration 10 a second time on the finished schema. Because it runs outside a transaction, a
// run that is cut short is not rolled back by one, and the text has to stand being applied again.
TEST_F(FinalSchema, TheAlloyKindMigrationIsRepeatable) {
  for (const auto& m : MIGRATIONS) {
    if (m.version == 10) {
      EXPECT_NO_THROW(db().run(m.sql));
    }
  }
}

// Everything happens in one transaction that is rolled back at the end. Each statement is tried on
// top of the same seed rows, and the name of the violated constraint is compared, so a statement
// refused for a different reason than the expected one fails the test. Most rules are tried just
// inside or just outside their limit.
TEST(SchemaRules, ChecksAndKeysRefuseWhatTheyMust) {
  auto [fresh, db] = migrated_db();
  // The ids carry their own quotes because they are joined into SQL text; the statements with
  // several parts could not take parameters.
  const std::string t = "'0190a000-0000-7000-8000-00000000000a'";
  const std::string user = "'0190d000-0000-7000-8000-00000000000d'";
  const std::string host = "'0190e000-0000-7000-8000-00000000000e'";
  const std::string agent = "'0190f000-0000-7000-8000-00000000000f'";
  const std::string run = "'01910000-0000-7000-8000-000000000010'";
  const std::string conn = "'01910000-0000-7000-8000-000000000011'";
  const std::string chat = "'01910000-0000-7000-8000-000000000012'";
  db.run("BEGIN");
  // With the platform scope on, row security admits the rows of each tenant, and the constraints
  // are left as the rules under test.
  db.run("SELECT set_config('taldrin.scope', 'platform', true)");
  // Rows for the later statements to refer to: revision 1 for the suite runs, blob \x01 for spec
  // objects and suite cases, and host web1, whose name is tried again as WEB1 further down.
  db.run("INSERT INTO tenant (id, slug, display_name, shard) VALUES (" + t +
         ", 'a', 'A', 0);"
         "INSERT INTO app_user (id, issuer, subject, display_name) VALUES (" +
         user +
         ", 'local', 'u', 'U');"
         "INSERT INTO tenant_member (tenant_id, user_id, source) VALUES (" +
         t + ", " + user +
         ", 'local');"
         "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES (" +
         t +
         ", 1, sha256(''), 'Empty spec');"
         "INSERT INTO host (id, tenant_id, name) VALUES (" +
         host + ", " + t +
         ", 'web1');"
         "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) VALUES (" +
         agent + ", " + t + ", " + host +
         ", 'taldrin-agent', 'x');"
         "INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, request_hash, "
         "  queue_timeout_s) VALUES (" +
         run + ", " + t + ", 'revision', 1, " + user +
         ", '\\x00', 60);"
         "INSERT INTO spec_blob (tenant_id, hash, content) VALUES (" +
         t +
         ", '\\x01', '');"
         "INSERT INTO connection (id, tenant_id, name, kind) VALUES (" +
         conn + ", " + t +
         ", 'gc', 'grafana-cloud');"
         "INSERT INTO chat (id, tenant_id, owner_id) VALUES (" +
         chat + ", " + t + ", " + user + ");");

  // The prefix ends just before the value of variant, so each use adds that value and the closing
  // parenthesis. Two cases of the same run and test, one with NULL and one with '', collide,
  // because the index suite_run_case_try treats NULL as ''. The variants 'de' and 'en' can stand
  // side by side.
  const std::string suite_case =
      "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
      "script_hash, desktop, eligible, variant) VALUES (gen_random_uuid(), " +
      t + ", " + run + ", 'login', 'tests/login.toml', '\\x01', '\\x00', false, '{}', ";
  // Left open after the tenant. Each use supplies kind, name, path, blob hash, owner team, agent
  // kind, valid_from and valid_to, in that order. With valid_from and valid_to both 1 the object
  // would be valid for no revision, and spec_object_check3 refuses it.
  const std::string spec_object =
      "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, "
      "valid_from, valid_to) VALUES (" +
      t + ", ";
  // Left open before requested_by, so that each use can break one value at a time. With a queue
  // timeout of 60 and 3 retries just the retry limit is violated. A missing requester is refused
  // for the trigger 'manual' and accepted for 'schedule'.
  const std::string suite_run =
      "INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, request_hash, "
      "queue_timeout_s, retries, max_parallel, evidence, trigger) VALUES (gen_random_uuid(), " +
      t + ", 'revision', 1, ";
  // Left open before source, key and value. A key of one a, 126 b and one c has 128 characters and
  // is accepted; with 127 b it has 129 and is refused. The key os is accepted from the source
  // agent and refused from manual.
  const std::string label =
      "INSERT INTO host_label (tenant_id, host_id, source, key, value) VALUES (" + t + ", " + host +
      ", ";
  // Left open before the slug. One a, 30 b and one c make 32 characters and pass; 31 b make 33 and
  // fail. A dash at the end or a capital letter fails the same check.
  const std::string tenant =
      "INSERT INTO tenant (id, shard, display_name, slug) VALUES "
      "(gen_random_uuid(), 0, 'x', ";

  // (statement, the constraint it must fail on, or "" to succeed)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {tenant + "'z')", ""},
      {tenant + "'a" + std::string(30, 'b') + "c')", ""},
      {tenant + "'a" + std::string(31, 'b') + "c')", "tenant_slug_check"},
      {tenant + "'ab-')", "tenant_slug_check"},
      {tenant + "'Ab')", "tenant_slug_check"},
      {"INSERT INTO installation (shards) VALUES (0)", "installation_shards_check"},
      {"INSERT INTO installation (id, shards) VALUES (false, 1)", "installation_id_check"},
      {"INSERT INTO idempotency_key (principal_id, key, request_hash, response_status, "
       "response_body) VALUES (" +
           user + ", 'k', '', 0, ''), (" + user + ", 'k', '', 0, '')",
       "idempotency_key_principal_id_tenant_id_key_key"},
      {"INSERT INTO idempotency_key (principal_id, key, request_hash, response_status, "
       "response_body) VALUES (" +
           user + ", repeat('k', 256), '', 0, '')",
       "idempotency_key_key_check"},
      {"INSERT INTO app_user (id, kind, issuer, subject, display_name, password_hash) VALUES "
       "(gen_random_uuid(), 'service', 'service', 's', 'S', 'x')",
       "app_user_check1"},
      // A team slug has 63 characters at most.
      {"INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES (gen_random_uuid(), " +
           t + ", 'a" + std::string(62, 'b') + "', 'T', 'local')",
       ""},
      {"INSERT INTO team (id, tenant_id, slug, display_name, source) VALUES (gen_random_uuid(), " +
           t + ", 'a" + std::string(63, 'b') + "', 'T', 'local')",
       "team_slug_check"},
      {"INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind) VALUES "
       "(gen_random_uuid(), " +
           t + ", " + user +
           ", 'viewer', 'tenant'), "
           "(gen_random_uuid(), " +
           t + ", " + user + ", 'viewer', 'tenant')",
       "role_binding_tenant_id_user_id_team_id_role_scope_kind_scop_key"},
      {"INSERT INTO role_binding (id, tenant_id, role, scope_kind) VALUES "
       "(gen_random_uuid(), " +
           t + ", 'viewer', 'tenant')",
       "role_binding_check"},
      {"INSERT INTO host (id, tenant_id, name) VALUES (gen_random_uuid(), " + t + ", 'WEB1')",
       "host_tenant_name_folded_key"},
      {label + "'agent', 'a" + std::string(126, 'b') + "c', 'v')", ""},
      {label + "'agent', 'a" + std::string(127, 'b') + "c', 'v')", "host_label_check"},
      {label + "'agent', 'os.', 'v')", "host_label_check"},
      {label + "'manual', 'os', 'linux')", "host_label_check"},
      {label + "'agent', 'os', 'linux')", ""},
      {label + "'manual', 'x', E'a\\nb')", "host_label_value_check"},
      {spec_object + "'Secret', 'My_Secret', 's/My_Secret.toml', '\\x01', 'web', NULL, 1, NULL)",
       ""},
      {spec_object + "'Layer', 'Base', 'layers/base.toml', '\\x01', 'web', 'vector', 1, NULL)",
       "spec_object_check"},
      {spec_object + "'Test', 't', 'tests/t.toml', '\\x01', 'web', NULL, 1, NULL)",
       "spec_object_check2"},
      {spec_object + "'Settings', 's', 'settings/s.toml', '\\x01', 'web', 'vector', 1, NULL)",
       "spec_object_check2"},
      {spec_object + "'Monitor', 'm', 'monitors/m.toml', '\\x01', 'web', 'alloy', 1, 1)",
       "spec_object_check3"},
      {suite_run + user + ", '', 0, 0, NULL, NULL, 'manual')", "suite_run_queue_timeout_check"},
      {suite_run + user + ", '', 3600, 2, 1, 'always', 'manual')", ""},
      {suite_run + user + ", '', 60, 3, NULL, NULL, 'manual')", "suite_run_retries_check"},
      {suite_run + user + ", '', 60, 0, 0, NULL, 'manual')", "suite_run_max_parallel_check"},
      {suite_run + user + ", '', 60, 0, NULL, 'failure', 'manual')", "suite_run_evidence_check"},
      {suite_run + "NULL, '', 60, 0, NULL, NULL, 'manual')", "suite_run_requested_by_check"},
      {suite_run + "NULL, '', 60, 0, NULL, NULL, 'schedule')", ""},
      {suite_case + "NULL); " + suite_case + "'')", "suite_run_case_try"},
      {suite_case + "'de'); " + suite_case + "'en')", ""},
      {"INSERT INTO agent_session (id, tenant_id, agent_instance_id, kind, created_by, expires_at) "
       "VALUES (gen_random_uuid(), " +
           t + ", " + agent + ", 'components', " + user + ", now())",
       "agent_session_served_check"},
      {"INSERT INTO agent_session (id, tenant_id, agent_instance_id, kind, created_by, expires_at) "
       "VALUES (gen_random_uuid(), " +
           t + ", " + agent + ", 'tap', " + user + ", now())",
       ""},
      {"INSERT INTO connector (id, tenant_id, cluster, namespace) VALUES (gen_random_uuid(), " + t +
           ", 'eu.one', 'ns.x')",
       "connector_name_check"},
      {"INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, token_hash, "
       "mode) VALUES (gen_random_uuid(), " +
           t + ", 'e', 'vector', 'tdn_', '\\x02', 'class')",
       "enrollment_token_check"},
      {"INSERT INTO secret_delivery (tenant_id, secret_name, version, agent_instance_id, channel, "
       "assurance) VALUES (" +
           t + ", 'S', 1, " + agent + ", 'case', 'low')",
       ""},
      {"INSERT INTO audit_event (tenant_id, seq, actor_kind, action, object_kind, object_id, hash) "
       "VALUES (" +
           t + ", 1, 'mcp', 'a', 'k', 'o', '')",
       ""},
      {"INSERT INTO audit_event (tenant_id, seq, actor_kind, action, object_kind, object_id, hash) "
       "VALUES (" +
           t + ", 2, 'idp', 'a', 'k', 'o', '')",
       "audit_event_actor_kind_check"},
      {"INSERT INTO grafana_cloud_resource (tenant_id, connection_id, id, signal, generation, name, "
       "expires_at) VALUES (" +
           t + ", " + conn + ", gen_random_uuid(), 'metrics', 0, 'n', now())",
       "grafana_cloud_resource_check"},
      {"INSERT INTO chat_row (tenant_id, chat_id, seq, pos, key, payload) VALUES (" + t + ", " +
           chat + ", 1, 0, repeat('k', 513), '')",
       "chat_row_key_check"},
      {"INSERT INTO live_view (id, tenant_id, agent_instance_id, target_kind, target, frames, "
       "created_by, watched_until) VALUES (gen_random_uuid(), " +
           t + ", " + agent + ", 'x', 'c', false, " + user + ", now())",
       "live_view_target_kind_check"},
      {"INSERT INTO test_evidence (tenant_id, run_id, idx, step, kind, media_type, size, hash) "
       "VALUES (" +
           t + ", gen_random_uuid(), 0, 0, 'video', 'image/png', 1, '')",
       "test_evidence_kind_check"},
  };
  for (const auto& [sql, constraint] : cases) {
    SCOPED_TRACE(sql);
    // Without the savepoint the first refused statement would abort the transaction, and all
    // statements after it would fail for that reason alone.
    db.run("SAVEPOINT c");
    std::string failed_on;
    try {
      db.run(sql);
    } catch (const Session::Failure& f) {
      // A failure that names no constraint, such as a mistyped column, yields the message in
      // parentheses. That can never equal an expected name, so the mismatch shows the real cause.
      failed_on = f.constraint.empty() ? std::string("(") + f.what() + ")" : f.constraint;
    }
    EXPECT_EQ(failed_on, constraint);
    // Needed after a success as well: a row that was accepted must not make a later case collide
    // with it. Nothing is committed here, so a constraint deferred until commit would not be
    // noticed by this loop.
    db.run("ROLLBACK TO SAVEPOINT c");
  }
  db.run("ROLLBACK");
}

// ---------------------------------------------------------------------------
// Row-level security on every tenant table

// Values for NOT NULL columns that a generic value would not satisfy: enum-
// like text columns and the partners of multi-column checks.
const std::map<std::string, std::string> kValueOverrides = {
    {"tenant_counter.name", "'revision'"},
    {"tenant_member.source", "'local'"},
    {"team.source", "'local'"},
    {"role_binding.scope_kind", "'tenant'"},
    {"role_binding.user_id", "gen_random_uuid()"},
    {"spec_object.kind", "'Settings'"},
    {"change_set_review.decision", "'approve'"},
    {"artifact_validation.level", "'schema'"},
    {"pin.agent_instance_id", "gen_random_uuid()"},
    {"agent_status_event.field", "'health'"},
    {"agent_action.type", "'UNENROLL'"},
    {"agent_session.kind", "'tap'"},
    {"secret_delivery.channel", "'config'"},
    {"audit_event.actor_kind", "'user'"},
    {"audit_sink.kind", "'webhook'"},
    {"connection_run.trigger", "'manual'"},
    {"grafana_cloud_resource.signal", "'management'"},
    {"test_evidence.kind", "'screenshot'"},
    {"test_evidence.media_type", "'image/png'"},
    {"suite_run.source", "'revision'"},
    {"suite_run.requested_by", "gen_random_uuid()"},
    {"explore_session.kind", "'session'"},
    {"explore_request.op", "'open'"},
    {"live_view.target_kind", "'case'"},
    {"llm_provider.kind", "'openai-compatible'"},
    {"tenant_key.kek_id", "1"},
};

// A value of the column's type that the schema's checks accept; distinct
// per call where uniqueness could matter.
std::string generic_value(const std::string& type, char typtype, int& counter) {
  // Raised on each call, whatever the type, so that two text columns in one row get different
  // values too, for instance 'v4' and 'v5'.
  ++counter;
  // Tested first, since uuid[] or text[] matches none of the exact names below. The empty array
  // literal fits any element type.
  if (type.ends_with("[]")) return "'{}'";
  // enum_first returns the first value of the type of its argument, which may be a typed NULL, so
  // no enum value has to be repeated here. The caller has cut off the schema, so it is put back.
  if (typtype == 'e') return "enum_first(NULL::taldrin." + type + ")";
  if (type == "uuid") return "gen_random_uuid()";
  if (type == "text") return "'v" + std::to_string(counter) + "'";
  if (type == "integer" || type == "bigint" || type == "smallint") return "1";
  if (type == "real" || type == "double precision") return "0";
  // Gives 32 bytes that differ on each execution, which suits columns that hold unique hashes.
  if (type == "bytea") return "sha256(gen_random_uuid()::text::bytea)";
  if (type == "jsonb" || type == "json") return "'{}'";
  if (type == "boolean") return "false";
  if (type == "timestamp with time zone") return "now()";
  if (type == "interval") return "'1 second'";
  if (type == "inet") return "'10.0.0." + std::to_string(counter % 250 + 1) + "'";
  // The two zero parts at the end are required: the cidr type refuses an address with bits set to
  // the right of its mask.
  if (type == "cidr") return "'10." + std::to_string(counter % 250) + ".0.0/16'";
  // A migration that brings in a required column of a new type ends here and needs a new line
  // above.
  throw std::runtime_error("no generic value for type " + type);
}

TEST(TenantIsolation, EveryTenantTableShowsATenantOnlyItsOwnRows) {
  auto fresh = td::testing::fresh_database();
  Session app(fresh.app_conninfo);
  apply_migrations(app);
  // Superusers and roles with BYPASSRLS skip row security even where it is forced, and the counts
  // below would then say nothing about the policies.
  ASSERT_EQ(app.value("SELECT rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = current_user"),
            "f");

  const std::string tenant_a = "0190a000-0000-7000-8000-00000000000a";
  const std::string tenant_b = "0190b000-0000-7000-8000-00000000000b";
  // The tenant table has no row security of its own, so this insert works without a tenant setting
  // or the platform scope.
  app.run("INSERT INTO tenant (id, slug, display_name, shard) VALUES ('" + tenant_a +
          "', 'a', 'A', 0), ('" + tenant_b + "', 'b', 'B', 0)");

  // Every table that has a tenant column, from the catalog.
  auto tables = column_set(
      app.run("SELECT c.relname FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
              "WHERE c.relnamespace = 'taldrin'::regnamespace AND c.relkind = 'r' "
              "AND a.attname = 'tenant_id' AND NOT a.attisdropped"));
  // erase returns how many names it removed, so this also proves that the table has the tenant
  // column at all.
  ASSERT_TRUE(tables.erase("platform_audit_event"));  // the platform's chain, by design
  // The number of protected tables in the catalog test; a new tenant table changes both places.
  ASSERT_EQ(tables.size(), 72u);

  // One row per tenant in each table, written by the superuser with
  // foreign-key triggers off, so that no table depends on another's rows.
  Session admin(td::testing::conninfo(fresh.name, "td_admin"));
  // In this mode ordinary triggers do not fire, and PostgreSQL enforces foreign keys through
  // triggers. Checks, unique keys and NOT NULL still apply, which is why some columns need a value
  // from kValueOverrides.
  admin.run("SET session_replication_role = replica");
  int counter = 0;
  for (const auto& table : tables) {
    // The fourth field is true for a column that must be given a value: it is NOT NULL, has no
    // default and is not generated. Positive column numbers leave out the system columns.
    auto columns = admin.run(
        "SELECT a.attname, format_type(a.atttypid, NULL), t.typtype, "
        "  a.attnotnull AND NOT a.atthasdef AND a.attgenerated = '' "
        "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid "
        "WHERE a.attrelid = ('taldrin.' || $1)::regclass AND a.attnum > 0 AND NOT a.attisdropped",
        {table});
    for (const auto& tenant : {tenant_a, tenant_b}) {
      std::string names, values;
      // Choose a value in this order: the tenant itself, then an override, then a generic value
      // for a required column. The rest are left to NULL or their default. An override also fills
      // a nullable column, such as role_binding.user_id, which a check wants when there is no
      // team.
      for (const auto& c : columns) {
        const std::string& column = *c[0];
        std::string value;
        if (column == "tenant_id") {
          value = "'" + tenant + "'";
        } else if (auto o = kValueOverrides.find(table + "." + column);
                   o != kValueOverrides.end()) {
          value = o->second;
        } else if (*c[3] == "t") {
          std::string type = *c[1];
          // format_type puts the schema in front of a type that is not on the search path, and
          // this session never sets that path. The prefix "taldrin." has 8 characters.
          if (type.starts_with("taldrin.")) type = type.substr(8);
          value = generic_value(type, (*c[2])[0], counter);
        } else {
          continue;
        }
        // Quoted so that a column named like an SQL keyword is accepted as well.
        names += (names.empty() ? "" : ", ") + ("\"" + column + "\"");
        values += (values.empty() ? "" : ", ") + value;
      }
      try {
        admin.run("INSERT INTO taldrin." + table + " (" + names + ") VALUES (" + values + ")");
      } catch (const std::exception& e) {
        // Ends the test at once. With a row missing, the counts further down would fail without
        // showing why.
        FAIL() << "seeding " << table << ": " << e.what();
      }
    }
  }

  // Returns the rows in view and, of those, the rows of the given tenant. The first number reveals
  // rows of others and the second reveals hidden rows of its own, so (1, 1) means that exactly the
  // tenant's one row is visible.
  auto counts = [&](const std::string& table, const std::string& tenant) {
    auto rows = app.run("SELECT count(*), count(*) FILTER (WHERE tenant_id = '" + tenant +
                        "') FROM " + table);
    return std::make_pair(std::stoi(*rows[0][0]), std::stoi(*rows[0][1]));
  };

  for (const auto& tenant : {tenant_a, tenant_b}) {
    app.run("BEGIN");
    // Local to the transaction, so the setting of the first tenant is gone when the loop comes to
    // the second.
    app.run("SELECT set_config('taldrin.tenant', $1, true)", {tenant});
    for (const auto& table : tables) {
      EXPECT_EQ(counts(table, tenant), std::make_pair(1, 1)) << table << " as tenant " << tenant;
    }
    app.run("COMMIT");
  }

  // Without a tenant: nothing, whether the settings are unset or empty.
  for (const auto& table : tables) {
    EXPECT_EQ(counts(table, tenant_a).first, 0) << table << " without settings";
  }
  app.run("BEGIN");
  // Both sides of the policy must fail here: the empty tenant becomes NULL, which equals nothing,
  // and the empty scope is not 'platform'.
  app.run("SELECT set_config('taldrin.tenant', '', true), set_config('taldrin.scope', '', true)");
  for (const auto& table : tables) {
    EXPECT_EQ(counts(table, tenant_a).first, 0) << table << " with empty settings";
  }
  app.run("COMMIT");

  // The platform scope sees every tenant, whatever the tenant setting says.
  app.run("BEGIN");
  app.run(
      "SELECT set_config('taldrin.tenant', $1, true), set_config('taldrin.scope', 'platform', true)",
      {tenant_a});
  for (const auto& table : tables) {
    // Two rows in view, one of them belonging to tenant A: the scope widens the view, and the
    // tenant that is set as well does not narrow it again.
    EXPECT_EQ(counts(table, tenant_a), std::make_pair(2, 1)) << table << " as platform";
  }
  app.run("COMMIT");

  // The settings end with their transaction.
  EXPECT_EQ(counts("spec_blob", tenant_a).first, 0);
}

// Reading is covered above; here the same policy is tried on rows being written. The failing
// statements are compared by SQLSTATE, which separates a refusal by the policy from a broken cast
// or a foreign key.
TEST(TenantIsolation, WritesAreHeldToTheTransactionsTenant) {
  auto fresh = td::testing::fresh_database();
  Session app(fresh.app_conninfo);
  apply_migrations(app);
  const std::string a = "0190a000-0000-7000-8000-00000000000a";
  const std::string b = "0190b000-0000-7000-8000-00000000000b";
  app.run("INSERT INTO tenant (id, slug, display_name, shard) VALUES ('" + a +
          "', 'a', 'A', 0), ('" + b + "', 'b', 'B', 0)");

  // The SQLSTATE for insufficient privilege, which PostgreSQL also reports when a new row does not
  // satisfy a policy.
  const std::string rls_violation = "42501";
  app.run("BEGIN");
  app.run("SELECT set_config('taldrin.tenant', $1, true)", {a});
  // The tenant's own row is accepted. It also serves the UPDATE below, which needs a visible row
  // to work on.
  app.run("INSERT INTO tenant_counter (tenant_id, name) VALUES ($1, 'revision')", {a});
  // Lets the refused insert be undone by itself, so that the tenant setting and the row of tenant
  // A are still there for the UPDATE.
  app.run("SAVEPOINT s");
  EXPECT_EQ(
      app.failure_of("INSERT INTO tenant_counter (tenant_id, name) VALUES ($1, 'audit')", {b}),
      rls_violation);
  app.run("ROLLBACK TO SAVEPOINT s");
  // The old row belongs to tenant A and passes the policy, but the new version would belong to B
  // and is refused. Without a visible row the UPDATE would change nothing and succeed, and the
  // test would learn nothing.
  EXPECT_EQ(app.failure_of("UPDATE tenant_counter SET tenant_id = $1", {b}), rls_violation);
  app.run("ROLLBACK");

  // Without any setting, an insert fails the policy.
  EXPECT_EQ(
      app.failure_of("INSERT INTO tenant_counter (tenant_id, name) VALUES ($1, 'audit')", {a}),
      rls_violation);

  // A tenant setting that is not a uuid fails every statement on the table.
  app.run("BEGIN");
  app.run("SELECT set_config('taldrin.tenant', 'not-a-uuid', true)");
  // 22P02 is the SQLSTATE for text that cannot be read as the wanted type. It comes from the cast
  // to uuid inside the policy, so a malformed setting is an error and not an empty answer.
  EXPECT_EQ(app.failure_of("SELECT count(*) FROM tenant_counter"), "22P02");
  app.run("ROLLBACK");

  // Rows without a tenant (a platform operation) are only seen by the platform.
  app.run("BEGIN");
  app.run("SELECT set_config('taldrin.scope', 'platform', true)");
  // tenant_id is left out and so is NULL. NULL equals no tenant, which leaves the platform scope
  // as the one way to write or see this row.
  app.run("INSERT INTO operation (id, kind, object_id) VALUES (gen_random_uuid(), 'x', 'y')");
  // Committed, not rolled back, so that the next transaction has a row it could see if the policy
  // let it through.
  app.run("COMMIT");
  app.run("BEGIN");
  app.run("SELECT set_config('taldrin.tenant', $1, true)", {a});
  EXPECT_EQ(app.value("SELECT count(*) FROM operation"), "0");
  app.run("COMMIT");

  // A composite key keeps references inside one tenant.
  app.run("BEGIN");
  app.run("SELECT set_config('taldrin.scope', 'platform', true)");
  // The team belongs to tenant A. Its id is fixed so that the next statement can name it on behalf
  // of tenant B.
  app.run(
      "INSERT INTO team (id, tenant_id, slug, display_name, source) "
      "VALUES ('0190c000-0000-7000-8000-00000000000c', $1, 'ops', 'Ops', 'local')",
      {a});
  // 23503 is a foreign key violation. The team id exists, but the key is the pair of tenant and
  // team, and there is no such team in tenant B. The platform scope is on, so the refusal comes
  // from the key and not from row security.
  EXPECT_EQ(app.failure_of("INSERT INTO host (id, tenant_id, name, owner_team_id) VALUES "
                           "(gen_random_uuid(), $1, 'h', '0190c000-0000-7000-8000-00000000000c')",
                           {b}),
            "23503");
  app.run("ROLLBACK");
}

// ---------------------------------------------------------------------------
// Data conversions over rows of the old shape

// A platform-scoped transaction, as a conversion sees the data; rolled back
// unless committed.
class PlatformTx {
 public:
  // Holds a reference, so the session must outlive this object. The scope is local to the
  // transaction and ends with it, whichever way it ends.
  explicit PlatformTx(Session& db) : db_(db) {
    db_.run("BEGIN");
    db_.run("SELECT set_config('taldrin.scope', 'platform', true)");
  }
  // Runs while an exception is on its way too, for instance after a failed statement. A second
  // exception leaving the destructor would end the program, so an error from ROLLBACK is
  // swallowed.
  ~PlatformTx() {
    if (!done_) {
      try {
        db_.run("ROLLBACK");
      } catch (...) {
      }
    }
  }
  std::vector<Row> run(const std::string& sql, const std::vector<std::string>& params = {}) {
    return db_.run(sql, params);
  }
  // The mark is set only after COMMIT has come back without an error; if it throws, the destructor
  // still sends a ROLLBACK.
  void commit() {
    db_.run("COMMIT");
    done_ = true;
  }

 private:
  Session& db_;
  bool done_ = false;
};

// Runs `sql` (one or more statements without parameters, or one statement
// with them) in a platform-scoped transaction.
void as_platform(Session& db, const std::string& sql, const std::vector<std::string>& params = {}) {
  // If the statement throws, commit is never reached, and the destructor rolls everything back
  // before the exception goes on.
  PlatformTx tx(db);
  tx.run(sql, params);
  tx.commit();
}

std::string platform_value(Session& db, const std::string& sql,
                           const std::vector<std::string>& params = {}) {
  // Reads one value with the rows of all tenants in view, NULL arriving as an empty string. It
  // opens and commits a transaction of its own, so it must not be called while another one is open
  // on this session: its COMMIT would end that one.
  db.run("BEGIN");
  db.run("SELECT set_config('taldrin.scope', 'platform', true)");
  auto v = db.value(sql, params);
  db.run("COMMIT");
  return v;
}

// The three ids sort as A, B, C in text form too. The conversion tests rely on this where they
// order rows by tenant and then pick them by position.
const char* const kTenantA = "0190a000-0000-7000-8000-00000000000a";
const char* const kTenantB = "0190b000-0000-7000-8000-00000000000b";
const char* const kTenantC = "0190c000-0000-7000-8000-00000000000c";

TEST(DataConversion, ElasticInputOutputsCopiesTheManifestOutputs) {
  auto [fresh, db] = migrated_db(5);
  // Neither table has row security, so no platform scope is needed. In the elastic-agent bundle x
  // is listed twice, y has a plain string as its outputs, and z is not listed at all. The vector
  // bundle lists the same x, to show whether the agent kind is respected.
  db.run(
      "INSERT INTO catalog_bundle (id, agent_kind, version, bundle_hash, contents) VALUES "
      "('01910000-0000-7000-8000-0000000000e1', 'elastic-agent', '8', '\\x01', "
      " '{\"plugins\": [{\"section\": \"inputs\", \"plugin\": \"x\", \"outputs\": [\"a\"]}, "
      "                {\"section\": \"inputs\", \"plugin\": \"x\", \"outputs\": [\"b\"]}, "
      "                {\"section\": \"inputs\", \"plugin\": \"y\", \"outputs\": \"a\"}]}'), "
      "('01910000-0000-7000-8000-0000000000e2', 'vector', '1', '\\x02', "
      " '{\"plugins\": [{\"section\": \"inputs\", \"plugin\": \"x\", \"outputs\": [\"a\"]}]}');"
      "INSERT INTO plugin_schema (bundle_id, section, plugin, schema) VALUES "
      "('01910000-0000-7000-8000-0000000000e1', 'inputs', 'x', '{\"type\": \"object\"}'), "
      "('01910000-0000-7000-8000-0000000000e1', 'inputs', 'y', '{}'), "
      "('01910000-0000-7000-8000-0000000000e1', 'inputs', 'z', '{}'), "
      "('01910000-0000-7000-8000-0000000000e2', 'inputs', 'x', '{}');");
  apply_migrations(db, 5, 6);
  auto rows = db.run(
      "SELECT b.agent_kind::text, p.plugin, p.schema::text FROM plugin_schema p "
      "JOIN catalog_bundle b ON b.id = p.bundle_id ORDER BY 1, 2");
  // x gains the list of its first entry, ["a"] and not ["b"], next to the type member it already
  // had. The string given for y is not an array, z has no entry, and vector is a different agent
  // kind, so those three schemas stay empty.
  std::vector<Row> expected = {
      // the first matching entry whose outputs is an array
      {"elastic-agent", "x", "{\"type\": \"object\", \"x-taldrin-outputs\": [\"a\"]}"},
      {"elastic-agent", "y", "{}"},
      {"elastic-agent", "z", "{}"},
      {"vector", "x", "{}"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(DataConversion, AlloyGivesEveryTenantAnAlloyRelease) {
  // Stops at 10 because the seed rows already use the agent kind alloy for a release of tenant B.
  auto [fresh, db] = migrated_db(10);
  // Three starting points: A has revision 1 and a release for vector alone, B has two revisions
  // and an alloy release on the second, and C has no revision at all.
  as_platform(db, std::string("INSERT INTO tenant (id, slug, display_name, shard) VALUES "
                              "('") +
                      kTenantA + "', 'a', 'A', 0), ('" + kTenantB + "', 'b', 'B', 0), ('" +
                      kTenantC +
                      "', 'c', 'C', 0);"
                      "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES "
                      "('" +
                      kTenantA +
                      "', 1, sha256(''), 'Empty spec'), "
                      "('" +
                      kTenantB +
                      "', 1, sha256(''), 'Empty spec'), "
                      "('" +
                      kTenantB +
                      "', 2, sha256(''), 'second');"
                      "INSERT INTO release (tenant_id, agent_kind, revision_id) VALUES "
                      "('" +
                      kTenantA + "', 'vector', 1), ('" + kTenantB + "', 'alloy', 2);");
  apply_migrations(db, 10, 11);
  // Sent as one call without parameters, so the result is that of the last SELECT. The
  // transaction, and the platform scope with it, stays open until the COMMIT that follows.
  auto rows = db.run(
      "BEGIN; SELECT set_config('taldrin.scope', 'platform', true); "
      "SELECT tenant_id::text, agent_kind::text, revision_id::text FROM release "
      "ORDER BY 1, 2");
  db.run("COMMIT");
  // A gets an alloy release on revision 1. B keeps its release on revision 2; falling back to 1
  // would show that the existing row was overwritten. The rows are sorted afterwards because the
  // query returns alloy before vector, unlike the order written here.
  std::vector<Row> expected = {
      {kTenantA, "vector", "1"},
      {kTenantA, "alloy", "1"},
      {kTenantB, "alloy", "2"},  // an existing pointer is left alone
  };
  // Tenant C has no first revision to point at and gets no row.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

// Follows one Journey with two versions through migration 12, together with a settings object, an
// unrelated layer, one run, one state and one piece of evidence. The checks go from the rewritten
// texts to the hashes built on them, then to the renamed result tables, and last to the new check
// on the object kind.
TEST(DataConversion, TestsTurnJourneysIntoTestsAndMonitors) {
  auto [fresh, db] = migrated_db(11);
  // The first version has a selector line and an interval of 5m. Each of these must end up in the
  // Monitor text, while the script goes to the Test text.
  const std::string journey_v1 =
      "apiVersion = \"v1\"\n"
      "kind = \"Journey\"\n"
      "\n"
      "[metadata]\n"
      "name = \"login\"\n"
      "owner = \"web\"\n"
      "\n"
      "[spec]\n"
      "interval = \"5m\"\n"
      "selector = \"site=eu\"\n"
      "script = \"open()\"\n";
  const std::string journey_v2 =  // no selector line
      "apiVersion = \"v1\"\n"
      "kind = \"Journey\"\n"
      "\n"
      "[metadata]\n"
      "name = \"login\"\n"
      "owner = \"web\"\n"
      "\n"
      "[spec]\n"
      "interval = \"1m\"\n"
      "script = \"open()\"\n";
  // The settings object changes too: its name and path must go from journeys to tests.
  const std::string settings = "kind = \"Settings\"\n[metadata]\nname = \"journeys\"\n";
  // An object of another kind, which must come out of the conversion with its text, path and
  // validity unchanged.
  const std::string layer = "kind = \"Layer\"\n";
  const std::string user = "0190d000-0000-7000-8000-00000000000d";
  const std::string host = "0190e000-0000-7000-8000-00000000000e";
  const std::string agent = "0190f000-0000-7000-8000-00000000000f";
  const std::string run = "01910000-0000-7000-8000-000000000010";
  {
    PlatformTx tx(db);
    const std::vector<std::string> texts = {journey_v1, journey_v2, settings, layer};
    // The tree hashes are a single byte that no SHA-256 can equal, so it shows afterwards whether
    // a revision was hashed anew. Tenant B has a revision but no Journey, and its byte has to
    // stay.
    tx.run(std::string("INSERT INTO tenant (id, slug, display_name, shard) VALUES ('") + kTenantA +
           "', 'a', 'A', 0), ('" + kTenantB +
           "', 'b', 'B', 0);"
           "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES "
           "('" +
           kTenantA + "', 1, '\\x00', 'r1'), ('" + kTenantA +
           "', 2, '\\x00', 'r2'), "
           "('" +
           kTenantA + "', 3, '\\x00', 'r3'), ('" + kTenantB + "', 1, '\\x00', 'untouched')");
    // A call of its own, since a statement with parameters cannot be joined to others. The server
    // computes each hash from the same bytes it stores, so every blob starts out under its true
    // hash.
    tx.run("INSERT INTO spec_blob (tenant_id, hash, content) SELECT '" + std::string(kTenantA) +
               "', sha256(c), c FROM unnest(ARRAY[convert_to($1, 'UTF8'), convert_to($2, 'UTF8'), "
               "convert_to($3, 'UTF8'), convert_to($4, 'UTF8')]) AS c",
           texts);
    // valid_from is the first revision that has the object and valid_to the first that no longer
    // has it. Revision 1 therefore holds the first Journey and the settings, revision 2 the second
    // Journey and the settings, and revision 3 the layer in addition. The three trees all differ.
    tx.run(
        "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, "
        "  selector, valid_from, valid_to) VALUES "
        "('" +
            std::string(kTenantA) +
            "', 'Journey', 'login', 'journeys/login.toml', "
            "  sha256(convert_to($1, 'UTF8')), 'web', 'taldrin-agent', '{\"site\": \"eu\"}', 1, 2), "
            "('" +
            std::string(kTenantA) +
            "', 'Journey', 'login', 'journeys/login.toml', "
            "  sha256(convert_to($2, 'UTF8')), 'web', 'taldrin-agent', NULL, 2, NULL), "
            "('" +
            std::string(kTenantA) +
            "', 'Settings', 'journeys', 'settings/journeys.toml', "
            "  sha256(convert_to($3, 'UTF8')), 'web', NULL, NULL, 1, NULL), "
            "('" +
            std::string(kTenantA) +
            "', 'Layer', 'base', 'layers/base.toml', "
            "  sha256(convert_to($4, 'UTF8')), 'web', 'vector', NULL, 3, NULL)",
        texts);
    // Has to come before the migration, which opens a transaction of its own on the same session.
    tx.commit();
  }
  // Old-shape result tables.
  as_platform(
      db, "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ('" + user +
              "', 'local', 'u', 'U');"
              "INSERT INTO host (id, tenant_id, name) VALUES ('" +
              host + "', '" + kTenantA +
              "', 'h');"
              "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id) VALUES ('" +
              agent + "', '" + kTenantA + "', '" + host +
              "', 'taldrin-agent', 'x');"
              "INSERT INTO journey_run (id, tenant_id, journey_name, agent_instance_id, "
              "  revision_id, script_hash, result, started_at, duration_ms) VALUES ('" +
              run + "', '" + kTenantA + "', 'login', '" + agent +
              "', 1, '\\x01', 'failed', now(), 5);"
              "INSERT INTO journey_state (tenant_id, journey_name, agent_instance_id, revision_id, "
              "  script_hash, result, started_at, duration_ms, last_failed_run_id) VALUES ('" +
              kTenantA + "', 'login', '" + agent + "', 1, '\\x01', 'failed', now(), 5, '" + run +
              "');"
              "INSERT INTO journey_evidence (tenant_id, run_id, idx, step, kind, media_type, size, "
              "  hash) VALUES ('" +
              kTenantA + "', '" + run +
              "', 0, 0, 'screenshot', 'image/png', "
              "  1, '\\x02');");

  // The old-shape tables filled above are known as test_run, monitor_state and test_evidence from
  // here on, and the queries below use those names.
  apply_migrations(db, 11, 12);

  // Objects: (kind, name, path, content, agent kind, selector, from, to)
  auto objects = db.run(
      "BEGIN; SELECT set_config('taldrin.scope', 'platform', true); "
      "SELECT s.kind, s.name, s.path, convert_from(b.content, 'UTF8'), s.agent_kind::text, "
      "  s.selector::text, s.valid_from::text, s.valid_to::text "
      "FROM spec_object s JOIN spec_blob b ON b.tenant_id = s.tenant_id AND b.hash = s.blob_hash "
      "ORDER BY s.kind, s.valid_from");
  // Ends the transaction opened at the start of the query text, and with it the platform scope.
  db.run("COMMIT");
  // The part both Monitor texts share: the metadata of the Journey, then a spec that points to the
  // Test by name. The interval and the selector line follow it.
  const std::string monitor_head =
      "apiVersion = \"v1\"\nkind = \"Monitor\"\n\n[metadata]\nname = \"login\"\nowner = \"web\"\n\n"
      "[spec]\ntest = \"login\"\n";
  // Each Journey row becomes two rows, a Test and a Monitor, with the same validity as before: 1
  // to 2, and 2 with no end. The selector column moves to the Monitor and is NULL for the Test.
  // The second Journey had no selector line, which leaves an empty line at the end of its Monitor.
  // Both Test rows carry the same text, yet they stay two rows.
  std::vector<Row> expected = {
      {"Layer", "base", "layers/base.toml", layer, "vector", std::nullopt, "3", std::nullopt},
      {"Monitor", "login", "monitors/login.toml",
       monitor_head + "interval = \"5m\"\nselector = \"site=eu\"\n", "taldrin-agent",
       "{\"site\": \"eu\"}", "1", "2"},
      {"Monitor", "login", "monitors/login.toml", monitor_head + "interval = \"1m\"\n\n",
       "taldrin-agent", std::nullopt, "2", std::nullopt},
      {"Settings", "tests", "settings/tests.toml",
       "kind = \"Settings\"\n[metadata]\nname = \"tests\"\n", std::nullopt, std::nullopt, "1",
       std::nullopt},
      {"Test", "login", "tests/login.toml",
       "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"login\"\nowner = \"web\"\n\n"
       "[spec]\nscript = \"open()\"\n",
       "taldrin-agent", std::nullopt, "1", "2"},
      {"Test", "login", "tests/login.toml",
       "apiVersion = \"v1\"\nkind = \"Test\"\n\n[metadata]\nname = \"login\"\nowner = \"web\"\n\n"
       "[spec]\nscript = \"open()\"\n",
       "taldrin-agent", std::nullopt, "2", std::nullopt},
  };
  EXPECT_EQ(objects, expected);

  // Every blob is stored under its own SHA-256.
  EXPECT_EQ(platform_value(db, "SELECT count(*) FROM spec_blob WHERE hash <> sha256(content)"),
            "0");

  // Tree hashes of the converted tenant are recomputed; other tenants' kept.
  auto trees = db.run(
      "BEGIN; SELECT set_config('taldrin.scope', 'platform', true); "
      "SELECT r.tenant_id::text, r.id::text, r.tree_hash = (SELECT sha256(coalesce(string_agg("
      "    convert_to(s.path, 'UTF8') || '\\x00'::bytea || s.blob_hash, ''::bytea ORDER BY s.path "
      "    COLLATE \"C\"), ''::bytea)) FROM spec_object s WHERE s.tenant_id = r.tenant_id "
      "    AND s.valid_from <= r.id AND (s.valid_to IS NULL OR s.valid_to > r.id)), "
      "  r.tree_hash = '\\x00'::bytea "
      "FROM spec_revision r ORDER BY 1, 2");
  db.run("COMMIT");
  // Three revisions of tenant A and then one of B. The third field says whether the stored hash
  // equals the one computed in the query: SHA-256 over the path, a zero byte and the blob hash of
  // each object valid at that revision, in byte order of the paths. The fourth says whether the
  // seeded byte is still in place.
  ASSERT_EQ(trees.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(trees[i][2], "t") << "revision " << *trees[i][1];
  EXPECT_EQ(trees[3][3], "t");
  // The Test text is the same in revisions 1 and 2, so only the Monitor sets their trees apart.
  // Equal hashes would mean that a revision was hashed from the objects of another one.
  EXPECT_NE(platform_value(
                db, "SELECT tree_hash::text FROM spec_revision WHERE id = 1 AND tenant_id = $1",
                {kTenantA}),
            platform_value(
                db, "SELECT tree_hash::text FROM spec_revision WHERE id = 2 AND tenant_id = $1",
                {kTenantA}));

  // Runs and states keep their rows under the new names.
  EXPECT_EQ(platform_value(db,
                           "SELECT test_name || '/' || monitor_name || '/' || result::text "
                           "FROM test_run"),
            "login/login/failed");
  EXPECT_EQ(platform_value(db,
                           "SELECT monitor_name || '/' || test_name || '/' || "
                           "last_failed_run_id::text FROM monitor_state"),
            "login/login/" + run);
  EXPECT_EQ(platform_value(db, "SELECT count(*) FROM test_evidence"), "1");

  // The rewritten check now refuses a Journey.
  db.run("BEGIN");
  db.run("SELECT set_config('taldrin.scope', 'platform', true)");
  // 23514 is a check violation. The platform scope set just before is needed for a meaningful
  // answer: without it the UPDATE would find no rows and succeed.
  EXPECT_EQ(db.failure_of("UPDATE spec_object SET kind = 'Journey' WHERE kind = 'Test'"), "23514");
  db.run("ROLLBACK");
}

TEST(DataConversion, TestEvidenceModeRewritesTheEvidenceFlag) {
  // after is null where the text must come through as it was.
  struct Case {
    const char* before;
    const char* after;
  };
  // The true flag becomes "failure" and false becomes "off"; whatever follows on the line, such as
  // a comment, stays. The field must start its line and the value must end there as a word, so the
  // indented line and trueish are left alone. The third text has no newline at its end, which must
  // not prevent the match.
  const Case cases[] = {
      {"kind = \"Test\"\nevidence = true\nscript = \"x\"\n",
       "kind = \"Test\"\nevidence = \"failure\"\nscript = \"x\"\n"},
      {"evidence = false # keep\n", "evidence = \"off\" # keep\n"},
      {"evidence = true", "evidence = \"failure\""},
      // Only the first such line is the field.
      {"evidence = true\n[x]\nevidence = true\n", "evidence = \"failure\"\n[x]\nevidence = true\n"},
      // Not the flag: no rewrite, the blob keeps its hash.
      {"evidence = trueish\n", nullptr},
      {"  evidence = true\n", nullptr},
      {"script = \"x\"\n", nullptr},
  };
  // Stops at 14, where the flag is still a boolean in the stored texts.
  auto [fresh, db] = migrated_db(14);
  const std::string user = "0190d000-0000-7000-8000-00000000000d";
  const std::string run = "01910000-0000-7000-8000-000000000010";
  // The suite run is there only because the suite-run cases below have to belong to one, and it in
  // turn needs a requester and a revision.
  std::string seed = std::string("INSERT INTO tenant (id, slug, display_name, shard) VALUES ('") +
                     kTenantA +
                     "', 'a', 'A', 0);"
                     "INSERT INTO app_user (id, issuer, subject, display_name) VALUES ('" +
                     user +
                     "', 'local', 'u', 'U');"
                     "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) VALUES ('" +
                     kTenantA +
                     "', 1, '\\x00', 'r1');"
                     "INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, "
                     "  request_hash, queue_timeout_s) VALUES ('" +
                     run + "', '" + kTenantA + "', 'revision', 1, '" + user + "', '\\x00', 60);";
  PlatformTx tx(db);
  tx.run(seed);
  // A blob can be referred to from two places, and both references have to move to the new hash.
  // Texts 0, 2, 4 and 6 go through spec_object, and 1, 3 and 5 through suite_run_case. Of these, 0
  // to 3 are rewritten and 4 to 6 are not, so each way sees both outcomes.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::vector<std::string> text = {cases[i].before};
    const std::string n = std::to_string(i);
    // Hash and content come from the same parameter, so they cannot disagree before the migration.
    tx.run("INSERT INTO spec_blob (tenant_id, hash, content) VALUES ('" + std::string(kTenantA) +
               "', sha256(convert_to($1, 'UTF8')), convert_to($1, 'UTF8'))",
           text);
    // Even cases are Test objects, odd ones suite-run cases.
    if (i % 2 == 0) {
      tx.run(
          "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, "
          "  agent_kind, valid_from) VALUES ('" +
              std::string(kTenantA) + "', 'Test', 't" + n + "', 'tests/t" + n +
              ".toml', sha256(convert_to($1, 'UTF8')), 'web', "
              "'taldrin-agent', 1)",
          text);
    } else {
      tx.run(
          "INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, "
          "  script_hash, desktop, eligible, seq) VALUES (gen_random_uuid(), '" +
              std::string(kTenantA) + "', '" + run + "', 't" + n + "', 'tests/t" + n +
              ".toml', sha256(convert_to($1, 'UTF8')), '\\x00', false, '{}', " + n + ")",
          text);
    }
  }
  // Ends the seeding transaction. The object lives on until the end of the test, but its
  // destructor then has nothing left to roll back.
  tx.commit();

  apply_migrations(db, 14, 15);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].before);
    std::string name = "t" + std::to_string(i);
    // Reads the text through the reference and not from the blobs directly. A blob that was
    // rewritten while its reference stayed behind would still show the old text here.
    std::string sql =
        i % 2 == 0
            ? "SELECT convert_from(b.content, 'UTF8') FROM spec_object s JOIN spec_blob b "
              "ON b.tenant_id = s.tenant_id AND b.hash = s.blob_hash WHERE s.name = $1"
            : "SELECT convert_from(b.content, 'UTF8') FROM suite_run_case c JOIN spec_blob b "
              "ON b.tenant_id = c.tenant_id AND b.hash = c.test_blob WHERE c.test_name = $1";
    EXPECT_EQ(platform_value(db, sql, {name}), cases[i].after ? cases[i].after : cases[i].before);
  }
  // A rewritten text must also be filed under its own new hash, not under that of the text it
  // replaces.
  EXPECT_EQ(platform_value(db, "SELECT count(*) FROM spec_blob WHERE hash <> sha256(content)"),
            "0");
  // Recomputes the tree hash from the spec objects. There is a single revision and all objects
  // belong to it, so no validity condition is needed. The suite-run cases are not part of the
  // tree.
  EXPECT_EQ(
      platform_value(db,
                     "SELECT tree_hash = (SELECT sha256(string_agg(convert_to(s.path, 'UTF8') || "
                     "'\\x00'::bytea || s.blob_hash, ''::bytea ORDER BY s.path COLLATE \"C\")) "
                     "FROM spec_object s) FROM spec_revision"),
      "t");
}

TEST(DataConversion, HostAvailabilityLabelsEveryHost) {
  auto [fresh, db] = migrated_db(22);
  // Three hosts for the three situations: another label is present, no label is present, and the
  // host.availability label is already taken with a value of its own.
  as_platform(db, std::string("INSERT INTO tenant (id, slug, display_name, shard) VALUES ('") +
                      kTenantA +
                      "', 'a', 'A', 0);"
                      "INSERT INTO host (id, tenant_id, name, labels) VALUES "
                      "(gen_random_uuid(), '" +
                      kTenantA +
                      "', 'plain', '{\"site\": \"eu\"}'), "
                      "(gen_random_uuid(), '" +
                      kTenantA +
                      "', 'empty', '{}'), "
                      "(gen_random_uuid(), '" +
                      kTenantA + "', 'set', '{\"host.availability\": \"x\"}');");
  apply_migrations(db, 22, 23);
  auto rows = db.run(
      "BEGIN; SELECT set_config('taldrin.scope', 'platform', true); "
      "SELECT name, labels::text, availability::text FROM host ORDER BY name");
  db.run("COMMIT");
  // The label is added where it was absent. On the host that already had it, the label keeps the
  // value x, although the new column says always_on. jsonb prints shorter keys first, which is why
  // site stands before host.availability.
  std::vector<Row> expected = {
      {"empty", "{\"host.availability\": \"always_on\"}", "always_on"},
      {"plain", "{\"site\": \"eu\", \"host.availability\": \"always_on\"}", "always_on"},
      {"set", "{\"host.availability\": \"x\"}", "always_on"},
  };
  EXPECT_EQ(rows, expected);
  // With no token left from elsewhere, the one added next is the only row, and reading a single
  // value from the table works.
  EXPECT_EQ(platform_value(db, "SELECT count(*) FROM enrollment_token"), "0");
  // Does not mention host_availability, so the value read back below comes from the column's
  // default.
  as_platform(db,
              "INSERT INTO enrollment_token (id, tenant_id, name, agent_kind, token_prefix, "
              "token_hash) VALUES (gen_random_uuid(), '" +
                  std::string(kTenantA) + "', 'e', 'alloy', 'tdn_', '\\x01')");
  EXPECT_EQ(platform_value(db, "SELECT host_availability::text FROM enrollment_token"),
            "always_on");
}

}  // namespace
}  // namespace td::store
