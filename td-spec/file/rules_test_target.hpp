#pragma once
// Rules of a Test's target, browser or desktop, decided from the Test
// alone: literal texts, parameter references to the Test's own string
// parameters, cookies, permissions and hosts.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/test.hpp"

namespace td::spec {

// The file and the Test whose target is checked.
struct TestRuleContext {
  std::string_view file;
  const Test& test;
};

void check_test_browser_target(std::string_view file, const Test& test, Diagnostics& out);
void check_test_desktop_target(std::string_view file, const Test& test, const TestDesktop& desktop,
                               Diagnostics& out);

// A reference must name a string parameter of the Test ("test.param_ref"
// at `key_path`).
void check_test_param_ref(std::string_view file, const Test& test, std::string_view name,
                          std::string_view key_path, Diagnostics& out);

// One optional text field of the browser target at "spec.browser.{sub_path}":
// a literal that `valid` refuses gives "{sub_path}: "<text>" {message}"; a
// reference is checked as a reference and for its format.
using TextValidator = bool (*)(std::string_view);
void check_browser_text_field(const TestRuleContext& context, std::string_view sub_path,
                              const ParamText& value, TextValidator valid, std::string_view message,
                              Diagnostics& out);

bool accept_any_text(std::string_view text);

}  // namespace td::spec
