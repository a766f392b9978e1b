/*
 * Pins how the text of a test record, a test module and the evidence mode is read, refused and
 * written back. Text goes through spec_value, read_spec_record turns the result into a typed
 * record or an error, and to_json_value with to_json_text gives the text that is compared. The
 * helper round_trip follows the accepting path and test_refusal the refusing one, so most cases
 * pair an input with exact expected text. The comparison is byte for byte, so key order, left-out
 * fields, number forms and the wording of refusals are all part of the contract.
 */
#include "td-spec/objects/test.hpp"

#include <gtest/gtest.h>

#include "td-core/json.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::spec_value;

// Gives the error's full detail, or an empty string when the text was accepted. Each expected
// detail is non-empty, so a wrongly accepted text still fails the comparison, without error()
// being called on a good result.
std::string test_refusal(std::string_view text) {
  auto r = read_spec_record<spec::Test>(spec_value(text));
  return r ? std::string() : r.error().spec_detail();
}

// Reads the text and writes it again. The check is EXPECT because the ASSERT macros return without
// a value and can't be used in a function that returns a string; after a failed read the empty
// string is returned so that the result is not dereferenced.
std::string round_trip(std::string_view text) {
  auto r = read_spec_record<spec::Test>(spec_value(text));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().spec_detail());
  return r ? core::to_json_text(core::to_json_value(*r)) : std::string();
}

// Both given fields are required, as the missing-field cases in Refusals show. The absent evidence
// reads as failure and is then written out, so the output holds one key more than the input, while
// the absent browser stays absent.
TEST(TestObject, MinimalReadsWithDefaultsAndWritesEvidence) {
  auto t = read_spec_record<spec::Test>(spec_value(R"({"timeout":"60s","script":"step-1"})"));
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->evidence, EvidenceMode::failure);
  EXPECT_FALSE(t->browser.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*t)),
            R"({"timeout":"60s","evidence":"failure","script":"step-1"})");
}

// The input's keys are in a different order from the output's. Record fields come out in a fixed
// order, timeout first and files last, whereas the entries of secrets, params and files are keyed
// by name and come out sorted: api before pw, a.png before b.csv.
TEST(TestObject, FullBrowserTestRoundTripsInDeclarationOrder) {
  const char* in = R"({
    "files": {"b.csv": {"text": "x"}, "a.png": {"base64": "YQ=="}},
    "script": "s",
    "imports": ["helpers"],
    "params": {"tenant": {"type": "string", "default": "t1"}, "baseUrl": {"type": "string", "required": true}},
    "secrets": {"pw": {"required": true}, "api": {"secretRef": "API_KEY"}},
    "evidence": "trace",
    "browser": {
      "startUrl": {"param": "baseUrl", "format": "{}/"},
      "allowHosts": ["cdn.example", {"param": "tenant"}],
      "viewport": {"width": 1280, "height": 720, "deviceScaleFactor": 2, "mobile": true},
      "locale": "en-US",
      "timezone": {"param": "tz"},
      "colorScheme": "dark",
      "permissions": ["geolocation"],
      "geolocation": {"latitude": 52.5, "longitude": 13, "accuracy": 10.5},
      "cookies": [{"name": "sid", "value": {"param": "tenant"}, "domain": ".shop.example", "path": "/a",
                   "secure": false, "httpOnly": true, "sameSite": "Strict"}],
      "httpAuth": {"user": "bob", "password": "pw", "hosts": ["shop.example"]}
    },
    "environments": ["staging", "prod-*"],
    "selector": {"matchLabels": {"os": "linux"}},
    "timeout": "2m"
  })";
  // Floating point fields keep a fraction when written, so deviceScaleFactor 2 becomes 2.0 and
  // longitude 13 becomes 13.0, while the integer width stays 1280. A param reference without a
  // format, such as timezone, is written without one.
  EXPECT_EQ(
      round_trip(in),
      R"({"timeout":"2m","selector":{"matchLabels":{"os":"linux"}},)"
      R"("environments":["staging","prod-*"],)"
      R"("browser":{"startUrl":{"param":"baseUrl","format":"{}/"},"allowHosts":["cdn.example",{"param":"tenant"}],)"
      R"("viewport":{"width":1280,"height":720,"deviceScaleFactor":2.0,"mobile":true},"locale":"en-US",)"
      R"("timezone":{"param":"tz"},"colorScheme":"dark","permissions":["geolocation"],)"
      R"("geolocation":{"latitude":52.5,"longitude":13.0,"accuracy":10.5},)"
      R"("cookies":[{"name":"sid","value":{"param":"tenant"},"domain":".shop.example","path":"/a",)"
      R"("secure":false,"httpOnly":true,"sameSite":"Strict"}],)"
      R"("httpAuth":{"user":"bob","password":"pw","hosts":["shop.example"]}},)"
      R"("evidence":"trace","secrets":{"api":{"secretRef":"API_KEY"},"pw":{"required":true}},)"
      R"("params":{"baseUrl":{"type":"string","required":true},"tenant":{"type":"string","default":"t1"}},)"
      R"("imports":["helpers"],"script":"s","files":{"a.png":{"base64":"YQ=="},"b.csv":{"text":"x"}}})");
}

// The browser input gives no allowHosts at all, and the output still has the empty list. A
// startUrl given as a bare string is written back as a bare string, not as a table.
TEST(TestObject, WrittenOmissionsOfTargets) {
  // An empty allowHosts of a browser is still written; a desktop's empty
  // lists are not; false mobile/httpOnly are left out, false secure is kept.
  EXPECT_EQ(
      round_trip(R"({"timeout":"1s","script":"s","browser":{"startUrl":"https://a",)"
                 R"("viewport":{"width":1,"height":2,"mobile":false},)"
                 R"("cookies":[{"name":"c","value":"v","httpOnly":false,"secure":false}]}})"),
      R"({"timeout":"1s","browser":{"startUrl":"https://a","allowHosts":[],"viewport":{"width":1,"height":2},)"
      R"("cookies":[{"name":"c","value":"v","secure":false}]},"evidence":"failure","script":"s"})");
  // The same two lists given as empty in the input vanish from the output, so reading the written
  // text again must treat an absent list as an empty one.
  EXPECT_EQ(
      round_trip(
          R"({"timeout":"1s","script":"s","desktop":{"app":"calc","args":[],"allowHosts":[]}})"),
      R"({"timeout":"1s","desktop":{"app":"calc"},"evidence":"failure","script":"s"})");
  // A record may also be given as a list whose values fill the fields by position: calc becomes
  // app, the second value args and the third allowHosts. The written form is always keyed, so this
  // input does not come back as it was. Reordering the fields of the record would change what such
  // a list means.
  EXPECT_EQ(
      round_trip(R"({"timeout":"1s","script":"s","desktop":["calc",["-a",{"param":"n"}],["h"]]})"),
      R"({"timeout":"1s","desktop":{"app":"calc","args":["-a",{"param":"n"}],"allowHosts":["h"]},)"
      R"("evidence":"failure","script":"s"})");
}

TEST(TestObject, Refusals) {
  // Shared tail of two refusals: a value that is no string gets "evidence is", a string that is no
  // known name is quoted and gets "is not". Trace with a capital falls in the second group because
  // case counts.
  const std::string evidence_values = R"("off", "failure", "trace" or "always")";
  // The expected text is an owning string because two entries are joined at run time; a view would
  // be left pointing into a destroyed temporary. The input texts are literals, so views of them
  // are fine.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"script":"s"})", "missing field `timeout`"},
      {R"({"timeout":"1s"})", "missing field `script`"},
      {R"({"timeOut":"1s","timeout":"1s","script":"s"})",
       "timeOut: unknown field `timeOut`, expected one of `timeout`, `selector`, `environments`, `browser`, `desktop`, "
       "`evidence`, `secrets`, `params`, `imports`, `script`, `files`"},
      {R"({"timeout":"1s","script":"s","evidence":true})",
       "evidence: evidence is " + evidence_values},
      {R"({"timeout":"1s","script":"s","evidence":"Trace"})",
       "evidence: evidence \"Trace\" is not " + evidence_values},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","viewport":{"width":-1,"height":1}}})",
       "browser.viewport.width: invalid value: integer `-1`, expected u32"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","viewport":{"width":1.5,"height":1}}})",
       "browser.viewport.width: invalid type: floating point `1.5`, expected u32"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","viewport":{"width":1}}})",
       "browser.viewport: missing field `height`"},
      {R"({"timeout":"1s","script":"s","secrets":{"pw":{"required":false}}})",
       "secrets.pw: a secret is { secretRef = \"<Secret>\" } or { required = true }"},
      {R"({"timeout":"1s","script":"s","secrets":{"pw":{"required":true,"secretRef":"X"}}})",
       "secrets.pw: a secret is { secretRef = \"<Secret>\" } or { required = true }"},
      {R"({"timeout":"1s","script":"s","secrets":{"pw":"X"}})",
       "secrets.pw: a secret is { secretRef = \"<Secret>\" } or { required = true }"},
      {R"({"timeout":"1s","script":"s","files":{"a.txt":{"text":"x","base64":"eA=="}}})",
       "files.a.txt: a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }"},
      {R"({"timeout":"1s","script":"s","files":{"a.txt":{"base64":5}}})",
       "files.a.txt: a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":{"param":"a","other":"x"}}})",
       "browser.startUrl: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":8080}})",
       "browser.startUrl: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","cookies":[{"name":"a","value":"b"},{"name":"c","value":1}]}})",
       "browser.cookies.1.value: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","cookies":[{"name":"c"}]}})",
       "browser.cookies.0: missing field `value`"},
      {R"({"timeout":"1s","script":"s","selector":"app=web"})",
       "selector: selector must be a table"},
      {R"({"timeout":"1s","script":"s","environments":"staging"})",
       R"(environments: invalid type: string "staging", expected a sequence)"},
      {R"({"timeout":"1s","script":"s","secrets":[]})",
       "secrets: invalid type: sequence, expected a map"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","geolocation":{"latitude":"n","longitude":1}}})",
       R"(browser.geolocation.latitude: invalid type: string "n", expected f64)"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","httpAuth":{"user":"u"}}})",
       "browser.httpAuth: missing field `password`"},
      // The length named is the count of values given, though the first
      // missing required value comes later.
      {R"(["1s"])", "invalid length 1, expected struct Test with 11 elements"},
      {R"("x")", R"(invalid type: string "x", expected struct Test)"},
      {R"({"timeout":"1s","script":"s","browser":5})",
       "browser: invalid type: integer `5`, expected struct TestBrowser"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed input tells which case
  // failed.
  for (const auto& [text, detail] : cases) EXPECT_EQ(test_refusal(text), detail) << text;
}

// Compares the bare message, which carries no path, unlike the detail used in Refusals. Each
// message lists the record's known fields in the order they are written, so adding, renaming or
// moving a field of a nested record changes the text expected here.
TEST(TestObject, UnknownKeysOfNestedRecords) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","colour":"dark"}})",
       "unknown field `colour`, expected one of `startUrl`, `allowHosts`, `viewport`, `locale`, "
       "`timezone`, `colorScheme`, `permissions`, `geolocation`, `cookies`, `httpAuth`"},
      {R"({"timeout":"1s","script":"s","desktop":{"app":"a","env":[]}})",
       "unknown field `env`, expected one of `app`, `args`, `allowHosts`"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","cookies":[{"name":"a","value":"b","max":1}]}})",
       "unknown field `max`, expected one of `name`, `value`, `domain`, `path`, `secure`, `httpOnly`, `sameSite`"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","httpAuth":{"user":"a","password":"b","realm":1}}})",
       "unknown field `realm`, expected one of `user`, `password`, `hosts`"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","geolocation":{"latitude":1,"longitude":1,"alt":1}}})",
       "unknown field `alt`, expected one of `latitude`, `longitude`, `accuracy`"},
      {R"({"timeout":"1s","script":"s","browser":{"startUrl":"u","viewport":{"width":1,"height":1,"dpr":1}}})",
       "unknown field `dpr`, expected one of `width`, `height`, `deviceScaleFactor`, `mobile`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_spec_record<spec::Test>(spec_value(text));
    // An accepted text ends the whole test, skipping the cases after it, because the next line
    // needs a result that holds an error.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// Both values are wrong and the text gives evidence first, so the position in the input does not
// decide which error is reported.
TEST(TestObject, FirstErrorIsTheSmallestKey) {
  // browser sorts before evidence, so the browser error is the one reported.
  EXPECT_EQ(
      test_refusal(R"({"timeout":"1s","script":"s","evidence":1,"browser":{"startUrl":1}})"),
      "browser.startUrl: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }");
}

TEST(TestObject, NamedTablesSortAndListsKeepOrder) {
  // Built directly as a JSON object, which keeps insertion order, so b really stands before a when
  // the record is read. The sorted secrets in the output therefore come from the record itself and
  // not from parsing the text. The environments list keeps z before a because its order is
  // content.
  boost::json::object spec{
      {"timeout", "1s"},
      {"script", "s"},
      {"secrets", boost::json::object{{"b", {{"required", true}}}, {"a", {{"secretRef", "S"}}}}},
      {"environments", boost::json::array{"z", "a"}}};
  auto t = read_spec_record<spec::Test>(spec);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*t)),
            R"({"timeout":"1s","environments":["z","a"],"evidence":"failure",)"
            R"("secrets":{"a":{"secretRef":"S"},"b":{"required":true}},"script":"s"})");
}

// A record with a single field has its own wording: the unknown-key refusal says "expected
// `script`" without "one of", and the length refusal says "1 element" in the singular.
TEST(TestModuleObject, ReadsAndRefuses) {
  auto m = read_spec_record<TestModule>(spec_value(R"({"script":"export const a = 1;"})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(core::to_json_text(core::to_json_value(*m)), R"({"script":"export const a = 1;"})");
  // The key imports is accepted in a test but refused in a module.
  auto refused = read_spec_record<TestModule>(spec_value(R"({"script":"x","imports":[]})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().spec_detail(), "imports: unknown field `imports`, expected `script`");
  // An empty list is taken as the positional form with no values, so it is refused for its length;
  // the empty table below is refused for the missing field instead.
  EXPECT_EQ(read_spec_record<TestModule>(spec_value("[]")).error().spec_detail(),
            "invalid length 0, expected struct TestModule with 1 element");
  EXPECT_EQ(read_spec_record<TestModule>(spec_value("{}")).error().spec_detail(),
            "missing field `script`");
}

// Names match by exact case, so "Off" is refused although "off" is a mode.
TEST(EvidenceModeText, ParsesExactNames) {
  EXPECT_EQ(*parse_evidence_mode("always"), EvidenceMode::always);
  EXPECT_EQ(parse_evidence_mode("Off").error().message,
            R"(evidence "Off" is not "off", "failure", "trace" or "always")");
  // A quote inside the refused name is escaped in the message, which keeps the end of the quoted
  // name clear.
  EXPECT_EQ(parse_evidence_mode("a\"b").error().message,
            R"(evidence "a\"b" is not "off", "failure", "trace" or "always")");
  // The modes compare by their declared order, so moving the enumerators can change the result of
  // such comparisons.
  EXPECT_LT(EvidenceMode::off, EvidenceMode::failure);
  EXPECT_LT(EvidenceMode::trace, EvidenceMode::always);
  // The API document's schema of the mode carries this description.
  EXPECT_EQ(core::enum_schema_description<EvidenceMode>(),
            "What a run keeps as evidence (docs/tests.md §7).");
}

}  // namespace
}  // namespace td::spec
