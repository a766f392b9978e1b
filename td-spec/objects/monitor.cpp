/*
 * Turns an Alert into JSON using the fields its describe() lists.
 */
#include "td-spec/objects/monitor.hpp"

#include "td-core/record/core.hpp"
#include "td-core/result.hpp"

namespace td::spec {

boost::json::value serialize_alert(const Alert& alert) { return core::to_json_value(alert); }

}  // namespace td::spec
