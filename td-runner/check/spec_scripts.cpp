/*
 * Checks scripts after joining them with the modules they import, then turns line numbers of the
 * joined text back into places in the source files. Both entry points link first and return just
 * the link errors if that fails. Otherwise they run the script check on the linked text and pass
 * each message, with the link's segments, through place_finding. A finding equal to the one kept
 * just before it is dropped.
 */
#include "td-runner/check/spec_scripts.hpp"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "td-runner/check/test_names.hpp"
#include "td-spec/js_module/link.hpp"

namespace td::runner {

namespace {

// The findings' texts as their place in the files the linked script was
// made of; `is_self` tells the segments of the checked file itself.
template <class IsSelf>
std::string place_finding(std::string message, const std::vector<spec::ScriptSegment>& segments,
                          IsSelf is_self) {
  std::string_view text = message;
  if (!text.starts_with("line ")) return message;
  text.remove_prefix(5);
  std::uint32_t line = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), line);
  // A number that is missing or too large for 32 bits leaves the message as it came.
  if (ec != std::errc{} || end == text.data()) return message;
  std::string_view rest(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (!rest.starts_with(": ")) return message;
  rest.remove_prefix(2);
  for (const auto& s : segments) {
    if (line < s.first_line || line - s.first_line >= s.line_count) continue;
    const std::uint32_t n = line - s.first_line + 1;
    // Asked before origin is followed, since a segment of the checked file may have none.
    if (is_self(s)) return fmt::format("line {}: {}", n, rest);
    return fmt::format("{} line {}: {}", s.origin->path, n, rest);
  }
  return message;
}

}  // namespace

std::vector<ScriptFinding> check_test_module(const spec::SpecTree& tree, const spec::Test& test) {
  std::vector<ScriptFinding> findings;
  const auto keep = [&](ScriptFinding finding) {
    // Compares after placing, and only with the last one kept, so equal findings further apart
    // both stay.
    if (findings.empty() || findings.back() != finding) findings.push_back(std::move(finding));
  };
  auto linked = spec::link_test_script(tree, test);
  if (!linked) {
    for (const auto& error : linked.error()) keep({error.text(), "test.script"});
    return findings;
  }
  const auto names = test_param_and_file_names(test);
  for (auto& finding : check_test_script_findings(linked->script, names)) {
    finding.message = place_finding(std::move(finding.message), linked->segments,
                                    [](const spec::ScriptSegment& s) { return !s.origin; });
    keep(std::move(finding));
  }
  return findings;
}

std::vector<std::string> check_test_module_script(const spec::SpecTree& tree, std::string_view name,
                                                  std::string_view path,
                                                  const spec::TestModule& module) {
  std::vector<std::string> findings;
  const auto keep = [&](std::string text) {
    if (findings.empty() || findings.back() != text) findings.push_back(std::move(text));
  };
  auto linked = spec::link_module_graph_bindings(tree, name, path, module.script);
  if (!linked) {
    for (const auto& error : linked.error()) keep(error.text());
    return findings;
  }
  const auto is_self = [&](const spec::ScriptSegment& s) {
    // The module's own text is recognised either by a missing origin or by both name and path
    // matching.
    return !s.origin || (s.origin->name == name && s.origin->path == path);
  };
  for (auto& finding : check_test_script(linked->script, std::nullopt, ScriptTarget::Unspecified))
    keep(place_finding(std::move(finding.message), linked->segments, is_self));
  return findings;
}

}  // namespace td::runner
