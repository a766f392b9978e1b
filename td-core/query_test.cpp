/*
 * Checks pair splitting, then reading into two sample records, then the exact refusal texts.
 * ListQuery has optional fields and skips unknown keys; Required is strict and mixes a required
 * field with defaulted ones. Together they take parse_query, QuerySource and the generic record
 * reader through from_query.
 */
#include "td-core/query.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace td::core {

// The enumerators count up from zero, which the name table below relies on.
enum class ConfigWhich { desired, served, applied };
template <>
struct EnumText<ConfigWhich> {
  static constexpr std::string_view name = "ConfigWhich";
  // read_enum casts the index of the matching text to the enumerator, so this order has to follow
  // the enum's.
  static constexpr std::array<std::string_view, 3> texts = {"desired", "served", "applied"};
};

namespace {

// An absent parameter leaves its optional unset, which the tests tell apart from a present but
// empty one.
struct ListQuery {
  std::optional<bool> flag;
  std::optional<std::string> state;
  std::optional<std::uint32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<ConfigWhich> which;
  std::optional<double> ratio;
  static constexpr auto describe() {
    return record<ListQuery>("ListQuery", {}, field("flag", &ListQuery::flag),
                             field("state", &ListQuery::state), field("limit", &ListQuery::limit),
                             field("offset", &ListQuery::offset), field("which", &ListQuery::which),
                             field("ratio", &ListQuery::ratio));
  }
};

// No query can fill `tags`: a QuerySource never reports itself as an array. The field is here for
// that refusal.
struct Required {
  std::string name;
  bool all = false;
  std::vector<std::string> tags;
  static constexpr auto describe() {
    return record<Required>("Required", {.strict = true}, field("name", &Required::name),
                            field("all", &Required::all).defaulted(),
                            field("tags", &Required::tags).defaulted());
  }
};

// The empty piece between "&&" gives no pair, hence six. Key d keeps its second "=" in the value,
// the broken escapes stay literal, and the lone byte FF becomes U+FFFD.
TEST(ParseQuery, SplitsAndDecodesFormPairs) {
  auto pairs = parse_query("a=1&b=x+y%20z&&c&d=e=f&%zz=%4&%C3%A9=%FF");
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (QueryPair{"a", "1"}));
  EXPECT_EQ(pairs[1], (QueryPair{"b", "x y z"}));
  EXPECT_EQ(pairs[2], (QueryPair{"c", ""}));
  EXPECT_EQ(pairs[3], (QueryPair{"d", "e=f"}));
  EXPECT_EQ(pairs[4], (QueryPair{"%zz", "%4"}));
  EXPECT_EQ(pairs[5], (QueryPair{"\xc3\xa9", "\xef\xbf\xbd"}));
  EXPECT_TRUE(parse_query("").empty());
}

// The plus of limit is written as %2B because a raw one would decode to a blank, which is no
// digit.
TEST(QueryRecord, ReadsValuesByFieldType) {
  auto q = from_query<ListQuery>(
      "flag=true&state=&limit=%2B25&offset=-3&which=served&ratio=0.5&unknown=1");
  ASSERT_TRUE(q.has_value()) << q.error().query_detail();
  EXPECT_EQ(q->flag, true);
  EXPECT_EQ(q->state, "");  // present and empty, not unset
  EXPECT_EQ(q->limit, 25u);
  EXPECT_EQ(q->offset, -3);
  EXPECT_EQ(q->which, ConfigWhich::served);
  EXPECT_EQ(q->ratio, 0.5);
  auto empty = from_query<ListQuery>("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->state.has_value());
  EXPECT_FALSE(empty->limit.has_value());
}

TEST(QueryRecord, RefusalTexts) {
  // The range cases sit one step outside: 4294967296 is 2^32 for a uint32 and -2147483649 is one
  // below the smallest int32. "limit=-1" is an invalid digit instead, since an unsigned field
  // takes no minus. A duplicate is refused before its key joins the path, so that text has no
  // "state:" prefix.
  const std::pair<std::string_view, std::string> cases[] = {
      {"flag=yes",
       "Failed to deserialize query string: flag: provided string was not `true` or `false`"},
      {"flag=True",
       "Failed to deserialize query string: flag: provided string was not `true` or `false`"},
      {"state=a&state=b", "Failed to deserialize query string: duplicate field `state`"},
      {"limit=abc", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=",
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=4294967296",
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"offset=-2147483649",
       "Failed to deserialize query string: offset: number too small to fit in target type"},
      {"offset=-", "Failed to deserialize query string: offset: invalid digit found in string"},
      {"ratio=x", "Failed to deserialize query string: ratio: invalid float literal"},
      {"which=",
       "Failed to deserialize query string: which: unknown variant ``, expected one of `desired`, `served`, `applied`"},
      {"which=DESIRED",
       "Failed to deserialize query string: which: unknown variant `DESIRED`, expected one of `desired`, `served`, "
       "`applied`"},
  };
  for (const auto& [query, detail] : cases) {
    auto r = from_query<ListQuery>(query);
    // Fatal, because the next line reads the error.
    ASSERT_FALSE(r.has_value()) << query;
    EXPECT_EQ(r.error().query_detail(), detail) << query;
  }
  // Missing fields are looked for after the pairs are read, when the path is empty again.
  EXPECT_EQ(from_query<Required>("all=true").error().query_detail(),
            "Failed to deserialize query string: missing field `name`");
  // The key is in the message but not in the path, as the default options leave it out.
  EXPECT_EQ(
      from_query<Required>("name=a&x=1").error().query_detail(),
      "Failed to deserialize query string: unknown field `x`, expected one of `name`, `all`, `tags`");
  // Here the key was pushed before its value was read, so the text starts with "tags:".
  EXPECT_EQ(
      from_query<Required>("name=a&tags=x").error().query_detail(),
      R"(Failed to deserialize query string: tags: invalid type: string "x", expected a sequence)");
  // The two fields left off keep their defaults.
  EXPECT_EQ(from_query<Required>("name=a+b%21")->name, "a b!");
}

}  // namespace
}  // namespace td::core
