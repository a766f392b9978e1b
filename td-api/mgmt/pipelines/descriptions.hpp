#pragma once
// The API description of the pipeline routes.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::pipelines {

openapi::Operation describe_get_agent_pipeline_operation();
// AgentPipeline, ConfigWhich, PipelineTopology and its parts,
// HistoryStatus, Measure, ComponentHistory, MetricPoint.
void collect_get_agent_pipeline_schemas(openapi::NamedSchemas& out);

openapi::Operation describe_rank_agent_pipelines_operation();
// AgentPipelineRanking, Measure, HistoryStatus, RankedAgent, AgentInstance
// with what it refers to, MetricPoint; and TelemetryKind, which the `kind`
// parameter refers to.
void collect_rank_agent_pipelines_schemas(openapi::NamedSchemas& out);

openapi::ObjectSchema metric_point_schema();
// PipelineTopology, PipelineComponent, PipelineEdge, PipelineFilter.
void add_pipeline_topology_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::pipelines
