/*
 * Settles the value of each parameter a template declares from what a use gives for it: a target
 * set clause, a host label or a plain value, tried in that order. The default fills in where
 * nothing is given or the host lacks the label. For a target set clause, the conditions are filled
 * from the host's labels and the matching members are rendered into a list of strings. A plain
 * value goes through check_param_value_type, a label's text through param_value_from_label. The
 * first failure ends the work.
 */
#include "td-spec/objects/template_params.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

std::string_view view_of(const boost::json::string& s) {
  return std::string_view(s.data(), s.size());
}

bool type_fits(ParamType type, const boost::json::value& value) {
  switch (type) {
    case ParamType::string: return value.is_string();
    // Boost.JSON holds integers in two kinds, and a parsed integer above the int64 range is a
    // uint64, so both are tested.
    case ParamType::integer: return value.is_int64() || value.is_uint64();  // 3.0 is no integer
    case ParamType::number: return value.is_number();
    case ParamType::boolean: return value.is_bool();
    case ParamType::duration:
      return value.is_string() && core::parse_duration(view_of(value.get_string())).has_value();
    case ParamType::list: return value.is_array();
    // An object with a secretRef key is never a table, so {"secretRef": 5} fits neither table nor
    // secret.
    case ParamType::table: return value.is_object() && !value.get_object().contains("secretRef");
    case ParamType::secret: {
      const auto* object = value.if_object();
      const auto* ref = object ? object->if_contains("secretRef") : nullptr;
      return ref != nullptr && ref->is_string();
    }
  }
  return false;
}

}  // namespace

// The type is checked first, then a non-empty param.values limits a text or each element of a
// list. With values a and b, ["a", "c"] is refused at "c"; an empty list passes.
Result<void> check_param_value_type(const Param& param, const boost::json::value& value) {
  if (!type_fits(param.type, value))
    return fail(fmt::format("expected a {}", core::enum_text(param.type)));
  if (param.values.empty()) return {};
  auto allowed = [&](std::string_view text) {
    return std::ranges::find(param.values, text) != param.values.end();
  };
  auto not_one_of = [&](std::string_view text) {
    return fail(
        fmt::format("{} is not one of {}", core::debug_quote(text), fmt::join(param.values, ", ")));
  };
  if (const auto* text = value.if_string()) {
    if (!allowed(view_of(*text))) return not_one_of(view_of(*text));
  } else if (const auto* list = value.if_array()) {
    for (const auto& element : *list) {
      const auto* text = element.if_string();
      if (text == nullptr)
        return fail(
            fmt::format("expected a string element from {}", fmt::join(param.values, ", ")));
      if (!allowed(view_of(*text))) return not_one_of(view_of(*text));
    }
  }
  return {};
}

// Has three outcomes: an error, an empty optional when the value is no clause, and the clause. The
// key targets alone decides, so {"format": "x"} is left to the caller's other readings while
// {"targets": "routers", "x": 1} is an error.
Result<std::optional<TargetsClause>> parse_template_targets_clause(
    const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr || !object->contains("targets")) return std::optional<TargetsClause>();
  for (const auto& member : *object) {
    const auto key = member.key();
    if (key != "targets" && key != "where" && key != "format") {
      return fail(fmt::format("unknown key {} (targets, where, format)", core::debug_quote(key)));
    }
  }
  TargetsClause clause;
  const auto& targets = object->at("targets");
  if (!targets.is_string() ||
      !core::is_valid_object_name(core::SpecKind::Targets, view_of(targets.get_string()))) {
    return fail("targets names a target set");
  }
  clause.target_set = view_of(targets.get_string());
  if (const auto* where_value = object->if_contains("where")) {
    const auto* where = where_value->if_object();
    if (where == nullptr) return fail("where is a table of attribute = value");
    for (const auto& entry : *where) {
      // text holds the value to match or, once from_label is set, the key of the host label to
      // take it from.
      TargetsCondition condition{std::string(entry.key()), {}, false};
      if (const auto* text = entry.value().if_string()) {
        condition.text = view_of(*text);
      } else if (auto label = label_ref_key(entry.value())) {
        condition.text = *label;
        condition.from_label = true;
      } else {
        return fail(fmt::format("where.{} is a string or {{ label = \"<key>\" }}",
                                std::string_view(entry.key())));
      }
      clause.where.push_back(std::move(condition));
    }
  }
  // The default takes the same path through the parser as a given format.
  std::string_view format_text = "{address}";
  if (const auto* format = object->if_contains("format")) {
    if (!format->is_string()) return fail("format is a string");
    format_text = view_of(format->get_string());
  }
  auto format = parse_target_format(format_text);
  if (!format) return std::unexpected(std::move(format.error()));
  clause.format = std::move(*format);
  return std::optional<TargetsClause>(std::move(clause));
}

// Members keep their order and equal texts are not merged.
std::vector<std::string> target_set_values(const TargetsClause& clause,
                                           const std::vector<Target>& members,
                                           const core::Labels& host_labels) {
  std::vector<WhereCondition> conditions;
  conditions.reserve(clause.where.size());
  for (const auto& condition : clause.where) {
    // Stays empty when the host lacks the label. target_matches_where then refuses each member, so
    // one missing label makes the whole list empty.
    std::optional<std::string> value;
    if (!condition.from_label) {
      value = condition.text;
    } else if (auto it = host_labels.find(condition.text); it != host_labels.end()) {
      value = it->second;
    }
    conditions.push_back(WhereCondition{condition.attribute, std::move(value)});
  }
  std::vector<std::string> texts;
  for (const auto& member : members) {
    if (target_matches_where(conditions, member))
      texts.push_back(render_target_format(clause.format, member));
  }
  return texts;
}

Result<ParamValues> resolve_template_params(const Use& use, const TemplateSpec& spec,
                                            const core::Labels& host_labels,
                                            const TargetSetMembers& target_sets) {
  // Unknown names are looked for before any value is resolved, so a misspelt name is reported even
  // when a required parameter is missing too.
  for (const auto& member : use.with) {
    if (!spec.params.contains(std::string(member.key()))) {
      return fail(fmt::format("the template has no parameter {}", core::debug_quote(member.key())));
    }
  }
  ParamValues values;
  for (const auto& [name, param] : spec.params) {
    const auto* given = use.with.if_contains(name);
    if (given == nullptr) {
      // A default is used whether or not the parameter is required; an optional one without a
      // default is left out of values, not set to null.
      if (param.default_value) {
        values.emplace(name, *param.default_value);
      } else if (param.required) {
        return fail(fmt::format("parameter {} is required", name));
      }
      continue;
    }
    auto clause = parse_template_targets_clause(*given);
    if (!clause) return fail(fmt::format("parameter {}: {}", name, clause.error().message));
    // The outer result is known to be good; this tests the inner optional. It comes before the
    // type check, so a table with a key targets is taken as a clause even for a table parameter,
    // and refused just below.
    if (*clause) {
      if (param.type != ParamType::list)
        return fail(fmt::format("parameter {}: a target set fills a list parameter", name));
      auto set = target_sets.find((*clause)->target_set);
      // A known set without matching members gives an empty list; a set missing from target_sets
      // is an error.
      if (set == target_sets.end()) {
        return fail(
            fmt::format("parameter {}: target set {} has no version", name, (*clause)->target_set));
      }
      boost::json::array texts;
      for (auto& text : target_set_values(**clause, set->second, host_labels))
        texts.emplace_back(text);
      values.emplace(name, std::move(texts));
      continue;
    }
    // The default stands in for a missing label only: when the host has the label but its text
    // does not convert, that is an error.
    if (auto label = label_ref_key(*given)) {
      if (auto it = host_labels.find(*label); it != host_labels.end()) {
        auto value = param_value_from_label(param, it->second);
        if (!value)
          return fail(
              fmt::format("parameter {} from label {}: {}", name, *label, value.error().message));
        values.emplace(name, std::move(*value));
      } else if (param.default_value) {
        values.emplace(name, *param.default_value);
      } else if (param.required) {
        return fail(
            fmt::format("parameter {} is required and the host has no label {}", name, *label));
      }
      continue;
    }
    // Neither a clause nor a label reference, so the value itself must fit the parameter.
    if (auto fit = check_param_value_type(param, *given); !fit) {
      return fail(fmt::format("parameter {}: {}", name, fit.error().message));
    }
    values.emplace(name, *given);
  }
  return values;
}

}  // namespace td::spec
