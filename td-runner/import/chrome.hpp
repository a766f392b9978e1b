#pragma once
// Turning a browser flow recorded with the Chrome DevTools Recorder (its
// JSON export) into a browser Test file of app.* calls and, with an
// interval, a Monitor file that runs it. Pure: reads only its arguments.
//
// What cannot be translated stays in the script as a "// TODO(import): "
// line and a warning. Values typed into password-like fields never reach
// the output; every other typed value that becomes a literal is listed
// with its script line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/tests.hpp"
#include "td-core/result.hpp"

namespace td::runner {

struct ChromeImportOptions {
  std::string name;   // of the Test, and of the Monitor
  std::string owner;  // team slug
  std::optional<std::string> interval;
  std::optional<boost::json::value> selector;  // the Monitor's; needs an interval
};

struct ChromeImportOutput {
  api::ChromeImportFile test;
  std::optional<api::ChromeImportFile> monitor;
  std::vector<std::string> warnings;
  std::vector<api::TypedValue> typed_values;
  std::uint32_t dropped_passwords = 0;
};

enum class ChromeImportErrorKind { recording, test };

struct ChromeImportError {
  ChromeImportErrorKind kind = ChromeImportErrorKind::recording;
  std::string message;

  // "invalid recording: …" or "invalid test: …".
  std::string text() const;
};

td::Result<ChromeImportOutput, ChromeImportError> convert_chrome_recording_to_script(
    const ChromeImportOptions& options, const boost::json::value& recording);

// ------------------------------------------------------------ selectors

enum class ScriptSelectorKind { role_name, text, css, xpath, pierce };

struct ScriptSelector {
  ScriptSelectorKind kind = ScriptSelectorKind::css;
  std::optional<std::string> role;  // role_name only
  std::optional<std::string> name;  // role_name only
  std::string value;                // the others

  // The object literal of the script: { role: "button", name: "Save" }.
  std::string script_form() const;
};

struct SelectorCandidate {
  ScriptSelector selector;
  std::uint8_t preference = 0;  // lower is better
  std::string source;           // the recorded parts joined by " >> "
};

// One recorded alternative, a chain of one or more parts.
SelectorCandidate convert_recorder_selector(const std::vector<std::string>& parts);

// The text in double quotes with the JSON escapes.
std::string json_string_literal(std::string_view text);

}  // namespace td::runner
