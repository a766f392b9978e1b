/*
 * Compares two JSON values in depth: integers are settled first across their signed and unsigned
 * forms, then the kinds must match, and lists and tables recurse into their elements.
 */
#include "td-spec/objects/test_values.hpp"

namespace td::spec {

bool plain_values_equal(const boost::json::value& a, const boost::json::value& b) {
  using boost::json::kind;
  auto integer = [](const boost::json::value& v) { return v.is_int64() || v.is_uint64(); };
  // Must come before the kind check, because a signed 1 and an unsigned 1 have different kinds but
  // are equal.
  if (integer(a) || integer(b)) {
    if (!integer(a) || !integer(b)) return false;
    if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
    if (a.is_uint64() && b.is_uint64()) return a.get_uint64() == b.get_uint64();
    // One signed, one unsigned: equal only when the signed one is not
    // negative and the magnitudes agree.
    const auto s = a.is_int64() ? a.get_int64() : b.get_int64();
    const auto u = a.is_uint64() ? a.get_uint64() : b.get_uint64();
    // The sign is tested before the cast; -1 would otherwise turn into the largest unsigned value
    // and equal it.
    return s >= 0 && static_cast<std::uint64_t>(s) == u;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case kind::null: return true;
    case kind::bool_: return a.get_bool() == b.get_bool();
    // Follows floating point rules: 0.0 equals -0.0, and NaN differs from itself.
    case kind::double_: return a.get_double() == b.get_double();
    case kind::string: return a.get_string() == b.get_string();
    case kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!plain_values_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // With equal sizes and unique keys, finding each key of x in y is enough.
      if (x.size() != y.size()) return false;
      for (const auto& member : x) {
        const auto* other = y.if_contains(member.key());
        if (other == nullptr || !plain_values_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace td::spec
