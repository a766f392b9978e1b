#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "td-api/common/cursor.hpp"
#include "td-api/mgmt/tests/list_index.hpp"
#include "td-api/mgmt/tests/tests.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/file/read.hpp"

namespace td::api::mgmt::tests {
namespace {

namespace json = boost::json;

struct File {
  std::string path;
  std::string text;
};

render::SharedSpecTree tree_of(const std::vector<File>& files) {
  auto tree = std::make_shared<td::spec::SpecTree>();
  for (const auto& file : files) {
    auto parsed = td::spec::parse_spec_file(file.path, file.text);
    if (!parsed) throw std::runtime_error(file.path + ": " + parsed.error().front().message);
    tree->objects.emplace(file.path,
                          std::make_shared<const td::spec::SpecObjectFile>(std::move(*parsed)));
  }
  return tree;
}

// `extra` is TOML written into [metadata] (description, labels) and
// `target` the spec's target table.
std::string test_file(std::string_view name, std::string_view owner, std::string_view extra = "",
                      std::string_view target = "[spec.browser]\nstartUrl = \"https://a.example/\"\n") {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n{}"
      "[spec]\ntimeout = \"45s\"\nscript = '''\napp.click({{ css: \"#a\" }});\n'''\n{}",
      name, owner, extra, target);
}

std::string monitor_file(std::string_view name, std::string_view test) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Monitor\"\n[metadata]\nname = \"{}\"\nowner = \"web\"\n"
      "[spec]\ntest = \"{}\"\ninterval = \"5m\"\n[spec.selector.matchLabels]\nrole = \"synthetic\"\n",
      name, test);
}

// The answer as the summaries of the Tests make it, selected the plain way:
// every Test of the tree filtered, in (name, path) order, cut after `size`,
// its Monitors found by walking the tree.
std::string reference_page(const td::spec::SpecTree& tree, std::int64_t revision,
                           const api::TestListQuery& query,
                           const std::optional<std::string>& after, std::size_t size) {
  std::string search;
  if (query.q) search = core::to_lower(core::trim_white_space(*query.q));
  std::vector<std::pair<const td::spec::SpecObjectFile*, const td::spec::Test*>> selected;
  for (const auto& [path, object] : tree.objects) {
    const auto* test = std::get_if<td::spec::Test>(&object->object.spec);
    if (!test) continue;
    const auto& meta = object->object.metadata;
    if (!search.empty() && meta.name.find(search) == std::string::npos &&
        !(meta.description && core::to_lower(*meta.description).find(search) != std::string::npos))
      continue;
    if (query.owner && meta.owner != *query.owner) continue;
    if (after && !(meta.name > *after)) continue;
    selected.emplace_back(object.get(), test);
  }
  std::sort(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->object.metadata.name;
    const auto& y = b.first->object.metadata.name;
    return x < y || (x == y && a.first->path < b.first->path);
  });
  json::value next = nullptr;
  if (selected.size() > size) {
    selected.resize(size);
    if (!selected.empty())
      next = common::encode_cursor_text(selected.back().first->object.metadata.name);
  }
  json::array items;
  for (const auto& [file, test] : selected) {
    json::array monitors;
    for (const auto& [path, object] : tree.objects)
      if (const auto* m = std::get_if<td::spec::Monitor>(&object->object.spec))
        if (m->test == file->object.metadata.name)
          monitors.emplace_back(object->object.metadata.name);
    items.push_back(test_summary_json(*file, *test, std::move(monitors), revision));
  }
  return json::serialize(json::object{{"items", std::move(items)}, {"next_cursor", next}});
}

TEST(TestList, PagesAreTheSummariesOfTheTestsByteForByte) {
  // Texts that need escapes, upper-case and non-ASCII descriptions, labels,
  // a desktop Test, two files of one name, Monitors in path order, and a
  // Test without any.
  const auto tree = tree_of({
      {"tests/a.toml",
       test_file("checkout-b", "web",
                 "description = \"Say \\\"hi\\\" \\\\ to\\tthe \\u0001 CHECKOUT\\nPage\"\n"
                 "[metadata.labels]\nzone = \"e\\\"u\"\napp = \"shop\"\n")},
      {"tests/b.toml", test_file("checkout-a", "team-a", "description = \"\u00DCberweisung PR\u00DCFEN\"\n")},
      {"tests/c.toml", test_file("browse", "web", "",
                                 "[spec.desktop]\napp = \"C:\\\\Apps\\\\shop.exe\"\n")},
      {"tests/d.toml", test_file("checkout-a", "web", "description = \"the second file\"\n")},
      {"tests/e.toml", test_file("z-last", "web", "description = \"checkout at the end\"\n")},
      {"monitors/2.toml", monitor_file("watch-b", "checkout-a")},
      {"monitors/1.toml", monitor_file("watch-a", "checkout-a")},
      {"monitors/3.toml", monitor_file("watch-c", "browse")},
      {"monitors/4.toml", monitor_file("orphan", "no-such-test")},
  });
  auto query = [](std::optional<std::string> q, std::optional<std::string> owner = {}) {
    api::TestListQuery out;
    out.q = std::move(q);
    out.owner = std::move(owner);
    return out;
  };
  struct Case {
    api::TestListQuery query;
    std::optional<std::string> after;
    std::size_t size;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {query({}), {}, 100, 5},
      {query({}), {}, 2, 2},
      {query({}), "checkout-a", 2, 2},
      {query({}), "checkout-b", 100, 1},
      {query({}), "zz", 100, 0},
      {query({}), {}, 0, 0},
      {query("  CHECKOUT "), {}, 100, 4},
      {query("checkout"), {}, 3, 3},
      {query("\u00FCberweisung pr\u00FCf"), {}, 100, 1},
      {query("\u00C9"), {}, 100, 0},
      {query("   "), {}, 100, 5},
      {query("checkout", "web"), {}, 100, 3},
      {query({}, "Web"), {}, 100, 0},
      {query("second"), {}, 100, 1},
  };
  for (std::int64_t revision : {std::int64_t{7}, std::int64_t{-3}, std::int64_t{1} << 40}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("q={} owner={} after={} size={} revision={}",
                               c.query.q.value_or("-"), c.query.owner.value_or("-"),
                               c.after.value_or("-"), c.size, revision));
      auto page = list_tree_tests(tree, revision, c.query, c.after, c.size);
      EXPECT_EQ(page.body, reference_page(*tree, revision, c.query, c.after, c.size));
      EXPECT_EQ(page.items, c.items);
    }
  }
  // The desktop Test names its app; the Monitors of a name follow path order.
  auto all = list_tree_tests(tree, 1, query({}), {}, 100).body;
  EXPECT_NE(all.find(R"("target":"desktop","app":"C:\\Apps\\shop.exe")"), std::string::npos);
  EXPECT_NE(all.find(R"("monitors":["watch-a","watch-b"])"), std::string::npos);
  EXPECT_NE(all.find(R"("monitors":["watch-c"])"), std::string::npos);
}

TEST(TestList, EachTreeHasItsOwnIndexKeptWhileItLives) {
  auto first = tree_of({{"tests/a.toml", test_file("alpha", "web")}});
  auto index = cached_test_list_index(first);
  EXPECT_EQ(cached_test_list_index(first), index);
  // The same Tests in another tree are another tree's index, and the
  // answers follow what each tree holds.
  auto second = tree_of({{"tests/a.toml", test_file("alpha", "web")},
                         {"tests/b.toml", test_file("beta", "web")}});
  auto other = cached_test_list_index(second);
  EXPECT_NE(other, index);
  EXPECT_EQ(list_tree_tests(first, 1, {}, {}, 100).items, 1u);
  EXPECT_EQ(list_tree_tests(second, 1, {}, {}, 100).items, 2u);

  // A tree that is gone leaves its slot to the next: new trees made after
  // it (perhaps at its address) are indexed afresh, and the cache stays
  // within its bounds however many trees pass through it.
  for (int i = 0; i < 3 * static_cast<int>(test_list_index_capacity); ++i) {
    auto passing = tree_of({{"tests/p.toml", test_file(fmt::format("pass-{}", i), "web")}});
    auto page = list_tree_tests(passing, 1, {}, {}, 100);
    ASSERT_NE(page.body.find(fmt::format("\"pass-{}\"", i)), std::string::npos) << i;
  }
  EXPECT_LE(cached_test_list_index_count(), test_list_index_capacity);
  // Trees still alive and used lately keep theirs.
  EXPECT_EQ(list_tree_tests(second, 1, {}, {}, 100).items, 2u);
}

}  // namespace
}  // namespace td::api::mgmt::tests
