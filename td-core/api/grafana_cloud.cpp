/*
 * Instantiates the record code for the requests and answers that the header lists with
 * TD_RECORD_EXTERN; the two lists name the same ten records, in different orders.
 */
#include "td-core/api/grafana_cloud.hpp"

#include "td-core/record/core.hpp"

TD_RECORD_INSTANTIATE(td::api::DiscoverRequest)
TD_RECORD_INSTANTIATE(td::api::ManagedRequest)
TD_RECORD_INSTANTIATE(td::api::ExportRequest)
TD_RECORD_INSTANTIATE(td::api::CloudExport)
TD_RECORD_INSTANTIATE(td::api::CloudDiscoveryList)
TD_RECORD_INSTANTIATE(td::api::CloudConfig)
TD_RECORD_INSTANTIATE(td::api::CloudConnection)
TD_RECORD_INSTANTIATE(td::api::DestinationQuery)
TD_RECORD_INSTANTIATE(td::api::CloudDestination)
TD_RECORD_INSTANTIATE(td::api::CloudDestinationList)
