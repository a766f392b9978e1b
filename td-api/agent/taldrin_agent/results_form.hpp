#pragma once
// The description of the host agent's results upload body
// (multipart/form-data): one `results` part holding the run results, and
// one file part per evidence item, named by that item's `part`.

#include "td-api/openapi/model.hpp"

namespace td::api::agent::taldrin_agent {

inline constexpr std::string_view RESULTS_FORM_SCHEMA = "TaldrinAgentResultsForm";
inline constexpr std::string_view RUN_RESULT_SCHEMA = "TaldrinAgentRunResult";

// `results`: an array of references to TaldrinAgentRunResult, required.
openapi::ObjectSchema build_results_form_schema();

}  // namespace td::api::agent::taldrin_agent
