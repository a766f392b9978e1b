#pragma once
// The JSON reader keeps one member of a key given twice, but the Telegraf
// bodies refuse such a body: a member given twice at a record's level is
// found in the text itself, with the record reader's wording.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "td-core/record/path.hpp"

namespace td::api::agent::telegraf {

// Whether the key is a field of the record read at that object's path.
using FieldTest = std::function<bool(const core::Path& object, std::string_view key)>;

struct DuplicateMember {
  core::ReadError error;       // "duplicate field `{key}`" at its object's path
  std::size_t stopped_at = 0;  // just past the repeated key, where a text reader stops
};

// The first field given twice, in text order. `text` must already read as
// JSON; keys that are no field (and objects elsewhere) may repeat freely,
// as they are skipped.
std::optional<DuplicateMember> find_duplicate_member(std::string_view text,
                                                     const FieldTest& is_field);

}  // namespace td::api::agent::telegraf
