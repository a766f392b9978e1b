/*
 * Checks how Viewport and Geolocation are read from JSON and written back, each placed in a small
 * wrapper record. A case passes its JSON through testing::read_body, which gives the record's JSON
 * text or a line starting with "refused: ". Both are compared as exact text, so key order, number
 * format and the wording of refusals all count.
 */
#include "td-core/api/explore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

// The viewport sits in the open body of an exploration session.
struct OpenWithViewport {
  Viewport viewport;
  static constexpr auto describe() {
    // The key "viewport" starts the path in each refusal. A fault in one value extends it, as in
    // viewport.width; one about the whole object or array stops at viewport.
    return core::record<OpenWithViewport>("OpenBody", {},
                                          core::field("viewport", &OpenWithViewport::viewport));
  }
};

// Arrays fill the fields in describe() order: [1280,800] sets width and height and leaves the
// defaulted rest, while [1280] is refused because height has no default, though the message counts
// all 4 fields. A null is fine for the optional deviceScaleFactor but not for mobile, whose
// default covers only a missing key.
TEST(ExploreRecords, Viewport) {
  struct Case {
    std::string_view viewport;
    std::string outcome;
  };
  // Shared by the cases that give no scale factor: an absent one is written as null, not left out.
  const std::string plain = R"({"viewport":{"width":1280,"height":800,"deviceScaleFactor":null,)"
                            R"("mobile":false}})";
  const Case cases[] = {
      {R"({"width":1280,"height":800})", plain},
      {R"([1280,800])", plain},
      {R"([1280,800,null])", plain},
      {R"({"width":1280,"height":800,"deviceScaleFactor":2})",
       R"({"viewport":{"width":1280,"height":800,"deviceScaleFactor":2.0,"mobile":false}})"},
      {R"([390,844,2.5,true])",
       R"({"viewport":{"width":390,"height":844,"deviceScaleFactor":2.5,"mobile":true}})"},
      {R"({"width":1280,"height":800,"scale":2})",
       "refused: viewport: unknown field `scale`, expected one of `width`, `height`, "
       "`deviceScaleFactor`, `mobile`"},
      {R"({"width":1280,"height":800,"devicescalefactor":2})",
       "refused: viewport: unknown field `devicescalefactor`, expected one of `width`, "
       "`height`, `deviceScaleFactor`, `mobile`"},
      {R"({"width":1280})", "refused: viewport: missing field `height`"},
      {R"({"width":1280.5,"height":800})",
       "refused: viewport.width: invalid type: floating point `1280.5`, expected u32"},
      {R"({"width":-1,"height":800})",
       "refused: viewport.width: invalid value: integer `-1`, expected u32"},
      {R"({"width":"1280","height":800})",
       R"(refused: viewport.width: invalid type: string "1280", expected u32)"},
      {R"({"width":1280,"height":800,"mobile":null})",
       "refused: viewport.mobile: invalid type: unit value, expected a boolean"},
      {R"([1280])",
       "refused: viewport: invalid length 1, expected struct Viewport with 4 elements"},
      {R"([1280,800,1,false,0])",
       "refused: viewport: invalid length 5, expected fewer elements in array"},
      {R"("1280x800")",
       R"(refused: viewport: invalid type: string "1280x800", expected struct Viewport)"},
  };
  for (const auto& c : cases) {
    // Splicing the case in as raw text lets it be an object, an array or a bare string, so
    // "1280x800" becomes {"viewport":"1280x800"}.
    std::string body = R"({"viewport":)" + std::string(c.viewport) + "}";
    EXPECT_EQ(testing::read_body<OpenWithViewport>(body), c.outcome) << body;
  }
}

struct OpenWithGeolocation {
  Geolocation geolocation;
  static constexpr auto describe() {
    return core::record<OpenWithGeolocation>(
        "OpenBody", {}, core::field("geolocation", &OpenWithGeolocation::geolocation));
  }
};

// The accuracy may be left out, in the array form too.
TEST(ExploreRecords, Geolocation) {
  // The integer 20 comes back as 20.0 because accuracy is a double. [52.5] is refused for want of
  // a longitude, which has no default.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"([52.5,13.4])", R"({"geolocation":{"latitude":52.5,"longitude":13.4,"accuracy":null}})"},
      {R"([52.5,13.4,20])",
       R"({"geolocation":{"latitude":52.5,"longitude":13.4,"accuracy":20.0}})"},
      {R"({"latitude":52.5,"longitude":13.4})",
       R"({"geolocation":{"latitude":52.5,"longitude":13.4,"accuracy":null}})"},
      {R"([52.5])",
       "refused: geolocation: invalid length 1, expected struct Geolocation with 3 elements"},
  };
  for (const auto& [geolocation, outcome] : cases) {
    std::string body = R"({"geolocation":)" + std::string(geolocation) + "}";
    EXPECT_EQ(testing::read_body<OpenWithGeolocation>(body), outcome) << body;
  }
}

}  // namespace
}  // namespace td::api
