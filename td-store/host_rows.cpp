#include "td-store/host_rows.hpp"

namespace td::store {

StoreResult<HostLabelRow> read_host_label_row(const Row& row) {
  return decode_row<HostLabelRow>(row);
}

StoreResult<HostRefRow> read_host_ref_row(const Row& row) { return decode_row<HostRefRow>(row); }

StoreResult<NetworkZoneRow> read_network_zone_row(const Row& row) {
  return decode_row<NetworkZoneRow>(row);
}

StoreResult<HostListRow> read_host_list_row(const Row& row) { return decode_row<HostListRow>(row); }

}  // namespace td::store
