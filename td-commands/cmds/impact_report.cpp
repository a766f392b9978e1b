/*
 * Turns the JSON of an impact summary into plain text in up to three parts: aligned count lines, a
 * table of groups and a list of approval requirements. A part is left out when its data is absent
 * or empty, so an answer with none of them gives an empty string. Members are read through small
 * helpers that treat a wrong type like a missing value, so unexpected data leaves gaps in the
 * text.
 */
#include "td-commands/cmds/impact_report.hpp"

#include <unicode/ucasemap.h>

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-commands/output.hpp"
#include "td-commands/printers.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace json = boost::json;

namespace {

struct CaseMapDeleter {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

// Full Unicode upper-casing in the root locale.
std::string upper_case(std::string_view text) {
  const std::string valid = core::to_valid_utf8(text);
  UErrorCode err = U_ZERO_ERROR;
  // The empty string selects the root locale; a null pointer would select the default locale of
  // the process, and a Turkish one upper-cases i differently.
  std::unique_ptr<UCaseMap, CaseMapDeleter> map(ucasemap_open("", 0, &err));
  if (!map || U_FAILURE(err)) return valid;
  // Upper-casing can lengthen UTF-8 text, up to threefold. A result that did not fit would set an
  // error, and the text would come back with its case unchanged.
  std::string out(valid.size() * 3 + 16, '\0');
  err = U_ZERO_ERROR;
  const std::int32_t len =
      ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                           valid.data(), static_cast<std::int32_t>(valid.size()), &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

namespace {

// Null for a missing key and for a value that is no object. A member that holds JSON null still
// gives a pointer, so callers test for that themselves.
const json::value* member_of(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::string text_of(const json::value* value) {
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool is_true(const json::value* value) { return value && value->is_bool() && value->get_bool(); }

}  // namespace

std::string render_impact_report(const json::value& impact,
                                 const std::vector<std::string>& group_keys) {
  std::vector<std::pair<std::string, std::string>> details;
  const std::pair<std::string_view, std::string_view> summary[] = {
      {"agents_changed", "agents changed"},
      {"agents_render_error", "render errors"},
      {"distinct_artifacts", "distinct artifacts"},
      {"by_kind", "by kind"}};
  for (const auto& [field, label] : summary) {
    const json::value* v = member_of(impact, field);
    if (v && !v->is_null()) details.emplace_back(label, format_value_cell(*v));
  }
  std::string out = details.empty() ? std::string() : render_detail_lines(details);

  const json::value* groups = member_of(impact, "groups");
  if (groups && groups->is_array() && !groups->get_array().empty()) {
    std::vector<std::string> keys = group_keys;
    // Without given keys the first group decides the columns: if its key has site and tier, a zone
    // found only in a later group is not shown. The headers stay in the order keys, then AGENTS,
    // to line up with the cells of format_impact_group_row.
    if (keys.empty()) {
      if (const json::value* first = member_of(groups->get_array().front(), "key");
          first && first->is_object())
        for (const auto& m : first->get_object()) keys.emplace_back(m.key());
    }
    std::vector<std::string> headers;
    for (const auto& key : keys) headers.push_back(upper_case(key));
    headers.emplace_back("AGENTS");
    std::vector<TableRow> rows;
    for (const auto& group : groups->get_array())
      rows.push_back(format_impact_group_row(group, keys));
    out += "\n";
    out += render_table(headers, rows);
  }

  const json::value* requirements = member_of(impact, "requirements");
  if (requirements && requirements->is_array() && !requirements->get_array().empty()) {
    out += "\nrequirements:\n";
    for (const auto& r : requirements->get_array()) {
      const json::value* team = member_of(r, "team");
      out += fmt::format("  {}{}{}{}: {}\n", text_of(member_of(r, "rule")),
                         team && team->is_string() ? " team " + text_of(team) : "",
                         is_true(member_of(r, "four_eyes")) ? ", four eyes" : "",
                         is_true(member_of(r, "satisfied")) ? " (satisfied)" : "",
                         text_of(member_of(r, "reason")));
    }
  }
  return out;
}

}  // namespace td::commands
