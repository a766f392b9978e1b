/*
 * Tells heartbeat paths from the rest and keeps two report counters. A refused heartbeat goes
 * through shed, which counts it under its kind and builds the error; an admitted heartbeat is not
 * counted here, while a check-in is, once its status is 2xx.
 */
#include "td-api/shedding.hpp"

namespace td::api {
namespace {

struct HeartbeatPath {
  std::string_view path;
  std::string_view kind;
};
constexpr std::array<HeartbeatPath, 5> HEARTBEAT_PATHS{{
    {"/agent/v1/alloy/heartbeat", "alloy"},
    {"/agent/v1/vector/heartbeat", "vector"},
    {"/agent/v1/telegraf/heartbeat", "telegraf"},
    {"/agent/v1/logstash/heartbeat", "logstash"},
    {"/agent/v1/connector/vector/heartbeat", "vector"},
}};

}  // namespace

std::string_view heartbeat_kind(std::string_view path) {
  // Turns other paths away before the table is searched; one with the right ending that isn't
  // listed, such as /x/heartbeat, still yields an empty kind.
  if (!path.ends_with("/heartbeat")) return {};
  for (const auto& entry : HEARTBEAT_PATHS) {
    if (entry.path == path) return entry.kind;
  }
  return {};
}

ReportShedder::ReportShedder(MetricsRegistry& registry, std::size_t permits,
                             std::size_t max_pending)
    : permits_(permits),
      max_pending_(max_pending),
      shed_(&registry.counter(AGENT_REPORTS_SHED)),
      checkins_(&registry.counter(AGENT_REPORTS).with({"taldrin-agent"})) {}

ApiError ReportShedder::shed(std::string_view kind) {
  shed_->with({kind}).inc();
  return make_overloaded_error();
}

void ReportShedder::record_response(std::string_view path, std::uint16_t status) {
  if (status >= 200 && status <= 299 && path == CHECKIN_PATH) checkins_->inc();
}

}  // namespace td::api
