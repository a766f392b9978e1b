// Body and query readers: the size, key, depth and string limits with
// their exact answers, the order of the checks, member paths in record
// refusals, and query records.

#include "td-api/common/extract.hpp"

#include <gtest/gtest.h>

#include <map>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/agents.hpp"
#include "td-core/api/assistant.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/connections.hpp"
#include "td-core/api/explore.hpp"
#include "td-core/api/grafana_cloud.hpp"
#include "td-core/api/hosts.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/tests.hpp"

namespace td::api::common {
namespace {

// The element type of Plan's stages. Being strict, it refuses a member it does not declare, and
// the order of its two fields is the order in which that refusal lists them.
struct Stage {
  std::string name;
  std::optional<std::int64_t> weight;

  static constexpr auto describe() {
    using core::field;
    return core::record<Stage>("Stage", {.strict = true}, field("name", &Stage::name),
                               field("weight", &Stage::weight));
  }
};

// A refusing record with a required member and nested records.
struct Plan {
  std::string name;
  std::vector<Stage> stages;

  static constexpr auto describe() {
    using core::field;
    // name has no default, so {} is refused for it; stages may be left out, so the same refusal
    // does not mention it. The field order also gives the array form its two places.
    return core::record<Plan>("Plan", {.strict = true}, field("name", &Plan::name),
                              field("stages", &Plan::stages).defaulted());
  }
};

// Every member optional, others skipped.
struct Loose {
  std::optional<std::string> note;
  std::optional<boost::json::value> content;

  static constexpr auto describe() {
    using core::field;
    // Not strict: the limit cases send bodies with members like k1 or all, and these must read
    // here, so that a refusal can come from the limits alone. content takes a value of any shape.
    return core::record<Loose>("Loose", {}, field("note", &Loose::note),
                               field("content", &Loose::content));
  }
};

http::Request with_body(std::string body, std::string content_type = "application/json") {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/x";
  // An empty content_type stands for a request without the header, not for a header with an empty
  // value.
  if (!content_type.empty()) r.headers.add("content-type", content_type);
  r.body = std::move(body);
  return r;
}

http::Request with_query(std::string query) {
  http::Request r;
  r.method = "GET";
  r.path = "/x";
  // Built before query is moved from on the next line; swapped, the target could lose its query
  // text.
  r.target = query.empty() ? "/x" : "/x?" + query;
  r.query = std::move(query);
  return r;
}

struct Refusal {
  std::uint16_t status;
  std::string code;
  std::string detail;
  friend bool operator==(const Refusal&, const Refusal&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    return os << r.status << " " << r.code << " \"" << r.detail.substr(0, 200) << "\"";
  }
};

template <class T>
std::optional<Refusal> refusal_of(const td::Result<T, ApiError>& result) {
  if (result) return std::nullopt;
  // Checked for each refusal that passes here: the title follows from the status, and the answer
  // carries no diagnostics and no retry time. These are EXPECTs because the ASSERT macros return
  // without a value and so do not compile in a function that returns one.
  EXPECT_EQ(result.error().title, status_title(result.error().status));
  EXPECT_TRUE(result.error().diagnostics.empty());
  EXPECT_FALSE(result.error().retry_after.has_value());
  return Refusal{result.error().status, result.error().code, result.error().detail.value_or("")};
}

std::string nested_arrays(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// `n` copies of `element`, joined by commas.
std::string repeated(std::string_view element, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += element;
  }
  return text;
}

// An object of `n` members in all: one member holding n - 1 more.
std::string object_with_members(std::size_t n) {
  // The outer member all counts as one, so the loop starts at 1 and adds n - 1: for n = 3 the text
  // is {"all":{"k1":1,"k2":1}}.
  std::string text = "{\"all\":{";
  for (std::size_t i = 1; i < n; ++i) {
    if (i > 1) text += ',';
    text += "\"k" + std::to_string(i) + "\":1";
  }
  return text + "}}";
}

TEST(JsonBodyReader, HoldsTheBodyToItsLimits) {
  const std::string big = std::string(262'144, 'a');
  // The longer limit, 1 MiB, for a string that is itself the value of content. An array under
  // content does not hand it down to its elements.
  const std::string content_big = std::string(1'048'576, 'c');
  struct Case {
    std::string name;
    std::string body;
    std::optional<Refusal> expected;  // none: read
  };
  // Several cases sit right at an edge. Two braces and BODY_LIMIT - 2 blanks make exactly
  // 8,388,608 bytes. 5,000 objects of two members plus content make 10,001 keys. An object around
  // 31 arrays is 32 levels deep and reads, while 33 arrays do not. 128 arrays are already stopped
  // by the parser, before the value limits are looked at, hence invalid_json and not limits.
  const std::vector<Case> cases = {
      {"exactly the size limit", "{}" + std::string(BODY_LIMIT - 2, ' '), std::nullopt},
      {"one byte over", "{}" + std::string(BODY_LIMIT - 1, ' '),
       Refusal{413, "too_large", "body too large"}},
      {"empty body is an empty object", "", std::nullopt},
      {"white space only", "  \n ",
       Refusal{400, "invalid_json", "EOF while parsing a value at line 2 column 1"}},
      {"trailing characters", "{} x",
       Refusal{400, "invalid_json", "trailing characters at line 1 column 4"}},
      {"10000 keys in all", object_with_members(10'000), std::nullopt},
      {"10001 keys in all", object_with_members(10'001),
       Refusal{400, "limits", "more than 10000 keys"}},
      {"array elements are not keys", "{\"content\":[" + repeated("1", 20'000) + "]}",
       std::nullopt},
      {"objects inside arrays count",
       "{\"content\":[" + repeated("{\"a\":1,\"b\":2}", 5'000) + "]}",
       Refusal{400, "limits", "more than 10000 keys"}},
      {"longest string", "{\"note\":\"" + big + "\"}", std::nullopt},
      {"string one byte longer", "{\"note\":\"" + big + "a\"}",
       Refusal{400, "limits", "string of 262145 bytes, the limit is 262144"}},
      {"longest string under content", "{\"content\":\"" + content_big + "\"}", std::nullopt},
      {"under content one byte longer", "{\"content\":\"" + content_big + "c\"}",
       Refusal{400, "limits", "string of 1048577 bytes, the limit is 1048576"}},
      {"an array under content keeps the short limit", "{\"content\":[\"" + big + "a\"]}",
       Refusal{400, "limits", "string of 262145 bytes, the limit is 262144"}},
      {"member names are not measured", "{\"" + big + "a\":1}", std::nullopt},
      {"a scalar inside 32 arrays", "{\"content\":" + nested_arrays(31, "1") + "}", std::nullopt},
      {"a scalar inside 33 arrays", nested_arrays(33, "1"),
       Refusal{400, "limits", "nesting deeper than 32"}},
      {"128 nested arrays stop the reader", nested_arrays(128, ""),
       Refusal{400, "invalid_json", "recursion limit exceeded at line 1 column 128"}},
  };
  for (const auto& c : cases) {
    auto value = extract_json_body<Loose>(with_body(c.body));
    EXPECT_EQ(refusal_of(value), c.expected) << c.name;
  }
}

TEST(JsonBodyReader, ChecksTheLimitsBeforeTheShape) {
  // `name` must be a string and `extra` is unknown: still a limits answer.
  auto plan =
      extract_json_body<Plan>(with_body("{\"extra\":1,\"name\":" + nested_arrays(40, "1") + "}"));
  // Both faults of shape would be invalid_body. The 40 arrays plus the object are 41 levels, over
  // the 32 allowed but under the depth at which the parser gives up.
  EXPECT_EQ(refusal_of(plan), (Refusal{400, "limits", "nesting deeper than 32"}));
}

TEST(JsonBodyReader, RefusesTheRecordsShapeWithThePathFirst) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // An empty body reads as {} and so gets the same answer as the second case. An array is taken as
  // the record's fields by position, so [] is two elements short. An index in a path counts from
  // 0. An unknown member is reported at the record that holds it: x inside the first stage gives
  // stages[0], not stages[0].x.
  const std::vector<Case> cases = {
      {"", "missing field `name`"},
      {"{}", "missing field `name`"},
      {"[]", "invalid length 0, expected struct Plan with 2 elements"},
      {"\"plan\"", "invalid type: string \"plan\", expected struct Plan"},
      {R"({"name":"p","stages":[{"name":"a"},{"name":"b"},{"name":5}]})",
       "stages[2].name: invalid type: integer `5`, expected a string"},
      {R"({"name":"p","stages":[{"name":"a","weight":"heavy"}]})",
       "stages[0].weight: invalid type: string \"heavy\", expected i64"},
      {R"({"name":"p","colour":"red"})", "unknown field `colour`, expected `name` or `stages`"},
      {R"({"name":"p","stages":[{"name":"a","x":1}]})",
       "stages[0]: unknown field `x`, expected `name` or `weight`"},
      {R"({"name":"p","stages":{}})", "stages: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto plan = extract_json_body<Plan>(with_body(c.body));
    EXPECT_EQ(refusal_of(plan), (Refusal{400, "invalid_body", c.detail})) << c.body;
  }
}

// A member named twice keeps its first place and its last value, in every
// request body and at every depth: no body record refuses it.
TEST(JsonBodyReader, ARepeatedMemberKeepsItsLastValue) {
  // name stands on both sides of stages, so the later value must win even when the pair is not
  // adjacent; weight repeats inside a nested record.
  auto plan = extract_json_body<Plan>(
      with_body(R"({"name":"a","stages":[{"name":"x","weight":1,"weight":2}],"name":"b"})"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->name, "b");
  ASSERT_EQ(plan->stages.size(), 1u);
  EXPECT_EQ(plan->stages[0].weight, 2);

  // What a body read as, or the detail of its refusal.
  const auto shown = [](const auto& record, auto&& show) -> std::string {
    if (!record) return "refused: " + refusal_of(record)->detail;
    return show(*record);
  };
  struct Case {
    std::string_view record;
    std::string read;
    std::string_view expected;
  };
  // In the last case the later config replaces the earlier one whole: a is gone and not merged,
  // and within the new object page_size 5 replaces 0. For the enum members the value named last is
  // the one read: approve then forget gives forget.
  const Case cases[] = {
      {"AgentBulk",
       shown(extract_json_body<api::AgentBulk>(
                 with_body(R"({"action":"approve","action":"forget","ids":[],"reason":null})")),
             [](const api::AgentBulk& b) { return std::string(core::enum_text(b.action)); }),
       "forget"},
      {"HostBulk",
       shown(extract_json_body<api::HostBulk>(
                 with_body(R"({"action":"labels","ids":[],"action":"forget"})")),
             [](const api::HostBulk& b) { return std::string(core::enum_text(b.action)); }),
       "forget"},
      {"MergeBody",
       shown(extract_json_body<api::MergeBody>(with_body(R"({"digest":"a","digest":"b"})")),
             [](const api::MergeBody& b) { return b.digest; }),
       "b"},
      {"TryBody",
       shown(extract_json_body<api::TryBody>(with_body(R"({"content":"a","content":"b"})")),
             [](const api::TryBody& b) { return b.content; }),
       "b"},
      {"OpenBody",
       shown(extract_json_body<api::OpenBody>(with_body(
                 R"({"start_url":"https://x/","browser":{"locale":"en","locale":"de"}})")),
             [](const api::OpenBody& b) { return b.browser->locale.value_or("-"); }),
       "de"},
      {"CommitIn",
       shown(extract_json_body<api::CommitIn>(
                 with_body(R"({"epoch":1,"epoch":2,"seq":0,"digest":"","rows":[]})")),
             [](const api::CommitIn& b) { return std::to_string(b.epoch); }),
       "2"},
      {"ConnectionUpdate",
       shown(extract_json_body<api::ConnectionUpdate>(
                 with_body(R"({"config":{"a":1},"config":{"page_size":0,"page_size":5}})")),
             [](const api::ConnectionUpdate& b) { return boost::json::serialize(*b.config); }),
       R"({"page_size":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read, c.expected) << c.record;
}

TEST(JsonBodyReader, ReadsWhateverTheContentTypeSays) {
  // The empty string makes with_body leave the header out, so this also covers a request with no
  // content type.
  for (std::string type :
       {"application/json", "text/plain", "", "application/x-www-form-urlencoded"}) {
    auto plan = extract_json_body<Plan>(with_body(R"({"name":"p","stages":[{"name":"a"}]})", type));
    ASSERT_TRUE(plan.has_value()) << type;
    EXPECT_EQ(plan->name, "p");
    ASSERT_EQ(plan->stages.size(), 1u);
    EXPECT_EQ(plan->stages[0].name, "a");
  }
}

TEST(RawJsonBodyReader, CountsNoKeysButKeepsTheOtherLimits) {
  auto many = extract_raw_json_body(with_body(object_with_members(20'000)));
  ASSERT_TRUE(many.has_value());
  // One less than 20,000, as all itself is one of the members.
  EXPECT_EQ(many->at("all").as_object().size(), 19'999u);

  auto any_shape = extract_raw_json_body(with_body("[1,\"two\",null]"));
  ASSERT_TRUE(any_shape.has_value());
  EXPECT_TRUE(any_shape->is_array());

  // In a raw literal the escape reaches the reader as six characters of JSON, and the parser turns
  // it into the NUL. A record body with this text would be refused.
  auto nul = extract_raw_json_body(with_body(R"({"content":"a\u0000b"})"));
  ASSERT_TRUE(nul.has_value());
  // The length is given because a view made from the literal alone would end at the NUL and hold
  // just a.
  EXPECT_EQ(nul->at("content").as_string(), std::string_view("a\0b", 3));

  auto empty = extract_raw_json_body(with_body(""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, boost::json::value(boost::json::object()));

  EXPECT_EQ(refusal_of(extract_raw_json_body(with_body(nested_arrays(33, "1")))),
            (Refusal{400, "limits", "nesting deeper than 32"}));
  EXPECT_EQ(refusal_of(extract_raw_json_body(with_body("{}" + std::string(BODY_LIMIT, ' ')))),
            (Refusal{413, "too_large", "body too large"}));
}

TEST(JsonBodyReader, KeepsMembersInDocumentOrder) {
  // The keys are out of alphabetical order, so a container that sorts them would fail.
  auto value = extract_raw_json_body(with_body(R"({"z":1,"a":2,"m":3})"));
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& member : value->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(QueryReader, ReadsTheRecordAndIgnoresOtherParameters) {
  using core::api::PageQuery;
  struct Case {
    std::string query;
    std::optional<PageQuery> expected;
    std::string detail;  // when refused
  };
  // A plus decodes to a blank and %2B to a plus, so a%2Bb+c reads as a+b c. An empty cursor is a
  // present, empty text, unlike an absent one, while an empty limit is no integer. The reader sets
  // no lower bound of zero: -3 reads. A parameter named twice is refused, where a JSON body would
  // keep the last value.
  const std::vector<Case> cases = {
      {"", PageQuery{}, ""},
      {"limit=5&cursor=abc", PageQuery{5, "abc"}, ""},
      {"sort=-name&limit=7&q=a+b", PageQuery{7, std::nullopt}, ""},
      {"cursor=a%2Bb+c", PageQuery{std::nullopt, "a+b c"}, ""},
      {"cursor=", PageQuery{std::nullopt, ""}, ""},
      {"limit=-3", PageQuery{-3, std::nullopt}, ""},
      {"limit=ten", std::nullopt,
       "Failed to deserialize query string: limit: invalid digit found in string"},
      {"limit=", std::nullopt,
       "Failed to deserialize query string: limit: cannot parse integer from empty string"},
      {"limit=99999999999999999999", std::nullopt,
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"limit=1&limit=2", std::nullopt,
       "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    auto query = extract_query_params<PageQuery>(with_query(c.query));
    if (c.expected) {
      // The detail is streamed when the assertion fails, and not otherwise, so error() is not
      // called on a query that was read.
      ASSERT_TRUE(query.has_value()) << c.query << ": " << query.error().detail.value_or("");
      EXPECT_EQ(*query, *c.expected) << c.query;
    } else {
      EXPECT_EQ(refusal_of(query), (Refusal{400, "invalid_query", c.detail})) << c.query;
    }
  }
}

TEST(QueryReader, AKeyOrValueWithANulIsRefusedAtItsKey) {
  using core::api::PageQuery;
  const std::string prefix = "Failed to deserialize query string: ";
  // Each query with the key its refusal must name. other is no field of PageQuery and would be
  // ignored, yet its NUL is refused, because query_nul goes over the pairs before the record is
  // read. Lengths are spelled out where a literal holds a NUL: ot, NUL, her is 6 characters;
  // cursor=a, NUL, b is 10.
  const std::pair<std::string, std::string> cases[] = {
      {"cursor=a%00b", "cursor"},
      {"limit=1&other=%00", "other"},
      {"ot%00her=1", std::string("ot\0her", 6)},
      {std::string("cursor=a\0b", 10), "cursor"},  // unescaped, however it came
  };
  for (const auto& [query, key] : cases) {
    EXPECT_EQ(refusal_of(extract_query_params<PageQuery>(with_query(query))),
              (Refusal{400, "invalid_query", prefix + key + ": " + std::string(NUL_MESSAGE)}))
        << query;
  }
  // An escape that only looks like one is no NUL.
  auto kept = extract_query_params<PageQuery>(with_query("cursor=%2500"));
  ASSERT_TRUE(kept.has_value());
  // Decoded once: %25 becomes the percent sign and 00 stays. A second pass would make a NUL of it.
  EXPECT_EQ(kept->cursor, "%00");
}

TEST(QueryReader, NeverLooksAtTheBody) {
  http::Request r = with_query("limit=2");
  r.body = "not json at all";
  auto query = extract_query_params<core::api::PageQuery>(r);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->limit, 2);
}

// Its one field has neither a default nor an optional type, and unknown parameters are ignored, so
// a query without stage fails for that reason alone.
struct Required {
  std::string stage;
  static constexpr auto describe() {
    return core::record<Required>("Required", {}, core::field("stage", &Required::stage));
  }
};

TEST(QueryReader, AnEmptyQueryFailsARequiredParameterWithoutAPath) {
  // other=1 is skipped. The missing field is a fault of the whole record, so no path stands before
  // the message.
  EXPECT_EQ(
      refusal_of(extract_query_params<Required>(with_query("other=1"))),
      (Refusal{400, "invalid_query", "Failed to deserialize query string: missing field `stage`"}));
}

TEST(PathParam, ReadsItsTypeOrAnswersAPlainRejection) {
  http::Request r;
  r.path_params = {{"id", "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b"}, {"n", "12"}, {"bad", "x1"}};
  auto id = PathParam<"id", core::Uuid>::extract(r);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->value.to_string(), "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b");
  auto n = PathParam<"n", std::int64_t>::extract(r);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->value, 12);
  auto text = PathParam<"bad">::extract(r);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->value, "x1");

  // A segment that decodes to no text is refused whatever its type.
  r.path_params.emplace_back("bytes",
                             "web\xff"
                             "1");
  // The literal above is in two pieces since \xff followed by 1 would be read as one longer hex
  // escape. The byte 0xff occurs in no UTF-8 text.
  auto bytes = PathParam<"bytes">::extract(r);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().status, 400);
  EXPECT_EQ(bytes.error().body, "Invalid URL: cannot read `bytes`: invalid utf-8 sequence");

  // Nor may it hold U+0000, which no stored text does: refused whatever
  // its place, before a handler can take it to the store.
  r.path_params.emplace_back("nul", std::string("a\0b", 3));
  auto nul = PathParam<"nul">::extract(r);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().status, 400);
  EXPECT_EQ(nul.error().body,
            "Invalid URL: cannot read `nul`: invalid value: text with a NUL character (U+0000)");

  auto not_uuid = PathParam<"bad", core::Uuid>::extract(r);
  ASSERT_FALSE(not_uuid.has_value());
  EXPECT_EQ(not_uuid.error().status, 400);
  EXPECT_EQ(not_uuid.error().headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(
      not_uuid.error().body,
      "Invalid URL: cannot read `bad`: invalid value: string \"x1\", expected a formatted UUID string");

  auto not_number = PathParam<"bad", std::int64_t>::extract(r);
  ASSERT_FALSE(not_number.has_value());
  // The message is the integer reader's own, the same one that limit=ten gets in a query.
  EXPECT_EQ(not_number.error().body,
            "Invalid URL: cannot read `bad`: invalid digit found in string");

  auto missing = PathParam<"rev">::extract(r);
  ASSERT_FALSE(missing.has_value());
  // A name that the route does not have is a fault on the server's side, hence 500 and not 400.
  EXPECT_EQ(missing.error().status, 500);
}

}  // namespace
}  // namespace td::api::common
