/*
 * Turns a spec tree into a sorted index of its Tests and keeps the indexes of recently used trees
 * for the whole process. Building gathers the Monitors per Test name first, then writes one entry
 * per Test. The cached lookup searches for a slot of the same tree, builds on a miss and searches
 * again before storing. One mutex guards the slots and the use counter.
 */
#include "td-api/mgmt/tests/list_index.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "td-api/mgmt/tests/tests.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::api::mgmt::tests {

namespace {

void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text)
    core::append_json_string(out, *text);
  else
    out += "null";
}

// The same members, in the same order, as the summary of a Test.
TestListEntry make_entry(const td::spec::SpecObjectFile& file, const td::spec::Test& test,
                         const std::vector<std::string_view>& monitors) {
  const auto& meta = file.object.metadata;
  TestListEntry entry;
  entry.name = meta.name;
  entry.path = file.path;
  entry.owner = meta.owner;
  if (meta.description) entry.lowered_description = core::to_lower(*meta.description);
  std::string& out = entry.item;
  out += "{\"name\":";
  core::append_json_string(out, meta.name);
  out += ",\"owner\":";
  core::append_json_string(out, meta.owner);
  out += ",\"description\":";
  append_text_or_null(out, meta.description);
  out += ",\"labels\":{";
  bool first = true;
  for (const auto& [key, value] : meta.labels) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, key);
    out += ':';
    core::append_json_string(out, value);
  }
  out += "},\"target\":";
  out += test.desktop ? "\"desktop\"" : "\"browser\"";
  out += ",\"app\":";
  append_text_or_null(out, test_app(test));
  out += ",\"timeout\":";
  core::append_json_string(out, test.timeout);
  out += ",\"path\":";
  core::append_json_string(out, file.path);
  out += ",\"revision\":";
  // Only the position is noted, so `item` is not valid JSON until a number is inserted there: with
  // 42 it reads `"revision":42,"monitors":[`. Later edits before this offset would shift it.
  entry.revision_at = out.size();
  out += ",\"monitors\":[";
  first = true;
  for (auto monitor : monitors) {
    if (!first) out += ',';
    first = false;
    core::append_json_string(out, monitor);
  }
  out += "]}";
  out.shrink_to_fit();
  return entry;
}

}  // namespace

TestListIndex build_test_list_index(const td::spec::SpecTree& tree) {
  // The Monitors of each Test name, in the tree's order.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> monitors;
  // The keys and names are views into the tree; the entries copy them, so the finished index does
  // not depend on the tree's memory.
  for (const auto& [path, object] : tree.objects)
    if (const auto* monitor = std::get_if<td::spec::Monitor>(&object->object.spec))
      monitors[monitor->test].push_back(object->object.metadata.name);
  static const std::vector<std::string_view> none;
  TestListIndex index;
  for (const auto& [path, object] : tree.objects) {
    const auto* test = std::get_if<td::spec::Test>(&object->object.spec);
    if (!test) continue;
    auto found = monitors.find(object->object.metadata.name);
    index.entries.push_back(make_entry(*object, *test, found == monitors.end() ? none : found->second));
  }
  // The path breaks ties, so Tests sharing a name keep a fixed order.
  std::sort(index.entries.begin(), index.entries.end(), [](const auto& a, const auto& b) {
    return a.name < b.name || (a.name == b.name && a.path < b.path);
  });
  return index;
}

namespace {

struct IndexSlot {
  // Weak, so that the cache does not keep a tree alive.
  std::weak_ptr<const td::spec::SpecTree> tree;
  const td::spec::SpecTree* address = nullptr;
  std::shared_ptr<const TestListIndex> index;
  std::uint64_t used = 0;
};

struct IndexCache {
  std::mutex mutex;
  std::vector<IndexSlot> slots;
  std::uint64_t uses = 0;
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

// The slot holds this very tree: the same object under the same owner,
// which is still alive (the caller's handle keeps it so).
bool holds(const IndexSlot& slot, const render::SharedSpecTree& tree) {
  // A new tree may reuse a freed one's address, so the address alone proves nothing; the owner
  // comparison tells the two apart.
  return slot.address == tree.get() && !slot.tree.owner_before(tree) &&
         !tree.owner_before(slot.tree) && !slot.tree.expired();
}

}  // namespace

std::shared_ptr<const TestListIndex> cached_test_list_index(const render::SharedSpecTree& tree) {
  auto& cache = index_cache();
  {
    std::lock_guard lock(cache.mutex);
    for (auto& slot : cache.slots)
      if (holds(slot, tree)) {
        slot.used = ++cache.uses;
        return slot.index;
      }
  }
  // Built without the lock: two requests missing at once both build, and
  // one of the two indexes is kept.
  auto built = std::make_shared<const TestListIndex>(build_test_list_index(*tree));
  std::lock_guard lock(cache.mutex);
  // Another thread may have stored this tree meanwhile. Its index is returned and `built` dropped,
  // which keeps one slot per tree.
  for (auto& slot : cache.slots)
    if (holds(slot, tree)) {
      slot.used = ++cache.uses;
      return slot.index;
    }
  std::erase_if(cache.slots, [](const IndexSlot& slot) { return slot.tree.expired(); });
  // Expired slots are already gone, so a live one is evicted only when 32 remain: the lowest stamp
  // goes, leaving 31 before the push. Callers holding that index keep it through their shared
  // pointer.
  if (cache.slots.size() >= test_list_index_capacity) {
    auto oldest = std::min_element(cache.slots.begin(), cache.slots.end(),
                                   [](const auto& a, const auto& b) { return a.used < b.used; });
    cache.slots.erase(oldest);
  }
  cache.slots.push_back(IndexSlot{tree, tree.get(), built, ++cache.uses});
  return built;
}

// Also counts slots whose tree has expired, since those are removed only when a new index is
// stored.
std::size_t cached_test_list_index_count() {
  auto& cache = index_cache();
  std::lock_guard lock(cache.mutex);
  return cache.slots.size();
}

}  // namespace td::api::mgmt::tests
