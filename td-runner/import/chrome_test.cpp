/*
 * Runs whole recordings through the converter and compares the script, the file contents, the
 * warnings and the errors with fixed texts. Small helpers parse a recording, cut the script out of
 * the Test file and put a standard first navigation before the steps under test. Because of that
 * navigation, the first step a case adds is reported as step 2. The last test calls the selector
 * conversion directly.
 */
#include "td-runner/import/chrome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::runner {
namespace {

namespace json = boost::json;

// Neither interval nor selector is set, so by default only a Test file is made. Tests that want a
// Monitor set the interval afterwards.
ChromeImportOptions options(std::string name = "checkout") {
  return ChromeImportOptions{.name = std::move(name), .owner = "web", .interval = {}, .selector = {}};
}

// For recordings that must convert. A failure is recorded with its error text and an empty output
// is returned, so the calling test runs on without reading a missing result.
ChromeImportOutput convert(std::string_view recording, const ChromeImportOptions& o = options()) {
  auto out = convert_chrome_recording_to_script(o, json::parse(recording));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().text());
  return out ? *out : ChromeImportOutput{};
}

// The script as the Test file holds it, read back from the canonical TOML.
std::string script_of(const ChromeImportOutput& out) {
  auto& text = out.test.content;
  // The script is expected as a multi-line literal string of TOML, whose text stands without
  // escapes. The opening text is 13 characters long with its newline, hence the 13 below.
  auto at = text.find("script = '''\n");
  // Without that opening the whole file is returned, so a failed comparison shows what was written
  // instead.
  if (at == std::string::npos) return text;
  auto end = text.find("'''", at + 13);
  return text.substr(at + 13, end - at - 13);
}

// Compares whole warnings, not parts, so a change of wording or of the step number makes the test
// fail.
bool has_warning(const ChromeImportOutput& out, std::string_view text) {
  for (const auto& w : out.warnings)
    if (w == text) return true;
  return false;
}

// Its title gives the section "Shop" and its host goes into the allowed hosts, so both show up in
// the tests that use it.
constexpr std::string_view kNavigate =
    R"({"type":"navigate","url":"https://shop.example/","assertedEvents":[{"type":"navigation","url":"https://shop.example/","title":"Shop"}]})";

// Joins the texts with a comma, so steps must hold at least one JSON value. Several steps can be
// passed as one text with commas between them.
std::string with_steps(std::string_view steps) {
  return std::string(R"({"title":"T","steps":[)") + std::string(kNavigate) + "," +
         std::string(steps) + "]}";
}

// One recording taken through the whole path: viewport, start page, a click that navigates and a
// typed value. The full script is compared, so order and blank lines count as well.
TEST(ChromeImport, CheckoutRecordingBecomesTheTestFile) {
  auto out = convert(R"({"title":"Checkout","steps":[
    {"type":"setViewport","width":1280,"height":720},
    {"type":"navigate","url":"https://shop.example/","assertedEvents":[{"type":"navigation","url":"https://shop.example/","title":"Shop"}]},
    {"type":"click","selectors":[["aria/Cart[role=\"link\"]"]],"assertedEvents":[{"type":"navigation","url":"https://shop.example/cart","title":"Cart"}]},
    {"type":"change","selectors":[["#qty"]],"value":"3"}]})");
  EXPECT_EQ(out.test.path, "tests/checkout.toml");
  // The start page gives a section but no navigate call, while the navigation after the click
  // gives a section and a wait. The closing heading wait is added by the import and is not in the
  // recording.
  EXPECT_EQ(script_of(out),
            "// Imported from Chrome Recorder: \"Checkout\"\n"
            "\n"
            "app.step(\"Shop\");\n"
            "app.click({ role: \"link\", name: \"Cart\" });\n"
            "\n"
            "app.step(\"Cart\");\n"
            "app.waitFor({ url: \"https://shop.example/cart\" });\n"
            "app.fill({ css: \"#qty\" }, \"3\");\n"
            "// TODO(import): recordings contain no assertions; name the main heading and assert "
            "what this test proves\n"
            "app.waitFor({ role: \"heading\" });\n");
  ASSERT_EQ(out.typed_values.size(), 1u);
  EXPECT_EQ(out.typed_values[0].line, 8u);
  EXPECT_EQ(out.typed_values[0].selector, "{ css: \"#qty\" }");
  EXPECT_EQ(out.typed_values[0].length, 1u);
  EXPECT_NE(out.test.content.find("description = \"Imported from Chrome Recorder: Checkout\""),
            std::string::npos);
  EXPECT_NE(out.test.content.find("startUrl = \"https://shop.example/\""), std::string::npos);
  EXPECT_NE(out.test.content.find("allowHosts = [\"shop.example\"]"), std::string::npos);
  EXPECT_NE(out.test.content.find("width = 1280"), std::string::npos);
  EXPECT_FALSE(out.monitor.has_value());
  EXPECT_TRUE(has_warning(out,
                          "allowHosts lists the recorded pages' hosts (shop.example): add the hosts "
                          "their scripts, styles and APIs load from; a run lists the requests it "
                          "blocked in its output"));
}

// One recorded step, or a few joined by commas, with what it must leave in the script and in the
// warnings. Additional lines and warnings do not fail a case.
struct StepCase {
  std::string_view label;
  std::string_view step;
  std::vector<std::string_view> lines;  // each must appear in the script
  std::vector<std::string_view> warnings;
};

TEST(ChromeImport, EachStepType) {
  // Each case is converted by itself after the standard navigation. Unconverted steps show their
  // keys in sorted order, as in the keyDown case, where key comes before type although it was
  // recorded after it.
  const std::vector<StepCase> cases = {
      {"double click", R"({"type":"doubleClick","selectors":[["text/Open"]]})",
       {"app.click({ text: \"Open\" }, { count: 2 });"}, {}},
      {"hover", R"({"type":"hover","selectors":["#menu"]})", {"app.hover({ css: \"#menu\" });"}, {}},
      {"second navigate", R"({"type":"navigate","url":"https://b.example/x"})",
       {"app.step(\"b.example/x\");", "app.navigate(\"https://b.example/x\");"}, {}},
      {"key press consumes its keyUp",
       R"({"type":"keyDown","key":"Enter"},{"type":"keyUp","key":"Enter","assertedEvents":[{"type":"navigation","url":"https://shop.example/done"}]})",
       {"app.press(\"Enter\");", "app.step(\"shop.example/done\");",
        "app.waitFor({ url: \"https://shop.example/done\" });"},
       {}},
      {"keyDown without keyUp", R"({"type":"keyDown","key":"a"},{"type":"keyUp","key":"b"})",
       {"// TODO(import): {\"key\":\"a\",\"type\":\"keyDown\"}",
        "// TODO(import): {\"key\":\"b\",\"type\":\"keyUp\"}"},
       {"step 2: keyDown without a matching keyUp", "step 3: keyUp is not converted"}},
      {"unknown and empty type", R"({"type":"scroll"},{"x":1})",
       {"// TODO(import): {\"type\":\"scroll\"}", "// TODO(import): {\"x\":1}"},
       {"step 2: scroll is not converted", "step 3: this step is not converted"}},
      {"select element", R"({"type":"change","selectors":["form > select#size"],"value":"L"})",
       {"app.select({ css: \"form > select#size\" }, \"L\");"}, {}},
      {"file input", R"({"type":"change","selectors":["input[type=\"file\"]"],"value":"C:\\fakepath\\cv.pdf"})",
       {"// TODO(import): add \"cv.pdf\" to spec.files (as text or base64)",
        "app.upload({ css: \"input[type=\\\"file\\\"]\" }, \"cv.pdf\");"},
       {"step 2: uploads cv.pdf: add the file to spec.files"}},
      {"file input without a name", R"({"type":"change","selectors":["#f"],"value":"C:\\fakepath\\ "})",
       {"// TODO(import): {\"selectors\":[\"#f\"],\"type\":\"change\"}"},
       {"step 2: a file input without a file name"}},
      {"wait hidden with conditions",
       R"({"type":"waitForElement","selectors":["xpath//div/span"],"visible":false,"count":2,"operator":">="})",
       {"app.waitFor({ xpath: \"/div/span\" }, { state: \"hidden\" });",
        "// TODO(import): conditions not converted: operator, count"},
       {"step 2: only an XPath or pierce selector ({ xpath: \"/div/span\" }); prefer a role and name",
        "step 2: waitForElement conditions not converted (operator, count)"}},
      {"ranked alternatives",
       R"({"type":"click","selectors":[["#save"],["aria/Save[role=\"button\"]"],["xpath//button"]]})",
       {"// alternatives: #save | xpath//button", "app.click({ role: \"button\", name: \"Save\" });"},
       {}},
      {"pierce chain in a frame", R"({"type":"click","frame":[0,1],"selectors":[["#host",7,"pierce/#b"]]})",
       {"// TODO(import): in frame [0, 1]; add frame: \"<its title, name or URL>\" to the selector "
        "when it also matches outside",
        "app.click({ pierce: \"#b\" });"},
       {"step 2: in frame [0, 1] with a CSS, XPath or pierce selector: narrow it with frame"}},
      {"no selector", R"({"type":"click","selectors":[1,2]})",
       {"// TODO(import): {\"selectors\":[1,2],\"type\":\"click\"}"}, {"step 2: no selector"}},
      {"popup page", R"({"type":"click","target":"https://pay.example/checkout?x=1","selectors":["#pay"]})",
       {"app.waitFor({ page: \"https://pay.example/checkout\" });", "app.click({ css: \"#pay\" });"},
       {"step 2: runs in https://pay.example/checkout, imported as another page (a popup or tab); a "
        "cross-origin frame of the page is recorded alike and needs no page wait"}},
      {"viewport without size", R"({"type":"setViewport","width":0,"height":5})",
       {"// TODO(import): {\"height\":5,\"type\":\"setViewport\",\"width\":0}"},
       {"step 2: viewport without size"}},
      {"navigate without url", R"({"type":"navigate"})", {"// TODO(import): {\"type\":\"navigate\"}"},
       {"step 2: navigate without url"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = convert(with_steps(c.step));
    auto script = script_of(out);
    // The newline added to each expected line makes sure that it ends there, so app.click({ css:
    // "#pay" }); would not match a longer call.
    for (auto line : c.lines)
      EXPECT_NE(script.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << script;
    for (auto warning : c.warnings) EXPECT_TRUE(has_warning(out, warning)) << warning;
  }
}

// Hand-edited recordings: hosts, page labels and section names come from
// the URLs as browsers read them (percent escapes, IDNA, default ports,
// dot segments, IPv4 number forms); a text that is no URL stays a label.
TEST(ChromeImport, UrlsAreReadAsBrowsersReadThem) {
  auto out = convert(with_steps(
      R"({"type":"navigate","url":"https://b\u00fccher.example/a b"},)"
      R"({"type":"click","selectors":["#x"],"assertedEvents":[{"type":"navigation","url":"https://EX%41MPLE.com/x"}]},)"
      R"({"type":"click","target":"HTTPS://Pay.Example:443/a/../b","selectors":["#p"]},)"
      R"({"type":"click","selectors":["#y"],"assertedEvents":[{"type":"navigation","url":"http://0x7f.1:8080/"}]},)"
      R"({"type":"navigate","url":"not a url"})"));
  const std::string script = script_of(out);
  for (std::string_view line :
       {"app.step(\"xn--bcher-kva.example/a%20b\");", "app.navigate(\"https://b\u00fccher.example/a b\");",
        "app.step(\"example.com/x\");", "app.waitFor({ page: \"https://pay.example/b\" });",
        "app.step(\"127.0.0.1/\");", "app.step(\"not a url\");"})
    EXPECT_NE(script.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << script;
  // The hosts are listed in sorted order, not in the order of the visits. The text "not a url" has
  // no host and so adds none.
  EXPECT_TRUE(has_warning(
      out, "allowHosts lists the recorded pages' hosts (127.0.0.1, example.com, pay.example, "
           "shop.example, xn--bcher-kva.example): add the hosts their scripts, styles and APIs "
           "load from; a run lists the requests it blocked in its output"));
}

TEST(ChromeImport, PasswordsNeverReachTheOutput) {
  auto out = convert(with_steps(
      R"({"type":"change","selectors":[["aria/Password"],["#pwd"]],"value":"hunter2-secret"},)"
      R"({"type":"change","selectors":[],"value":"typed-without-selector"},)"
      R"({"type":"change","value":"Kennwort-Feld-ohne-Selektor"})"));
  // Only the converted field counts as a dropped password. The two steps without a selector lose
  // their values too but do not raise the counter.
  EXPECT_EQ(out.dropped_passwords, 1u);
  EXPECT_NE(script_of(out).find("app.fill({ name: \"Password\" }, app.secret(\"password\"));"),
            std::string::npos);
  EXPECT_TRUE(has_warning(
      out, "step 2: password value dropped; the script fills app.secret(\"password\")"));
  // Unconverted steps are copied without what they typed.
  for (std::string_view secret : {"hunter2-secret", "typed-without-selector", "Kennwort-Feld"}) {
    // The whole file content is searched, not just the script, and each warning as well.
    EXPECT_EQ(out.test.content.find(secret), std::string::npos) << secret;
    for (const auto& w : out.warnings) EXPECT_EQ(w.find(secret), std::string::npos) << w;
  }
  // The list holds values written as literals, and none of the three steps wrote one.
  EXPECT_TRUE(out.typed_values.empty());
}

// Each case fails for one expected reason and its full text is compared. The cases with bad
// options carry recordings without any steps, which shows that the options are checked first.
TEST(ChromeImport, Refusals) {
  struct Case {
    ChromeImportOptions options;
    std::string_view recording;
    std::string_view text;
  };
  auto with_selector = options();
  // A selector without an interval: it belongs to a Monitor, and without an interval none is made.
  with_selector.selector = json::parse(R"({"matchLabels":{"a":"b"}})");
  auto bad_interval = options();
  // The converter does not look at the interval itself, so this one gets as far as the Monitor
  // document and is refused by the spec reader.
  bad_interval.interval = "soon";
  const std::vector<Case> cases = {
      {options("Bad Name\""), R"({"steps":[]})", "invalid test: invalid test name \"Bad Name\\\"\""},
      // Debug escapes, not JSON ones: a control character as \u{hex}.
      {options("tab\there\x01\b"), R"({"steps":[]})",
       "invalid test: invalid test name \"tab\\there\\u{1}\\u{8}\""},
      {with_selector, R"({"steps":[]})",
       "invalid test: the selector is the monitor's; give an interval too"},
      {options(), R"({"title":"x"})", "invalid recording: no steps"},
      {options(), R"({"steps":{}})", "invalid recording: no steps"},
      {options(), R"([1,2])", "invalid recording: no steps"},
      {options(), R"({"steps":[]})", "invalid recording: the recording has no navigate step"},
      {options(), R"({"steps":[{"type":"click","selectors":["#a"]}]})",
       "invalid recording: the recording has no navigate step"},
  };
  for (const auto& c : cases) {
    auto out = convert_chrome_recording_to_script(c.options, json::parse(c.recording));
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().text(), c.text);
  }
  // The step {} is merely reported as not converted, so the recording itself is fine and the
  // failure comes from the interval.
  auto rejected = convert_chrome_recording_to_script(bad_interval, json::parse(with_steps("{}")));
  ASSERT_FALSE(rejected.has_value());
  // A refused Monitor carries the test kind as well, since both files are built by the same
  // function.
  EXPECT_EQ(rejected.error().kind, ChromeImportErrorKind::test);
}

TEST(ChromeImport, MonitorWithTheGivenOrTheDefaultSelector) {
  auto o = options();
  o.interval = "5m";
  auto out = convert(with_steps(R"({"type":"click","selectors":["#a"]})"), o);
  ASSERT_TRUE(out.monitor.has_value());
  EXPECT_EQ(out.monitor->path, "monitors/checkout.toml");
  // No selector was given, so the default label must be in the file and a warning must tell the
  // user to adjust it.
  EXPECT_NE(out.monitor->content.find("synthetic-runner"), std::string::npos);
  EXPECT_NE(out.monitor->content.find("interval = \"5m\""), std::string::npos);
  EXPECT_TRUE(has_warning(out,
                          "the monitor's selector defaults to matchLabels role=synthetic-runner: "
                          "adjust it to the runners that should run the test"));

  // With a selector of its own the Monitor takes that one, and the warning about the default must
  // be gone.
  o.selector = json::parse(R"({"matchLabels":{"pool":"eu"}})");
  out = convert(with_steps(R"({"type":"click","selectors":["#a"]})"), o);
  ASSERT_TRUE(out.monitor.has_value());
  EXPECT_NE(out.monitor->content.find("pool"), std::string::npos);
  for (const auto& w : out.warnings) EXPECT_EQ(w.find("defaults to"), std::string::npos);
}

TEST(ChromeImport, UntitledRecordingInputBeforeNavigation) {
  auto out = convert(
      R"({"steps":[{"type":"click","selectors":["#early"]},{"type":"click","selectors":["#again"]},
      {"type":"navigate","url":"https://a.example/"}]})");
  // A recording without a title leaves the description out, while the first script line still
  // shows the empty title in quotes.
  EXPECT_EQ(out.test.content.find("description"), std::string::npos);
  EXPECT_NE(script_of(out).find("// Imported from Chrome Recorder: \"\"\n"), std::string::npos);
  EXPECT_NE(out.test.content.find("allowHosts = [\"a.example\"]"), std::string::npos);
  // A start page the Test rules refuse fails the import as a Test error.
  auto blank = convert_chrome_recording_to_script(
      options(), json::parse(R"({"steps":[{"type":"navigate","url":"about:blank"}]})"));
  ASSERT_FALSE(blank.has_value());
  // The step has a URL, so the recording is accepted; it is the finished Test document that is
  // refused, hence the test kind.
  EXPECT_EQ(blank.error().kind, ChromeImportErrorKind::test);
  int early = 0;
  // Each match adds 1. Two clicks come before the navigation, but the warning is given once, for
  // the first of them.
  for (const auto& w : out.warnings) early += w.ends_with("input before the first navigation");
  EXPECT_EQ(early, 1);
  EXPECT_TRUE(has_warning(out, "step 1: input before the first navigation"));
}

TEST(ChromeImport, RepeatedSectionsAreNumbered) {
  auto out = convert(with_steps(
      R"({"type":"navigate","url":"https://shop.example/","assertedEvents":[{"type":"navigation","title":"Shop"}]})"));
  // Both navigations have the title "Shop", so the second section gets the number 2. Its event has
  // no URL, which does not matter, as a navigate step uses the event for the label.
  EXPECT_NE(script_of(out).find("app.step(\"Shop (2)\");\n"), std::string::npos);
}

// The file is not in the Test when the script is checked. The check must still know a.png, because
// the converter hands over the names it wrote into upload calls.
TEST(ChromeImport, UploadedNamesPassTheScriptCheck) {
  auto out = convert(with_steps(R"({"type":"change","selectors":["#f"],"value":"C:\\fakepath\\a.png"})"));
  for (const auto& w : out.warnings) EXPECT_FALSE(w.starts_with("script check:")) << w;
}

TEST(ChromeImport, HostileRecordingsAreConvertedOrRefusedWithoutFailing) {
  // Many steps, none convertible.
  std::string many = R"({"steps":[{"type":"navigate","url":"https://a.example/"})";
  for (int i = 0; i < 5000; ++i) many += R"(,{"type":"x","selectors":[[[[]]]]})";
  many += "]}";
  auto out = convert(many);
  // At least one warning for each of the 5000 steps; the import adds some of its own about
  // assertions and hosts.
  EXPECT_GE(out.warnings.size(), 5000u);
  // Steps of every JSON kind, odd members and a long text.
  std::string odd = R"({"title":7,"steps":[null,1,"s",[],{"type":"navigate","url":"https://x.example"},)"
                    R"({"type":"click","selectors":"#a","assertedEvents":[1,{"type":"navigation","url":5}]},)"
                    R"({"type":"change","selectors":["aria/)" +
                    std::string(100000, 'A') + R"("],"value":{"x":1}},)"
                    R"({"type":"keyDown"}]})";
  auto converted = convert_chrome_recording_to_script(options(), json::parse(odd));
  // Members of the wrong kind count as missing: the title 7 becomes empty, selectors given as a
  // string mean no selector, and the object value is filled in as empty text. One usable navigate
  // step is enough for a result.
  ASSERT_TRUE(converted.has_value()) << converted.error().text();
}

// Checks the written form and the preference for each prefix, along with the edges: no name, no
// role, a marker in the middle, a marker that shares its quote with the ending, and an empty text
// after the prefix.
TEST(RecorderSelector, Conversions) {
  struct Case {
    std::vector<std::string> parts;
    std::string_view script;
    int preference;
  };
  const std::vector<Case> cases = {
      {{"aria/Save[role=\"button\"]"}, "{ role: \"button\", name: \"Save\" }", 0},
      {{"aria/Save"}, "{ name: \"Save\" }", 0},
      {{"aria/[role=\"button\"]"}, "{ role: \"button\" }", 0},
      {{"aria/a[role=\"x\"]b"}, "{ name: \"a[role=\\\"x\\\"]b\" }", 0},
      {{"aria/[role=\"]"}, "{ name: \"[role=\\\"]\" }", 0},
      {{"aria/"}, "{ css: \"aria/\" }", 5},
      {{"text/Sign in"}, "{ text: \"Sign in\" }", 1},
      {{"text/"}, "{ text: \"\" }", 1},
      {{"#id"}, "{ css: \"#id\" }", 2},
      {{"a"}, "{ css: \"a\" }", 2},
      {{"xpath///b"}, "{ xpath: \"//b\" }", 3},
      {{"pierce/#p"}, "{ pierce: \"#p\" }", 3},
      {{"#a", "#b"}, "{ pierce: \"#b\" }", 4},
  };
  for (const auto& c : cases) {
    auto got = convert_recorder_selector(c.parts);
    // The first part labels a failure, so each case needs at least one part.
    EXPECT_EQ(got.selector.script_form(), c.script) << c.parts.front();
    EXPECT_EQ(got.preference, c.preference) << c.parts.front();
  }
  // The source shows what was recorded, so it keeps the "pierce/" that the selector itself drops.
  EXPECT_EQ(convert_recorder_selector({"#host", "pierce/#b"}).source, "#host >> pierce/#b");
}

}  // namespace
}  // namespace td::runner
