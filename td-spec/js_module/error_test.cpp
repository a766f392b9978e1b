/*
 * Pins down the four accessors of the test module error and its syntax error helper. A table pairs
 * one or more errors of every alternative with the expected message, code, line and presence of an
 * origin, and a single loop checks them all. Two further tests cover the escaping of quoted names
 * and the independence of an error from the values it was built from.
 */
#include "td-spec/js_module/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace td::spec {
namespace {

const ModuleOrigin kCommon{"common", "test-modules/common.toml"};

struct Case {
  TestModuleError error;
  std::string text;
  std::string code;
  std::optional<std::uint32_t> line;
  // Only the presence of an origin is compared here; its content is checked in the copy test
  // below.
  bool has_origin;
};

TEST(TestModuleError, TextCodeLineAndOriginOfEveryVariant) {
  using E = TestModuleError;
  // Missing appears three times because two optional members shape it: the line decides the "line
  // N: " prefix, and the origin switches the code from "test.missing_module" to
  // "test_module.missing_module".
  const Case cases[] = {
      {test_module_syntax_error("unterminated string", std::nullopt, 3),
       "line 3: unterminated string", "test_module.syntax", 3, false},
      {E{E::Specifier{"./lib.js", std::nullopt, 2}},
       "line 2: module specifier \"./lib.js\" must be a TestModule name (not a path or URL)",
       "test_module.invalid_import", 2, false},
      {E{E::Missing{"gone", std::nullopt, 4}}, "line 4: test module \"gone\" does not exist",
       "test.missing_module", 4, false},
      {E{E::Missing{"gone", std::nullopt, std::nullopt}}, "test module \"gone\" does not exist",
       "test.missing_module", std::nullopt, false},
      {E{E::Missing{"gone", kCommon, 7}}, "line 7: test module \"gone\" does not exist",
       "test_module.missing_module", 7, true},
      {E{E::Cycle{{"a", "b", "a"}}}, "circular test module import: a -> b -> a",
       "test_module.cycle", std::nullopt, false},
      {E{E::Cycle{{"x", "x"}}}, "circular test module import: x -> x", "test_module.cycle",
       std::nullopt, false},
      {E{E::ExportOutsideModule{1}},
       "line 1: export statements are only allowed in TestModule scripts", "test.script", 1, false},
      {E{E::DuplicateExport{"answer", kCommon, 5}}, "line 5: duplicate export \"answer\"",
       "test_module.duplicate_export", 5, true},
      {E{E::MissingExport{"common", "twice", kCommon, 1}},
       "line 1: test module \"common\" does not export \"twice\"", "test_module.missing_export", 1,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    EXPECT_EQ(c.error.line(), c.line) << c.text;
    EXPECT_EQ(c.error.origin() != nullptr, c.has_origin) << c.text;
  }
}

TEST(TestModuleError, QuotedValuesEscapeTheirCharacters) {
  TestModuleError error{TestModuleError::Specifier{"a\"b\\c\td\n\x01", std::nullopt, 9}};
  EXPECT_EQ(
      error.text(),
      "line 9: module specifier \"a\\\"b\\\\c\\td\\n\\u{1}\" must be a TestModule name (not a path or URL)");
}

TEST(TestModuleError, SyntaxErrorCopiesMessageAndOrigin) {
  std::optional<ModuleOrigin> origin = kCommon;
  std::string message = "unterminated regular expression";
  TestModuleError error = test_module_syntax_error(message, origin, 12);
  // Changing both sources after the call shows that the error owns its strings; a stored view or
  // reference would show "changed" below.
  origin->name = "changed";
  message = "changed";
  ASSERT_NE(error.origin(), nullptr);
  EXPECT_EQ(*error.origin(), kCommon);
  EXPECT_EQ(error.text(), "line 12: unterminated regular expression");
}

}  // namespace
}  // namespace td::spec
