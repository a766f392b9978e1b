/*
 * Finds inputs in a rendered policy that send to an output type the catalog does not list for
 * them. For each input the check follows use_output to the named output, reads that output's type
 * and compares it with the list from the lookup, which output_types_of_schema can supply from a
 * schema. Whatever is absent or of the wrong JSON type leads to a skip, not a finding.
 */
#include "td-render/elastic_outputs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "td-core/json_read.hpp"

namespace td::render {

namespace json = boost::json;

namespace {

// The pointer refers into the given value, so that value must outlive its use. Null covers a
// non-object, an absent key and a non-string alike.
const json::string* string_member(const json::value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto* member = value.get_object().if_contains(key);
  return member != nullptr && member->is_string() ? &member->get_string() : nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> output_types_of_schema(const json::value& schema) {
  if (!schema.is_object()) return std::nullopt;
  const auto* ext = schema.get_object().if_contains("x-taldrin-outputs");
  if (ext == nullptr || !ext->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : ext->get_array()) {
    // One element that is no string voids the whole list, so a partial list cannot cause false
    // findings.
    if (!element.is_string()) return std::nullopt;
    out.emplace_back(element.get_string());
  }
  return out;
}

std::vector<core::Diagnostic> check_elastic_output_types(std::string_view policy,
                                                         std::string_view agent_version,
                                                         const OutputTypesLookup& lookup) {
  std::vector<core::Diagnostic> out;
  auto doc = core::read_json(policy);
  if (!doc || !doc->is_object()) return out;
  const auto* inputs = doc->get_object().if_contains("inputs");
  if (inputs == nullptr || !inputs->is_array()) return out;
  const auto* outputs = doc->get_object().if_contains("outputs");
  for (const auto& input : inputs->get_array()) {
    const auto* type = string_member(input, "type");
    const auto* use_output = string_member(input, "use_output");
    // An input that is not an object also ends here, because string_member gives null for it.
    if (type == nullptr || use_output == nullptr || type->empty()) continue;
    if (outputs == nullptr || !outputs->is_object()) continue;
    const auto* output = outputs->get_object().if_contains(*use_output);
    if (output == nullptr) continue;
    const auto* output_type = string_member(*output, "type");
    if (output_type == nullptr) continue;
    auto allowed = lookup(*type);
    // No answer means unknown and is skipped; an empty list is an answer, and then any output type
    // is reported.
    if (!allowed) continue;
    // The comparison is exact, so "Elasticsearch" does not match "elasticsearch".
    if (std::find(allowed->begin(), allowed->end(), std::string_view(*output_type)) !=
        allowed->end())
      continue;
    std::string listed;
    for (const auto& name : *allowed) {
      if (!listed.empty()) listed += ", ";
      listed += name;
    }
    const auto* id = string_member(input, "id");
    // A missing or non-string id becomes empty text, which leaves the path as "inputs.".
    const std::string_view id_text = id != nullptr ? std::string_view(*id) : std::string_view();
    core::Diagnostic d;
    d.level = core::Level::schema;
    d.severity = core::Severity::error;
    d.code = "elastic.output_type";
    d.message =
        fmt::format("input {} ({}) cannot send to output {} ({}); Elastic Agent {} sends {} to {}",
                    id_text, std::string_view(*type), std::string_view(*use_output),
                    std::string_view(*output_type), agent_version, std::string_view(*type), listed);
    d.path = fmt::format("inputs.{}", id_text);
    d.agent_kind = std::string(core::enum_text(core::AgentKind::elastic_agent));
    d.agent_version = std::string(agent_version);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace td::render
