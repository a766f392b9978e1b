/*
 * Checks the version rules with tables of cases that need no database, and the flag list against a
 * real catalog table. The pure tests cover the minimum per kind, the parsing of loose versions,
 * the choice of a bundle and whether that choice is exact. The store test then runs
 * next_agent_flags over several agents with one shared memo, and tells a remembered answer from a
 * fresh one by deleting the catalog in between.
 */
#include "td-render/reconcile/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/store_spec.hpp"

namespace td::render {
namespace {

using core::Uuid;
using td::testing::ok;

TEST(AgentFlags, VersionSupportFollowsTheKindsMinimum) {
  using K = core::AgentKind;
  // The rows sit on both sides of each limit they test: 1.38.9 is just below the telegraf minimum
  // and 1.39.0 is on it. The pre-release 1.19.0-rc.1 fails, while build metadata in 0.58.0+build
  // does not lower a version. An absent version and "banana" pass because nothing can be compared.
  struct Case {
    K kind;
    std::optional<std::string> version;
    bool supported;
  } cases[] = {
      {K::telegraf, "1.38.9", false},    {K::telegraf, "1.39.0", true},
      {K::telegraf, "1.39", true},       {K::alloy, "v1.19.0", true},
      {K::alloy, "1.19.0-rc.1", false},  {K::elastic_agent, "8.19.3", false},
      {K::vector, "0.58.0+build", true}, {K::logstash, "8.18.9", false},
      {K::taldrin_agent, "0.0.1", true}, {K::vector, std::nullopt, true},
      {K::vector, "banana", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_version_supported(c.kind, c.version), c.supported)
        << core::enum_text(c.kind) << " " << c.version.value_or("(none)");
}

TEST(AgentFlags, CatalogMatchOfAVersion) {
  using V = std::vector<std::string>;
  // `matched` is true only for an exact choice, so a false row may still have a bundle to serve
  // the agent: "1.40.3" gets "1.40.2", which is not the same version.
  struct Case {
    V bundles;
    const char* agent;
    bool matched;
  } cases[] = {
      {{"1.40.2"}, "1.40.2", true},
      {{"1.40.2"}, "v1.40.2", true},
      {{"1.40"}, "1.40.7", true},  // the minor release's track
      {{"1.40"}, "1.40", true},
      {{"1.39", "1.41"}, "1.40.1", false},    // highest below is another version
      {{"1.40.0"}, "1.40", true},             // highest not above equals it
      {{"1.40.0", "1.40.3"}, "1.40", true},   // 1.40.3 is above 1.40 (1.40.0)
      {{"1.40.3"}, "1.40", false},
      {{"1.40.2"}, "1.40.3", false},
      {{"1.40.2-rc.1"}, "1.40.2", false},
      {{}, "1.40.2", false},
      {{"junk", "1.40.2"}, "1.40.2", true},  // unreadable bundles are ignored
      {{"1.40.2"}, "word", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog_version_matches(c.bundles, c.agent), c.matched) << c.agent;
}

TEST(AgentFlags, BundleChoiceByVersion) {
  using V = std::vector<std::string>;
  // `index` is the position in `bundles` as given, and none means that no bundle is chosen;
  // `exact` is then not looked at. For 2.0.0-rc.1 the bundle 2.0.0 is too high, since a
  // pre-release comes before its release, so 1.9.0 at index 1 is taken.
  struct Case {
    V bundles;
    const char* agent;
    std::optional<std::size_t> index;
    bool exact;
  } cases[] = {
      {{"1.4.2", "1.4", "1.3.9"}, "1.4.2", 0, true},
      {{"1.4", "1.3.9"}, "1.4.2", 0, true},
      {{"1.4.0", "1.3.9"}, "1.4.2", 0, false},
      {{"1.5.0"}, "1.4.2", std::nullopt, false},
      {{"1.4.1", "1.4"}, "v1.4", 1, true},      // the track before any 1.4.x
      {{"1.4.9", "1.4"}, "no version", 1, false},  // 1.4 ranks above 1.4.9
      {{"junk"}, "1.0.0", std::nullopt, false},
      {{"junk"}, "junk", std::nullopt, false},
      {{"2.0.0", "1.9.0"}, "2.0.0-rc.1", 1, false},
      {{"1.2.0", "1.2.0"}, "1.3.0", 0, false},  // the first of equals
  };
  for (const auto& c : cases) {
    auto choice = match_bundle_version(c.bundles, c.agent);
    // The choice is reduced to an optional index, so a missing choice and a wrong one both show up
    // in a single comparison.
    EXPECT_EQ(choice ? std::optional(choice->index) : std::nullopt, c.index) << c.agent;
    if (choice) {
      EXPECT_EQ(choice->exact, c.exact) << c.agent;
    }
  }
}

TEST(AgentFlags, LooseVersionForms) {
  // White space is trimmed at both ends before the "v" is removed, and that includes non-ASCII
  // kinds such as the ideographic space and the line separator.
  for (const char* spaced : {" v1.40 ", "\u3000v1.40", "v1.40\u00a0", "\u2028v1.40\u2028"}) {
    auto mm = parse_loose_version(spaced);
    ASSERT_TRUE(mm) << spaced;
    EXPECT_TRUE(mm->major_minor) << spaced;
    EXPECT_EQ(mm->version.to_string(), "1.40.0") << spaced;
  }
  // A pre-release part makes "1.40-rc.1" exact although it has only one dot before the "-", and
  // "1" has no dot at all.
  for (const char* exact : {"1.40.0", "1.40-rc.1", "1"}) {
    auto v = parse_loose_version(exact);
    ASSERT_TRUE(v) << exact;
    EXPECT_FALSE(v->major_minor) << exact;
  }
  // Four numeric parts are not a version, even for the lenient parser.
  EXPECT_FALSE(parse_loose_version("1.2.3.4"));
}

class AgentFlagsStoreTest : public td::testing::StoreTenantTest {};

TEST_F(AgentFlagsStoreTest, ManagedFlagsAreRecomputedOthersKept) {
  auto t = platform_tx();
  // The only bundle is the major.minor "1.40" for telegraf, so each 1.40.x matches, 1.41.0 gets it
  // only as a lower version, 1.38.0 finds nothing low enough, and the vector agent has no bundles
  // at all.
  ok(
      t.execute("INSERT INTO catalog_bundle (id, agent_kind, version, bundle_hash, contents) "
                "VALUES ($1, 'telegraf', '1.40', '\\x01', '{}')",
                Uuid::v7()));
  // `next` is in sorted order, which is why "catalog_mismatch" comes before "removed" although it
  // was stored after it.
  struct Case {
    core::AgentKind kind;
    std::optional<std::string> version;
    std::vector<std::string> stored;
    std::vector<std::string> next;
  } cases[] = {
      {core::AgentKind::telegraf, "1.40.1", {"removed", "catalog_mismatch"}, {"removed"}},
      {core::AgentKind::telegraf,
       "1.41.0",
       {"removed", "catalog_mismatch"},
       {"catalog_mismatch", "removed"}},
      {core::AgentKind::telegraf, "1.38.0", {}, {"catalog_mismatch", "unsupported_version"}},
      {core::AgentKind::telegraf, std::nullopt, {"unsupported_version"}, {}},
      {core::AgentKind::vector, "0.60.0", {}, {"catalog_mismatch"}},
      {core::AgentKind::taldrin_agent, "0.1.0", {"catalog_mismatch"}, {}},
  };
  CatalogMatchMemo memo;
  for (const auto& c : cases) {
    store::ReconcileAgent agent;
    agent.kind = c.kind;
    agent.version = c.version;
    agent.flags = c.stored;
    EXPECT_EQ(ok(next_agent_flags(t, agent, memo)), c.next) << c.version.value_or("-");
  }
  // The catalog is read once per kind and version of a pass.
  ok(t.execute("DELETE FROM catalog_bundle"));
  // The old memo still holds a match for telegraf 1.40.1, so no flag appears although the bundle
  // is gone. With the fresh memo the empty catalog is read and the mismatch shows.
  store::ReconcileAgent again;
  again.kind = core::AgentKind::telegraf;
  again.version = "1.40.1";
  EXPECT_TRUE(ok(next_agent_flags(t, again, memo)).empty());
  CatalogMatchMemo fresh;
  EXPECT_EQ(ok(next_agent_flags(t, again, fresh)), std::vector<std::string>{"catalog_mismatch"});
}

}  // namespace
}  // namespace td::render
