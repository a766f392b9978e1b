/*
 * Checks how a trust anchor's creation body is read and how the stored anchor is written. The body
 * is tried as an object and as an array, then with faults whose refusal texts are compared whole.
 * The view is written once with its optional members empty and once with them filled, inside a
 * list.
 */
#include "td-core/api/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/page.hpp"
#include "td-core/json_read.hpp"
#include "td-core/record.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

TEST(AnchorCreate, ReadsObjectAndArrayForms) {
  // The keys are deliberately not in describe() order: an object is matched by name, and only the
  // array form depends on position.
  auto bare = core::from_json<AnchorCreate>(json_value(R"({"ca_pem":"P","name":"edge"})"));
  ASSERT_TRUE(bare.has_value()) << bare.error().detail();
  EXPECT_EQ(bare->name, "edge");
  EXPECT_FALSE(bare->crl_url);
  EXPECT_FALSE(bare->host_mapping);

  // An explicit null reads the same as an absent key.
  auto nulls = core::from_json<AnchorCreate>(
      json_value(R"({"name":"edge","ca_pem":"P","crl_url":null,"host_mapping":null})"));
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->crl_url);
  EXPECT_FALSE(nulls->host_mapping);

  const std::pair<std::string_view, HostMapping> mappings[] = {
      {"san-dns", HostMapping::san_dns},
      {"cn", HostMapping::cn},
      {"san-uri-spiffe", HostMapping::san_uri_spiffe}};
  for (const auto& [text, mapping] : mappings) {
    auto r = core::from_json<AnchorCreate>(
        json_value(R"({"name":"a","ca_pem":"P","host_mapping":")" + std::string(text) + R"("})"));
    ASSERT_TRUE(r.has_value()) << text;
    // The member is an optional, so this comparison also fails if it was left unset.
    EXPECT_EQ(r->host_mapping, mapping);
  }

  auto array = core::from_json<AnchorCreate>(
      json_value(R"(["edge","P","https://crl.example/ca.crl","cn"])"));
  ASSERT_TRUE(array.has_value()) << array.error().detail();
  EXPECT_EQ(array->crl_url, "https://crl.example/ca.crl");
  EXPECT_EQ(array->host_mapping, HostMapping::cn);
  // The optional members may be null in an array but not left off; the two-element array in
  // Refusals fails.
  EXPECT_TRUE(core::from_json<AnchorCreate>(json_value(R"(["edge","P",null,null])")));
}

TEST(AnchorCreate, Refusals) {
  // Variants match by their exact text: neither the upper-case SAN-DNS nor the enumerator's own
  // spelling san_dns is taken for san-dns.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"ca_pem":"P"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `ca_pem`"},
      {R"({"name":"a","ca_pem":"P","id":"x"})",
       "unknown field `id`, expected one of `name`, `ca_pem`, `crl_url`, `host_mapping`"},
      {R"({"name":"a","ca_pem":"P","host_mapping":"SAN-DNS"})",
       "host_mapping: unknown variant `SAN-DNS`, expected one of `san-dns`, `cn`, "
       "`san-uri-spiffe`"},
      {R"({"name":"a","ca_pem":"P","host_mapping":"san_dns"})",
       "host_mapping: unknown variant `san_dns`, expected one of `san-dns`, `cn`, "
       "`san-uri-spiffe`"},
      {R"({"name":"a","ca_pem":7})", "ca_pem: invalid type: integer `7`, expected a string"},
      {R"(["a","P"])", "invalid length 2, expected struct AnchorCreate with 4 elements"},
  };
  for (const auto& [body, detail] : cases) EXPECT_EQ(refusal<AnchorCreate>(body), detail) << body;
}

TEST(TrustAnchorView, WritesSubjectOnlyWhenKnown) {
  TrustAnchorView view;
  view.name = "edge";
  view.ca_pem = "P";
  view.host_mapping = "san-dns";
  view.id = *core::Uuid::parse("0190a5e0-1234-7abc-8def-0123456789ab");
  // Three optionals are empty here, yet only crl_url appears, as null, because it is marked
  // always(); subject and not_after are marked omit_absent() and lose their keys.
  EXPECT_EQ(core::to_json(view),
            R"({"name":"edge","ca_pem":"P","crl_url":null,"host_mapping":"san-dns",)"
            R"("id":"0190a5e0-1234-7abc-8def-0123456789ab"})");
  view.crl_url = "http://crl/x";
  view.subject = "CN=Edge CA, O=Acme";
  // 1,767,312,000 seconds is midnight UTC on 2026-01-02, and the remaining 11,045 are 3 h 4 min 5
  // s, hence 03:04:05Z below.
  view.not_after = core::Timestamp(std::chrono::seconds(1'767'323'045));
  core::api::ItemList<TrustAnchorView> list{{view, view}};
  const std::string one =
      R"({"name":"edge","ca_pem":"P","crl_url":"http://crl/x","host_mapping":"san-dns",)"
      R"("id":"0190a5e0-1234-7abc-8def-0123456789ab","subject":"CN=Edge CA, O=Acme",)"
      R"("not_after":"2026-01-02T03:04:05Z"})";
  EXPECT_EQ(core::to_json(list), R"({"items":[)" + one + "," + one + "]}");
}

}  // namespace
}  // namespace td::api
