/*
 * Checks that read_metadata_table turns a JSON table, or its array form, into a Metadata or an
 * error with a fitting message.
 */
#include "td-spec/objects/envelope.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace td::spec {
namespace {

// Boost.JSON's parse throws on malformed text, so such an input would end the test by exception
// and not as an error Result.
Result<Metadata> read(std::string_view json_text) {
  return read_metadata_table(boost::json::parse(json_text));
}

TEST(MetadataTable, Refusals) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // The empty table lacks both required fields, and name is the one reported.
  for (auto [input, message] : std::vector<Case>{
           {R"({"name":"x"})", "missing field `owner`"},
           {R"({})", "missing field `name`"},
           {R"({"name":"x","owner":"o","title":"t"})",
            "unknown field `title`, expected one of `name`, `owner`, `description`, `labels`"},
           // An array form longer than the record names the record, as spec
           // files do.
           {R"(["x","o","d",{},"more"])", "invalid length 5, expected struct Metadata with 4 elements"},
       }) {
    auto m = read(input);
    ASSERT_FALSE(m.has_value()) << input;
    EXPECT_EQ(m.error().message, message) << input;
  }
  auto m = read(R"({"name":"x","owner":"o","labels":{"a":1}})");
  ASSERT_FALSE(m.has_value());
  // Only the start of the message is compared, which leaves the rest of its wording free to
  // change.
  EXPECT_TRUE(m.error().message.starts_with("invalid type: ")) << m.error().message;
  m = read(R"({"name":1,"owner":"o"})");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message.starts_with("invalid type: ")) << m.error().message;
}

TEST(MetadataTable, OptionalParts) {
  auto m = read(R"({"owner":"o","name":"x","labels":{},"description":""})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->name, "x");
  EXPECT_EQ(m->owner, "o");
  EXPECT_TRUE(m->labels.empty());
  // An empty description counts as given; a missing one, below, reads as no value.
  EXPECT_EQ(m->description, "");
  m = read(R"({"owner":"o","name":"x","labels":{"b":"2","a":"1"}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->description.has_value());
  // Labels are sorted by key, so a leads although b was written first.
  EXPECT_EQ(m->labels.begin()->first, "a");
}

}  // namespace
}  // namespace td::spec
