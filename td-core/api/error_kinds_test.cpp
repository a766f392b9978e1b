/*
 * Pins the exact debug text of KeyringCheckError, BundleError and WasmToolError, and which
 * BundleError and WasmToolError values report a cause. Inner values come from DebugValue::error,
 * which is printed as given, or DebugValue::text, which is printed quoted and escaped. Whole
 * strings are compared, so a changed name, space or field order fails the first test; the second
 * compares a cause with the source that was put in.
 */
#include "td-core/api/error_kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace td::api {
namespace {

TEST(ErrorKindDebugForms, BareWrappedAndFieldVariants) {
  // Already in debug form, so its quotes must appear unescaped inside both Io and Cache.
  const auto io_source = DebugValue::error("Os { code: 2, message: \"No such file\" }");
  struct Case {
    std::string debug;
    std::string_view expected;
  };
  const Case cases[] = {
      {KeyringCheckError::wrong_key().debug(), "WrongKey"},
      {KeyringCheckError::decrypt().debug(), "Decrypt"},
      {KeyringCheckError::other("fingerprint \"k1\" unknown").debug(),
       R"(Other("fingerprint \"k1\" unknown"))"},
      {KeyringCheckError::db(DebugValue::error("Db { sqlstate: \"57P01\" }")).debug(),
       R"(Db(Db { sqlstate: "57P01" }))"},
      {BundleError::io("bundles/a.tar", io_source).debug(),
       R"(Io { path: "bundles/a.tar", source: Os { code: 2, message: "No such file" } })"},
      {BundleError::wrapping(BundleError::Variant::Signature, DebugValue::text("bad\tsig")).debug(),
       R"(Signature("bad\tsig"))"},
      {BundleError::content("modules/vrl.wasm", "digest mismatch").debug(),
       R"(Content { path: "modules/vrl.wasm", reason: "digest mismatch" })"},
      {WasmToolError::out_of_fuel().debug(), "OutOfFuel"},
      {WasmToolError::wrapping(WasmToolError::Variant::Timeout, DebugValue::error("Elapsed(5s)"))
           .debug(),
       "Timeout(Elapsed(5s))"},
      {WasmToolError::wrapping(WasmToolError::Variant::Rejected,
                               DebugValue::text("unknown time zone"))
           .debug(),
       R"(Rejected("unknown time zone"))"},
      {WasmToolError::exit(-1, "panicked\n").debug(), R"(Exit { code: -1, stderr: "panicked\n" })"},
      {WasmToolError::trap("unreachable", "").debug(),
       R"(Trap { message: "unreachable", stderr: "" })"},
      {WasmToolError::cache("/var/cache/m.bin", io_source).debug(),
       R"(Cache { path: "/var/cache/m.bin", source: Os { code: 2, message: "No such file" } })"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every form that differs.
  for (const auto& c : cases) EXPECT_EQ(c.debug, c.expected);
}

TEST(ErrorKindCauses, OnlyTheIoCarryingVariantsHaveOne) {
  const auto source = DebugValue::error("Os { code: 13 }");
  EXPECT_EQ(*BundleError::io("p", source).cause(), source);
  EXPECT_EQ(BundleError::content("p", "r").cause(), nullptr);
  // Archive holds the same source as Io above, yet has no cause: wrapping a value does not make it
  // one. Compile below behaves alike.
  EXPECT_EQ(BundleError::wrapping(BundleError::Variant::Archive, source).cause(), nullptr);
  EXPECT_EQ(*WasmToolError::cache("p", source).cause(), source);
  EXPECT_EQ(WasmToolError::wrapping(WasmToolError::Variant::Compile, source).cause(), nullptr);
  EXPECT_EQ(WasmToolError::exit(1, "").cause(), nullptr);
}

}  // namespace
}  // namespace td::api
