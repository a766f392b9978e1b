/*
 * Turns the Template objects of spec trees into alert rule groups and decides whether a group read
 * back from Grafana still means the same as the one built here. The comparison first renders our
 * group to its JSON form, so both sides go through the same small member readers and differ only
 * in where the JSON came from. Those readers treat a missing member and one of the wrong type
 * alike. The version, settings and folder-listing readers stand apart from that path. No state is
 * kept between calls.
 */
#include "td-api/connections/grafana_rules.hpp"

#include <charconv>
#include <tuple>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"

namespace td::api::connections {

namespace {

// The view points into the rule's own string, so the JSON value must outlive it. A null rule, a
// missing key and a non-string all read as empty text, which makes an absent "record" equal to one
// written as "".
std::string_view text_member(const boost::json::object* rule, std::string_view key) {
  if (rule == nullptr) return {};
  const auto* v = rule->if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// An empty object is answered as null too, so `"labels":{}` on one side equals a rule without
// labels on the other.
const boost::json::object* object_or_none(const boost::json::object* rule, std::string_view key) {
  if (rule == nullptr) return nullptr;
  const auto* v = rule->if_contains(key);
  if (v == nullptr || !v->is_object() || v->get_object().empty()) return nullptr;
  return &v->get_object();
}

// Member order does not matter. Keys within a JSON object are unique, so equal sizes and every key
// of `a` found in `b` with the same value prove equality. A null stands for "none" and equals only
// another null.
bool same_members(const boost::json::object* a, const boost::json::object* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->size() != b->size()) return false;
  for (const auto& [key, value] : *a) {
    const auto* other = b->if_contains(key);
    if (other == nullptr || *other != value) return false;
  }
  return true;
}

// An absent or unreadable `for` counts as zero seconds, so a rule without one agrees with a copy
// that says "0s".
std::uint64_t for_seconds(const boost::json::object* rule) {
  if (rule == nullptr) return 0;
  const auto* v = rule->if_contains("for");
  if (v == nullptr) return 0;
  return prometheus_duration_seconds(*v).value_or(0);
}

}  // namespace

std::vector<spec::RuleGroup> build_rule_groups(
    std::span<const std::shared_ptr<const spec::SpecTree>> trees,
    std::span<const std::string> alert_labels) {
  // The ordered map drops duplicates across trees and sorts the groups by name, then version,
  // whatever order the trees come in.
  std::map<std::pair<std::string, std::string>, spec::RuleGroup> groups;
  bool usage = false;
  for (const auto& tree : trees) {
    if (!tree) continue;
    for (const auto& [path, file] : tree->objects) {
      const spec::SpecObject& object = file->object;
      // This has to come before the Template filter, which skips every other kind, Usage included.
      if (object.kind == core::SpecKind::Usage) usage = true;
      if (object.kind != core::SpecKind::Template) continue;
      const auto* tmpl = std::get_if<spec::TemplateSpec>(&object.spec);
      if (tmpl == nullptr || !tmpl->use_tag || tmpl->alerts.empty()) continue;
      const std::string version = spec::compute_template_version(*tmpl);
      auto key = std::make_pair(object.metadata.name, version);
      // The first object seen with a given name and version supplies the group; later ones are
      // skipped before any expression is expanded.
      if (groups.contains(key)) continue;
      spec::RuleGroup group;
      group.name = fmt::format("taldrin:template:{}:{}", object.metadata.name, version);
      for (const auto& [name, alert] : tmpl->alerts) {
        spec::Rule rule;
        rule.alert = name;
        rule.expr = spec::expand_alert_expression(object.metadata.name, version, *tmpl, alert,
                                                  alert_labels);
        rule.for_ = alert.for_;
        rule.labels = alert.labels;
        if (alert.summary) rule.annotations["summary"] = *alert.summary;
        if (alert.description) rule.annotations["description"] = *alert.description;
        group.rules.push_back(std::move(rule));
      }
      groups.emplace(std::move(key), std::move(group));
    }
  }
  std::vector<spec::RuleGroup> out;
  out.reserve(groups.size() + 1);
  for (auto& [key, group] : groups) out.push_back(std::move(group));
  // However many Usage objects were seen, at most one usage group is added, after the template
  // groups. The builder may also answer with no group, and then nothing is added.
  if (usage)
    if (auto built = spec::usage_rule_group(true)) out.push_back(std::move(*built));
  return out;
}

std::string rule_group_text(const spec::RuleGroup& group) {
  return core::to_json_text(spec::rule_group_to_json(group));
}

bool rule_group_matches(const spec::RuleGroup& ours_group, const boost::json::value& theirs_value) {
  const boost::json::value ours_value = spec::rule_group_to_json(ours_group);
  const auto& ours = ours_value.get_object();
  const boost::json::object* theirs = theirs_value.if_object();
  // Grafana's interval matters only when our group sets one. build_rule_groups sets none on
  // template groups, so a copy that carries "1m" still matches those.
  if (ours_group.interval) {
    const auto* mine = ours.if_contains("interval");
    const auto* other = theirs != nullptr ? theirs->if_contains("interval") : nullptr;
    const auto a = mine != nullptr ? prometheus_duration_seconds(*mine) : std::nullopt;
    const auto b = other != nullptr ? prometheus_duration_seconds(*other) : std::nullopt;
    // "1d" and "24h" both come to 86400 and agree. A duration readable on one side only is a
    // mismatch.
    if (a.has_value() != b.has_value() || a != b) return false;
  }
  const auto* our_rules = ours.if_contains("rules");
  const auto* their_rules = theirs != nullptr ? theirs->if_contains("rules") : nullptr;
  if (our_rules == nullptr || their_rules == nullptr || !our_rules->is_array() ||
      !their_rules->is_array())
    return false;
  const auto& a = our_rules->get_array();
  const auto& b = their_rules->get_array();
  // Rules are compared by position, so the same rules in another order do not match. Equal sizes
  // also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // An entry that is not an object becomes null here, and the helpers read null as a rule with
    // no members.
    const auto* x = a[i].if_object();
    const auto* y = b[i].if_object();
    for (std::string_view key : {"alert", "record", "expr"})
      if (text_member(x, key) != text_member(y, key)) return false;
    if (for_seconds(x) != for_seconds(y)) return false;
    for (std::string_view key : {"labels", "annotations"})
      if (!same_members(object_or_none(x, key), object_or_none(y, key))) return false;
  }
  return true;
}

// Adds up the parts from left to right: "1h30m" is 1 * 3600 + 30 * 60 = 5400. Parts may come in
// any order, and a unit may repeat.
std::optional<std::uint64_t> prometheus_duration_seconds(const boost::json::value& value) {
  if (!value.is_string() || value.get_string().empty()) return std::nullopt;
  std::string_view text = value.get_string();
  std::uint64_t total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, number);
    // A digit run too large for 64 bits fails here, so it is no duration rather than a wrapped
    // number.
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(digits);
    std::size_t unit_length = 0;
    // The unit runs up to the next digit, so "1.5h" yields the unit "." and "1 m" the unit " m";
    // neither is known and the whole text is refused.
    while (unit_length < text.size() && !(text[unit_length] >= '0' && text[unit_length] <= '9'))
      ++unit_length;
    const std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    // Zero marks a unit that is known but adds nothing, so "2m500ms" is 120. The overflow check
    // tests for it first because it divides by the scale.
    std::uint64_t scale = 0;
    if (unit == "d") scale = 86400;
    else if (unit == "h") scale = 3600;
    else if (unit == "m") scale = 60;
    else if (unit == "s") scale = 1;
    else if (unit == "w") scale = 604800;
    else if (unit == "y") scale = 31536000;
    else if (unit == "ms") scale = 0;
    else return std::nullopt;
    // A total beyond 64 bits is no duration.
    if (scale != 0 && number > (UINT64_MAX - total) / scale) return std::nullopt;
    // The check above bounds number * scale by what is left below the 64-bit limit, so neither the
    // product nor the sum can wrap.
    total += number * scale;
  }
  return total;
}

std::vector<std::optional<std::uint64_t>> parse_version_numbers(std::string_view text) {
  std::vector<std::optional<std::uint64_t>> out;
  std::size_t start = 0;
  for (;;) {
    // Pieces that are empty or not numeric still take a place in the result, so positions hold:
    // "1..2" gives 1, none, 2.
    const std::size_t cut = text.find_first_of(".-+", start);
    const std::string_view piece =
        text.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    std::uint64_t number = 0;
    bool ok = !piece.empty();
    for (char c : piece) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
      ok = ec == std::errc() && end == piece.data() + piece.size();
    }
    out.push_back(ok ? std::optional<std::uint64_t>(number) : std::nullopt);
    // The last piece is stored before the loop ends, so the result has at least one entry, even
    // for empty text.
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

spec::AlertingSettings find_alerting_settings(const spec::SpecTree& tree) {
  const spec::SpecObjectFile* found =
      spec::find_spec_object_body(tree, core::SpecKind::Settings, "alerting");
  // A missing object, a body that is not settings and settings of another type all fall through to
  // the default value.
  if (found != nullptr)
    if (const auto* settings = std::get_if<spec::SettingsSpec>(&found->object.spec))
      if (const auto* alerting = std::get_if<spec::AlertingSettings>(settings)) return *alerting;
  return {};
}

std::map<std::string, boost::json::value> key_folder_groups(const boost::json::array& groups) {
  std::map<std::string, boost::json::value> out;
  for (const auto& group : groups) {
    const auto* object = group.if_object();
    if (object == nullptr) continue;
    const auto* name = object->if_contains("name");
    if (name == nullptr || !name->is_string()) continue;
    // The whole group is copied, so the map does not depend on the listing staying alive.
    out.insert_or_assign(std::string(name->get_string()), group);
  }
  return out;
}

}  // namespace td::api::connections
