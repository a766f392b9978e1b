/*
 * Checks address parsing on its own and the codecs against a real PostgreSQL server. Most server
 * tests bind a C++ value, let the server cast it, and compare what is decoded from the result;
 * others read values the server built from SQL literals, so a mistake mirrored in encode and
 * decode would still show. The last tests cover nulls, error messages and scripts. The suite
 * shares one database, while each test opens its own session.
 */
#include "td-store/pg/pg_codec.hpp"

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "testing/pg_fixture.hpp"
#include "testing/store_pool.hpp"

namespace td::store {
namespace {

using namespace std::chrono;

TEST(InetAddress, ParsesAndWrites) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"192.0.2.1", "192.0.2.1"},
               {"192.0.2.0/24", "192.0.2.0/24"},
               {"10.0.0.1/32", "10.0.0.1"},
               {"2001:db8::1", "2001:db8::1"},
               {"2001:db8::/32", "2001:db8::/32"}};
  for (const auto& c : cases) {
    auto a = InetAddress::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
  }
  // Each entry fails for its own reason: no host, an octet above 255, a prefix above 32, a slash
  // without digits, a prefix above 128, and a host name, which is not looked up.
  for (auto bad : {"", "300.1.1.1", "10.0.0.1/33", "10.0.0.1/", "::1/129", "host"})
    EXPECT_FALSE(InetAddress::parse(bad)) << bad;
}

// SetUpTestSuite must run before SetUp, which opens conn_ on the shared db_. Temporary tables end
// with the test's own session.
class Codecs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new testing::TestDatabase(testing::fresh_database()); }
  static void TearDownTestSuite() { delete db_; }
  void SetUp() override { conn_.emplace(testing::open_app_session(*db_)); }

  // Binds value as $1, lets the server cast it to `type` and back, and
  // decodes the result.
  template <class T>
  T round_trip(const T& value, std::string_view type) {
    // The type is pasted into the SQL, so pass only literal type names; the value itself travels
    // as a parameter.
    auto v = conn_->query_value<T>("SELECT $1::" + std::string(type) + " AS v", value);
    EXPECT_TRUE(v) << type << ": " << v.error().message;
    // The fallback T{} can equal the expected value, as with an empty array, so the EXPECT_TRUE
    // above is what reports a failed query.
    return v ? *v : T{};
  }

  static testing::TestDatabase* db_;
  std::optional<Connection> conn_;
};
testing::TestDatabase* Codecs::db_ = nullptr;

TEST_F(Codecs, ScalarsRoundTrip) {
  EXPECT_EQ(round_trip(true, "boolean"), true);
  // Negative values show that the sign survives the unsigned wire form.
  EXPECT_EQ(round_trip(std::int16_t{-12}, "smallint"), -12);
  EXPECT_EQ(round_trip(std::int32_t{-123456}, "integer"), -123456);
  EXPECT_EQ(round_trip(std::int64_t{-1234567890123}, "bigint"), -1234567890123);
  EXPECT_EQ(round_trip(0.1, "double precision"), 0.1);
  EXPECT_EQ(round_trip(0.1f, "real"), 0.1f);
  // A double precision column narrows to float as a cast would.
  EXPECT_EQ(round_trip(0.1f, "double precision"), 0.1f);
  EXPECT_EQ(round_trip(std::string("héllo 'x'"), "text"), "héllo 'x'");
  // Zero bytes inside and at the end show that lengths, not terminators, bound the value.
  EXPECT_EQ(round_trip(Bytes{0, 1, 0xff, 0}, "bytea"), (Bytes{0, 1, 0xff, 0}));
  auto id = *Uuid::parse("0190c0de-1234-7abc-8def-0123456789ab");
  EXPECT_EQ(round_trip(id, "uuid"), id);
  auto net = *InetAddress::parse("2001:db8::/32");
  EXPECT_EQ(round_trip(net, "inet"), net);
  Timestamp t{sys_days{2024y / 2 / 29} + 23h + 59min + 58s + 123456us};
  EXPECT_EQ(round_trip(t, "timestamptz"), t);
  // A time before 1970 has a negative count on both the Unix and the PostgreSQL scale.
  Timestamp old{sys_days{1969y / 7 / 20} + 20h + 17min};
  EXPECT_EQ(round_trip(old, "timestamptz"), old);
  // Travels as the server's infinity, not as a shifted number.
  EXPECT_EQ(round_trip(Timestamp::max(), "timestamptz"), Timestamp::max());
  // jsonb normalises the text.
  EXPECT_EQ(round_trip(JsonText{R"({"b": 1,  "a": [true, null]})"}, "jsonb").text,
            R"({"a": [true, null], "b": 1})");
}

TEST_F(Codecs, ServerTextFormsDecode) {
  auto row = conn_->query_one(
      "SELECT '2024-01-02 03:04:05.5+02'::timestamptz AS t, "
      "'0190C0DE-1234-7ABC-8DEF-0123456789AB'::uuid AS u, '\\x00ff'::bytea AS b, "
      "'10.1.0.0/16'::cidr AS c, 7::smallint AS small, 'x'::varchar AS vc, "
      "ARRAY['a', NULL, 'c'] AS arr, '{}'::text[] AS empty");
  ASSERT_TRUE(row) << row.error().message;
  // 03:04:05.5 at offset +02 is 01:04:05.5 in UTC.
  EXPECT_EQ(*row->get<Timestamp>("t"), Timestamp{sys_days{2024y / 1 / 2} + 1h + 4min + 5s + 500ms});
  EXPECT_EQ(row->get<Uuid>("u")->to_string(), "0190c0de-1234-7abc-8def-0123456789ab");
  EXPECT_EQ(*row->get<Bytes>("b"), (Bytes{0, 0xff}));
  EXPECT_EQ(row->get<InetAddress>("c")->to_string(), "10.1.0.0/16");
  EXPECT_EQ(*row->get<std::int64_t>("small"), 7);  // widened
  EXPECT_EQ(*row->get<std::string>("vc"), "x");
  // The null needs optional elements; decoding to a plain vector of strings would fail.
  EXPECT_EQ(*row->get<std::vector<std::optional<std::string>>>("arr"),
            (std::vector<std::optional<std::string>>{"a", std::nullopt, "c"}));
  EXPECT_EQ(*row->get<std::vector<std::string>>("empty"), std::vector<std::string>{});
}

TEST_F(Codecs, JsonValuesRoundTrip) {
  boost::json::value v = {{"name", "x"}, {"n", 3}, {"list", {1, 2.5, nullptr, true}}};
  auto back = conn_->query_value<boost::json::value>("SELECT $1::jsonb", v);
  ASSERT_TRUE(back) << back.error().message;
  // jsonb may return the keys in another order, and object equality ignores that order.
  EXPECT_EQ(*back, v);
  // Picking out a member proves that the server received an object, not a string holding JSON.
  auto member = conn_->query_value<std::string>("SELECT $1::jsonb ->> 'name'", v);
  EXPECT_EQ(*member, "x");
  std::vector<boost::json::value> list{boost::json::object{}, boost::json::array{}};
  auto arr = conn_->query_value<std::vector<boost::json::value>>("SELECT $1::jsonb[]", list);
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, list);
}

TEST_F(Codecs, ArraysRoundTrip) {
  std::vector<Uuid> ids{*Uuid::parse("0190c0de-1234-7abc-8def-0123456789ab"), Uuid{}};
  EXPECT_EQ(round_trip(ids, "uuid[]"), ids);
  // The empty text and the comma would need quoting in the array's text form; in binary the length
  // words separate the elements.
  std::vector<std::string> texts{"a", "", "c,d"};
  EXPECT_EQ(round_trip(texts, "text[]"), texts);
  EXPECT_EQ(round_trip(std::vector<std::int64_t>{}, "bigint[]"), std::vector<std::int64_t>{});
  std::vector<std::optional<std::int32_t>> holes{1, std::nullopt, 3};
  EXPECT_EQ(round_trip(holes, "integer[]"), holes);
  auto n = conn_->query_value<std::int64_t>("SELECT cardinality($1::text[])", texts);
  EXPECT_EQ(*n, 3);
  // With no cast in the SQL, the parameter's type comes from the bound text[] id.
  auto any = conn_->query_value<bool>("SELECT 'c,d' = ANY($1)", texts);
  EXPECT_TRUE(*any);
}

TEST_F(Codecs, NullsAndOptionals) {
  // The empty optional is still bound as bigint, while nullptr carries type 0 and leaves the
  // server to infer uuid from the cast.
  auto row = conn_->query_one("SELECT NULL::text AS t, $1::bigint AS n, $2::uuid AS u",
                              std::optional<std::int64_t>(), nullptr);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row->get<std::optional<std::string>>("t"), std::nullopt);
  EXPECT_EQ(*row->get<std::optional<std::int64_t>>("n"), std::nullopt);
  EXPECT_EQ(*row->get<std::optional<Uuid>>("u"), std::nullopt);
  auto strict = row->get<std::string>("t");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "column \"t\" is null");
  EXPECT_EQ(*conn_->query_value<std::optional<std::int64_t>>("SELECT $1::bigint",
                                                             std::optional<std::int64_t>(5)),
            5);
}

TEST_F(Codecs, DecodeFailuresNameTheColumn) {
  auto row = conn_->query_one("SELECT 1::integer AS n, 'x'::text AS \"Name\"");
  ASSERT_TRUE(row);
  struct Case {
    StoreResult<std::string> result;
    std::string message;
  } cases[] = {
      {row->get<std::string>("missing"), "no column \"missing\" in the result"},
      {row->get<std::string>("name"), "no column \"name\" in the result"},
      {row->get<std::string>("n"), "column \"n\" has type integer, which does not decode as text"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
  }
  EXPECT_EQ(*row->get<std::string>("Name"), "x");
  // The value 1 would fit, but the column type decides, so narrowing is refused whatever the
  // value.
  auto narrow = row->get<std::int16_t>("n");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message,
            "column \"n\" has type integer, which does not decode as smallint");
  auto none = conn_->query_one("SELECT 1 WHERE false");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "query returned no rows");

  // The reader keeps its first error: "Name" holds "x", yet reading it after the failure on "n"
  // gives an empty string, and status still reports "n".
  RowReader reader(*row);
  EXPECT_EQ(reader.get<std::int32_t>("n"), 1);
  EXPECT_EQ(reader.get<std::string>("n"), "");
  EXPECT_EQ(reader.get<std::string>("Name"), "");  // after the first failure
  ASSERT_FALSE(reader.status());
  EXPECT_EQ(reader.status().error().message,
            "column \"n\" has type integer, which does not decode as text");
}

TEST_F(Codecs, ScriptsReportTheFirstFailingStatement) {
  auto r = conn_->run_script("CREATE TEMP TABLE s (x int); INSERT INTO s VALUES ('no'); SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "22P02");
  EXPECT_TRUE(conn_->idle());
  // Creating s again in the same session works only because the failed script left no table
  // behind.
  ASSERT_TRUE(conn_->run_script("CREATE TEMP TABLE s (x int); INSERT INTO s VALUES (1)"));
  EXPECT_EQ(*conn_->execute("UPDATE s SET x = x + 1"), 1);
}

}  // namespace
}  // namespace td::store
