#pragma once
// Component schemas of records that several management areas document:
// exploration sessions, the Telegraf parse tool and imported files, taps,
// the pipeline history's status and measures, the results of bulk actions
// on hosts and agents, and why a suite run's case waits and what its
// earlier tries did. Each function builds a
// fresh schema; the component name belongs to the schema and every area
// registers it under that name.

#include <string>

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

ObjectSchema explore_session_schema();         // ExploreSession, refers to RunnerRef
AllOfSchema explore_observation_schema();      // ExploreObservation: Observation, ExploreSession
ObjectSchema telegraf_parse_request_schema();  // TelegrafParseRequest, refers to Sample
ObjectSchema sample_schema();                  // Sample
ObjectSchema telegraf_parse_result_schema();   // TelegrafParseResult, refers to SampleResult
ObjectSchema sample_result_schema();           // SampleResult, refers to Metric
ObjectSchema metric_schema();                  // Metric
ObjectSchema imported_file_schema();           // ImportedFile
ObjectSchema tap_parameters_schema();          // TapParameters
ObjectSchema tap_event_schema();               // TapEvent, refers to TapRecord
ObjectSchema tap_record_schema();              // TapRecord
ObjectSchema tap_summary_schema();             // TapSummary
ObjectSchema history_status_schema();          // HistoryStatus
ObjectSchema measure_schema();                 // Measure
ObjectSchema bulk_results_schema();            // BulkResults, refers to BulkResult
ObjectSchema bulk_result_schema();             // BulkResult, refers to Problem
// The `ids` of a bulk action: UUIDs, 1 to 1000 of them, as the bulk
// routes take them.
ArraySchema bulk_ids_schema(std::string description);
ObjectSchema suite_run_try_schema();           // SuiteRunTry, refers to SuiteResult, RunnerRef
ObjectSchema suite_run_case_waiting_schema();  // SuiteRunCaseWaiting
ObjectSchema suite_case_wait_reason_schema();  // SuiteCaseWaitReason
ObjectSchema suite_run_wait_runner_schema();   // SuiteRunWaitRunner
ObjectSchema runner_wait_state_schema();       // RunnerWaitState

// A record's schema under its name, then those of the records it brings
// along (each followed by its own), in document order.
void add_telegraf_parse_request_schemas(NamedSchemas& out);  // + Sample
void add_telegraf_parse_result_schemas(NamedSchemas& out);   // + SampleResult, Metric
// BulkResult and the Problem schemas beside it; the bulk routes register
// BulkResults next to their request bodies.
void add_bulk_result_schemas(NamedSchemas& out);
// What the two records refer to: SuiteCaseWaitReason, SuiteRunWaitRunner,
// then RunnerRef and RunnerWaitState.
void add_suite_run_case_waiting_nested_schemas(NamedSchemas& out);
void add_suite_run_wait_runner_nested_schemas(NamedSchemas& out);

}  // namespace td::api::openapi
