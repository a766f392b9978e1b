// The configuration import: one outside agent configuration file turned
// into the spec files of one layer, answered and not stored.

#include <charconv>
#include <utility>

#include "td-alloy/import.hpp"
#include "td-api/mgmt/tools/handlers.hpp"
#include "td-core/record/core.hpp"
#include "td-elastic/import.hpp"
#include "td-logstash/import.hpp"
#include "td-spec/import/import.hpp"
#include "td-telegraf/import.hpp"
#include "td-vector/import.hpp"

namespace td::api::mgmt::tools {

namespace {

// Both defaults are also quoted in the request schema in descriptions.cpp; change them together.
constexpr std::string_view DEFAULT_PREFIX = "layers/imported";
constexpr std::int64_t DEFAULT_PRECEDENCE = 400;

// Picks the converter by kind. Four kinds pass a converter object to the shared import, while
// Filebeat and Winlogbeat go through one Beats function that is told which of the two it reads.
// The switch has no `default`, so a compiler that warns about unhandled enum values can point out
// a new kind here.
td::Result<::td::spec::ImportResult> convert(const api::ConfigImportBody& body,
                                       const ::td::spec::ImportOptions& options) {
  using K = api::ImportKind;
  switch (body.kind) {
    case K::telegraf:
      return ::td::spec::import_configuration(::td::telegraf::TelegrafImportConverter{}, body.file_name,
                                        body.config, options);
    case K::vector:
      return ::td::spec::import_configuration(::td::vector::VectorImportConverter{}, body.file_name,
                                        body.config, options);
    case K::logstash:
      // The only converter that receives `support_escapes`; for the other kinds the option has no
      // effect.
      return ::td::spec::import_configuration(::td::logstash::LogstashImportConverter{body.support_escapes},
                                        body.file_name, body.config, options);
    case K::alloy:
      return ::td::spec::import_configuration(::td::alloy::AlloyImportConverter{}, body.file_name,
                                        body.config, options);
    case K::filebeat:
      return ::td::elastic::import_beats_config(::td::elastic::BeatsKind::filebeat, body.file_name,
                                          body.config, options);
    case K::winlogbeat:
      return ::td::elastic::import_beats_config(::td::elastic::BeatsKind::winlogbeat, body.file_name,
                                          body.config, options);
  }
  // Reached only by a value outside the enum's cases. The code makes `import_config` answer 422
  // with a diagnostic of warning severity.
  return std::unexpected(td::Error{"import.empty", "unknown import kind"});
}

// The line a parser's message names ("… at line 3, column 7 …").
std::optional<std::uint32_t> named_line(std::string_view message) {
  constexpr std::string_view MARK = " at line ";
  auto at = message.find(MARK);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = message.substr(at + MARK.size());
  std::uint32_t line = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  // No digits right after the mark, or a number too large for 32 bits, gives no line instead of a
  // wrong one.
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return line;
}

}  // namespace

// A failed conversion becomes a validation error holding exactly one diagnostic, which names the
// uploaded file. Success is a 200 whose warnings name the layer file instead.
common::HandlerAnswer import_config(const api::ConfigImportBody& body) {
  ::td::spec::ImportOptions options;
  options.owner = body.owner;
  options.directory = body.prefix.value_or(std::string(DEFAULT_PREFIX));
  if (body.selector)
    options.selector = boost::json::value(core::selector_to_json(body.selector->selector));
  options.precedence = body.precedence.value_or(DEFAULT_PRECEDENCE);
  auto converted = convert(body, options);
  if (!converted) {
    core::Diagnostic d;
    d.level = core::Level::syntax;
    d.message = converted.error().message;
    d.file = body.file_name;
    if (converted.error().code == "import.parse") {
      d.code = "import.parse";
      d.severity = core::Severity::error;
      // The Alloy parser's error record gives its line; the other parsers
      // name theirs in the message.
      d.line = body.kind == api::ImportKind::alloy ? ::td::alloy::alloy_parse_error_line(body.config)
                                                   : named_line(d.message);
    } else if (const std::string& code = converted.error().code;
               code.starts_with("import.") && code != "import.empty") {
      // A failure of its own (a refused path prefix `import.path`, a
      // layer the TOML writer cannot write `import.write`) is named as it is.
      d.code = code;
      d.severity = core::Severity::error;
    } else {
      // Besides `import.empty` itself, a code without the `import.` prefix ends up here and is
      // renamed, while `import.write`, say, keeps its name and counts as an error.
      d.code = "import.empty";
      d.severity = core::Severity::warning;
    }
    // A copy, because `d` goes into the same answer with its own message; moving out of
    // `d.message` would leave the diagnostic blank.
    std::string detail = d.message;
    return std::unexpected(make_validation_error_with_detail("import", std::move(detail), {d}));
  }
  api::ImportResult answer;
  answer.path = converted->path;
  answer.content = std::move(converted->content);
  answer.instances = std::move(converted->instances);
  for (auto& f : converted->files)
    answer.files.push_back({std::move(f.path), std::move(f.content)});
  answer.secrets = std::move(converted->secrets);
  // The converter's warnings are bare strings, so they all get the general code `import` and no
  // line; the text alone tells them apart.
  for (auto& w : converted->warnings) {
    core::Diagnostic d;
    d.code = "import";
    d.level = core::Level::spec;
    d.severity = core::Severity::warning;
    d.message = std::move(w);
    // Uses the path already stored in the answer, so each warning points at the file the client
    // receives.
    d.file = answer.path;
    answer.warnings.push_back(std::move(d));
  }
  return http::json_response(200, core::to_json(answer));
}

}  // namespace td::api::mgmt::tools
