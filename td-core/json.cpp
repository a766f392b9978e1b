/*
 * Copies a JSON value with its object members reordered, and takes single members out of an object
 * in place. The two functions share no state: the sort recurses and leaves its input untouched,
 * while the removal changes the object it is given.
 */
#include "td-core/json.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace td::core {

boost::json::value sort_json_object_keys(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::array: {
      const auto& in = value.get_array();
      boost::json::array out;
      out.reserve(in.size());
      for (const auto& element : in) out.push_back(sort_json_object_keys(element));
      return out;
    }
    case boost::json::kind::object: {
      const auto& in = value.get_object();
      // Sorting pointers avoids copying values, and they stay valid because the input does not
      // change meanwhile.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(in.size());
      for (const auto& member : in) members.push_back(&member);
      // string_view comparison is char_traits<char>::compare, which orders
      // bytes as unsigned char: plain UTF-8 byte order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      // A Boost object iterates in insertion order, so filling it in sorted order is enough.
      boost::json::object out;
      out.reserve(members.size());
      for (const auto* member : members) {
        out.emplace(member->key(), sort_json_object_keys(member->value()));
      }
      return out;
    }
    default: return value;
  }
}

boost::json::value remove_member(boost::json::object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // Moved out first, since the erase destroys the member and invalidates the iterator.
  boost::json::value removed = std::move(it->value());
  object.stable_erase(it);
  return removed;
}

}  // namespace td::core
