/*
 * Reads a text into a JSON value in three steps, each of which can refuse it: the parse, the
 * limits on the value, and the search for repeated members. The form chosen by the caller decides
 * how a refusal is worded.
 */
#include "td-api/agent/telegraf/body.hpp"

#include <limits>

#include "td-api/agent/body.hpp"
#include "td-api/agent/telegraf/duplicate_members.hpp"
#include "td-core/json_read.hpp"
#include "td-spec/parse.hpp"

namespace td::api::agent::telegraf {

td::Result<boost::json::value, std::string> read_body_value(std::string_view text,
                                                            const FieldTest& is_field,
                                                            RefusalForm form) {
  auto value = core::read_json(text);
  if (!value) return std::unexpected(value.error().message());
  if (auto limits =
          spec::check_json_value_limits(*value, std::numeric_limits<std::uint64_t>::max());
      !limits)
    return std::unexpected(limits.error().message);
  // The search goes over the text again because the parsed value need not show a repeat. By now
  // the text is known to be well-formed JSON.
  if (auto duplicate = find_duplicate_member(text, is_field)) {
    if (form == RefusalForm::path) return std::unexpected(duplicate->error.detail());
    return std::unexpected(
        core::json_error_at(text, duplicate->stopped_at, std::move(duplicate->error.message))
            .message());
  }
  return std::move(*value);
}

std::string record_refusal_text(std::string_view text, const core::ReadError& error,
                                RefusalForm form) {
  // The path form needs only the error; the position form also needs the text to find the line and
  // column.
  if (form == RefusalForm::path) return error.detail();
  return body_detail::record_refusal(text, error, true);
}

}  // namespace td::api::agent::telegraf
