// Reading the cookie and geolocation settings of a browser from a request
// body.

#include <gtest/gtest.h>

#include <string>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/test_target.hpp"

namespace td::spec {
namespace {

// Folds both outcomes into one string, "ok" or the error's detail, so a table of cases can hold
// accepted and refused bodies side by side.
template <class T>
std::string read_detail(std::string_view text) {
  auto value = core::read_json(text);
  // EXPECT is used because ASSERT_TRUE needs a function returning void. Case bodies must be
  // well-formed JSON, as the next line dereferences the value.
  EXPECT_TRUE(value.has_value()) << text;
  auto read = core::from_json<T>(*value);
  return read ? std::string("ok") : read.error().detail();
}

TEST(BrowserRecords, CookiesReadStrictlyWithDefaultsForDomainAndHttpOnly) {
  auto value = core::read_json(
      R"({"name":"sid","value":"v","domain":null,"path":"/","secure":false,"sameSite":"Lax"})");
  ASSERT_TRUE(value.has_value());
  auto cookie = core::from_json<Cookie>(*value);
  ASSERT_TRUE(cookie.has_value()) << cookie.error().detail();
  EXPECT_EQ(*cookie, (Cookie{"sid", "v", std::nullopt, "/", false, false, "Lax"}));

  // In the array form values are matched by position, in the order name, value, domain, path,
  // secure, httpOnly, sameSite.
  auto array = core::read_json(R"(["sid","v",".a.example","/p",true,true,"Strict"])");
  ASSERT_TRUE(array.has_value());
  cookie = core::from_json<Cookie>(*array);
  ASSERT_TRUE(cookie.has_value()) << cookie.error().detail();
  EXPECT_EQ(*cookie, (Cookie{"sid", "v", ".a.example", "/p", true, true, "Strict"}));

  struct Case {
    const char* body;
    const char* refusal;
  };
  // A default covers an absent key, not a null one: httpOnly may be left out above, yet
  // `"httpOnly":null` is refused here. The second body lacks both `value` and `sameSite`, and the
  // error names `value`, the earlier field. Too short and too long arrays have different texts.
  const Case refusals[] = {
      {R"({"name":"a","value":"b","path":"/","httpOnly":true,"sameSite":"Lax"})",
       "missing field `secure`"},
      {R"({"name":"a","path":"/","secure":true})", "missing field `value`"},
      {R"({"name":"a","value":"b","path":"/","secure":false,"sameSite":"Lax","HttpOnly":true})",
       "unknown field `HttpOnly`, expected one of `name`, `value`, `domain`, `path`, `secure`, "
       "`httpOnly`, `sameSite`"},
      {R"({"name":"a","value":"b","path":"/","secure":false,"httpOnly":null,"sameSite":"Lax"})",
       "httpOnly: invalid type: unit value, expected a boolean"},
      {R"(["a","b",null,"/",true,false])",
       "invalid length 6, expected struct Cookie with 7 elements"},
      {R"(["a","b",null,"/",true,false,"Lax","x"])",
       "invalid length 8, expected fewer elements in array"},
      {R"("cookie")", R"(invalid type: string "cookie", expected struct Cookie)"},
  };
  for (const auto& c : refusals) EXPECT_EQ(read_detail<Cookie>(c.body), c.refusal) << c.body;
}

TEST(BrowserRecords, GeolocationsTakeNumbersAndAnOptionalAccuracy) {
  struct Case {
    const char* body;
    const char* outcome;
  };
  // Accuracy may be absent, null or left off the array, so two elements are enough. The length
  // error for `[52.5]` still says 3, because it counts the optional field too.
  const Case cases[] = {
      {R"({"latitude":52.5,"longitude":13.4})", "ok"},
      {R"([52.5,13.4])", "ok"},
      {R"({"latitude":100,"longitude":13,"accuracy":null})", "ok"},  // ranges are checked later
      {R"({"latitude":52.5,"longitude":13.4,"altitude":3})",
       "unknown field `altitude`, expected one of `latitude`, `longitude`, `accuracy`"},
      {R"([52.5])", "invalid length 1, expected struct Geolocation with 3 elements"},
      {R"({"latitude":"52","longitude":13})",
       R"(latitude: invalid type: string "52", expected f64)"},
      {R"({"latitude":null,"longitude":13})", "latitude: invalid type: unit value, expected f64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_detail<Geolocation>(c.body), c.outcome) << c.body;

  // Whole numbers are accepted for f64 fields: 52 reads as 52.0, and a given accuracy of 5 is kept
  // as 5.0.
  auto value = core::read_json(R"({"latitude":52,"longitude":13,"accuracy":5})");
  ASSERT_TRUE(value.has_value());
  auto read = core::from_json<Geolocation>(*value);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (Geolocation{52.0, 13.0, 5.0}));
}

}  // namespace
}  // namespace td::spec
