/*
 * Instantiates the record templates for the connection routes' types, matching the extern
 * declarations in the header, and turns a connection's stored limits JSON into the limits view
 * that answers carry.
 */
#include "td-api/mgmt/connections/records.hpp"

#include <cmath>

#include <boost/json/object.hpp>

#include "td-api/connections/runs/limits.hpp"
#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::mgmt::connections::ConnectionView)
TD_RECORD_INSTANTIATE(td::api::mgmt::connections::CreateBody)
TD_RECORD_INSTANTIATE(td::api::mgmt::connections::InventoryRecord)
TD_RECORD_INSTANTIATE(td::api::mgmt::connections::RecordsQuery)
TD_RECORD_INSTANTIATE(td::api::mgmt::connections::RunPreview)
TD_RECORD_INSTANTIATE(td::api::mgmt::connections::ConnectionRunPage)
TD_RECORD_INSTANTIATE(td::core::api::ItemList<td::api::mgmt::connections::ConnectionView>)
TD_RECORD_INSTANTIATE(td::core::api::ItemList<td::api::mgmt::connections::InventoryRecord>)

namespace td::api::mgmt::connections {

LimitsView build_limits_view(const boost::json::value& stored) {
  const auto limits = api::connections::read_connection_run_limits(stored);
  LimitsView out;
  out.agents_changed_percent = limits.agents_changed_percent;
  out.agents_changed_min = limits.agents_changed_min;
  out.hosts_losing_labels = limits.hosts_losing_labels;
  out.members_removed = limits.members_removed;
  // JSON has no number for NaN or infinity, so such a percent is shown as null, while 25.0 stays
  // 25.0. Dereferencing the optional is valid here because the assignment above has just filled
  // it.
  if (!std::isfinite(*out.agents_changed_percent)) out.agents_changed_percent.reset();
  return out;
}

}  // namespace td::api::mgmt::connections
