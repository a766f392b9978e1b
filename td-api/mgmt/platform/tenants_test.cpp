// The pieces of the tenant API that need no database: slugs, the limits
// patch, the search pattern, effective limits and the entity tag.

#include "td-api/mgmt/platform/tenants.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "td-api/mgmt/platform/tenant_view.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::platform {
namespace {

// Covers both ends of the length rule and of the character rule. The message carries the slug, so
// a failing row can be told from the others.
TEST(TenantSlugs, FollowTheSlugRule) {
  struct Case {
    std::string slug;
    bool ok;
  };
  // 32 bytes is the longest slug that passes and 33 the first that does not. The hyphen may repeat
  // inside, but not begin or end a slug. "é" fails because its UTF-8 bytes lie outside the allowed
  // set.
  const Case cases[] = {
      {"a", true},      {"a--b", true},   {std::string(32, 'x'), true},
      {"0-9", true},    {"", false},      {std::string(33, 'x'), false},
      {"-acme", false}, {"acme-", false}, {"Acme", false},
      {"ac_me", false}, {"ac me", false}, {"é", false},
  };
  for (const auto& c : cases) {
    auto r = check_tenant_slug(c.slug);
    EXPECT_EQ(r.has_value(), c.ok) << c.slug;
    if (!r) {
      EXPECT_EQ(r.error().status, 422);
      EXPECT_EQ(r.error().code, "tenant.invalid_slug");
    }
  }
}

// Each row applies one patch and expects either the merged object or a refusal with its exact
// message.
TEST(TenantLimitsPatch, MergesInOrderThenChecksTheWhole) {
  struct Case {
    const char* stored;
    const char* patch;
    const char* merged;  // nullptr: refused with `message`
    const char* message;
  };
  // Stored "null" shows that a value which is no object counts as {}, and "10GiB" that a readable
  // text is kept as text. Zero passes, while -1, "-1KiB", 1.5 and true share one message. Setting
  // an absent key to null is no error.
  const Case cases[] = {
      {"{}", R"({"agents":5})", R"({"agents":5})", nullptr},
      {R"({"agents":5,"chat_bytes":9})", R"({"chat_bytes":null,"api_rate":2})",
       R"({"agents":5,"api_rate":2})", nullptr},
      {"{}", R"({"agents":null})", "{}", nullptr},
      {"null", R"({"object_bytes":"10GiB"})", R"({"object_bytes":"10GiB"})", nullptr},
      {R"({"agents":1})", R"({"agents":0})", R"({"agents":0})", nullptr},
      {"{}", R"({"agents":-1})", nullptr, "limit agents must be a non-negative integer"},
      {"{}", R"({"agents":"-1KiB"})", nullptr, "limit agents must be a non-negative integer"},
      {"{}", R"({"agents":1.5})", nullptr, "limit agents must be a non-negative integer"},
      {"{}", R"({"agents":true})", nullptr, "limit agents must be a non-negative integer"},
      {"{}", R"({"foo":1})", nullptr, "unknown limit \"foo\""},
      // A stored key that does not pass fails every patch that keeps it.
      {R"({"bad":1})", R"({"agents":1})", nullptr, "unknown limit \"bad\""},
      {R"({"bad":1})", R"({"bad":null})", "{}", nullptr},
      // A removed key leaves the others in their order: the first of two
      // that fail is named.
      {R"({"agents":1,"chat_bytes":2,"api_rate":3})", R"({"agents":null})",
       R"({"chat_bytes":2,"api_rate":3})", nullptr},
      {R"({"agents":1,"chat_bytes":-2,"api_rate":-3})", R"({"agents":null})", nullptr,
       "limit chat_bytes must be a non-negative integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " + " + c.patch);
    auto merged =
        merge_tenant_limits(boost::json::parse(c.stored), boost::json::parse(c.patch).as_object());
    if (c.merged) {
      ASSERT_TRUE(merged) << *merged.error().detail;
      // Compares serialized text, so the order of the members is tested too, not just their
      // values.
      EXPECT_EQ(boost::json::serialize(*merged), c.merged);
    } else {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().status, 422);
      EXPECT_EQ(merged.error().code, "tenant.invalid_limits");
      EXPECT_EQ(merged.error().detail, c.message);
    }
  }
}

TEST(TenantSearch, MatchesTheTextLiterally) {
  EXPECT_EQ(tenant_search_pattern("acme"), "%acme%");
  // All three special characters in one input: each gains a backslash, and just the outer two
  // percent signs stay wildcards.
  EXPECT_EQ(tenant_search_pattern(R"(50%_\x)"), R"(%50\%\_\\x%)");
}

// Pairs of own and default limits, compared as the JSON text of the result. A limit that neither
// side gives is absent from that text, as in the first row.
TEST(EffectiveLimits, OwnValuesElseDefaults) {
  struct Case {
    const char* own;
    const char* defaults;
    const char* limits;
  };
  // "2GiB" reads as 2 * 1024^3 = 2147483648 and wins over the default of 1. An own value of null,
  // 1.5 or "lots" does not read, so the default applies if there is one. Own limits of "[]" are no
  // object and count as none. The last row gives the keys out of order and gets them back in the
  // record's fixed order.
  const Case cases[] = {
      {"{}", "{}", "{}"},
      {R"({"agents":3})", "{}", R"({"agents":3})"},
      {R"({"agents":null})", R"({"agents":100})", R"({"agents":100})"},
      {R"({"agents":1.5})", R"({"agents":100})", R"({"agents":100})"},
      {R"({"agents":"lots"})", "{}", "{}"},
      {R"({"object_bytes":"2GiB"})", R"({"object_bytes":1})", R"({"object_bytes":2147483648})"},
      {"[]", R"({"api_rate":"7"})", R"({"api_rate":7})"},
      {R"({"chat_bytes":1,"agents":2,"api_rate":4,"object_bytes":3})", "{}",
       R"({"agents":2,"object_bytes":3,"chat_bytes":1,"api_rate":4})"},
  };
  for (const auto& c : cases) {
    auto limits =
        effective_tenant_limits(boost::json::parse(c.own), boost::json::parse(c.defaults));
    EXPECT_EQ(core::to_json(limits), c.limits) << c.own << " / " << c.defaults;
  }
}

// Four different counts make a mix-up visible: 3 + 4 = 7 can only come from evidence plus
// diagnostics, with agents at 2 and chat at 5.
TEST(TenantView, AddsEvidenceAndDiagnosticsIntoObjectBytes) {
  store::TenantRecord row;
  row.slug = "acme";
  row.limits = boost::json::object();
  auto view =
      tenant_view(row, boost::json::object(),
                  {.agents = 2, .evidence_bytes = 3, .diagnostics_bytes = 4, .chat_bytes = 5});
  EXPECT_EQ(core::to_json(view.usage), R"({"agents":2,"object_bytes":7,"chat_bytes":5})");
}

// Takes one base row, changes a single field at a time and compares the tag with that of the base.
TEST(TenantEtag, FollowsTheEditableFieldsOnly) {
  store::TenantRecord row;
  row.id = core::Uuid::v7();
  row.slug = "acme";
  row.display_name = "Acme";
  row.limits = boost::json::parse(R"({"agents":5})");
  const std::string tag = compute_tenant_etag(row);
  EXPECT_EQ(tag.size(), 24u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Works on a copy, so the changes don't add up and each comparison below is about one field.
  auto changed = [&](auto change) {
    store::TenantRecord copy = row;
    change(copy);
    return compute_tenant_etag(copy);
  };
  // updated_at and shard are not part of the tag, so a write that touches just these does not make
  // a client's If-Match fail.
  EXPECT_EQ(changed([](auto& r) { r.updated_at = core::now(); }), tag);
  EXPECT_EQ(changed([](auto& r) { r.shard = 7; }), tag);
  EXPECT_NE(changed([](auto& r) { r.display_name = "Acme Inc"; }), tag);
  EXPECT_NE(changed([](auto& r) { r.slug = "acme2"; }), tag);
  EXPECT_NE(changed([](auto& r) { r.state = core::TenantState::suspended; }), tag);
  // The number 5 and the text "5" are different stored JSON, which is enough for a new tag.
  EXPECT_NE(changed([](auto& r) { r.limits = boost::json::parse(R"({"agents":"5"})"); }), tag);
}

}  // namespace
}  // namespace td::api::mgmt::platform
