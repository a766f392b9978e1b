#pragma once
// Component schemas of a Grafana Cloud connection's configuration. Each
// forbids properties it does not list. The Grafana Cloud area adds
// GrafanaCloudConfig (with its own management component) and then the
// components the configuration refers to.

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

ObjectSchema grafana_cloud_config_schema();  // GrafanaCloudConfig
ObjectSchema cloud_target_schema();          // CloudTarget
ObjectSchema cloud_metrics_schema();         // CloudMetrics
ObjectSchema cloud_logs_schema();            // CloudLogs

// CloudTarget, CloudMetrics, CloudLogs, in this order.
void register_grafana_cloud_config_schemas(NamedSchemas& out);

}  // namespace td::api::openapi
