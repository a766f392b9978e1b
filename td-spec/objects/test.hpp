/*
 * Each record type lists its JSON keys in describe(), which ties a key to a member and says how an
 * absent or default value is treated. EvidenceMode, TestSecret and TestFile have forms that are no
 * plain record, so each brings its own read_value. Those overloads call a reader that returns a
 * Result and pass its message on to the ReadContext, so the wording is the same on both routes.
 * Test joins the parts, and the two readers declared at the end are the way in.
 */
#pragma once
// Test and TestModule objects: a scripted check run by the host agent in a
// browser or on a desktop, and a script module that tests import.
//
// Reading is structural; checks of meaning (bounds, allowed values,
// references) belong to the spec-file rules.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/parameters.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/test_values.hpp"

namespace td::spec {

// What a run that does not pass keeps; each mode keeps more than the one
// before.
enum class EvidenceMode { off, failure, trace, always };

}  // namespace td::spec

// The specialization belongs to td::core, so td::spec is closed above and opened again below. It
// has to stand before the first use of the enum's texts, or the compiler would take the primary
// template instead.
template <>
struct td::core::EnumText<td::spec::EvidenceMode> {
  static constexpr std::string_view name = "EvidenceMode";
  static constexpr std::string_view description =
      "What a run keeps as evidence (docs/tests.md §7).";
  // The texts follow the order of the enumerators, from off to always. A new mode needs an
  // enumerator, a text and a larger array size; a size raised without a text leaves an empty
  // entry. The two error messages that list the modes are written by hand and have to follow.
  static constexpr std::array<std::string_view, 4> texts = {"off", "failure", "trace", "always"};
};

namespace td::spec {

// Exact, case-sensitive; else "evidence <quoted> is not \"off\", ...".
Result<EvidenceMode> parse_evidence_mode(std::string_view text);

// There are two different failures: a value that is no string gets the general list of modes,
// while an unknown string is quoted back by parse_evidence_mode. `out` is assigned only on
// success.
template <class Src>
bool read_value(const Src& src, EvidenceMode& out, core::ReadContext& ctx, std::string_view = {}) {
  auto text = src.string();
  if (!text) return ctx.fail("evidence is \"off\", \"failure\", \"trace\" or \"always\"");
  auto mode = parse_evidence_mode(*text);
  if (!mode) return ctx.fail(std::move(mode.error().message));
  out = *mode;
  return true;
}

// One entry of a Test's secrets: the Secret named by default, or none
// (required: the run's environment must name one).
struct TestSecret {
  std::optional<std::string> secret_ref;

  // Derived from secret_ref rather than stored, so a secret cannot both name a default and be
  // required.
  bool required() const { return !secret_ref.has_value(); }
  friend bool operator==(const TestSecret&, const TestSecret&) = default;
};

// The one answer to each malformed secret, whichever of its rules was broken.
inline constexpr std::string_view kTestSecretMessage =
    "a secret is { secretRef = \"<Secret>\" } or { required = true }";
Result<TestSecret> read_test_secret(const boost::json::value& value);
boost::json::value write_test_secret(const TestSecret& secret);

// The source is first turned into a JSON value, so that every kind of source shares
// read_test_secret. The result owns its string, so that value may be gone by the time `out` is
// assigned. On failure `out` keeps its old content.
template <class Src>
bool read_value(const Src& src, TestSecret& out, core::ReadContext& ctx, std::string_view = {}) {
  auto read = read_test_secret(source_json(src, ctx));
  if (!read) return ctx.fail(std::move(read.error().message));
  out = std::move(*read);
  return true;
}
void write_value(std::string& out, const TestSecret& secret);
boost::json::value to_value(const TestSecret& secret);

// One entry of a Test's files: content as text or as standard Base64 (not
// decoded when read).
struct TestFile {
  enum class Encoding { text, base64 };
  Encoding encoding = Encoding::text;
  // Held exactly as written. For base64 this is the encoded text: "aGk=" stays four characters and
  // is not turned into the two bytes of "hi". Code that uses the content must look at `encoding`
  // first.
  std::string content;

  // Compares the form, not the decoded bytes: text "hi" and base64 "aGk=" are different files.
  friend bool operator==(const TestFile&, const TestFile&) = default;
};

inline constexpr std::string_view kTestFileMessage =
    "a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }";
Result<TestFile> read_test_file(const boost::json::value& value);
boost::json::value write_test_file(const TestFile& file);

// Works like the overload for TestSecret: one reader for all sources, and `out` changes only on
// success.
template <class Src>
bool read_value(const Src& src, TestFile& out, core::ReadContext& ctx, std::string_view = {}) {
  auto read = read_test_file(source_json(src, ctx));
  if (!read) return ctx.fail(std::move(read.error().message));
  out = std::move(*read);
  return true;
}
void write_value(std::string& out, const TestFile& file);
boost::json::value to_value(const TestFile& file);

// Width and height have to be given, so the zeros are just initial values and not defaults a spec
// can rely on.
struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Optional rather than preset to 1, so that a factor someone wrote is kept when the spec is
  // written back, even if it is 1.
  std::optional<double> device_scale_factor;  // 1 to 4; absent: 1
  // Here absent and false mean the same, so a written false is dropped on output.
  bool mobile = false;

  static constexpr auto describe() {
    using core::field;
    return core::record<Viewport>(
        "Viewport", {.strict = true}, field("width", &Viewport::width),
        field("height", &Viewport::height),
        field("deviceScaleFactor", &Viewport::device_scale_factor).defaulted().omit_absent(),
        field("mobile", &Viewport::mobile).defaulted().omit_default());
  }
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// Accuracy is the one part that may be left out; it then stays absent and is not replaced by a
// number.
struct Geolocation {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> accuracy;

  static constexpr auto describe() {
    using core::field;
    return core::record<Geolocation>(
        "Geolocation", {.strict = true}, field("latitude", &Geolocation::latitude),
        field("longitude", &Geolocation::longitude),
        field("accuracy", &Geolocation::accuracy).defaulted().omit_absent());
  }
  friend bool operator==(const Geolocation&, const Geolocation&) = default;
};

struct TestCookie {
  std::string name;
  ParamText value;
  std::optional<std::string> domain;
  std::optional<std::string> path;  // absent: "/"
  std::optional<bool> secure;       // absent: whether the start URL is https://
  // Two states are enough, since absent means false. `secure` needs a third one, because its
  // absence defers to the start URL and must not be confused with an explicit false.
  bool http_only = false;
  std::optional<std::string> same_site;  // absent: "Lax"

  static constexpr auto describe() {
    using core::field;
    return core::record<TestCookie>(
        "TestCookie", {.strict = true}, field("name", &TestCookie::name),
        field("value", &TestCookie::value),
        field("domain", &TestCookie::domain).defaulted().omit_absent(),
        field("path", &TestCookie::path).defaulted().omit_absent(),
        field("secure", &TestCookie::secure).defaulted().omit_absent(),
        field("httpOnly", &TestCookie::http_only).defaulted().omit_default(),
        field("sameSite", &TestCookie::same_site).defaulted().omit_absent());
  }
};

// user holds the text itself, whereas password holds a key into Test::secrets. Nothing in this
// type ties the two together, so renaming a secret means changing the password entry as well.
struct TestHttpAuth {
  ParamText user;
  std::string password;  // the name of an entry of the Test's secrets
  std::vector<std::string> hosts;

  static constexpr auto describe() {
    using core::field;
    return core::record<TestHttpAuth>(
        "TestHttpAuth", {.strict = true}, field("user", &TestHttpAuth::user),
        field("password", &TestHttpAuth::password),
        field("hosts", &TestHttpAuth::hosts).defaulted().omit_empty());
  }
};

// startUrl is the one key that must be present. The optional members stay absent when not given,
// so a reader of this struct can tell an unset locale from an empty one.
struct TestBrowser {
  ParamText start_url;
  // Marked always(), so an empty list is still written out, unlike the other lists of this record.
  std::vector<ParamText> allow_hosts;
  std::optional<Viewport> viewport;
  std::optional<ParamText> locale;
  std::optional<ParamText> timezone;
  std::optional<std::string> color_scheme;
  std::vector<std::string> permissions;
  std::optional<Geolocation> geolocation;
  std::vector<TestCookie> cookies;
  std::optional<TestHttpAuth> http_auth;

  static constexpr auto describe() {
    using core::field;
    return core::record<TestBrowser>(
        "TestBrowser", {.strict = true}, field("startUrl", &TestBrowser::start_url),
        field("allowHosts", &TestBrowser::allow_hosts).defaulted().always(),
        field("viewport", &TestBrowser::viewport).defaulted().omit_absent(),
        field("locale", &TestBrowser::locale).defaulted().omit_absent(),
        field("timezone", &TestBrowser::timezone).defaulted().omit_absent(),
        field("colorScheme", &TestBrowser::color_scheme).defaulted().omit_absent(),
        field("permissions", &TestBrowser::permissions).defaulted().omit_empty(),
        field("geolocation", &TestBrowser::geolocation).defaulted().omit_absent(),
        field("cookies", &TestBrowser::cookies).defaulted().omit_empty(),
        field("httpAuth", &TestBrowser::http_auth).defaulted().omit_absent());
  }
};

struct TestDesktop {
  ParamText app;
  std::vector<ParamText> args;
  // Left out when empty, whereas the browser's list of the same name is always written.
  std::vector<ParamText> allow_hosts;

  static constexpr auto describe() {
    using core::field;
    return core::record<TestDesktop>(
        "TestDesktop", {.strict = true}, field("app", &TestDesktop::app),
        field("args", &TestDesktop::args).defaulted().omit_empty(),
        field("allowHosts", &TestDesktop::allow_hosts).defaulted().omit_empty());
  }
};

// The type permits a browser, a desktop, both or neither, so code that holds a Test has to check
// each optional before using it. Just timeout and script are needed for a Test to be read.
struct Test {
  // Kept as text and not converted, so a duration such as "1m30s" is written back in the same
  // spelling.
  std::string timeout;  // duration text
  std::optional<core::Selector> selector;
  std::vector<std::string> environments;  // star patterns; empty: every environment
  std::optional<TestBrowser> browser;
  std::optional<TestDesktop> desktop;
  // Written even when it has the default value: a Test without the key comes back with evidence =
  // "failure" spelled out.
  EvidenceMode evidence = EvidenceMode::failure;
  // Sorted by name, as are params and files, so the order in the spec is not kept. imports is a
  // vector and does keep its order.
  std::map<std::string, TestSecret> secrets;
  std::map<std::string, Param> params;
  std::vector<std::string> imports;
  std::string script;
  std::map<std::string, TestFile> files;

  static constexpr auto describe() {
    using core::field;
    return core::record<Test>("Test", {.strict = true}, field("timeout", &Test::timeout),
                              field("selector", &Test::selector).defaulted().omit_absent(),
                              field("environments", &Test::environments).defaulted().omit_empty(),
                              field("browser", &Test::browser).defaulted().omit_absent(),
                              field("desktop", &Test::desktop).defaulted().omit_absent(),
                              field("evidence", &Test::evidence).defaulted().always(),
                              field("secrets", &Test::secrets).defaulted().omit_empty(),
                              field("params", &Test::params).defaulted().omit_empty(),
                              field("imports", &Test::imports).defaulted().omit_empty(),
                              field("script", &Test::script),
                              field("files", &Test::files).defaulted().omit_empty());
  }
};

// A module is its script alone, and the key is required.
struct TestModule {
  std::string script;

  static constexpr auto describe() {
    return core::record<TestModule>("TestModule", {.strict = true},
                                    core::field("script", &TestModule::script));
  }
};

// Compiled once, in test_read.cpp.
extern template Result<Test> read_record_with_path<Test>(const boost::json::value&);
// These declarations stop including files from instantiating the readers themselves. Another
// object type declared this way also needs its explicit instantiation in a source file, or the
// program does not link.
extern template Result<TestModule> read_record_with_path<TestModule>(const boost::json::value&);

}  // namespace td::spec
