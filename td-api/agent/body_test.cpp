/*
 * Checks how an agent body is inflated and parsed: which Content-Encoding values trigger
 * inflation, where the output is cut, and how malformed or too deeply nested JSON is refused.
 * Compressed inputs are made on the spot with the gzip helper and go through the same calls as
 * plain ones.
 */
#include "td-api/agent/body.hpp"
#include "testing/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace td::api::agent {
namespace {

using td::testing::gzip;

// nullopt adds no header at all, which is a different input from a header with an empty value.
http::Headers coded(std::optional<std::string> coding) {
  http::Headers h;
  if (coding) h.add("content-encoding", *coding);
  return h;
}

// A JSON text of exactly `size` bytes: a string member padded with spaces.
std::string json_of_size(std::size_t size) {
  // `size` must be at least 12, the length of this text, or the unsigned subtraction wraps around.
  // Spaces after a JSON value are legal, so the padding keeps it parseable.
  std::string text = R"({"name":"a"})";
  text.append(size - text.size(), ' ');
  return text;
}

TEST(AgentRequestBody, ContentCodings) {
  const std::string json = R"({"name":"web-1","n":3})";
  struct Case {
    const char* name;
    std::optional<std::string> coding;
    std::string body;
    bool parses;
  };
  const Case cases[] = {
      {"plain without a coding", std::nullopt, json, true},
      {"gzip", "gzip", gzip(json), true},
      {"x-gzip names it too", "x-gzip", gzip(json), true},
      {"gzip after another coding", "identity, gzip", gzip(json), true},
      {"another coding leaves the body", "br", json, true},
      {"GZIP in capitals is not undone", "GZIP", gzip(json), false},
      {"a coding with a byte outside ASCII counts as none", "gzip\xc3\xa9", gzip(json), false},
      {"gzip named, body plain", "gzip", json, false},
      {"gzip cut short", "gzip", gzip(json).substr(0, 12), false},
      {"empty body", std::nullopt, "", false},
      {"trailing data", std::nullopt, json + "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_agent_json_value(coded(c.coding), c.body);
    // ASSERT leaves the whole test, so the cases after a failing one do not run; the trace names
    // the one that failed.
    ASSERT_EQ(value.has_value(), c.parses) << (value ? "" : *value.error().detail);
    if (c.parses) {
      EXPECT_EQ(value->at("name").as_string(), "web-1");
    } else {
      EXPECT_EQ(value.error().status, 400);
      EXPECT_EQ(value.error().code, "invalid_body");
      EXPECT_FALSE(value.error().detail.value_or("").empty());
    }
  }
}

TEST(AgentRequestBody, InflatedOutputIsCutAtFourMebibytes) {
  auto exact = parse_agent_json_value(coded("gzip"), gzip(json_of_size(INFLATED_BODY_LIMIT)));
  EXPECT_TRUE(exact) << *exact.error().detail;
  // 5242880 bytes go in and 4194304 come out: the cut is a success here, not an error.
  auto decoded = decode_agent_request_body(coded("gzip"), gzip(json_of_size(5 << 20)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), INFLATED_BODY_LIMIT);
  // Cut inside the padding it would still be JSON: cut inside a string it
  // is not.
  std::string long_string = R"({"name":")" + std::string(5 << 20, 'x') + R"("})";
  // The opening takes 9 bytes, so the cut falls among the x's and the string never closes.
  auto cut = parse_agent_json_value(coded("gzip"), gzip(long_string));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "invalid_body");
}

TEST(AgentRequestBody, NestingBeyondTheLimitIsRefused) {
  // The brackets balance, so depth is the only ground for refusing this text.
  std::string deep(100, '[');
  deep.append(100, ']');
  auto value = parse_agent_json_value(coded(std::nullopt), deep);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, "invalid_body");
}

}  // namespace
}  // namespace td::api::agent
