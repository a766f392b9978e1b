/*
 * Checks how WorkloadEnv entries are read from TOML and JSON and written back as JSON. Most cases
 * go through read_entry, which parses TOML, converts it to a JSON value and reads the record from
 * that; the array cases start from JSON text instead. The expected texts pin the key order, the
 * difference between absent and set values, and the path that an error message puts before its
 * detail.
 */
#include "td-spec/objects/workload_env.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/record/toml.hpp"
#include "td-core/toml_library.hpp"

namespace td::spec {
namespace {

// Reads the one entry of `env = [...]` in the text.
std::expected<WorkloadEnv, core::ReadError> read_entry(std::string_view text) {
  auto doc = core::toml_to_json(toml::parse(text));
  // Only the first element is read; further entries in the text would go unnoticed.
  return core::from_json<WorkloadEnv>(doc.at("env").at(0));
}

std::string refusal(std::string_view text) {
  auto r = read_entry(text);
  // A successful read gives an empty text, which matches none of the expected details, so a text
  // accepted by mistake fails its case.
  return r ? std::string() : r.error().spec_detail();
}

TEST(WorkloadEnvRecord, ValueEntryWritesNameAndValue) {
  // The input has value before name on purpose: the output must follow the order of describe(),
  // not that of the input.
  auto e = read_entry("env = [{ value = 'debug', name = 'LOG_LEVEL' }]");
  ASSERT_TRUE(e.has_value()) << e.error().spec_detail();
  EXPECT_EQ(core::to_json(*e), R"({"name":"LOG_LEVEL","value":"debug"})");
}

TEST(WorkloadEnvRecord, SourcesWriteOnlyWhatIsPresent) {
  // The first two rows are used again by index after the loop, so new rows belong after them.
  const std::pair<std::string_view, std::string> cases[] = {
      {"env = [{ name = 'T', valueFrom = { secretKeyRef = { name = 's', key = 'k', optional = false } } }]",
       R"({"name":"T","valueFrom":{"secretKeyRef":{"name":"s","key":"k","optional":false}}})"},
      {"env = [{ name = 'T', valueFrom = { secretKeyRef = { name = 's', key = 'k' } } }]",
       R"({"name":"T","valueFrom":{"secretKeyRef":{"name":"s","key":"k"}}})"},
      {"env = [{ name = 'T', valueFrom = { configMapKeyRef = { name = 'c', key = 'k', optional = true } } }]",
       R"({"name":"T","valueFrom":{"configMapKeyRef":{"name":"c","key":"k","optional":true}}})"},
      {"env = [{ name = 'P', valueFrom = { fieldRef = { fieldPath = \"metadata.labels['app']\" } } }]",
       R"({"name":"P","valueFrom":{"fieldRef":{"fieldPath":"metadata.labels['app']"}}})"},
      {"env = [{ name = 'C', valueFrom = { resourceFieldRef = { resource = 'limits.cpu', divisor = '1m' } } }]",
       R"({"name":"C","valueFrom":{"resourceFieldRef":{"resource":"limits.cpu","divisor":"1m"}}})"},
      // Read as given; the Workload checks refuse these.
      {"env = [{ name = 'E', valueFrom = {} }]", R"({"name":"E","valueFrom":{}})"},
      {"env = [{ name = 'E', valueFrom = { fieldRef = { fieldPath = 'x' }, resourceFieldRef = { resource = 'y' } } }]",
       R"({"name":"E","valueFrom":{"fieldRef":{"fieldPath":"x"},"resourceFieldRef":{"resource":"y"}}})"},
      {"env = [{ name = 'E' }]", R"({"name":"E"})"},
  };
  for (const auto& [text, json] : cases) {
    auto e = read_entry(text);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error().spec_detail();
    EXPECT_EQ(core::to_json(*e), json);
    // Reading the written value back catches a member that the writer drops or puts under a key
    // the reader does not take.
    auto back = core::from_json<WorkloadEnv>(core::to_json_value(*e));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *e);
  }
  auto optional_false = read_entry(cases[0].first);
  // An unset optional does not equal false, so this also shows that the key was kept.
  EXPECT_EQ(optional_false->value_from->secret_key_ref->optional, false);
  EXPECT_FALSE(read_entry(cases[1].first)->value_from->secret_key_ref->optional.has_value());
}

TEST(WorkloadEnvRecord, Refusals) {
  // A nested failure starts with the dotted path of keys down to the record or value at fault, and
  // a top-level one has no path. Keys are case-sensitive, as `valuefrom` shows, and the expected
  // names are listed in describe() order.
  const std::pair<std::string_view, std::string> cases[] = {
      {"env = [{ value = 'x' }]", "missing field `name`"},
      {"env = [{ name = 'A', valuefrom = {} }]",
       "unknown field `valuefrom`, expected one of `name`, `value`, `valueFrom`"},
      {"env = [{ name = 'A', valueFrom = { secretRef = {} } }]",
       "valueFrom: unknown field `secretRef`, expected one of `configMapKeyRef`, `secretKeyRef`, `fieldRef`, "
       "`resourceFieldRef`"},
      {"env = [{ name = 'A', valueFrom = { secretKeyRef = { name = 's' } } }]",
       "valueFrom.secretKeyRef: missing field `key`"},
      {"env = [{ name = 'A', valueFrom = { secretKeyRef = { name = 's', key = 'k', optional = 'no' } } }]",
       "valueFrom.secretKeyRef.optional: invalid type: string \"no\", expected a boolean"},
      {"env = [{ name = 'A', valueFrom = { fieldRef = {} } }]",
       "valueFrom.fieldRef: missing field `fieldPath`"},
      {"env = [{ name = 'A', valueFrom = { resourceFieldRef = { divisor = '1' } } }]",
       "valueFrom.resourceFieldRef: missing field `resource`"},
      {"env = [{ name = 'A', value = 1 }]", "value: invalid type: integer `1`, expected a string"},
      {"env = ['A']", "invalid type: string \"A\", expected struct WorkloadEnv"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal(text), detail) << text;
}

TEST(WorkloadEnvRecord, ArrayForms) {
  auto read = [](std::string_view text) {
    auto value = core::read_json(text);
    // ASSERT_TRUE cannot be used here, as it returns without a value and this lambda returns a
    // result.
    EXPECT_TRUE(value.has_value()) << text;
    return core::from_json<WorkloadEnv>(*value);
  };
  // In array form the position picks the field, in describe() order. Here "A" is the name, null
  // leaves value unset, and the third element is valueFrom; inside it null skips configMapKeyRef
  // and ["s", "k"] is secretKeyRef, with its trailing optional left out.
  auto e = read(R"(["A", null, [null, ["s", "k"]]])");
  ASSERT_TRUE(e.has_value()) << e.error().spec_detail();
  EXPECT_EQ(e->value_from->secret_key_ref->key, "k");
  EXPECT_TRUE(read(R"(["A"])").has_value());
  // The message counts all three fields, although only name is required.
  EXPECT_EQ(read("[]").error().message,
            "invalid length 0, expected struct WorkloadEnv with 3 elements");
  // Paths use positions here: 2 is valueFrom and 0 its configMapKeyRef, where ["c"] gives a name
  // but no key.
  EXPECT_EQ(read(R"(["A", null, [["c"]]])").error().spec_detail(),
            "2.0: invalid length 1, expected struct WorkloadKeyRef with 3 elements");
  EXPECT_EQ(read(R"(["A", null, [null, null, []]])").error().spec_detail(),
            "2.2: invalid length 0, expected struct WorkloadFieldRef with 1 element");
  EXPECT_EQ(read(R"(["A", null, [null, null, null, []]])").error().spec_detail(),
            "2.3: invalid length 0, expected struct WorkloadResourceFieldRef with 2 elements");
  // The source has four fields, so a fifth element is refused even though it is null, and the path
  // stops at the array itself.
  EXPECT_EQ(read(R"(["A", null, [null, null, null, null, null]])").error().spec_detail(),
            "2: invalid length 5, expected fewer elements in array");
}

}  // namespace
}  // namespace td::spec
