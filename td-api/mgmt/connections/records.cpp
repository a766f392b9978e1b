#include "td-api/mgmt/connections/records.hpp"

#include <cmath>

#include <boost/json/object.hpp>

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

namespace {

void read_count(const boost::json::object& limits, std::string_view key, std::uint64_t& out) {
  const auto* value = limits.if_contains(key);
  if (value == nullptr) return;
  if (value->is_uint64()) out = value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    out = static_cast<std::uint64_t>(value->get_int64());
}

}  // namespace

LimitsView build_limits_view(const boost::json::value& stored) {
  LimitsView out;
  const auto* limits = stored.if_object();
  if (limits == nullptr) return out;
  if (const auto* percent = limits->if_contains("agents_changed_percent");
      percent != nullptr && percent->is_number())
    out.agents_changed_percent = percent->to_number<double>();
  read_count(*limits, "agents_changed_min", out.agents_changed_min);
  read_count(*limits, "hosts_losing_labels", out.hosts_losing_labels);
  read_count(*limits, "members_removed", out.members_removed);
  if (!std::isfinite(*out.agents_changed_percent)) out.agents_changed_percent.reset();
  return out;
}

}  // namespace td::api::mgmt::connections
