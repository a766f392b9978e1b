#pragma once
// The check of a value against a Secret's constraints, shared by every
// writer of values (a person's write, a source connection's sync).

#include <optional>
#include <string>
#include <string_view>

#include "td-spec/objects/secret.hpp"

namespace td::spec {

// None when the value passes; else the refusal: the charset rule first
// ("value contains characters outside the printable charset"), then the
// length in Unicode scalar values ("value longer than N characters").
// `value` is read as UTF-8; stray bytes count as one character each.
std::optional<std::string> check_secret_value(const SecretConstraints& constraints,
                                              std::string_view value);

}  // namespace td::spec
