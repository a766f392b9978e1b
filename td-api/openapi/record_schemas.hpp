#pragma once
// Component schemas of records that several management areas document:
// exploration sessions, the Telegraf parse tool and imported files, taps,
// and the pipeline history's status and measures. Each function builds a
// fresh schema; the component name belongs to the schema and every area
// registers it under that name.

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

// A record's schema under its name, then those of the records it brings
// along (each followed by its own), in document order.
void add_telegraf_parse_request_schemas(NamedSchemas& out);  // + Sample
void add_telegraf_parse_result_schemas(NamedSchemas& out);   // + SampleResult, Metric
void add_tap_event_schemas(NamedSchemas& out);               // + TapRecord

}  // namespace td::api::openapi
