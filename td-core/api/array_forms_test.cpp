// The array form of a record as each family of records reads it: requests
// and agent records need the element of every optional member (null
// allowed) and may leave off only defaulted members at the end; stored
// validation results and impact summaries may leave off optional members
// too. Each record is read in its object form and in its array form.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/api/agent_wire.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/api/request_reading.hpp"
#include "td-core/api/rollouts.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::read_body;

struct Row {
  std::string_view body;
  std::string outcome;  // the written record, or "refused: " and the refusal
};

TEST(ArrayForms, EachRecordFamilyEndsTheArrayWhereItsRulesSay) {
  const std::string pin =
      R"({"revision":1,"reason":"x","starts_at":null,"expires_at":null,"selector":null,)"
      R"("agent_kinds":null,"agent_id":null})";
  const Row requests[] = {
      {R"({"revision":1,"reason":"x"})", pin},
      {R"([1,"x",null,null,null,null,null])", pin},
      {R"([1,"x"])", "refused: invalid length 2, expected struct PinCreate with 7 elements"},
      {R"([1])", "refused: invalid length 1, expected struct PinCreate with 7 elements"},
  };
  for (const auto& r : requests) EXPECT_EQ(read_body<PinCreate>(r.body), r.outcome) << r.body;

  const std::string checkin =
      R"({"version":"1.2.0","applied_artifact":null,"health":"healthy","message":null,)"
      R"("browser":null,"desktop":null,"results_dropped":0,"explore":null,"usage":null,)"
      R"("test_api":0,"load":null,"live":null})";
  const Row agents[] = {
      {R"({"version":"1.2.0","health":"healthy"})", checkin},
      // The elements up to `message` must be there; the rest may be left off.
      {R"(["1.2.0",null,"healthy",null])", checkin},
      {R"(["1.2.0",null,"healthy"])",
       "refused: invalid length 3, expected struct CheckinRequest with 12 elements"},
  };
  for (const auto& r : agents)
    EXPECT_EQ(read_body<CheckinRequest>(r.body, core::ReadOptions{}), r.outcome) << r.body;

  const Row stored[] = {
      {R"({"ok":true,"diagnostics":[]})", R"({"ok":true,"diagnostics":[]})"},
      {R"([true,[]])", R"({"ok":true,"diagnostics":[]})"},
      {R"([true,[],[4]])",
       R"({"ok":true,"diagnostics":[],"checked":{"files":4}})"},
      {R"([true])", "refused: invalid length 1, expected struct ValidationResult with 3 elements"},
      {R"([true,[["spec","warning","c","m"]]])",
       R"({"ok":true,"diagnostics":[{"level":"spec","severity":"warning","code":"c",)"
       R"("message":"m"}]})"},
      {R"([true,[["spec","warning","c"]]])",
       "refused: [1][0]: invalid length 3, expected struct Diagnostic with 12 elements"},
  };
  for (const auto& r : stored)
    EXPECT_EQ(read_body<ValidationResult>(r.body, STORED_RESULT_READING), r.outcome) << r.body;
  const Row impacts[] = {
      {R"({"agents_changed":3})",
       R"({"agents_changed":3,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},)"
       R"("groups":[]})"},
      {R"([3])",
       R"({"agents_changed":3,"agents_render_error":0,"distinct_artifacts":0,"by_kind":{},)"
       R"("groups":[]})"},
      {R"([])", "refused: invalid length 0, expected struct ImpactSummary with 5 elements"},
  };
  for (const auto& r : impacts)
    EXPECT_EQ(read_body<ImpactSummary>(r.body, STORED_RESULT_READING), r.outcome) << r.body;
}

}  // namespace
}  // namespace td::api
