/*
 * Runs one sample error of each kind through a table and compares its debug form with the exact
 * expected text. The same loop checks that only an Io error reports a cause.
 */
#include "td-bundle/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace td::bundle {
namespace {

TEST(BundleError, DebugFormsNameTheKindAndQuoteItsTexts) {
  // In the raw-string expectations a backslash is an ordinary character, so the real tab in the
  // signature text must come out as a backslash and a t.
  const struct {
    BundleError error;
    std::string debug;
  } cases[] = {
      {BundleError::io("bundles/a.tar", std::make_error_code(std::errc::no_such_file_or_directory)),
       R"(Io { path: "bundles/a.tar", source: "No such file or directory" })"},
      {BundleError::archive("truncated"), R"(Archive("truncated"))"},
      {BundleError::manifest("missing field `name`"), R"(Manifest("missing field `name`"))"},
      {BundleError::signature("bad\tsig"), R"(Signature("bad\tsig"))"},
      // The path comes before the reason.
      {BundleError::content("modules/vrl.wasm", "digest mismatch"),
       R"(Content { path: "modules/vrl.wasm", reason: "digest mismatch" })"},
      {BundleError::limit("more than 4096 files"), R"(Limit("more than 4096 files"))"},
      {BundleError::key("unknown key \"k1\""), R"(Key("unknown key \"k1\""))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only the I/O error of Io is a cause.
    EXPECT_EQ(c.error.cause() != nullptr, c.error.kind == BundleError::Kind::Io) << c.debug;
  }
  // The string overload of io has no error code to translate, so the caller's text must come back
  // unchanged as the cause.
  EXPECT_EQ(*BundleError::io("p", "Permission denied").cause(), "Permission denied");
}

}  // namespace
}  // namespace td::bundle
