/*
 * Checks key sorting and member removal by comparing serialized text or lists of keys, since both
 * reveal the order of members. Plain equality would not do for that, because Boost.JSON compares
 * objects without regard to order. Each test builds its own input.
 */
#include "td-core/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace td::core {
namespace {

namespace json = boost::json;

// Lists the keys in stored order. A json::object argument converts to a value first; a value of
// another kind makes as_object throw.
std::vector<std::string> keys_of(const json::value& v) {
  std::vector<std::string> keys;
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

TEST(SortJsonObjectKeys, SortsEveryObjectAtEveryDepth) {
  const json::value in = json::parse(R"({"b":1,"a":{"d":true,"c":null}})");
  const json::value out = sort_json_object_keys(in);
  EXPECT_EQ(json::serialize(out), R"({"a":{"c":null,"d":true},"b":1})");
  // The input is left as it was.
  EXPECT_EQ(json::serialize(in), R"({"b":1,"a":{"d":true,"c":null}})");
}

TEST(SortJsonObjectKeys, KeepsArrayOrderAndSortsObjectsInside) {
  const json::value in = json::parse(R"([{"z":1,"y":2},{"b":[{"q":1,"p":2}],"a":3},7])");
  EXPECT_EQ(json::serialize(sort_json_object_keys(in)),
            R"([{"y":2,"z":1},{"a":3,"b":[{"p":2,"q":1}]},7])");
}

// Bytes compare as unsigned, so c3 and e4 come after z. The key a10 precedes a9 because 1 sorts
// below 9, and a shorter key precedes those it begins.
TEST(SortJsonObjectKeys, OrdersKeysByTheirUtf8Bytes) {
  json::object in;
  for (const char* key : {"\xc3\xa4", "z", "a9", "a10", "a", "B", "", "1", "_", "\xe4\xb8\xad"}) {
    in[key] = 0;
  }
  EXPECT_EQ(keys_of(sort_json_object_keys(in)),
            (std::vector<std::string>{"", "1", "B", "_", "a", "a10", "a9", "z", "\xc3\xa4",
                                      "\xe4\xb8\xad"}));
}

TEST(SortJsonObjectKeys, CopiesScalarsWithTheirExactKind) {
  json::object in;
  // This lies above the int64 range, so a copy made through a signed integer would not preserve
  // it.
  in["u"] = std::uint64_t{18'446'744'073'709'551'615ULL};
  in["i"] = std::int64_t{-5};
  in["f"] = 1.0;
  in["s"] = "text";
  const json::value out = sort_json_object_keys(in);
  EXPECT_TRUE(out.at("u").is_uint64());
  EXPECT_EQ(out.at("u").as_uint64(), 18'446'744'073'709'551'615ULL);
  EXPECT_TRUE(out.at("i").is_int64());
  EXPECT_TRUE(out.at("f").is_double());
  EXPECT_EQ(out.at("s").as_string(), "text");
  for (const json::value& scalar :
       {json::value(nullptr), json::value(true), json::value(std::int64_t{3}), json::value(2.5),
        json::value("x")}) {
    const json::value copy = sort_json_object_keys(scalar);
    EXPECT_EQ(copy, scalar);
    // Boost.JSON holds an int64 and a uint64 of the same value to be equal, so the kind is checked
    // separately.
    EXPECT_EQ(copy.kind(), scalar.kind());
  }
  EXPECT_EQ(json::serialize(sort_json_object_keys(json::object{})), "{}");
  EXPECT_EQ(json::serialize(sort_json_object_keys(json::array{})), "[]");
}

TEST(SortJsonObjectKeys, IsIdempotentAndIgnoresArrivalOrder) {
  const json::value a = json::parse(R"({"m":{"y":[1,{"k":2,"j":1}],"x":0},"l":"v"})");
  const json::value b = json::parse(R"({"l":"v","m":{"x":0,"y":[1,{"j":1,"k":2}]}})");
  const json::value once = sort_json_object_keys(a);
  // Both texts hold the same data with members in different orders, at the root and inside m and
  // y.
  EXPECT_EQ(json::serialize(once), json::serialize(sort_json_object_keys(b)));
  EXPECT_EQ(json::serialize(sort_json_object_keys(once)), json::serialize(once));
}

TEST(RemoveMember, KeepsTheOrderOfTheOthers) {
  json::object o{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  // Boost.JSON's plain erase moves the last member into the gap, which would leave a, d, c here.
  // An absent key yields null and changes nothing.
  EXPECT_EQ(remove_member(o, "b"), json::value(2));
  EXPECT_EQ(remove_member(o, "nope"), json::value());
  EXPECT_EQ(json::serialize(o), R"({"a":1,"c":3,"d":4})");
  EXPECT_EQ(remove_member(o, "a"), json::value(1));
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"c", "d"}));
}

}  // namespace
}  // namespace td::core
