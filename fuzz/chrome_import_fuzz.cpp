// The Chrome recorder import: the first byte picks the options ('m' a
// Monitor every 5m, anything else the Test alone); the rest is the
// recording's JSON. A converted recording gives files under tests/ (and
// monitors/) and typed values that name lines of the script.

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "fuzz/fuzz_input.hpp"
#include "td-runner/import/chrome.hpp"
#include "td-spec/file/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace td::runner;
  const auto [choice, text] = td::fuzz::split_variant(td::fuzz::as_text(data, size));
  boost::system::error_code ec;
  auto recording = boost::json::parse(text, ec);
  if (ec) return 0;
  ChromeImportOptions options{.name = "fuzz", .owner = "web", .interval = {}, .selector = {}};
  if (choice == 'm') options.interval = "5m";
  auto out = convert_chrome_recording_to_script(options, recording);
  if (!out) {
    if (out.error().message.empty()) td::fuzz::property_failed("an error without a message");
    return 0;
  }
  if (out->test.path != "tests/fuzz.toml") td::fuzz::property_failed("another Test path");
  if (options.interval && (!out->monitor || out->monitor->path != "monitors/fuzz.toml"))
    td::fuzz::property_failed("no Monitor file for an interval");
  // Typed values name lines of the Test's script, which the file may hold
  // in an escaped form.
  auto test = td::spec::parse_spec_file(out->test.path, out->test.content);
  if (!test) td::fuzz::property_failed("a Test file that does not read");
  const auto* spec = std::get_if<td::spec::Test>(&test->object.spec);
  if (spec == nullptr) td::fuzz::property_failed("a Test file of another kind");
  std::size_t lines = 1;
  for (char c : spec->script) lines += c == '\n';
  for (const auto& typed : out->typed_values)
    if (typed.line == 0 || typed.line > lines) td::fuzz::property_failed("a typed value off the script");
  return 0;
}
