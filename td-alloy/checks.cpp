/*
 * Checks the components of a rendered Alloy configuration against their JSON schemas and returns
 * the findings as diagnostics. The entry point parses the text, reads the stability level and the
 * community setting from the header comments, and maps each component's full name to its type
 * name. It then walks each block along its schema, recursing into nested blocks, and compares
 * references to component exports with the type an attribute takes. Whatever the schemas do not
 * describe is passed over without a finding.
 */
#include "td-alloy/checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy/render.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

// Ranks the levels so that a smaller number means less stable. Any other word ranks as 2, the same
// as generally-available.
int stability_number(std::string_view text) {
  if (text == "experimental") return 0;
  if (text == "public-preview") return 1;
  return 2;
}

void push(std::vector<core::Diagnostic>& out, std::string code, std::string message,
          const std::string& path) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  d.path = path;
  out.push_back(std::move(d));
}

// The inner text of "list(inner)", empty when the type has another form.
std::string_view list_inner(std::string_view type) {
  // Five bytes of prefix and one closing parenthesis are cut off: list(string) has 12 bytes, so 6
  // remain from offset 5. Only the outer layer goes, so list(list(string)) gives list(string). The
  // result is a view into type.
  if (type.size() > 6 && type.starts_with("list(") && type.ends_with(')'))
    return type.substr(5, type.size() - 6);
  return {};
}

// Null when the schema is not an object, the key is absent or its value is not an object, so
// callers need a single check.
const json::object* member_object(const json::value& schema, std::string_view key) {
  const auto* object = schema.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

// Joins the first n segments; n must not exceed the number of segments.
std::string join(const AlloyReference& segments, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '.';
    out += segments[i];
  }
  return out;
}

}  // namespace

// The first argument is the type a component exports and the second the type the attribute takes.
// The order matters: a string may go where a secret is wanted, but not a secret where a string is
// wanted.
bool alloy_types_compatible(std::string_view t, std::string_view x) {
  if (t == x) return true;
  if (t == "any" || x == "any") return true;
  if (t == "string" && x == "secret") return true;
  const bool tc = t.starts_with("capsule(");
  const bool xc = x.starts_with("capsule(");
  // A capsule against a type that is not one is let through rather than judged.
  if (tc != xc) return true;
  // Equal types have returned already, so two capsules that get here differ.
  if (tc && xc) return false;
  const auto ti = list_inner(t);
  const auto xi = list_inner(x);
  // Lists are as compatible as their elements, which applies the secret and capsule rules inside
  // lists too. A list against a plain string falls through to false.
  if (!ti.empty() && !xi.empty()) return alloy_types_compatible(ti, xi);
  return false;
}

void check_alloy_value_type(const AlloyValue& value, std::string_view expected,
                            std::string_view where, const std::string& path,
                            const AlloyComponentMap& components, const AlloySchemaLookup& lookup,
                            std::vector<core::Diagnostic>& out) {
  if (const auto* array = std::get_if<AlloyValue::Array>(&value.v)) {
    std::string_view element = list_inner(expected);
    // Where no list is expected the elements are checked against any, so no type mismatch is
    // reported for them, but a reference to an unknown export still is.
    if (element.empty()) element = "any";
    for (const auto& e : *array)
      check_alloy_value_type(e, element, where, path, components, lookup, out);
    return;
  }
  const auto* ref = std::get_if<AlloyReference>(&value.v);
  // The shortest reference that can be checked has two segments for the component and one for the
  // export. Other kinds of value, objects among them, are not examined.
  if (ref == nullptr || ref->size() <= 2) return;
  const AlloyComponentMap::value_type* component = nullptr;
  std::size_t prefix = 0;
  // Tries the longest prefix first and leaves at least one segment for the export. For
  // loki.write.default.receiver it starts with loki.write.default, and on a match receiver is the
  // export.
  for (std::size_t n = ref->size() - 1; n >= 2 && component == nullptr; --n) {
    if (auto it = components.find(join(*ref, n)); it != components.end()) {
      component = &*it;
      // Kept separately because the loop lowers n once more before it sees that a component was
      // found.
      prefix = n;
    }
  }
  if (component == nullptr || !lookup) return;
  const json::value* schema = lookup(component->second);
  if (schema == nullptr) return;
  const std::string& exported = (*ref)[prefix];
  const json::object* exports = member_object(*schema, "x-alloy-exports");
  const json::value* type = exports != nullptr ? exports->if_contains(exported) : nullptr;
  if (type != nullptr && type->is_string()) {
    // Only a reference that ends at the export is compared by type. One that reaches further into
    // the value needs only the export to exist, as the schema's type describes the whole export.
    const bool last = prefix + 1 == ref->size();
    if (last && !alloy_types_compatible(type->get_string(), expected)) {
      push(out, "alloy.type_mismatch",
           fmt::format("{}: takes {}, but {} is {}", where, expected, join(*ref, ref->size()),
                       std::string_view(type->get_string())),
           path);
    }
    return;
  }
  std::vector<std::string_view> names;
  if (exports != nullptr) {
    for (const auto& e : *exports) names.push_back(e.key());
  }
  push(out, "alloy.unknown_export",
       fmt::format(
           "{}: {} exports no {} (it exports {})", where, component->second, exported,
           names.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(names, ", "))),
       path);
}

void check_alloy_block_schema(const AlloyBlock& block, const json::value& schema,
                              const std::string& path, const AlloyComponentMap& components,
                              const AlloySchemaLookup& lookup, std::vector<core::Diagnostic>& out) {
  const json::object* properties = member_object(schema, "properties");
  if (properties == nullptr) return;
  for (const auto& s : block.body) {
    if (const auto* a = s.as_attribute()) {
      const json::value* property = properties->if_contains(a->name);
      // Names the schema does not know are skipped, not reported.
      if (property == nullptr || !property->is_object()) continue;
      const auto& p = property->get_object();
      if (p.contains("x-alloy-block")) {
        push(out, "alloy.form",
             fmt::format("{}: {} is a block; write it as a table, not a value", path, a->name),
             path);
      } else if (const auto* type = p.if_contains("x-alloy-type"); type && type->is_string()) {
        // The message names the attribute, while the diagnostic's path stays that of the enclosing
        // block.
        check_alloy_value_type(a->value, type->get_string(), fmt::format("{}.{}", path, a->name),
                               path, components, lookup, out);
      }
      continue;
    }
    const AlloyBlock& nested = *s.as_block();
    const std::string name = nested.joined_name();
    const json::value* property = properties->if_contains(name);
    if (property == nullptr || !property->is_object()) continue;
    const auto& p = property->get_object();
    if (!p.contains("x-alloy-block")) {
      push(out, "alloy.form",
           fmt::format("{}: {} is an attribute; write its value as {{ literal = … }}, not as a "
                       "table",
                       path, name),
           path);
    } else if (const auto* items = p.if_contains("items")) {
      // The schema of a nested block's content is under items; without it the content goes
      // unchecked. The name is added to the path, so findings inside point at the nested block.
      check_alloy_block_schema(nested, *items, fmt::format("{}.{}", path, name), components, lookup,
                               out);
    }
  }
}

std::vector<core::Diagnostic> check_alloy_component_schema(std::string_view artifact,
                                                           std::string_view alloy_version,
                                                           const AlloySchemaLookup& lookup) {
  std::vector<core::Diagnostic> out;
  auto doc = parse_alloy_document(core::to_valid_utf8(artifact));
  // Text that does not parse gives an empty result, not a diagnostic.
  if (!doc) return out;

  // Holds when no header comment names a level. The first such comment wins, and the level is what
  // follows the 11 bytes of its prefix.
  std::string level = "generally-available";
  for (const auto& c : doc->header_comments) {
    if (c.size() >= 11 && c.starts_with("stability: ")) {
      level = c.substr(11);
      break;
    }
  }
  bool community = false;
  for (const auto& c : doc->header_comments)
    community = community || c == "community components: enabled";

  const auto blocks = alloy_component_blocks(*doc);
  AlloyComponentMap components;
  // Filled completely before any block is checked, so a reference to a component further down
  // resolves too. Of two blocks with the same full name the later one counts.
  for (const AlloyBlock* b : blocks) components.insert_or_assign(b->full_name(), b->joined_name());

  for (const AlloyBlock* b : blocks) {
    // Blocks with this label prefix are not checked themselves, but they are in the map, so
    // references to their exports are. The label is read unchecked, so each listed block must have
    // one.
    if (b->label->starts_with(kAlloyOwnPrefix)) continue;
    const std::string name = b->joined_name();
    const json::value* schema = lookup ? lookup(name) : nullptr;
    if (schema == nullptr) continue;
    const std::string id = b->full_name();
    const auto* object = schema->if_object();
    if (object != nullptr) {
      const auto* flag = object->if_contains("x-alloy-community");
      if (flag != nullptr && flag->is_bool() && flag->get_bool() && !community) {
        push(out, "alloy.community",
             fmt::format("{}: {} is a community component; the agents load them only with "
                         "communityComponents in the alloy Settings",
                         id, name),
             id);
      }
      const auto* stability = object->if_contains("x-alloy-stability");
      if (stability != nullptr && stability->is_string() &&
          stability_number(stability->get_string()) < stability_number(level)) {
        push(out, "alloy.stability",
             fmt::format("{}: {} is {} in Alloy {}; the agents load {} components and above "
                         "(stabilityLevel of the alloy Settings)",
                         id, name, std::string_view(stability->get_string()), alloy_version, level),
             id);
      }
    }
    // Runs even after a community or stability finding, so one pass reports everything about the
    // block.
    check_alloy_block_schema(*b, *schema, id, components, lookup, out);
  }
  return out;
}

}  // namespace td::alloy
