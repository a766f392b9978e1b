/*
 * Reads tap start bodies through read_body and compares the whole outcome, either the record
 * written back or the refusal with the path of the bad value. The settings are checked as unsigned
 * 32-bit integers and nothing more: no default is filled in and no narrower range applied, so an
 * absent setting comes back as null and a huge one unchanged.
 */
#include "td-core/api/taps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "testing/api_records.hpp"

namespace td::api {
namespace {

TEST(TapRecords, TapRequest) {
  struct Case {
    std::string_view body;
    std::string outcome;
  };
  const std::string empty = R"({"outputs":null,"inputs":null,"limit":null,"interval_ms":null,)"
                            R"("seconds":null,"max_events":null})";
  // TapRequest is not strict, so `redact` is dropped without an error. 4294967295 is the largest
  // u32 and 4294967296 one too many. List positions count from 0: `inputs[1]` is the second item.
  // Both short arrays report length 2 although one is empty: the two defaulted lists are filled in
  // or read, and reading then stops at `limit`, the element at position 2. Nulls in the last four
  // places are enough to pass.
  const Case cases[] = {
      {"{}", empty},
      {R"({"outputs":["remap_*"],"limit":1000})",
       R"({"outputs":["remap_*"],"inputs":null,"limit":1000,"interval_ms":null,"seconds":null,)"
       R"("max_events":null})"},
      {R"({"outputs":["a"],"redact":true})",
       R"({"outputs":["a"],"inputs":null,"limit":null,"interval_ms":null,"seconds":null,)"
       R"("max_events":null})"},
      {R"({"inputs":["route.quarantine"],"limit":5,"interval_ms":100,"seconds":60,)"
       R"("max_events":4294967295})",
       R"({"outputs":null,"inputs":["route.quarantine"],"limit":5,"interval_ms":100,)"
       R"("seconds":60,"max_events":4294967295})"},
      {R"({"outputs":["a"],"limit":-1})",
       "refused: limit: invalid value: integer `-1`, expected u32"},
      {R"({"seconds":4294967296})",
       "refused: seconds: invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":2.5})", "refused: limit: invalid type: floating point `2.5`, expected u32"},
      {R"({"interval_ms":"500"})",
       R"(refused: interval_ms: invalid type: string "500", expected u32)"},
      {R"({"outputs":"a"})", R"(refused: outputs: invalid type: string "a", expected a sequence)"},
      // Null counts as absent.
      {R"({"outputs":null,"inputs":["a"]})",
       R"({"outputs":null,"inputs":["a"],"limit":null,"interval_ms":null,"seconds":null,)"
       R"("max_events":null})"},
      {R"({"inputs":["a",1]})", "refused: inputs[1]: invalid type: integer `1`, expected a string"},
      // The two lists may be missing at the end; the four settings may not.
      {"[]", "refused: invalid length 2, expected struct TapRequest with 6 elements"},
      {R"([["sink"],[]])", "refused: invalid length 2, expected struct TapRequest with 6 elements"},
      {R"([["sink"],[],null,null,null,null])",
       R"({"outputs":["sink"],"inputs":[],"limit":null,"interval_ms":null,"seconds":null,)"
       R"("max_events":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::read_body<TapRequest>(c.body), c.outcome) << c.body;
  }
}

}  // namespace
}  // namespace td::api
