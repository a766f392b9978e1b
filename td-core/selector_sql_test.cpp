/*
 * Checks the SQL translation of selectors in two ways. The plain tests compare the predicate text
 * and its bind values with expected strings, so they pin placeholder numbers and clause order. The
 * SelectorSqlDb tests fill a real table with sample label sets, run the predicate there, and
 * compare the chosen rows with what selector_matches_labels picks in memory. A change to the
 * meaning of an operator therefore has to be made on both sides, or the two row lists differ.
 */
#include "td-core/selector_sql.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "testing/pg_fixture.hpp"
#include "testing/sql_args.hpp"

namespace td::core {
namespace {

// A parse failure is recorded but does not stop the test; the empty selector comes back instead,
// so later checks in the same test may fail as a consequence.
Selector parsed(std::string_view text) {
  auto s = parse_selector_expression(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message);
  return s ? *s : Selector{};
}

std::vector<std::string> texts_of(const SqlArgs& args) { return td::testing::sql_arg_texts(args); }

// The offset is set to show that an empty selector uses no placeholder: the text is a bare TRUE
// and nothing is bound.
TEST(SelectorSql, EmptySelectorIsTrue) {
  SqlArgs args;
  args.offset = 4;
  EXPECT_EQ(selector_to_sql_predicate(Selector{}, "h.labels", args), "TRUE");
  EXPECT_TRUE(args.args.empty());
}

// Numbers follow from offset plus the count of values so far, whatever the kind of the value:
// offset 7 and an empty list give $8, even for an empty array.
TEST(SelectorSql, PlaceholdersCountFromOffset) {
  SqlArgs args;
  EXPECT_EQ(push_sql_arg(args, SqlText{"a"}), "$1");
  EXPECT_EQ(push_sql_arg(args, SqlText{"b"}), "$2");
  SqlArgs later;
  later.offset = 7;
  EXPECT_EQ(push_sql_arg(later, SqlTextArray{}), "$8");
}

// Each block starts with fresh SqlArgs, because values left from an earlier block would shift the
// placeholder numbers.
TEST(SelectorSql, Clauses) {
  {
    SqlArgs args;
    // Two placeholders count as taken, so the single jsonb value becomes $3 although it sits at
    // args[0].
    args.offset = 2;
    EXPECT_EQ(selector_to_sql_predicate(parsed("env=prod"), "h.labels", args),
              "((h.labels @> $3::jsonb))");
    ASSERT_EQ(args.args.size(), 1u);
    EXPECT_EQ(args.args[0], SqlArg(SqlText{R"({"env":"prod"})"}));
  }
  {
    // The host name is lowered on both sides: lower() around the column in SQL, and "Web01" bound
    // as "web01".
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("host.name=Web01"), "h.labels", args),
              "(COALESCE(lower((h.labels ->> $1::text)) = ANY($2::text[]), FALSE))");
    ASSERT_EQ(args.args.size(), 2u);
    EXPECT_EQ(args.args[0], SqlArg(SqlText{"host.name"}));
    EXPECT_EQ(args.args[1], SqlArg(SqlTextArray{{"web01"}}));
  }
  {
    // The host.name pair stands second in the text but last in the SQL. The plain pair is $1, the
    // expression on b takes $2 and $3, and host.name takes $4 and $5.
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("a=1,host.name=x,b!=2"), "h.labels", args),
              "((h.labels @> $1::jsonb) AND NOT COALESCE((h.labels ->> $2::text) = "
              "ANY($3::text[]), FALSE) AND COALESCE(lower((h.labels ->> $4::text)) = "
              "ANY($5::text[]), FALSE))");
    EXPECT_EQ(texts_of(args),
              (std::vector<std::string>{R"({"a":"1"})", "b", R"({"2"})", "host.name", R"({"x"})"}));
  }
  {
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("!decommissioned"), "h.labels", args),
              "(NOT (h.labels ? $1::text))");
    EXPECT_EQ(texts_of(args), std::vector<std::string>{"decommissioned"});
  }
  {
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("gpu"), "h.labels", args),
              "((h.labels ? $1::text))");
  }
  {
    // The key placeholder $1 appears twice, in the digit test and in the cast, but its value is
    // bound once.
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("cpu>8"), "h.labels", args),
              "((CASE WHEN (h.labels ->> $1::text) ~ '^-?[0-9]+$' THEN (h.labels ->> "
              "$1::text)::numeric > $2::text::numeric ELSE FALSE END))");
    EXPECT_EQ(args.args.at(1), SqlArg(SqlText{"8"}));
  }
  {
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("cpu<-3"), "l", args),
              "((CASE WHEN (l ->> $1::text) ~ '^-?[0-9]+$' THEN (l ->> $1::text)::numeric < "
              "$2::text::numeric ELSE FALSE END))");
  }
  {
    // Only the host.name clause gets the case-blind operator ~*; the clause on z keeps ~.
    SqlArgs args;
    EXPECT_EQ(selector_to_sql_predicate(parsed("host.name~=WEB-*,z!~=a?"), "h.labels", args),
              "(COALESCE((h.labels ->> $1::text) ~* ANY($2::text[]), FALSE) AND "
              "NOT COALESCE((h.labels ->> $3::text) ~ ANY($4::text[]), FALSE))");
    // Literal characters reach the regex as \U escapes with eight hex digits: 57, 45, 42 and 2D
    // are W, E, B and "-". The "*" of the glob becomes ".*", and the anchors make the pattern
    // cover the whole value.
    EXPECT_EQ(args.args.at(1),
              SqlArg(SqlTextArray{{"^\\U00000057\\U00000045\\U00000042\\U0000002D.*$"}}));
  }
}

TEST(SelectorSql, UserTextNeverReachesSqlText) {
  // Sends the same value down three paths: the jsonb containment object, the text array of In, and
  // the regex array of Glob.
  auto make = [](std::string_view value) {
    Selector s;
    s.match_labels.emplace("k", std::string(value));
    s.match_expressions.push_back(*build_selector_requirement("j", "In", {std::string(value)}));
    s.match_expressions.push_back(*build_selector_requirement("g", "Glob", {std::string(value)}));
    return s;
  };
  SqlArgs plain_args;
  SqlArgs evil_args;
  std::string plain = selector_to_sql_predicate(make("x"), "h.labels", plain_args);
  std::string evil =
      selector_to_sql_predicate(make("x'); DROP TABLE h; --\"$1"), "h.labels", evil_args);
  // Equal texts for a harmless and a hostile value show that the SQL depends only on the shape of
  // the selector. The hostile value holds a quote, a comment mark and a "$1", each of which would
  // show up if it were pasted in.
  EXPECT_EQ(plain, evil);
  EXPECT_EQ(evil.find("DROP"), std::string::npos);
}

// ---- Against a real PostgreSQL table -------------------------------------

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

// Gives each test its own connection and a host table whose row id equals the index in
// label_sets_. That equality lets row ids from SQL be compared directly with indexes found in
// memory.
class SelectorSqlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = td::testing::fresh_database();
    conn_.reset(PQconnectdb(db.app_conninfo.c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    exec("CREATE TABLE host (id integer PRIMARY KEY, labels jsonb NOT NULL)");
    // Ids run from 0, matching the vector index; a gap or another start would break the comparison
    // in expect_same_rows.
    for (std::size_t i = 0; i < label_sets_.size(); ++i) {
      boost::json::object o;
      for (const auto& [k, v] : label_sets_[i]) o.emplace(k, v);
      std::string id = std::to_string(i);
      std::string json = boost::json::serialize(o);
      const char* params[] = {id.c_str(), json.c_str()};
      // No parameter types are given, so the casts in the statement set them. Values and results
      // travel as text, hence no lengths and a result format of 0.
      PgResult r(PQexecParams(conn_.get(), "INSERT INTO host VALUES ($1::integer, $2::jsonb)", 2,
                              nullptr, params, nullptr, nullptr, 0));
      ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
    }
  }

  void exec(const char* sql) {
    PgResult r(PQexec(conn_.get(), sql));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
  }

  // Ids of the rows the predicate selects. The statement already uses one
  // placeholder, so the translation starts at $2.
  std::vector<std::size_t> select_ids(const Selector& selector) {
    SqlArgs args;
    args.offset = 1;
    std::string sql = "SELECT id FROM host h WHERE id >= $1::integer AND " +
                      selector_to_sql_predicate(selector, "h.labels", args) + " ORDER BY id";
    // The "0" fills the placeholder that offset 1 reserves. It must come first, because the
    // translated values are numbered from $2.
    std::vector<std::string> texts = {"0"};
    for (const auto& a : args.args) texts.push_back(td::testing::sql_arg_text(a));
    // These pointers refer to the strings in texts, so the list is built only after texts is
    // complete; a later push_back could leave them dangling.
    std::vector<const char*> params;
    for (const auto& t : texts) params.push_back(t.c_str());
    PgResult r(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr,
                            params.data(), nullptr, nullptr, 0));
    std::vector<std::size_t> ids;
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << sql << "\n"
                                                        << PQerrorMessage(conn_.get());
    // After a failed query PQntuples gives 0, so the caller gets an empty list besides the
    // recorded failure.
    for (int i = 0; i < PQntuples(r.get()); ++i)
      ids.push_back(std::stoul(PQgetvalue(r.get(), i, 0)));
    return ids;
  }

  // The in-memory counterpart of select_ids: it walks the label sets in index order, so its ids
  // ascend just as ORDER BY id makes them do in SQL.
  std::vector<std::size_t> matching_ids(const Selector& selector) {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < label_sets_.size(); ++i) {
      if (selector_matches_labels(selector, label_sets_[i])) ids.push_back(i);
    }
    return ids;
  }

  // Returns whether the selector picked some rows but not all, so a test
  // can tell that its cases really discriminate.
  bool expect_same_rows(const Selector& selector, std::string_view what) {
    auto in_sql = select_ids(selector);
    auto in_memory = matching_ids(selector);
    EXPECT_EQ(in_sql, in_memory) << what << " (" << format_selector_expression(selector) << ")";
    return !in_memory.empty() && in_memory.size() < label_sets_.size();
  }

  PgConn conn_;
  const std::string forty_nines = std::string(40, '9');
  // The sets cover a row without labels, names differing only in case, numbers beyond 64 bits,
  // texts that merely look numeric such as "1e3" and " 5", and values full of quotes, regex signs
  // and UTF-8 letters. Adding a row can change which selectors count as discriminating.
  std::vector<Labels> label_sets_ = {
      {},
      {{"os", "linux"}, {"host.name", "web01"}, {"cpu", "16"}},
      {{"os", "Linux"}, {"host.name", "WEB01"}, {"cpu", "007"}},
      {{"os", "linux"}, {"host.name", "Web02.Example.COM"}, {"cpu", "-0"}},
      {{"os", "windows"}, {"cpu", "1" + std::string(39, '0')}},  // 40 digits
      {{"os", "windows"}, {"cpu", "-" + std::string(40, '9')}},  // -40 digits
      {{"cpu", "many"}, {"zone", "dmz-1"}},
      {{"cpu", ""}, {"zone", "DMZ-2"}, {"stage", "prod"}},
      {{"cpu", "1e3"}, {"zone", "dmz-"}, {"stage", "preprod"}},
      {{"cpu", " 5"}, {"stage", ""}, {"host.name", "db-7"}},
      {{"cpu", "-"}, {"stage", "x'); DROP TABLE host; --"}, {"zone", "dmz-x"}},
      {{"cpu", "12"}, {"note", "a.b*c"}, {"stage", "(x),y"}},
      {{"note", "a\\b"}, {"stage", "quo\"te"}, {"tag", "caf\xc3\xa9"}},
      {{"note", "line\nbreak"}, {"tag", "CAF\xc3\xa9"}, {"decommissioned", "true"}},
      {{"note", "[x]{2}^$|+"}, {"tag", "]"}, {"host.name", "bx"}},
      {{"cpu", "00000000000000000000000000000000000000000000000000011"}},
  };
};

TEST_F(SelectorSqlDb, SelectsExactlyTheMatchingRows) {
  // For example, "os=linux,cpu>8" picks row 1 alone: row 3 also has os linux, but its cpu is "-0",
  // and the cpu 007 of row 2 goes with "Linux".
  const std::string selectors[] = {
      "",
      "os=linux",
      "os=Linux",
      "os=linux,cpu>8",
      "os in (linux,windows)",
      "os notin (linux)",
      "os!=linux",
      "os",
      "!os",
      "!decommissioned",
      "stage=",
      "stage",
      "stage in (prod,preprod)",
      "host.name=Web01",
      "host.name=web01,os=linux",
      "host.name in (WEB01,db-7)",
      "host.name!=web01",
      "host.name notin (WEB01,Web02.example.com)",
      "host.name~=WEB*",
      "host.name~=*.example.com",
      "host.name!~=web*",
      "host.name~=[A-C]x",
      "host.name~=[!a-c]*",
      "cpu>8",
      "cpu>10",
      "cpu<8",
      "cpu<0",
      "cpu>-1",
      "cpu<-0",
      "cpu>-00",
      "cpu>007",
      "cpu<0008",
      "cpu>999999999999999999999999999999999999999",
      "cpu<-999999999999999999999999999999999999999",
      "cpu>-" + std::string(41, '9'),
      "cpu>10,cpu<100",
      "zone~=dmz-*",
      "zone~=DMZ-*",
      "zone!~=dmz-?",
      "zone~=dmz-[0-9]",
      "zone~=dmz-[!0-9]*",
      "note~=a.b\\*c",
      "note~=a?b*",
      "note~=*\\\\*",
      "note~=[[]x]{2}^$|+",
      "note~=line*",
      "note~=line?break",
      "tag~=caf?",
      "tag~=CAF\xc3\xa9",
      "tag~=[]]",
      "tag~=caf[\xc3\xa0-\xc3\xbf]",
      "tag=caf\xc3\xa9",
      "stage~=*'*",
      "stage!~=*DROP*",
      "missing~=*",
      "missing!~=*",
      "missing>0",
      "missing<0",
      "missing notin (a)",
  };
  std::size_t discriminating = 0;
  // Each true result adds one, so the sum counts the selectors that split the table.
  for (const auto& text : selectors) discriminating += expect_same_rows(parsed(text), text);
  // Only the empty selector and the five on a missing label pick all rows
  // or none.
  EXPECT_EQ(discriminating, std::size(selectors) - 6);
}

TEST_F(SelectorSqlDb, ValuesTheTextFormCannotCarry) {
  // Values with commas, parentheses, quotes and SQL syntax, as the long form
  // can give them; they only ever travel as bind values.
  const std::string_view selectors[] = {
      R"({"matchLabels":{"stage":"(x),y"}})",
      R"({"matchLabels":{"stage":"x'); DROP TABLE host; --"}})",
      R"({"matchLabels":{"stage":"quo\"te","note":"a\\b"}})",
      R"({"matchExpressions":[{"key":"stage","operator":"In","values":["quo\"te","(x),y"]}]})",
      R"({"matchExpressions":[{"key":"stage","operator":"NotIn","values":["x'); DROP TABLE host; --"]}]})",
      R"({"matchExpressions":[{"key":"note","operator":"In","values":["line\nbreak"]}]})",
      R"({"matchExpressions":[{"key":"stage","operator":"Glob","values":["(x)*","*\"*"]}]})",
      R"({"matchExpressions":[{"key":"cpu","operator":"Gt","values":[11]}]})",
      R"({"matchLabels":{"host.name":"BX"},"matchExpressions":[{"key":"host.name","operator":"Exists"}]})",
  };
  // The return value is left unused here: these cases test equal results, not how many rows they
  // pick. With Gt 11, for instance, the row whose cpu is 11 after many zeros must stay out.
  for (auto json : selectors) {
    auto s = parse_label_selector_value(boost::json::parse(json));
    // Must stop the test on failure, since the next step dereferences the result.
    ASSERT_TRUE(s.has_value()) << json << ": " << s.error().message;
    expect_same_rows(*s, json);
  }
  // The table is still there and whole.
  EXPECT_EQ(select_ids(Selector{}).size(), label_sets_.size());
}

}  // namespace
}  // namespace td::core
