/*
 * Feeds small policies to the output type check, with a lookup that reads its answers through
 * output_types_of_schema, so both functions are tested together. One test fixes the full JSON of a
 * finding; the other runs a table of policies that should be skipped or reported and compares the
 * messages in order.
 */
#include "td-render/elastic_outputs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-core/diagnostic.hpp"

namespace td::render {
namespace {

namespace json = boost::json;

// filestream lists two output types; winlog's extension is void (a number
// among its names); system has none.
std::optional<std::vector<std::string>> lookup(std::string_view input_type) {
  // Static, so the schemas are parsed once, on the first call.
  static const json::value schemas = json::parse(R"({
    "filestream": {"x-taldrin-outputs": ["elasticsearch", "logstash"]},
    "winlog": {"x-taldrin-outputs": ["elasticsearch", 3]},
    "system": {"type": "object"}
  })");
  const auto* schema = schemas.get_object().if_contains(input_type);
  if (schema == nullptr) return std::nullopt;
  return output_types_of_schema(*schema);
}

// Wraps an inputs value in a policy with four outputs; "odd" has no type, for the case where the
// output cannot be judged. The text is inserted as it is, so a case can pass something other than
// an array.
std::string policy(std::string_view inputs) {
  return std::string(R"({"outputs":{"es":{"type":"elasticsearch"},"k":{"type":"kafka"},)"
                     R"("ls":{"type":"logstash"},"odd":{"hosts":[]}},"inputs":)") +
         std::string(inputs) + "}";
}

// Kafka is not in the filestream list, so one finding results. Comparing the serialized text also
// pins the order of its members and shows that no further ones are written.
TEST(ElasticOutputTypes, ReportsInputsWhoseOutputTypeIsNotListed) {
  const auto found = check_elastic_output_types(
      policy(R"([{"id":"logs-1","type":"filestream","use_output":"k"}])"), "8.15.0", lookup);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(core::to_json(found[0]),
            R"({"level":"schema","severity":"error","code":"elastic.output_type",)"
            R"("message":"input logs-1 (filestream) cannot send to output k (kafka); )"
            R"(Elastic Agent 8.15.0 sends filestream to elasticsearch, logstash",)"
            R"("path":"inputs.logs-1","agent_kind":"elastic-agent","agent_version":"8.15.0"})");
}

// An empty message list means the input must be skipped. In the last case "x" is no object, and
// the input with the numeric id sends to logstash, which is listed, so two of the four entries are
// reported. The first has no id, which leaves two spaces after "input" in its message.
TEST(ElasticOutputTypes, SkipsWhatItCannotJudge) {
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> messages;
  } cases[] = {
      {"listed type", policy(R"([{"id":"a","type":"filestream","use_output":"ls"}])"), {}},
      {"undefined output", policy(R"([{"id":"a","type":"filestream","use_output":"nope"}])"), {}},
      {"output without type", policy(R"([{"id":"a","type":"filestream","use_output":"odd"}])"), {}},
      {"void extension", policy(R"([{"id":"a","type":"winlog","use_output":"k"}])"), {}},
      {"no extension", policy(R"([{"id":"a","type":"system","use_output":"k"}])"), {}},
      {"unknown type", policy(R"([{"id":"a","type":"other","use_output":"k"}])"), {}},
      {"empty type", policy(R"([{"id":"a","type":"","use_output":"k"}])"), {}},
      {"use_output not a string", policy(R"([{"id":"a","type":"filestream","use_output":1}])"), {}},
      {"not JSON", "inputs: []", {}},
      {"inputs not an array", policy(R"({"a":1})"), {}},
      {"no outputs", R"({"inputs":[{"id":"a","type":"filestream","use_output":"k"}]})", {}},
      {"case matters",
       R"({"outputs":{"E":{"type":"Elasticsearch"}},"inputs":[{"id":"a","type":"filestream","use_output":"E"}]})",
       {"input a (filestream) cannot send to output E (Elasticsearch); Elastic Agent 9 sends "
        "filestream to elasticsearch, logstash"}},
      {"order kept, id missing",
       policy(R"([{"type":"filestream","use_output":"k"},"x",)"
              R"({"id":7,"type":"filestream","use_output":"ls"},)"
              R"({"id":"b","type":"filestream","use_output":"k"}])"),
       {"input  (filestream) cannot send to output k (kafka); Elastic Agent 9 sends filestream "
        "to elasticsearch, logstash",
        "input b (filestream) cannot send to output k (kafka); Elastic Agent 9 sends filestream "
        "to elasticsearch, logstash"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> messages;
    for (const auto& d : check_elastic_output_types(c.text, "9", lookup))
      messages.push_back(d.message);
    // The case name is printed on failure, since the loop would not otherwise tell which policy
    // was wrong.
    EXPECT_EQ(messages, c.messages) << c.what;
  }
  const auto no_id = check_elastic_output_types(
      policy(R"([{"type":"filestream","use_output":"k"}])"), "9", lookup);
  ASSERT_EQ(no_id.size(), 1u);
  // The table compares messages alone, so the path for a missing id is checked here.
  EXPECT_EQ(no_id[0].path, "inputs.");
}

}  // namespace
}  // namespace td::render
