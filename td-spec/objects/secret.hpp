#pragma once
// Secret objects and the references by which other spec objects name them.

#include <set>
#include <string>
#include <string_view>
#include <optional>

#include <boost/json/value.hpp>

#include "td-core/record.hpp"

namespace td::spec {

// { secretRef = "<Secret>" }: names a Secret; whether it exists is checked
// when the whole spec tree is validated.
struct SecretRef {
  std::string secret_ref;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
  static constexpr auto describe() {
    return core::record<SecretRef>("SecretRef", {.strict = true}, core::field("secretRef", &SecretRef::secret_ref));
  }
};

// The Secret name of a table whose only member is a text "secretRef"; a
// view into `value`.
std::optional<std::string_view> secret_ref_of_value(const boost::json::value& value);

// Adds to `names` every Secret that `value` references: arrays are searched
// element by element; an object with a text member "secretRef" contributes
// that text and is not searched further; other objects have each member
// searched.
void collect_secret_refs(const boost::json::value& value, std::set<std::string, std::less<>>& names);

}  // namespace td::spec
