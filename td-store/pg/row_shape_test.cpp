/*
 * Exercises RowShape descriptions from both ends: the select list generated from one, and the
 * decoding of result rows into the record it describes. The small records and their
 * specializations vary casts, computed columns, prefixes, nesting, converters and columns that may
 * be absent. The first test compares plain strings and needs no database. The others run on a
 * fixture that shares one test database but gives a test its own connection and temporary tables,
 * so a test inserts the rows it reads.
 */
#include "td-store/pg/row_shape.hpp"

#include <gtest/gtest.h>

#include "td-core/types/agent_kind.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-core/types/host.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

// name is not optional, so a null in its column is refused, while a null health or note becomes
// nullopt.
struct Probe {
  Uuid id;
  std::string name;
  core::AgentKind kind = core::AgentKind::telegraf;
  std::optional<core::Health> health;
  std::int64_t total = 0;
  std::vector<core::AgentKind> kinds;
  std::optional<std::string> note;
};

// The same table read under an alias.
struct ProbeRef {
  Uuid id;
  std::string name;
};

struct ProbeWithExtra {
  Probe probe;
  std::string extra;
};

struct ProbeRefWithExtra {
  ProbeRef probe;
  std::string extra;
};

// Members kept in another form than their columns'.
struct ProbeSizes {
  Uuid id;
  std::size_t name_size = 0;
  std::optional<std::size_t> note_size;
};

std::size_t size_of(const std::string& text) { return text.size(); }
// Takes the optional, so a null note reaches it and stays null instead of failing the row; "abc"
// gives 3.
std::optional<std::size_t> size_of_note(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return text->size();
}

// A page row whose sort key only some statements select.
struct ProbeRanked {
  Uuid id;
  std::optional<std::string> sort_key;
};

// A table keyed by a number within the tenant.
struct ProbeRevision {
  std::int64_t id = 0;
  std::string message;
};

}  // namespace

template <>
struct RowShape<Probe> {
  // The order here is both the order of the select list and the order in which a bad column is
  // reported. Decoding looks columns up by name, so cast and computed ones carry an AS with the
  // described name.
  static constexpr auto columns = row_columns<Probe>(
      col("id", &Probe::id), col("name", &Probe::name), col("kind", &Probe::kind).text(),
      col("health", &Probe::health).text(),
      col("total", &Probe::total).computed("count(*) OVER ()"),
      col("kinds", &Probe::kinds).cast_to("text[]"), col("note", &Probe::note).if_present());
};

template <>
struct RowShape<ProbeRef> {
  // find_tenant_row takes no FROM text, so the table has to be named here.
  static constexpr std::string_view table = "probe";
  // Used when select_list gets no prefix; a prefix passed in replaces it.
  static constexpr std::string_view prefix = "p.";
  static constexpr auto columns =
      row_columns<ProbeRef>(col("id", &ProbeRef::id), col("name", &ProbeRef::name));
};

template <>
struct RowShape<ProbeWithExtra> {
  static constexpr auto columns = row_columns<ProbeWithExtra>(nest(&ProbeWithExtra::probe),
                                                              col("extra", &ProbeWithExtra::extra));
};

template <>
struct RowShape<ProbeRefWithExtra> {
  // A query that reads this record has to offer a source called x for extra, whatever prefix the
  // nested columns get.
  static constexpr auto columns = row_columns<ProbeRefWithExtra>(
      nest(&ProbeRefWithExtra::probe), col("extra", &ProbeRefWithExtra::extra).of("x."));
};

template <>
struct RowShape<ProbeSizes> {
  using T = ProbeSizes;
  // note is tied to the alias p, so a statement that reads this record must call its source p even
  // though id and name go unprefixed.
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("name", &T::name_size).via(size_of),
                     col("note", &T::note_size).of("p.").via(size_of_note));
};

template <>
struct RowShape<ProbeRanked> {
  using T = ProbeRanked;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("sort_key", &T::sort_key).when_selected());
};

template <>
struct RowShape<ProbeRevision> {
  using T = ProbeRevision;
  static constexpr std::string_view table = "probe_revision";
  static constexpr auto columns = row_columns<T>(col("id", &T::id), col("message", &T::message));
};

namespace {

const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
const Uuid first = *Uuid::parse("0190c0de-0000-7000-8000-000000000001");
const Uuid second = *Uuid::parse("0190c0de-0000-7000-8000-000000000002");

TEST(RowShapeText, SelectListsFollowTheDescription) {
  EXPECT_EQ(select_list<Probe>(),
            "id, name, kind::text AS kind, health::text AS health, count(*) OVER () AS total, "
            "kinds::text[] AS kinds, note");
  // The alias goes before plain and cast columns, never into expressions.
  EXPECT_EQ(select_list<Probe>("p."),
            "p.id, p.name, p.kind::text AS kind, p.health::text AS health, "
            "count(*) OVER () AS total, p.kinds::text[] AS kinds, p.note");
  EXPECT_EQ(select_list<ProbeRef>(), "p.id, p.name");
  // A column read only when a statement selects it is never listed.
  EXPECT_EQ(select_list<ProbeRanked>(), "id");
  EXPECT_EQ(select_list<ProbeRanked>("r."), "r.id");
  EXPECT_EQ(select_list<ProbeWithExtra>(), select_list<Probe>() + ", extra");
  // A nested record keeps its own prefix unless the outer list has one.
  // A column with an alias of its own keeps it.
  EXPECT_EQ(select_list<ProbeRefWithExtra>(), "p.id, p.name, x.extra");
  EXPECT_EQ(select_list<ProbeRefWithExtra>("q."), "q.id, q.name, x.extra");
  EXPECT_EQ(select_sql<ProbeRef>("FROM probe p"), "SELECT p.id, p.name FROM probe p");
  // A converted column is selected as any other.
  EXPECT_EQ(select_list<ProbeSizes>(), "id, name, p.note");
}

// The tables are temporary, so they live in the connection's session. GoogleTest builds a new
// fixture object for each test, so conn_ and the rows behind it do not carry over, whereas the
// static db_ lasts for the whole suite.
class RowShapes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(testing::fresh_database()); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override {
    conn_.emplace(testing::open_app_session(*db_));
    ASSERT_TRUE(conn_->run_script(
        "CREATE TEMP TABLE probe (tenant_id uuid NOT NULL, id uuid NOT NULL, name text, "
        "kind text NOT NULL, health text, kinds text[] NOT NULL DEFAULT '{}', note text);"
        "CREATE TEMP TABLE probe_revision (tenant_id uuid NOT NULL, id bigint NOT NULL, "
        "message text NOT NULL)"));
  }

  // A failed ASSERT in a helper returns from the helper alone, so the test body goes on after a
  // failed insert. note is not listed and stays null. An omitted kinds binds an empty array, not a
  // null, as the NOT NULL column demands.
  void insert(const Uuid& id, std::string_view name, std::string_view kind,
              std::optional<std::string> health, std::vector<std::string> kinds = {}) {
    auto n = conn_->execute(
        "INSERT INTO probe (tenant_id, id, name, kind, health, kinds) VALUES ($1, $2, $3, $4, $5, $6)",
        tenant, id, name, kind, health, kinds);
    ASSERT_TRUE(n) << n.error().message;
  }

  static testing::TestDatabase* db_;
  std::optional<Connection> conn_;
};
testing::TestDatabase* RowShapes::db_ = nullptr;

TEST_F(RowShapes, DecodesValuesNullsAndEnumerations) {
  insert(first, "a", "elastic-agent", "degraded", {"vector", "alloy"});
  insert(second, "b", "vector", std::nullopt);

  auto rows = query_rows<Probe>(*conn_, "FROM probe ORDER BY name");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const Probe& a = (*rows)[0];
  EXPECT_EQ(a.id, first);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.kind, core::AgentKind::elastic_agent);
  EXPECT_EQ(a.health, core::Health::degraded);
  EXPECT_EQ(a.total, 2);
  EXPECT_EQ(a.kinds, (std::vector{core::AgentKind::vector, core::AgentKind::alloy}));
  EXPECT_EQ(a.note, std::nullopt);
  EXPECT_EQ((*rows)[1].health, std::nullopt);
  EXPECT_TRUE((*rows)[1].kinds.empty());

  auto noted = query_opt_row<ProbeWithExtra>(
      *conn_,
      "FROM (SELECT id, name, kind, health, kinds, 'kept' AS note, 'x' AS extra FROM probe) p "
      "WHERE id = $1",
      first);
  ASSERT_TRUE(noted) << noted.error().message;
  ASSERT_TRUE(*noted);
  EXPECT_EQ((*noted)->probe.note, "kept");
  EXPECT_EQ((*noted)->probe.kind, core::AgentKind::elastic_agent);
  EXPECT_EQ((*noted)->extra, "x");

  // A fresh id matches nothing, which is a success with an empty optional and not an error.
  auto none = query_opt_row<Probe>(*conn_, "FROM probe WHERE id = $1", Uuid::v7());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  // A column marked if_present may be missing from a result.
  auto rows_without_note = conn_->query(
      "SELECT id, name, kind, health, 7::bigint AS total, kinds FROM probe WHERE id = $1", first);
  ASSERT_TRUE(rows_without_note) << rows_without_note.error().message;
  auto without_note = decode_row<Probe>((*rows_without_note)[0]);
  ASSERT_TRUE(without_note) << without_note.error().message;
  // 7 comes from the hand-written select, where the window count would give 1: decoding reads the
  // column by its name, however it was produced.
  EXPECT_EQ(without_note->total, 7);
  EXPECT_EQ(without_note->note, std::nullopt);

  // A column marked when_selected is read when the statement selects it.
  auto ranked = query_rows<ProbeRanked>(*conn_, "FROM probe WHERE id = $1", first);
  ASSERT_TRUE(ranked) << ranked.error().message;
  ASSERT_EQ(ranked->size(), 1u);
  // query_rows builds its list from the description, which leaves sort_key out, so the field keeps
  // its nullopt although the row has a name.
  EXPECT_EQ((*ranked)[0].sort_key, std::nullopt);
  auto keyed = conn_->query(
      "SELECT " + select_list<ProbeRanked>() + ", name AS sort_key FROM probe WHERE id = $1",
      first);
  ASSERT_TRUE(keyed) << keyed.error().message;
  auto with_key = decode_row<ProbeRanked>((*keyed)[0]);
  ASSERT_TRUE(with_key) << with_key.error().message;
  EXPECT_EQ(with_key->sort_key, "a");
}

TEST_F(RowShapes, FindsOneRowOfTheTenantById) {
  insert(first, "a", "vector", std::nullopt);
  auto found = find_tenant_row<ProbeRef>(*conn_, tenant, first);
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->name, "a");

  // The first pair has the right tenant and an id that was not inserted, the second an existing id
  // under a foreign tenant; both must come back empty and not as errors.
  for (auto [t, id] : {std::pair{tenant, second}, std::pair{second, first}}) {
    auto missing = find_tenant_row<ProbeRef>(*conn_, t, id);
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(*missing);
  }
}

TEST_F(RowShapes, FindsOneRowOfTheTenantByANumber) {
  ASSERT_TRUE(
      conn_->execute("INSERT INTO probe_revision VALUES ($1, 1, 'one'), ($1, 2, 'two'), "
                     "($2, 3, 'other')",
                     tenant, second));
  auto found = find_tenant_row<ProbeRevision>(*conn_, tenant, std::int64_t{2});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, 2);
  EXPECT_EQ((*found)->message, "two");
  // Number 3 is in the table under the other tenant, so this check fails if the lookup drops its
  // tenant condition.
  auto other = find_tenant_row<ProbeRevision>(*conn_, tenant, std::int64_t{3});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(*other);
}

TEST_F(RowShapes, ConvertsColumnsReadInTheirStoredForm) {
  insert(first, "four", "vector", std::nullopt);
  insert(second, "sixteen", "vector", std::nullopt);
  ASSERT_TRUE(conn_->execute("UPDATE probe SET note = 'abc' WHERE id = $1", first));

  auto rows = query_rows<ProbeSizes>(*conn_, "FROM probe p ORDER BY name");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, first);
  EXPECT_EQ((*rows)[0].name_size, 4u);
  EXPECT_EQ((*rows)[0].note_size, 3u);
  EXPECT_EQ((*rows)[1].name_size, 7u);
  EXPECT_EQ((*rows)[1].note_size, std::nullopt);

  // The stored form is checked before any conversion.
  auto refused =
      query_rows<ProbeSizes>(*conn_, "FROM (SELECT id, NULL::text AS name, note FROM probe) p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "column \"name\" is null");
}

TEST_F(RowShapes, RefusesRowsThatDoNotFit) {
  // Both rows hold a value outside its enumeration, "lynx" as a kind and "sleepy" as a health; the
  // columns are plain text, so the database accepts them.
  insert(first, "a", "lynx", std::nullopt);
  insert(second, "b", "vector", "sleepy");
  // The third case reads the row that also has the bad health, yet expects the complaint about
  // name: columns are decoded in description order and the first failure ends the row. The ids are
  // written into the text because query_rows gets no parameters here.
  struct Case {
    const char* rest;
    const char* message;
  } cases[] = {
      {"FROM probe WHERE id = '0190c0de-0000-7000-8000-000000000001'",
       "column \"kind\" holds \"lynx\", which is no AgentKind"},
      {"FROM probe WHERE id = '0190c0de-0000-7000-8000-000000000002'",
       "column \"health\" holds \"sleepy\", which is no Health"},
      {"FROM (SELECT id, NULL::text AS name, kind, health, kinds, note FROM probe) p WHERE id = "
       "'0190c0de-0000-7000-8000-000000000002'",
       "column \"name\" is null"},
  };
  for (const auto& c : cases) {
    auto r = query_rows<Probe>(*conn_, c.rest);
    ASSERT_FALSE(r) << c.rest;
    EXPECT_EQ(r.error().message, c.message);
  }

  // id and name are present, so kind is the first described column that is missing. Which of the
  // two rows comes first makes no difference.
  auto rows = conn_->query("SELECT id, name FROM probe");
  ASSERT_TRUE(rows) << rows.error().message;
  auto r = decode_row<Probe>((*rows)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no column \"kind\" in the result");
}

// pg_typeof shows the type the server gave the parameter, so the string proves both the hyphenated
// spelling and that the value is bound as text.
TEST_F(RowShapes, EnumerationsBindAsTheirText) {
  auto v = conn_->query_value<std::string>("SELECT $1 || ':' || pg_typeof($1)::text",
                                           core::AgentKind::elastic_agent);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "elastic-agent:text");
  auto back =
      conn_->query_value<core::HostAvailability>("SELECT $1", core::HostAvailability::intermittent);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, core::HostAvailability::intermittent);
}

}  // namespace
}  // namespace td::store
