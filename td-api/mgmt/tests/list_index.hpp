#pragma once
// What the Test list needs of a spec tree, worked out once per tree: the
// Tests in name order (then path), each with the texts the filters compare
// and its list item already written as JSON but for the revision. A cached
// tree never changes, so neither does its index; the process keeps the
// indexes of the trees listed lately beside the trees themselves.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::tests {

struct TestListEntry {
  std::string name;
  std::string path;
  std::string owner;
  // The description lowered as the search lowers its text; none without one.
  std::optional<std::string> lowered_description;
  // The item's compact JSON with the revision left out at `revision_at`
  // (just after "revision":).
  std::string item;
  std::size_t revision_at = 0;
};

struct TestListIndex {
  std::vector<TestListEntry> entries;  // by name, then by path
};

TestListIndex build_test_list_index(const td::spec::SpecTree& tree);

// The index of the tree, from the process's cache of them or built now
// (and kept). Entries are matched to the tree by its handle's owner, so an
// index never outlives its tree's identity; at most `test_list_index_capacity`
// are kept, the longest unused going first.
inline constexpr std::size_t test_list_index_capacity = 32;
std::shared_ptr<const TestListIndex> cached_test_list_index(const render::SharedSpecTree& tree);
std::size_t cached_test_list_index_count();

}  // namespace td::api::mgmt::tests
