/*
 * Pins the test API's method tables and the text that selectors are formatted to. One test asks
 * the membership functions about listed and unlisted names. The other runs a table of selectors
 * through format_selector and compares whole strings, so field order, separators and omitted
 * fields are all part of what it holds fixed.
 */
#include "td-runner/api/table.hpp"

#include <gtest/gtest.h>

namespace td::runner {
namespace {

using namespace selector;

TEST(TestApiTable, MethodsAndSelectorMethods) {
  EXPECT_EQ(TEST_API_METHODS.front(), "step");
  EXPECT_EQ(TEST_API_METHODS.back(), "scroll");
  for (auto m : SELECTOR_METHODS) EXPECT_TRUE(is_test_api_method(m)) << m;
  for (auto m : BROWSER_ONLY_METHODS) EXPECT_TRUE(is_test_api_method(m)) << m;
  EXPECT_TRUE(is_selector_method("drag"));
  EXPECT_FALSE(is_selector_method("press"));
  // Names are matched by case: "Click" is refused although "click" is a method.
  EXPECT_FALSE(is_test_api_method("Click"));
}

TEST(TestApiTable, FormatSelector) {
  SelectorFields role_ok;
  role_ok.role = "button";
  SelectorFields text_exact;
  text_exact.text = "Total";
  text_exact.exact = true;
  // Nesting goes through an owning wrapper, which the copy at the end of this test relies on.
  text_exact.within = Owned<SelectorFields>(role_ok);
  SelectorFields all;
  all.window = "Save as";
  all.automationId = "ok";
  all.name = "OK";

  struct C {
    ElementSelector selector;
    std::string_view text;
  };
  // A field that is not set leaves no trace, and an empty selector still prints its braces. An
  // image threshold of 0.9 is left out, while 0.8, 0.75 and 1 are printed. Fields come out in a
  // fixed order, not the order of assignment: window is set first above and printed last.
  const C cases[] = {
      {{Role{"button", "OK"}}, R"({ role: "button", name: "OK" })"},
      {{Role{std::nullopt, "OK"}}, R"({ name: "OK" })"},
      {{Role{}}, "{  }"},
      {{Text{"say \"hi\" \\ there"}}, R"({ text: "say \"hi\" \\ there" })"},
      {{Css{"#a > b"}}, R"({ css: "#a > b" })"},
      {{Xpath{"//a"}}, R"({ xpath: "//a" })"},
      {{Pierce{"x-el"}}, R"({ pierce: "x-el" })"},
      {{Image{"logo.png", 0.9}}, R"({ image: "logo.png" })"},
      {{Image{"logo.png", 0.8}}, R"({ image: "logo.png", threshold: 0.8 })"},
      {{Image{"logo.png", 1}}, R"({ image: "logo.png", threshold: 1 })"},
      {{Image{"logo.png", 0.75}}, R"({ image: "logo.png", threshold: 0.75 })"},
      {{Fields{text_exact}}, R"({ text: "Total", within: { role: "button" }, exact: true })"},
      {{Fields{all}}, R"({ name: "OK", automationId: "ok", window: "Save as" })"},
      {{Frame{Owned<ElementSelector>(ElementSelector{Css{"#b"}}), "iframe#pay",
              Owned<ElementSelector>(ElementSelector{Role{"main", std::nullopt}}), true}},
       R"({ css: "#b", frame: "iframe#pay", within: { role: "main" }, exact: true })"},
      {{Frame{}}, "{  }"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_selector(c.selector), c.text);

  // Copies own their nested selectors.
  ElementSelector original{Fields{text_exact}};
  ElementSelector copy = original;
  EXPECT_EQ(copy, original);
  // The three are text, within and exact; the role inside within is not counted.
  EXPECT_EQ(selector_fields(copy).size(), 3u);
}

}  // namespace
}  // namespace td::runner
