/*
 * Covers the parameter records and ParamText. For Param and ForEach, a JSON value is read, written
 * back and compared as text, which pins the defaults, the omitted fields and the wording of
 * refusals. For ParamText, the tests go through the two JSON forms, literal string and reference
 * table, and then resolve references against a table of values.
 */
#include "td-spec/objects/parameters.hpp"

#include <gtest/gtest.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/objects/read_record.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

// A value as the TOML reader hands it over: tables in byte order of keys.
template <class T>
std::string refusal(std::string_view text) {
  // An accepted input gives an empty text, which fails the comparison with the expected detail.
  auto r = core::from_json<T>(spec_value(text));
  return r ? std::string() : r.error().spec_detail();
}

TEST(Param, ReadsAndWritesWithOmissions) {
  auto p = read_spec_record<Param>(spec_value(R"({"type":"string"})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*p)), R"({"type":"string"})");

  // The default may be any JSON value, here a nested table whose keys come out in byte order and
  // whose 2.5 keeps its fraction.
  auto full = read_spec_record<Param>(spec_value(
      R"({"type":"list","required":true,"default":{"b":[1,2.5],"a":"x"},"values":["x","y"],)"
      R"("alert":true,"description":"d"})"));
  ASSERT_TRUE(full.has_value()) << full.error().spec_detail();
  EXPECT_EQ(full->type, ParamType::list);
  EXPECT_EQ(core::to_json_text(core::to_json_value(*full)),
            R"({"type":"list","required":true,"default":{"a":"x","b":[1,2.5]},"values":["x","y"],)"
            R"("alert":true,"description":"d"})");

  // A false that was written out equals the default, so writing drops it; the output does not tell
  // it from a key that was never given.
  auto quiet =
      read_spec_record<Param>(spec_value(R"({"type":"integer","required":false,"alert":false})"));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*quiet)), R"({"type":"integer"})");
  EXPECT_EQ(write_param_type_name(ParamType::secret), "secret");
}

TEST(Param, Refusals) {
  EXPECT_EQ(refusal<Param>(R"({"required":true})"), "missing field `type`");
  EXPECT_EQ(
      refusal<Param>(R"({"type":"text"})"),
      "type: unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, `duration`, "
      "`list`, `table`, `secret`");
  // An enum field reports a number by its type, whereas an unknown word above is answered with the
  // list of allowed names.
  EXPECT_EQ(refusal<Param>(R"({"type":3})"),
            "type: invalid type: integer `3`, expected string or map");
  EXPECT_EQ(
      refusal<Param>(R"({"type":"string","kind":"x"})"),
      "unknown field `kind`, expected one of `type`, `required`, `default`, `values`, `alert`, `description`");
  // The empty array fails because type, the first field, has no default.
  EXPECT_EQ(refusal<Param>("[]"), "invalid length 0, expected struct Param with 6 elements");
  EXPECT_EQ(refusal<Param>(R"({"type":"string","values":"a"})"),
            R"(values: invalid type: string "a", expected a sequence)");
  // Two elements fill type and required; the other four fields fall back to their defaults.
  auto array_form = core::from_json<Param>(spec_value(R"(["number",true])"));
  ASSERT_TRUE(array_form.has_value());
  EXPECT_TRUE(array_form->required);
}

TEST(ForEach, ReadsAndWrites) {
  auto f = read_spec_record<ForEach>(spec_value(R"({"param":"ports"})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*f)), R"({"param":"ports"})");
  // The array form gives param first and tag second, and is written back as a table.
  auto tagged = read_spec_record<ForEach>(spec_value(R"(["ports","port"])"));
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*tagged)), R"({"param":"ports","tag":"port"})");
  EXPECT_EQ(refusal<ForEach>(R"({"param":"p","tags":"x"})"),
            "unknown field `tags`, expected `param` or `tag`");
  EXPECT_EQ(refusal<ForEach>("[]"), "invalid length 0, expected struct ForEach with 2 elements");
  EXPECT_EQ(refusal<ForEach>(R"({"tag":"x"})"), "missing field `param`");
}

TEST(ParamText, ReadForms) {
  // The text is spelled out again instead of using kParamTextMessage, so a change to that constant
  // makes this test fail.
  const std::string message =
      "expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }";
  // An empty string is a valid literal, not a missing value.
  EXPECT_EQ(*read_param_text(boost::json::value("")), ParamText::literal(""));
  EXPECT_EQ(*read_param_text(spec_value(R"({"param":"base"})")), ParamText::reference("base"));
  // The keys may come in either order; here format precedes param.
  EXPECT_EQ(*read_param_text(spec_value(R"({"format":"{}/x","param":"base"})")),
            ParamText::reference("base", "{}/x"));
  // These share one message whatever the fault: an extra key, a missing param, a param or format
  // of the wrong type, or a value that is neither string nor table.
  for (const char* bad : {R"({"param":"a","value":"x"})", R"({"format":"{}"})", R"({})", R"(42)",
                          R"(["a"])", R"({"param":1})", R"({"param":"a","format":2})", "null"}) {
    auto r = read_param_text(spec_value(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, message) << bad;
  }
}

TEST(ParamText, WritesLiteralOrReference) {
  EXPECT_EQ(core::to_json_text(write_param_text(ParamText::literal("https://a"))),
            R"("https://a")");
  EXPECT_EQ(core::to_json_text(write_param_text(ParamText::reference("p"))), R"({"param":"p"})");
  // Writing puts param before format, and the case above shows that an unset format leaves no key
  // behind.
  EXPECT_EQ(core::to_json_text(write_param_text(ParamText::reference("p", "{}/x"))),
            R"({"param":"p","format":"{}/x"})");
}

TEST(ParamText, Resolution) {
  // The port is a number on purpose of the case below, where even a format does not turn it into
  // text.
  boost::json::object values{{"baseUrl", "abc"}, {"port", 42}};
  EXPECT_EQ(resolve_param_text(ParamText::reference("baseUrl", "{}/login"), values), "abc/login");
  // Only the first {} is filled, so abc in "{}{}" gives "abc{}".
  EXPECT_EQ(resolve_param_text(ParamText::reference("baseUrl", "{}{}"), values), "abc{}");
  // A format without a placeholder resolves to itself, though the parameter must still exist and
  // hold a string.
  EXPECT_EQ(resolve_param_text(ParamText::reference("baseUrl", "static"), values), "static");
  EXPECT_EQ(resolve_param_text(ParamText::reference("baseUrl"), values), "abc");
  EXPECT_EQ(resolve_param_text(ParamText::reference("port", "{}"), values), std::nullopt);
  EXPECT_EQ(resolve_param_text(ParamText::reference("missing"), values), std::nullopt);
  // Braces in a literal are plain text: only a reference's format is filled in.
  EXPECT_EQ(resolve_param_text(ParamText::literal("{}"), values), "{}");
  // A literal never consults the values, so an empty table is enough.
  EXPECT_EQ(resolve_param_text(ParamText::literal("lit"), {}), "lit");
}

}  // namespace
}  // namespace td::spec
