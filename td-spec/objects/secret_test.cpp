#include "td-spec/objects/secret.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"

namespace td::spec {
namespace {

boost::json::value json(std::string_view text) {
  auto v = core::read_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

TEST(SecretRefRecord, ReadsAndWrites) {
  auto ref = core::from_json<SecretRef>(json(R"({"secretRef":"db_password"})"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->secret_ref, "db_password");
  EXPECT_EQ(core::to_json(*ref), R"({"secretRef":"db_password"})");
  EXPECT_EQ(core::from_json<SecretRef>(json(R"(["x"])")).value().secret_ref, "x");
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

TEST(SecretRefOfValue, OnlyASingleTextMember) {
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":"db"})")), "db");
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":"db","x":1})")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"({"secretRef":5})")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"("db")")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"(5)")), std::nullopt);
  EXPECT_EQ(secret_ref_of_value(json(R"({})")), std::nullopt);
}

TEST(CollectSecretRefs, SearchesArraysAndObjectsStoppingAtReferences) {
  std::set<std::string, std::less<>> names{"kept"};
  collect_secret_refs(json(R"({"a":[{"secretRef":"one"},{"x":{"secretRef":"two","extra":{"secretRef":"hidden"}}}],)"
                           R"("b":{"secretRef":7,"c":{"secretRef":"three"}},"d":"secretRef","e":[[{"secretRef":"one"}]]})"),
                      names);
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"kept", "one", "two", "three"}));
}

}  // namespace
}  // namespace td::spec
