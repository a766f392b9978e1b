/*
 * Tests the tenant-wide render inputs against a real store: which Secret rules and versions are
 * picked, and how target set content moves through the cache. The fixture adds Secret versions and
 * builds target set members, while secret_row builds the spec files. The cache tests damage or
 * replace stored content between loads, so that a load that reads again behaves differently from
 * one that does not.
 */
#include "td-render/reconcile/inputs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "td-store/artifacts.hpp"
#include "testing/result_matchers.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_spec.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::IsErr;
using td::testing::ok;
using td::testing::spec_file_text;
using td::testing::SpecRow;

// The row is part of the tree from revision `from` until just before `to`; without `to` it is
// still there at the head.
SpecRow secret_row(std::string path, std::string name, std::string body, std::int64_t from,
                   std::optional<std::int64_t> to = {}) {
  return SpecRow{"Secret", name, std::move(path), spec_file_text("Secret", name, body),
                 from,     to,   std::nullopt};
}

class RenderInputsTest : public td::testing::StoreTenantTest {
 protected:
  // Versions of a secret, the listed ones disabled.
  void secret_versions(store::Tx& t, std::string_view name, int count,
                       std::vector<int> disabled = {}) {
    // Versions run from 1 to `count`, each with a sealed value of its own. The sealed values name
    // key 1, so a test has to add that key for the tenant first.
    for (int v = 1; v <= count; ++v) {
      auto value = Uuid::v7();
      ok(
          t.execute("INSERT INTO sealed_value (id, tenant_id, owner, key_id, nonce, ciphertext) "
                    "VALUES ($1, $2, $1::text, 1, '\\x00', '\\x00')",
                    value, tenant_));
      const bool off = std::find(disabled.begin(), disabled.end(), v) != disabled.end();
      ok(
          t.execute("INSERT INTO secret_version (tenant_id, secret_name, version, value_id, "
                    "disabled_at) VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN now() END)",
                    tenant_, name, v, value, off));
    }
  }

  // Member i has the key "k" followed by i, counted from 0, so members(4) ends with "k3". The
  // number of members tells the versions of a set apart.
  std::vector<store::Endpoint> members(int n) {
    std::vector<store::Endpoint> out;
    for (int i = 0; i < n; ++i)
      out.push_back({"k" + std::to_string(i), "10.0.0." + std::to_string(i), "n", {{"port", "80"}}});
    return out;
  }
};

TEST_F(RenderInputsTest, SecretRulesComeFromTheHeadRevision) {
  {
    // The keys are added in a platform transaction of their own and committed, because the tenant
    // transaction opened below can't see rows that are still uncommitted elsewhere.
    auto t = platform_tx();
    ok(t.execute("INSERT INTO secret_key (id, fingerprint) VALUES (1, '\\x01')"));
    ok(
        t.execute("INSERT INTO tenant_key (tenant_id, id, kek_id, nonce, wrapped_key) "
                  "VALUES ($1, 1, 1, '\\x00', '\\x00')",
                  tenant_));
    ok(t.commit());
  }
  auto t = tx();
  // The head is revision 3. The rows that start at 2 without an end are in it, and the one that
  // ends at 3 is not.
  td::testing::add_spec_revisions(t, tenant_, 3);
  td::testing::put_spec_row(
      t, tenant_,
      secret_row("secrets/db.toml", "db",
                 "grant = { matchLabels = { env = \"prod\" } }\nminAssurance = \"high\"\n", 2));
  td::testing::put_spec_row(
      t, tenant_,
      secret_row("secrets/open.toml", "open", "grant = {}\nallowInUnreviewed = true\n", 2));
  // Only in an older revision: no rule, even when that revision is rendered.
  td::testing::put_spec_row(t, tenant_,
                            secret_row("secrets/gone.toml", "gone", "grant = {}\n", 1, 3));
  // The newest version of "db" is disabled, so version 2 is expected. Both versions of "off" are
  // disabled, so that name must be missing from the result rather than map to an old version.
  secret_versions(t, "db", 3, {3});
  secret_versions(t, "open", 1);
  secret_versions(t, "off", 2, {1, 2});

  SpecTreeCache cache;
  auto inputs = ok(load_render_inputs(cache, t, tenant_));
  ASSERT_EQ(inputs.secrets.size(), 2u);
  EXPECT_TRUE(inputs.secrets.at("db").needs_high_assurance);
  EXPECT_EQ(inputs.secrets.at("db").grant.match_labels.at("env"), "prod");
  EXPECT_FALSE(inputs.secrets.at("open").needs_high_assurance);
  // Only "open" sets allowInUnreviewed; "db" leaves it out and must not be listed, which shows
  // that the default is to refuse.
  EXPECT_EQ(inputs.unreviewed_secrets, (std::set<std::string, std::less<>>{"open"}));
  EXPECT_EQ(inputs.secret_versions, (spec::SecretVersions{{"db", 2}, {"open", 1}}));
  // The tenant has no target sets, and the versions are then present but empty, not absent.
  ASSERT_TRUE(inputs.composition_extras.target_set_versions);
  EXPECT_TRUE(inputs.composition_extras.target_set_versions->numbers.empty());
}

TEST_F(RenderInputsTest, TargetSetContentIsReadOncePerVersion) {
  auto t = tx();
  // Version n has n members, so four targets in the result prove that the content of version 4 was
  // read and not that of an older one.
  for (int n = 1; n <= 4; ++n)
    ok(store::append_target_set_version(t, tenant_, "web", members(n), std::nullopt));
  ok(store::append_target_set_version(t, tenant_, "db", members(1), std::nullopt));
  SpecTreeCache cache;

  auto first = ok(load_target_set_versions(cache, t, tenant_));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.at("web")->version, 4);
  ASSERT_EQ(first.at("web")->targets.size(), 4u);
  EXPECT_EQ(first.at("web")->targets[3].address, "10.0.0.3");
  EXPECT_EQ(first.at("web")->targets[3].attrs.at("port"), "80");
  // Both loaded versions must now be in the cache as the very objects that were returned; the
  // comparison is of pointers.
  EXPECT_EQ(cache.find_target_set(tenant_, "web", 4), first.at("web"));
  EXPECT_EQ(cache.find_target_set(tenant_, "db", 1), first.at("db"));

  // Cached versions are not read again: damage the stored content to show it.
  ok(t.execute("UPDATE target_set_version SET content = '\\x00' WHERE tenant_id = $1", tenant_));
  // A load that read the damaged bytes would fail, so success and the same pointer show that the
  // content came from the cache.
  auto second = ok(load_target_set_versions(cache, t, tenant_));
  EXPECT_EQ(second.at("web").get(), first.at("web").get());

  // A new version is read and replaces the cached older one of its set.
  ok(store::append_target_set_version(t, tenant_, "web", members(5), std::nullopt));
  // The stored content of "db" is still damaged, so this load works only if "web" alone is read
  // again.
  auto third = ok(load_target_set_versions(cache, t, tenant_));
  EXPECT_EQ(third.at("web")->version, 5);
  EXPECT_EQ(cache.find_target_set(tenant_, "web", 5), third.at("web"));
  EXPECT_EQ(cache.find_target_set(tenant_, "db", 1), first.at("db"));
  // The cache lets go of version 4, but `first` shares ownership of it, so its content stays valid
  // for those who still hold it.
  EXPECT_EQ(cache.find_target_set(tenant_, "web", 4), nullptr);

  auto versions = to_target_set_versions(third);
  EXPECT_EQ(versions.numbers.at("web"), 5u);
  EXPECT_EQ(versions.members.at("db").size(), 1u);
}

TEST_F(RenderInputsTest, ContentThatDoesNotDecodeFailsTheLoad) {
  // The first text is valid JSON of the wrong shape, and the second starts with a valid array but
  // does not end there.
  struct Case {
    const char* what;
    std::string text;  // compressed before it is stored
  } cases[] = {
      {"not an array", R"({"key": "a"})"},
      {"trailing text", R"([] x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The transaction is opened anew for each case and never committed, so the version is v1 both
    // times, as the expected message requires.
    auto t = tx();
    ok(store::append_target_set_version(t, tenant_, "web", members(1), std::nullopt));
    // The text is compressed properly, so the failure comes from decoding the JSON and not from
    // unpacking the bytes.
    auto compressed = store::compress_zstd_content(c.text);
    ASSERT_TRUE(compressed);
    ok(t.execute("UPDATE target_set_version SET content = $2 WHERE tenant_id = $1", tenant_,
                 *compressed));
    SpecTreeCache cache;
    auto loaded = load_target_set_versions(cache, t, tenant_);
    ASSERT_THAT(loaded, IsErr());
    EXPECT_THAT(loaded.error().message, ::testing::StartsWith("target set web v1: "));
  }
}

}  // namespace
}  // namespace td::render
