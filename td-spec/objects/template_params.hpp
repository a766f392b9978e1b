#pragma once
// Template parameters: whether a value fits a declaration, the targets
// clause by which a use fills a list parameter from a target set, and the
// resolution of one use's parameter values from its `with` table, the
// agent's host labels, the target sets and the declared defaults.
//
// Everything here is a pure function; failures are error texts that the
// callers turn into findings.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/parameters.hpp"
#include "td-spec/objects/target_format.hpp"
#include "td-spec/objects/template.hpp"

namespace td::spec {

// The value against the parameter's type, then against its allowed values.
// Type errors read "expected a {type}"; a string outside `values` gives
// "\"c\" is not one of a, b"; a list element that is no string gives
// "expected a string element from a, b".
Result<void> check_param_value_type(const Param& param, const boost::json::value& value);

// One `where` condition of a targets clause: the attribute equals a literal
// text, or the value of a host label.
struct TargetsCondition {
  std::string attribute;
  std::string text;  // the literal, or the host label key
  bool from_label = false;

  friend bool operator==(const TargetsCondition&, const TargetsCondition&) = default;
};

// { targets = "<set>", where = { attr = "v" | { label = "<key>" } }, format = "…" }
struct TargetsClause {
  std::string target_set;
  std::vector<TargetsCondition> where;  // in the order written
  TargetFormat format;                  // "{address}" when not given

  friend bool operator==(const TargetsClause&, const TargetsClause&) = default;
};

// None when the value is not an object holding `targets`; otherwise the
// clause, or the reason it is malformed.
Result<std::optional<TargetsClause>> parse_template_targets_clause(const boost::json::value& value);

// A target set's members, by set name: those of its current version.
using TargetSetMembers = std::map<std::string, std::vector<Target>, std::less<>>;

// The texts that fill the parameter: the members the conditions keep, in
// member order, each rendered through the clause's format. A condition on a
// host label the host lacks keeps no member.
std::vector<std::string> target_set_values(const TargetsClause& clause,
                                           const std::vector<Target>& members,
                                           const core::Labels& host_labels);

// Parameter name to value; a parameter without value is absent.
using ParamValues = std::map<std::string, boost::json::value, std::less<>>;

// The values of one expansion. The first failure ends the resolution:
//   "the template has no parameter \"x\"", "parameter x: …",
//   "parameter x: a target set fills a list parameter",
//   "parameter x: target set s has no version",
//   "parameter x from label l: …",
//   "parameter x is required and the host has no label l",
//   "parameter x is required".
Result<ParamValues> resolve_template_params(const Use& use, const TemplateSpec& spec,
                                            const core::Labels& host_labels,
                                            const TargetSetMembers& target_sets);

}  // namespace td::spec
