/*
 * Checks the records for secrets and secret references, and the two functions that find references
 * in plain value trees. The record tests cover defaults, written order, the array form and exact
 * refusal texts. Most of them call the record reader directly on JSON; one goes through TOML and
 * the one-line error form used for spec files.
 */
#include "td-spec/objects/secret.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;
using td::testing::refusal;

// A successful read becomes the text "(read)", so an unexpected success shows up as a failed
// comparison instead of a call to error() on a result that has none.
std::string error_of_line(const Result<Secret>& r) {
  return r ? std::string("(read)") : r.error().message;
}

// The grant is the one field a secret must have; this test fixes what the others become when left
// out.
TEST(SecretRecord, OnlyAGrantTakesTheDefaults) {
  auto secret = core::from_json<Secret>(json(R"({"grant":{"matchLabels":{"env":"prod"}}})"));
  ASSERT_TRUE(secret.has_value()) << secret.error().spec_detail();
  EXPECT_EQ(secret->min_assurance, core::Assurance::low);
  EXPECT_FALSE(secret->constraints.has_value());
  EXPECT_FALSE(secret->source.has_value());
  EXPECT_FALSE(secret->allow_in_unreviewed);
  EXPECT_TRUE(core::selector_matches_labels(secret->grant, {{"env", "prod"}}));
  // A defaulted minAssurance is still written, while absent optional fields are left out. A false
  // allowInUnreviewed is left out as well, because its field is marked omit_default.
  EXPECT_EQ(core::to_json(*secret),
            R"({"minAssurance":"low","grant":{"matchLabels":{"env":"prod"}}})");
}

// The input lists its keys in a different order from the record, at the top level and inside both
// nested tables. The written text must follow the order of the fields in describe().
TEST(SecretRecord, WritesWhatWasReadInDeclarationOrder) {
  auto secret = core::from_json<Secret>(json(
      R"({"allowInUnreviewed":true,"constraints":{"maxLength":64,"charset":"printable"},"grant":{},)"
      R"("minAssurance":"high","source":{"path":"kv/db","connection":"vault-1","key":"password"}})"));
  ASSERT_TRUE(secret.has_value()) << secret.error().spec_detail();
  const std::string written =
      R"({"minAssurance":"high","grant":{},"constraints":{"charset":"printable","maxLength":64},)"
      R"("source":{"connection":"vault-1","path":"kv/db","key":"password"},"allowInUnreviewed":true})";
  EXPECT_EQ(core::to_json(*secret), written);
  // Reading the written text again must give an equal record, so nothing is lost on the way out.
  EXPECT_EQ(core::from_json<Secret>(json(written)).value(), *secret);

  // An empty constraints table is not the same as none: it stays present and is written with its
  // default charset. The explicit false, by contrast, disappears from the output just as an absent
  // one does.
  auto plain = core::from_json<Secret>(json(
      R"({"allowInUnreviewed":false,"constraints":{},"grant":{},"source":{"connection":"c","path":"p"}})"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(
      core::to_json(*plain),
      R"({"minAssurance":"low","grant":{},"constraints":{"charset":"any"},"source":{"connection":"c","path":"p"}})");
  // A maxLength of 0 is kept as a real limit and is not confused with an absent one, which means
  // no limit.
  EXPECT_EQ(core::from_json<Secret>(json(R"({"constraints":{"maxLength":0},"grant":{}})"))
                ->constraints->max_length,
            0u);

  // In the array form, values are matched to fields by position: "high" is minAssurance and {} is
  // grant. The three fields after them are defaulted and may be left off the end.
  auto array = core::from_json<Secret>(json(R"(["high", {}])"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->min_assurance, core::Assurance::high);
  EXPECT_TRUE(array->grant.empty());
  // Both fields of the constraints have defaults, so even an empty array is long enough.
  EXPECT_TRUE(core::from_json<SecretConstraints>(json("[]")).has_value());
}

// The texts are matched whole, path included. Several cases put a `value` key at the top level, in
// constraints or in source; strict records refuse it in each place, which keeps secret values out
// of specs. For maxLength, -1 and 4294967296 lie just outside the u32 range on either side. The
// array ["high"] is too short because grant, the second field, has no default.
TEST(SecretRecord, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({})", "missing field `grant`"},
      {R"({"allowInUnreviewed":true,"constraints":{},"minAssurance":"high","source":{"connection":"c","path":"p"}})",
       "missing field `grant`"},
      {R"({"grant":"env=prod"})", "grant: selector must be a table"},
      {R"({"grant":{"matchLabels":{"env":1}}})", "grant: matchLabels.env must be a string"},
      {R"({"grant":{},"minAssurance":"medium"})",
       "minAssurance: unknown variant `medium`, expected `low` or `high`"},
      {R"({"grant":{},"minAssurance":2})",
       "minAssurance: invalid type: integer `2`, expected string or map"},
      {R"({"constraints":{"charset":"ascii"},"grant":{}})",
       "constraints.charset: unknown variant `ascii`, expected `any` or `printable`"},
      {R"({"grant":{},"value":"hunter2"})",
       "unknown field `value`, expected one of `minAssurance`, `grant`, `constraints`, `source`, `allowInUnreviewed`"},
      {R"({"constraints":{"value":1},"grant":{}})",
       "constraints: unknown field `value`, expected `charset` or `maxLength`"},
      {R"({"grant":{},"source":{"connection":"c","path":"p","value":1}})",
       "source: unknown field `value`, expected one of `connection`, `path`, `key`"},
      {R"({"grant":{},"source":{"connection":"c"}})", "source: missing field `path`"},
      {R"({"constraints":{"maxLength":-1},"grant":{}})",
       "constraints.maxLength: invalid value: integer `-1`, expected u32"},
      {R"({"constraints":{"maxLength":4294967296},"grant":{}})",
       "constraints.maxLength: invalid value: integer `4294967296`, expected u32"},
      {R"({"allowInUnreviewed":"true","grant":{}})",
       R"(allowInUnreviewed: invalid type: string "true", expected a boolean)"},
      {R"(["high"])", "invalid length 1, expected struct Secret with 5 elements"},
      {R"("secret")", R"(invalid type: string "secret", expected struct Secret)"},
      {R"({"grant":{},"source":["c"]})",
       "source: invalid length 1, expected struct SecretSource with 3 elements"},
  };
  for (const auto& [text, detail] : cases) EXPECT_EQ(refusal<Secret>(text), detail) << text;
}

// The first spec has three mistakes, and one error is reported. In byte order "constraints" comes
// before "grant" and "minAssurance", so maxLength is named although minAssurance stands first in
// the text.
TEST(SecretRecord, FromSpecFileTomlTheFirstKeyInByteOrderFails) {
  auto spec = parse_spec_toml(R"(
minAssurance = "medium"
grant = "env=prod"
[constraints]
maxLength = -1
)");
  ASSERT_TRUE(spec.has_value());
  // The expected text joins the path constraints.maxLength and the message with a colon, as
  // record_error_line does for an error below the root.
  EXPECT_EQ(error_of_line(read_record_with_path<Secret>(*spec)),
            "constraints.maxLength: invalid value: integer `-1`, expected u32");
  auto good = parse_spec_toml(R"(
allowInUnreviewed = true
[grant.matchLabels]
env = "prod"
[source]
path = "kv/app"
connection = "vault"
)");
  ASSERT_TRUE(good.has_value());
  auto secret = read_record_with_path<Secret>(*good);
  ASSERT_TRUE(secret.has_value()) << secret.error().message;
  // The source was given with path before connection but is written in field order. No constraints
  // were given, so none appear.
  EXPECT_EQ(
      core::to_json(*secret),
      R"({"minAssurance":"low","grant":{"matchLabels":{"env":"prod"}},"source":{"connection":"vault","path":"kv/app"},)"
      R"("allowInUnreviewed":true})");
}

// A reference is a strict record with a single required field. It can be read from a table or from
// a one-element array, but not from a bare string.
TEST(SecretRefRecord, ReadsAndWrites) {
  auto ref = core::from_json<SecretRef>(json(R"({"secretRef":"db_password"})"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->secret_ref, "db_password");
  EXPECT_EQ(core::to_json(*ref), R"({"secretRef":"db_password"})");
  EXPECT_EQ(core::from_json<SecretRef>(json(R"(["x"])")).value().secret_ref, "x");
  // An extra key is refused here, just as secret_ref_of_value returns nothing for a table with a
  // second member. An empty table and an empty array both lack the name but get different
  // messages, since one misses a key and the other an element.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"("db")", R"(invalid type: string "db", expected struct SecretRef)"},
      {R"({})", "missing field `secretRef`"},
      {R"({"secretRef":"a","key":"b"})", "unknown field `key`, expected `secretRef`"},
      {R"([])", "invalid length 0, expected struct SecretRef with 1 element"},
      {R"({"secretRef":1})", "secretRef: invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, detail] : refusals) {
    auto r = core::from_json<SecretRef>(json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().spec_detail(), detail) << text;
  }
}

// After the one match, the counterexamples each break a condition: a second member, a number as
// the name, values that are no table, and an empty table.
TEST(SecretRefOfValue, OnlyASingleTextMember) {
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":"db"})")), "db");
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":"db","x":1})")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":5})")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"("db")")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"(5)")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"({})")), std::nullopt);
}

// The set starts with a name in it, because collecting adds to what the caller already has instead
// of replacing it.
TEST(CollectSecretRefs, SearchesArraysAndObjectsStoppingAtReferences) {
  std::set<std::string, std::less<>> names{"kept"};
  // The tree mixes the cases of the search. "two" is taken despite its sibling `extra`, but the
  // search stops there and never reaches "hidden". The number 7 does not stop it, so "three" is
  // found below. The plain string "secretRef" under `d` is a value, not a key, and adds nothing.
  collect_secret_refs(
      json(
          R"({"a":[{"secretRef":"one"},{"x":{"secretRef":"two","extra":{"secretRef":"hidden"}}}],)"
          R"("b":{"secretRef":7,"c":{"secretRef":"three"}},"d":"secretRef","e":[[{"secretRef":"one"}]]})"),
      names);
  // "one" is referenced twice, the second time inside nested arrays, and appears once.
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"kept", "one", "two", "three"}));
}

}  // namespace
}  // namespace td::spec
