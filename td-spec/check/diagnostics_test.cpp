/*
 * Exercises the diagnostic makers directly, checking single fields and, for whole findings, the
 * serialized JSON.
 */
#include "td-spec/check/diagnostics.hpp"

#include <gtest/gtest.h>

namespace td::spec {
namespace {

TEST(Diagnostics, ErrorDiagnosticWritesOnlyTheFourRequiredFields) {
  auto d =
      error_diagnostic(core::Level::spec, "spec.unknown_secret", "secret \"x\" does not exist");
  // Comparing the entire text also proves that file, line and path are left out when unset, which
  // checks on the required fields would miss.
  EXPECT_EQ(
      core::to_json(d),
      R"({"level":"spec","severity":"error","code":"spec.unknown_secret","message":"secret \"x\" does not exist"})");
}

TEST(Diagnostics, SettingPathOrFileTwiceKeepsTheSecond) {
  auto d = error_diagnostic(core::Level::syntax, "a.b", "m");
  // The first value must leave no trace, so both setters are applied twice with different
  // arguments.
  d = diagnostic_with_path(diagnostic_with_path(std::move(d), "spec.x"), "spec.y");
  d = diagnostic_with_file(diagnostic_with_file(std::move(d), "layers/a.toml"), "layers/b.toml");
  EXPECT_EQ(d.path, "spec.y");
  EXPECT_EQ(d.file, "layers/b.toml");
  EXPECT_FALSE(d.line.has_value());
  EXPECT_EQ(
      core::to_json(d),
      R"({"level":"syntax","severity":"error","code":"a.b","message":"m","file":"layers/b.toml","path":"spec.y"})");
}

TEST(Diagnostics, SyntaxErrorMakers) {
  Diagnostics out;
  push_syntax_error(out, "settings/telegraf.toml", "telegraf.tap_events",
                    "tap.maxEvents must be 1 to 500", "spec.tap.maxEvents");
  push_syntax_error(out, "routes/a.toml", "spec.wrong_directory",
                    "a Layer must live under layers/");
  ASSERT_EQ(out.size(), 2u);
  // The first entry comes from the overload with a key path, the second from the one without,
  // whose path must stay unset rather than empty.
  EXPECT_EQ(out[0].level, core::Level::syntax);
  EXPECT_EQ(out[0].severity, core::Severity::error);
  EXPECT_EQ(out[0].file, "settings/telegraf.toml");
  EXPECT_EQ(out[0].path, "spec.tap.maxEvents");
  EXPECT_EQ(out[1].file, "routes/a.toml");
  EXPECT_FALSE(out[1].path.has_value());
}

}  // namespace
}  // namespace td::spec
