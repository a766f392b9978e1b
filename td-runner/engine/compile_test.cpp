#include "td-runner/engine/compile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace td::runner {
namespace {

// A script of a few hundred lines, so that the fresh global and the
// compiled script of every call take a noticeable part of the heap limit.
std::string long_script() {
  std::string out;
  for (int i = 0; i < 300; ++i)
    out += "const v" + std::to_string(i) + " = [1, 2, 3].map((x) => x * " + std::to_string(i) +
           ").join(\",\");\n";
  return out;
}

// Each check makes a global of its own; what earlier checks left must not
// fill the heap so that a later one fails or the process falls over.
TEST(CompileStage, ManyChecksOnOneThreadKeepCompiling) {
  const std::string script = long_script();
  for (int i = 0; i < 3000; ++i) {
    auto failure = compile_script(script);
    ASSERT_FALSE(failure.has_value()) << "call " << i << ": " << failure->text;
  }
  auto refused = compile_script("app.click(");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->line, 1u);
}

TEST(CompileStage, EachThreadHasItsOwnContext) {
  std::optional<CompileFailure> other;
  std::thread t([&] { other = compile_script("let a = ;"); });
  t.join();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(compile_script("let a = 1;").has_value());
}

}  // namespace
}  // namespace td::runner
