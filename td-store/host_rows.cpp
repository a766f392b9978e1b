/*
 * Rebuilds a label object with its members sorted by key, used as the decoding step of the labels
 * columns in the host and zone row shapes.
 */
#include "td-store/host_rows.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/object.hpp>

namespace td::store {

boost::json::value labels_in_key_order(const boost::json::value& labels) {
  const auto* object = labels.if_object();
  if (object == nullptr) return labels;
  // Sorting pointers leaves the input untouched; the new object keeps insertion order, so the
  // emplace order below becomes the member order.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object->size());
  for (const auto& member : *object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(members.size());
  for (const auto* member : members) out.emplace(member->key(), member->value());
  return out;
}

}  // namespace td::store
