/*
 * Checks which files a revision's tree holds, how failed loads behave, and how the cache shares
 * and evicts trees. The fixture tests write spec rows with a validity range, load trees through a
 * fresh cache, and then probe that cache with find_tree to see what was kept. The eviction and
 * build tests need no store: they drive the cache and build_spec_tree with hand-made trees and
 * files.
 */
#include "td-render/reconcile/tree_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Returns the paths in the order of the tree's object map, which is sorted, so tests can compare
// whole lists.
std::vector<std::string> paths_of(const spec::SpecTree& tree) {
  std::vector<std::string> out;
  for (const auto& [path, file] : tree.objects) out.push_back(path);
  return out;
}

// The range includes from and excludes to: a row from 2 to 5 is present at 4 and gone at 5.
// Without to, the row stays valid from then on.
SpecRow monitor_row(std::string name, std::int64_t from, std::optional<std::int64_t> to = {}) {
  return SpecRow{
      "Monitor",
      name,
      "monitors/" + name + ".toml",
      spec_file_text("Monitor", name, "test = \"t\"\ninterval = \"1m\"\nselector = {}\n"),
      from,
      to,
      "taldrin-agent"};
}

class SpecTreeCacheTest : public td::testing::StoreTenantTest {};

TEST_F(SpecTreeCacheTest, ARevisionHoldsTheFilesValidAtIt) {
  {
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 6);
    td::testing::put_spec_row(t, tenant_, monitor_row("until-five", 2, 5));
    td::testing::put_spec_row(t, tenant_, monitor_row("from-five", 5));
    td::testing::put_spec_row(t, tenant_, monitor_row("always", 1));
    ok(t.commit());
  }
  // The cases sit on the edges of the ranges: before the first revision, on both sides of the
  // change at 5, and beyond the head at 6, where the latest files still apply.
  struct Case {
    std::int64_t revision;
    std::vector<std::string> paths;
  } cases[] = {
      {0, {}},
      {1, {"monitors/always.toml"}},
      {4, {"monitors/always.toml", "monitors/until-five.toml"}},
      {5, {"monitors/always.toml", "monitors/from-five.toml"}},
      {99, {"monitors/always.toml", "monitors/from-five.toml"}},
  };
  SpecTreeCache cache;
  auto t = tx();
  for (const auto& c : cases) {
    auto tree = ok(get_spec_tree_at_revision(cache, t, tenant_, c.revision));
    EXPECT_EQ(paths_of(*tree), c.paths) << "revision " << c.revision;
    // These files hold one object apiece, so the index must be as large as the path list.
    EXPECT_EQ(tree->index.size(), c.paths.size());
  }
  for (const auto& c : cases)
    EXPECT_NE(cache.find_tree(tenant_, c.revision), nullptr) << "revision " << c.revision;

  // Nothing changes between revisions 5 and 6, so the head has the same paths as the case for 5.
  auto head = ok(get_head_spec_tree(cache, t, tenant_));
  EXPECT_EQ(head.revision, 6);
  EXPECT_EQ(paths_of(*head.tree), cases[3].paths);
}

TEST_F(SpecTreeCacheTest, ATenantWithoutRevisionsHasAnEmptyHeadAtZero) {
  const Uuid bare = *Uuid::parse("0190c0de-0000-7000-8000-0000000000ee");
  {
    auto t = platform_tx();
    ok(t.execute(
        "INSERT INTO tenant (id, slug, display_name, shard) VALUES ($1, 'bare', 'bare', 0)", bare));
    ok(t.commit());
  }
  SpecTreeCache cache;
  // The new tenant's rows are read in a transaction of its own, unlike the insert above, which
  // runs on the platform's.
  auto t = tx(bare);
  auto head = ok(get_head_spec_tree(cache, t, bare));
  EXPECT_EQ(head.revision, 0);
  EXPECT_TRUE(head.tree->objects.empty());
  // An empty tree is a real cache entry, distinct from the null pointer of a miss.
  EXPECT_NE(cache.find_tree(bare, 0), nullptr);
  // The tenant is part of the key, so revision 0 of one tenant does not answer for another.
  EXPECT_EQ(cache.find_tree(tenant_, 0), nullptr);
}

TEST_F(SpecTreeCacheTest, AFileThatDoesNotParseFailsItsRevisionsAndCachesNothing) {
  {
    auto t = tx();
    td::testing::add_spec_revisions(t, tenant_, 3);
    td::testing::put_spec_row(t, tenant_, monitor_row("fine", 1));
    // The broken row is valid at revision 2 alone, which lets the same cache and transaction show
    // a failing revision and, at 3, a loading one.
    td::testing::put_spec_row(
        t, tenant_,
        SpecRow{"Monitor", "broken", "monitors/broken.toml", "kind = [", 2, 3, "taldrin-agent"});
    ok(t.commit());
  }
  SpecTreeCache cache;
  auto t = tx();
  auto failed = get_spec_tree_at_revision(cache, t, tenant_, 2);
  ASSERT_THAT(failed, IsErr());
  // Only the start of the message is compared; what follows is the parser's own wording.
  EXPECT_THAT(failed.error().message,
              ::testing::StartsWith("stored file monitors/broken.toml does not parse: syntax "));
  EXPECT_EQ(cache.find_tree(tenant_, 2), nullptr);
  // Every request of the revision fails the same way; others load.
  EXPECT_THAT(get_spec_tree_at_revision(cache, t, tenant_, 2), IsErr());
  EXPECT_EQ(paths_of(*ok(get_spec_tree_at_revision(cache, t, tenant_, 3))),
            std::vector<std::string>{"monitors/fine.toml"});
}

TEST_F(SpecTreeCacheTest, CachedTreesAreSharedUntilEvicted) {
  {
    auto t = tx();
    td::testing::put_spec_row(t, tenant_, monitor_row("m", 1));
    ok(t.commit());
  }
  SpecTreeCache cache;
  auto t = tx();
  auto first = ok(get_spec_tree_at_revision(cache, t, tenant_, 1));
  // Rows that change later (they never do for a written revision) are not
  // read again: the tree comes from the cache.
  ok(t.execute("DELETE FROM spec_object WHERE tenant_id = $1", tenant_));
  auto second = ok(get_spec_tree_at_revision(cache, t, tenant_, 1));
  // Comparing pointers proves that the tree is shared. A second read would have built an empty
  // tree, as the row is deleted by now.
  EXPECT_EQ(first.get(), second.get());
  // Another tenant's revision 1 is a key of its own.
  create_tenant(other_tenant_, "beta");
  auto ot = tx(other_tenant_);
  // The other tenant has no rows, so an empty tree here shows that the first tenant's cached
  // revision 1 was not used.
  EXPECT_TRUE(ok(get_spec_tree_at_revision(cache, ot, other_tenant_, 1))->objects.empty());
  EXPECT_NE(cache.find_tree(tenant_, 1), nullptr);
  EXPECT_NE(cache.find_tree(other_tenant_, 1), nullptr);
}

TEST(SpecTreeCacheEviction, AFullCacheDropsTheLeastRecentlyUsedTree) {
  SpecTreeCache cache;
  const Uuid tenant = Uuid::v7();
  // One tree serves for all revisions, because eviction looks at keys and stamps, not at contents.
  auto tree = std::make_shared<const spec::SpecTree>();
  // As loads do: a lookup that misses, then the insert.
  auto load = [&](std::int64_t r) {
    // The miss is more than a check: it advances the use counter from which store_tree takes its
    // stamp. Without it the stored entries would share a stamp and the oldest would be undefined.
    EXPECT_EQ(cache.find_tree(tenant, r), nullptr);
    cache.store_tree(tenant, r, tree);
  };
  // Fills the cache exactly: revisions 0 to 255 get stamps 1 to 256, and nothing is evicted yet.
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(SpecTreeCache::capacity); ++r) load(r);
  // Revision 0 was stored first but used last; revision 1 is now the least
  // recently used.
  ASSERT_NE(cache.find_tree(tenant, 0), nullptr);
  // The lookup above moved revision 0 from stamp 1 to 257, so the lowest stamp left is 2, that of
  // revision 1. This insert evicts it.
  load(1000);
  // The revisions held, looked up after every store (lookups reorder them).
  auto held = [&] {
    // Revisions are probed in ascending order with 1000 last, the order in which want is built.
    // Probing changes stamps but not which entries are held.
    std::vector<std::int64_t> out;
    for (std::int64_t r = 0; r < static_cast<std::int64_t>(SpecTreeCache::capacity); ++r)
      if (cache.find_tree(tenant, r) != nullptr) out.push_back(r);
    if (cache.find_tree(tenant, 1000) != nullptr) out.push_back(1000);
    return out;
  };
  std::vector<std::int64_t> want;
  for (std::int64_t r = 0; r < static_cast<std::int64_t>(SpecTreeCache::capacity); ++r)
    if (r != 1) want.push_back(r);
  want.push_back(1000);
  EXPECT_EQ(held(), want);
  // Replacing a key never evicts.
  cache.store_tree(tenant, 1000, std::make_shared<const spec::SpecTree>());
  // The cache was at capacity, but the key was present, so the store swapped the tree and the set
  // of revisions stayed the same.
  EXPECT_EQ(held(), want);
}

TEST(SpecTreeBuild, ALaterFileOfOnePathReplacesTheEarlier) {
  auto file = [](std::string path, std::string name) {
    spec::SpecObjectFile f;
    f.path = std::move(path);
    f.object.metadata.name = std::move(name);
    return std::make_shared<const spec::SpecObjectFile>(std::move(f));
  };
  std::vector<std::shared_ptr<const spec::SpecObjectFile>> files = {
      file("b.toml", "first"), file("B.toml", "upper"), file("b.toml", "second")};
  auto tree = build_spec_tree(files);
  // Paths differ by case and sort by byte value, so "B.toml" is a separate file and comes before
  // "b.toml".
  EXPECT_EQ(paths_of(*tree), (std::vector<std::string>{"B.toml", "b.toml"}));
  EXPECT_EQ(tree->objects.at("b.toml")->object.metadata.name, "second");
}

}  // namespace
}  // namespace td::render
