/*
 * Reads and writes ExploreAnswer by hand as raw JSON, since it has no describe(), and instantiates
 * the records that hold or accompany it.
 */
#include "td-core/api/runner_explore.hpp"

#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/messages.hpp"

TD_RECORD_INSTANTIATE(td::api::ExplorePoll)
TD_RECORD_INSTANTIATE(td::api::ExploreAnswerBody)
TD_RECORD_INSTANTIATE(td::api::Observation)

namespace td::api {

bool read_explore_answer(boost::json::value value, ExploreAnswer& out, core::ReadContext& ctx) {
  namespace messages = core::record_messages;
  const auto* object = value.if_object();
  if (object == nullptr)
    return ctx.fail(messages::invalid_type(core::JsonSource(value).found(), "a map"));
  // A null `error` is refused too, since only a missing one counts as absent.
  if (const auto* error = object->if_contains("error"); error != nullptr && !error->is_string()) {
    ctx.push_key("error");
    return ctx.fail(messages::invalid_type(core::JsonSource(*error).found(), "a string"));
  }
  // Moved last: object and error point into value, and a refused answer leaves out untouched.
  out.value = std::move(value);
  return true;
}

void write_value(std::string& out, const ExploreAnswer& answer) {
  core::append_json(out, answer.value);
}

boost::json::value to_value(const ExploreAnswer& answer) { return answer.value; }

}  // namespace td::api
