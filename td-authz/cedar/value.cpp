/*
 * Equality, hashing and text forms for the values of the policy language. Equality follows the
 * language's rules rather than the stored representation, so shared sets, records and entities are
 * compared by content.
 */
#include "td-authz/cedar/value.hpp"

#include <algorithm>

namespace td::authz::cedar {

std::string to_string(const EntityUid& uid) {
  return uid.type + "::" + quote_string_literal(uid.id);
}

std::string quote_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Covers both fields that equality compares, so equal references hash alike.
std::size_t EntityUidHash::operator()(const EntityUid& uid) const noexcept {
  std::size_t h = std::hash<std::string>{}(uid.type);
  return h ^ (std::hash<std::string>{}(uid.id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  if (a.is_set()) {
    const auto& x = a.as_set();
    const auto& y = b.as_set();
    auto contained = [](const SetValue& p, const SetValue& q) {
      return std::all_of(p.begin(), p.end(), [&](const Value& e) {
        return std::find(q.begin(), q.end(), e) != q.end();
      });
    };
    // Both directions are needed: [1] is contained in [1, 2] but not the reverse, while [1, 1, 2]
    // equals [2, 1].
    return contained(x, y) && contained(y, x);
  }
  if (a.is_record()) {
    const auto& x = a.as_record();
    const auto& y = b.as_record();
    if (x.size() != y.size()) return false;
    // Both maps are sorted by key and equal in size, so walking them in step pairs matching keys.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
  }
  // Without this case the variant would compare the shared pointers, not the entities.
  if (a.is_entity()) return a.as_entity() == b.as_entity();
  return a.v_ == b.v_;
}

std::string_view kind_name(const Value& v) {
  // Must stay in the order of the alternatives of Value::Storage, whose index selects the name.
  static constexpr std::string_view names[] = {"bool", "long", "string", "entity", "set", "record"};
  return names[v.storage().index()];
}

}  // namespace td::authz::cedar
