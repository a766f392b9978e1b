/*
 * Compares the whole serialized schema with one literal, so a change of wording, member order or
 * required list fails here.
 */
#include "td-api/agent/taldrin_agent/results_form.hpp"

#include <gtest/gtest.h>

#include "td-core/json_write.hpp"

namespace td::api::agent::taldrin_agent {
namespace {

TEST(ResultsForm, OneRequiredArrayOfRunResultReferences) {
  // The array's `std::nullopt` argument leaves nothing in the text: `items` is its last member.
  EXPECT_EQ(
      core::to_json_text(openapi::to_json(build_results_form_schema())),
      R"({"type":"object","description":"`multipart/form-data`: one `results` part (JSON, `TaldrinAgentRunResult[]`)\nand one file part per evidence item, named by `evidence[].part`.","properties":{"results":{"type":"array","items":{"$ref":"#/components/schemas/TaldrinAgentRunResult"}}},"required":["results"]})");
}

}  // namespace
}  // namespace td::api::agent::taldrin_agent
