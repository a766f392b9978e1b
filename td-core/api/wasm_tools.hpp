#pragma once
// The JSON exchange with the WebAssembly tool modules of catalog bundles:
// the VRL request and answer, and the Telegraf parse request. The tools API
// answers its callers with the VRL answer in the same form.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"

namespace td::api {

using core::field;
using core::record;

// What the host hands the VRL module.
struct VrlModuleRequest {
  std::uint32_t abi = 0;
  std::string program;
  std::vector<boost::json::value> events;
  std::optional<std::string> default_time;
  std::optional<std::string> timezone;
  // Table name to rows; tables in ascending order, row columns as kept.
  std::map<std::string, std::vector<boost::json::object>> enrichment_tables;
  static constexpr auto describe() {
    return record<VrlModuleRequest>(
        "VrlModuleRequest", {}, field("abi", &VrlModuleRequest::abi),
        field("program", &VrlModuleRequest::program), field("events", &VrlModuleRequest::events),
        field("default_time", &VrlModuleRequest::default_time).omit_absent(),
        field("timezone", &VrlModuleRequest::timezone).omit_absent(),
        field("enrichment_tables", &VrlModuleRequest::enrichment_tables).defaulted().omit_empty());
  }
};

struct VrlLabel {
  std::string message;
  bool primary = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  static constexpr auto describe() {
    return record<VrlLabel>("VrlLabel", {}, field("message", &VrlLabel::message),
                            field("primary", &VrlLabel::primary), field("start", &VrlLabel::start),
                            field("end", &VrlLabel::end));
  }
};

// A finding about the program; its texts are the module's, passed through.
struct VrlDiagnostic {
  std::string severity;
  std::uint64_t code = 0;
  std::string message;
  std::vector<VrlLabel> labels;
  std::vector<std::string> notes;
  static constexpr auto describe() {
    return record<VrlDiagnostic>("VrlDiagnostic", {}, field("severity", &VrlDiagnostic::severity),
                                 field("code", &VrlDiagnostic::code),
                                 field("message", &VrlDiagnostic::message),
                                 field("labels", &VrlDiagnostic::labels).defaulted(),
                                 field("notes", &VrlDiagnostic::notes).defaulted());
  }
};

// The program's outcome for one event.
struct VrlResult {
  boost::json::value event;
  std::optional<boost::json::value> output;
  bool dropped = false;
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<VrlResult>(
        "VrlResult", {}, field("event", &VrlResult::event), field("output", &VrlResult::output),
        field("dropped", &VrlResult::dropped), field("error", &VrlResult::error));
  }
};

// The module's answer; other keys are ignored.
struct VrlResponse {
  std::uint32_t abi = 0;
  std::string vector_version;
  std::string vrl_version;
  bool compiled = false;
  std::vector<VrlDiagnostic> diagnostics;
  std::string diagnostics_text;
  std::vector<VrlResult> results;  // one per event when the program compiles
  static constexpr auto describe() {
    return record<VrlResponse>(
        "VrlResponse", {}, field("abi", &VrlResponse::abi),
        field("vector_version", &VrlResponse::vector_version),
        field("vrl_version", &VrlResponse::vrl_version), field("compiled", &VrlResponse::compiled),
        field("diagnostics", &VrlResponse::diagnostics).defaulted(),
        field("diagnostics_text", &VrlResponse::diagnostics_text).defaulted(),
        field("results", &VrlResponse::results).defaulted());
  }
};

// The module refused the request as a whole (an unknown time zone, an
// invalid default time): its own text.
struct VrlRejection {
  std::string message;
};

// The module's answer did not read: the reader's message.
struct VrlInvalidAnswer {
  std::string message;
};

// Reads the module's answer: its error envelope first (an `error` text is a
// rejection, and nothing else of the answer is read), then the answer. A
// member given twice in one of the answer's records fails the read
// ("duplicate field `abi`"); inside events, outputs and maps the last one
// counts.
td::Result<std::variant<VrlResponse, VrlRejection>, VrlInvalidAnswer> read_vrl_answer(
    std::string_view bytes);

// One input sample of the parser module (record name `Sample`).
struct ParseSample {
  std::string name;
  std::string data_b64;  // the sample's bytes in base64
  static constexpr auto describe() {
    return record<ParseSample>("Sample", {}, field("name", &ParseSample::name),
                               field("data_b64", &ParseSample::data_b64));
  }
};

// What the host hands the Telegraf parser module.
struct ParseModuleRequest {
  std::uint32_t abi = 0;
  std::string parser;
  std::string config_toml;
  std::optional<std::string> metric_name;
  std::optional<std::string> default_time;
  std::vector<ParseSample> samples;
  static constexpr auto describe() {
    return record<ParseModuleRequest>(
        "ParseModuleRequest", {}, field("abi", &ParseModuleRequest::abi),
        field("parser", &ParseModuleRequest::parser),
        field("config_toml", &ParseModuleRequest::config_toml),
        field("metric_name", &ParseModuleRequest::metric_name).omit_absent(),
        field("default_time", &ParseModuleRequest::default_time).omit_absent(),
        field("samples", &ParseModuleRequest::samples));
  }
};

// One metric a parser made of a sample. Tags and fields are kept sorted by
// key, so they are written in ascending order whatever the module's order.
struct Metric {
  std::string name;
  std::map<std::string, std::string> tags;
  std::map<std::string, boost::json::value> fields;
  std::string time;  // RFC 3339 with nanoseconds, UTC
  static constexpr auto describe() {
    return record<Metric>(
        "Metric", {}, field("name", &Metric::name), field("tags", &Metric::tags).defaulted(),
        field("fields", &Metric::fields).defaulted(), field("time", &Metric::time));
  }
};

// What the parser made of one sample; a sample that does not parse carries
// its `error` beside the others' results.
struct SampleResult {
  std::string sample;
  std::vector<Metric> metrics;
  std::string line_protocol;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<SampleResult>("SampleResult", {}, field("sample", &SampleResult::sample),
                                field("metrics", &SampleResult::metrics).defaulted(),
                                field("line_protocol", &SampleResult::line_protocol).defaulted(),
                                field("warnings", &SampleResult::warnings).defaulted(),
                                field("error", &SampleResult::error).defaulted());
  }
};

// The parser module's answer.
struct ParseRawResponse {
  std::uint32_t abi = 0;
  std::optional<std::string> telegraf_version;
  std::vector<std::string> parsers;
  std::optional<std::vector<SampleResult>> results;
  std::optional<std::string> error;
  static constexpr auto describe() {
    return record<ParseRawResponse>("RawResponse", {}, field("abi", &ParseRawResponse::abi),
                                    field("telegraf_version", &ParseRawResponse::telegraf_version),
                                    field("parsers", &ParseRawResponse::parsers).defaulted(),
                                    field("results", &ParseRawResponse::results),
                                    field("error", &ParseRawResponse::error));
  }
};

// Reads the parser module's answer (only white space around it), as the
// VRL answer is read: a member given twice in one of its records fails.
// The failure is the reader's message.
td::Result<ParseRawResponse, std::string> read_parse_answer(std::string_view bytes);

// Body of the VRL trial (record name `VrlBody`): the Vector version picks
// the catalog bundle whose module runs the program.
struct VectorVrlRequest {
  std::string vector_version;
  std::string program;
  std::vector<boost::json::value> events;
  std::optional<std::string> default_time;
  std::optional<std::string> timezone;
  std::map<std::string, std::vector<boost::json::object>> enrichment_tables;
  static constexpr auto describe() {
    return record<VectorVrlRequest>(
        "VrlBody", {.strict = true}, field("vector_version", &VectorVrlRequest::vector_version),
        field("program", &VectorVrlRequest::program), field("events", &VectorVrlRequest::events),
        field("default_time", &VectorVrlRequest::default_time),
        field("timezone", &VectorVrlRequest::timezone),
        // Absent means no tables; null is not a table map.
        field("enrichment_tables", &VectorVrlRequest::enrichment_tables).defaulted());
  }
};

// Body of the Telegraf parse (record name `ParseBody`); other members are
// ignored.
struct TelegrafParseRequest {
  std::string telegraf_version;
  std::string parser;
  std::string config_toml;
  std::optional<std::string> metric_name;
  std::optional<std::string> default_time;
  std::vector<ParseSample> samples;
  static constexpr auto describe() {
    return record<TelegrafParseRequest>(
        "ParseBody", {}, field("telegraf_version", &TelegrafParseRequest::telegraf_version),
        field("parser", &TelegrafParseRequest::parser),
        field("config_toml", &TelegrafParseRequest::config_toml),
        field("metric_name", &TelegrafParseRequest::metric_name),
        field("default_time", &TelegrafParseRequest::default_time),
        field("samples", &TelegrafParseRequest::samples));
  }
};

// Answer of the Telegraf parse: the module's Telegraf version and results.
struct TelegrafParseResult {
  std::string telegraf_version;
  std::vector<SampleResult> results;
  static constexpr auto describe() {
    return record<TelegrafParseResult>(
        "TelegrafParseResult", {},
        field("telegraf_version", &TelegrafParseResult::telegraf_version),
        field("results", &TelegrafParseResult::results));
  }
};

// What a parse made of all its samples, as the client and the assistant
// show it beside the results: {"metrics", "tag_keys", "field_keys",
// "type_conflicts", "errors"}; keys in ascending order, a field whose values
// had more than one type ("boolean", "integer", "float", "string", "other")
// listed in `type_conflicts` with its types.
boost::json::object summarize_parse_results(std::span<const SampleResult> results);

}  // namespace td::api

TD_RECORD_EXTERN(td::api::VrlModuleRequest)
TD_RECORD_EXTERN(td::api::VrlResponse)
TD_RECORD_EXTERN(td::api::ParseModuleRequest)
TD_RECORD_EXTERN(td::api::ParseRawResponse)
TD_RECORD_EXTERN(td::api::SampleResult)
TD_RECORD_EXTERN(td::api::VectorVrlRequest)
TD_RECORD_EXTERN(td::api::TelegrafParseRequest)
TD_RECORD_EXTERN(td::api::TelegrafParseResult)
