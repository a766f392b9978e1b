/*
 * Builds the upload body's OpenAPI schema with `results` as its sole declared property; evidence
 * parts appear just in the description, since their names come from the posted data.
 */
#include "td-api/agent/taldrin_agent/results_form.hpp"

namespace td::api::agent::taldrin_agent {

openapi::ObjectSchema build_results_form_schema() {
  openapi::ObjectSchema form;
  form.description =
      "`multipart/form-data`: one `results` part (JSON, `TaldrinAgentRunResult[]`)\n"
      "and one file part per evidence item, named by `evidence[].part`.";
  form.properties.set("results",
                      openapi::ArraySchema{openapi::schema_ref(RUN_RESULT_SCHEMA), std::nullopt});
  form.required = {"results"};
  return form;
}

}  // namespace td::api::agent::taldrin_agent
