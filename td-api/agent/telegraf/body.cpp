#include "td-api/agent/telegraf/body.hpp"

#include <limits>

#include "td-api/agent/telegraf/duplicate_members.hpp"
#include "td-core/json_read.hpp"
#include "td-spec/parse.hpp"

namespace td::api::agent::telegraf {

td::Result<boost::json::value, std::string> read_body_value(std::string_view text,
                                                            const FieldTest& is_field) {
  auto value = core::read_json(text);
  if (!value) return std::unexpected(value.error().message());
  if (auto limits =
          spec::check_json_value_limits(*value, std::numeric_limits<std::uint64_t>::max());
      !limits)
    return std::unexpected(limits.error().message);
  if (auto duplicate = find_duplicate_member(text, is_field))
    return std::unexpected(duplicate->detail());
  return std::move(*value);
}

}  // namespace td::api::agent::telegraf
