#pragma once
// Secret objects and the references by which other spec objects name them.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/assurance.hpp"
#include "td-spec/objects/read_record.hpp"

namespace td::spec {

// Which values may be stored for a Secret: "any" text, or only "printable"
// ones (no C0/C1 controls, no double quote, no backslash).
enum class Charset { any, printable };

}  // namespace td::spec

namespace td::core {
template <>
struct EnumText<spec::Charset> {
  static constexpr std::string_view name = "Charset";
  static constexpr std::array<std::string_view, 2> texts = {"any", "printable"};
};
}  // namespace td::core

namespace td::spec {

struct SecretConstraints {
  Charset charset = Charset::any;
  std::optional<std::uint32_t> max_length;  // in characters; no limit when absent

  friend bool operator==(const SecretConstraints&, const SecretConstraints&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<SecretConstraints>(
        "SecretConstraints", {.strict = true, .omit_absent = true},
        field("charset", &SecretConstraints::charset).defaulted(),
        field("maxLength", &SecretConstraints::max_length).defaulted());
  }
};

// The secret-source connection (Vault, CyberArk) that supplies the values.
struct SecretSource {
  std::string connection;
  std::string path;
  std::optional<std::string> key;

  friend bool operator==(const SecretSource&, const SecretSource&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<SecretSource>("SecretSource", {.strict = true, .omit_absent = true},
                                      field("connection", &SecretSource::connection),
                                      field("path", &SecretSource::path),
                                      field("key", &SecretSource::key).defaulted());
  }
};

// The spec of a Secret object. The values themselves never stand in the spec.
struct Secret {
  core::Assurance min_assurance = core::Assurance::low;
  core::Selector grant;  // the hosts whose agents may receive the values
  std::optional<SecretConstraints> constraints;
  std::optional<SecretSource> source;
  bool allow_in_unreviewed = false;

  friend bool operator==(const Secret&, const Secret&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Secret>(
        "Secret", {.strict = true, .omit_absent = true},
        field("minAssurance", &Secret::min_assurance).defaulted(), field("grant", &Secret::grant),
        field("constraints", &Secret::constraints).defaulted(),
        field("source", &Secret::source).defaulted(),
        field("allowInUnreviewed", &Secret::allow_in_unreviewed).defaulted().omit_default());
  }
};

// { secretRef = "<Secret>" }: names a Secret; whether it exists is checked
// when the whole spec tree is validated.
struct SecretRef {
  std::string secret_ref;

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
  static constexpr auto describe() {
    return core::record<SecretRef>("SecretRef", {.strict = true},
                                   core::field("secretRef", &SecretRef::secret_ref));
  }
};

// The Secret name of a table whose only member is a text "secretRef"; a
// view into `value`.
std::optional<std::string_view> secret_ref_of_value(const boost::json::value& value);

// Adds to `names` every Secret that `value` references: arrays are searched
// element by element; an object with a text member "secretRef" contributes
// that text and is not searched further; other objects have each member
// searched.
void collect_secret_refs(const boost::json::value& value,
                         std::set<std::string, std::less<>>& names);

// Compiled once, in secret_read.cpp.
extern template Result<Secret> read_record_with_path<Secret>(const boost::json::value&);

}  // namespace td::spec
