/*
 * Turns one use of a template into concrete agent components. `expand_template_use` resolves the
 * parameters first, then takes each instance of the template through placeholder substitution,
 * reference rewriting for Alloy and tag merging for Telegraf, and names the result with
 * `expanded_component_id`. Telegraf templates with alerts also get marker components that carry
 * the use's tags and alert parameters as a metric. `tagKeys` placeholders pass through this stage
 * unchanged, and `fill_tag_keys` replaces them in a later pass, once the keys of the whole agent
 * are known.
 */
#include "td-spec/template/expand.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {
namespace {

std::string_view view_of(const boost::json::string& s) {
  return std::string_view(s.data(), s.size());
}

// Yields at least one part, so callers may use `back()` even for an empty key, which gives one
// empty part. The parts are views into `key` and must not outlive it.
std::vector<std::string_view> split_key(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// A string as it is; any other value as compact JSON.
std::string value_text(const boost::json::value& value) {
  if (const auto* text = value.if_string()) return std::string(view_of(*text));
  return core::to_json_text(value);
}

// A format that isn't a string counts as none; the object around it still classifies as a
// placeholder.
std::optional<std::string> format_of(const boost::json::object& object) {
  const auto* format = object.if_contains("format");
  if (format == nullptr || !format->is_string()) return std::nullopt;
  return std::string(view_of(format->get_string()));
}

// Keeps ordinary objects that merely have a `param` or `each` member among others from being taken
// for placeholders.
bool keys_within(const boost::json::object& object, std::string_view a, std::string_view b) {
  return std::ranges::all_of(
      object, [&](const auto& member) { return member.key() == a || member.key() == b; });
}

// An Alloy body's reference, { ref = "…" }: its text.
const boost::json::string* alloy_reference(const boost::json::object& object) {
  if (object.size() != 1) return nullptr;
  const auto* ref = object.if_contains("ref");
  return ref != nullptr ? ref->if_string() : nullptr;
}

// Borrows everything it refers to, so it must not outlive the resolved values or the element array
// it was built from.
struct SubstituteContext {
  core::AgentKind kind;
  std::string_view use_name;
  const ParamValues& values;
  const boost::json::value* element;  // the forEach element, if any
};

// The value with its placeholders replaced; none when a placeholder has
// nothing to give, so that the containing array or object drops it.
std::optional<boost::json::value> substitute(const boost::json::value& value,
                                             const SubstituteContext& ctx) {
  // Dropped elements close up: [1, {param = "x"}, 2] without a value for `x` becomes [1, 2]. An
  // array that loses every element stays as an empty array and isn't dropped itself.
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) {
      if (auto substituted = substitute(element, ctx)) out.push_back(std::move(*substituted));
    }
    return boost::json::value(std::move(out));
  }
  const auto* object = value.if_object();
  if (object == nullptr) return value;
  if (auto placeholder = classify_template_placeholder(*object)) {
    switch (placeholder->kind) {
      case TemplatePlaceholder::Kind::param: {
        auto it = ctx.values.find(placeholder->name);
        if (it == ctx.values.end()) return std::nullopt;
        return format_param_value(it->second, placeholder->format);
      }
      case TemplatePlaceholder::Kind::each:
        // Outside a forEach instance there is no element, so the member holding the placeholder
        // disappears.
        if (ctx.element == nullptr) return std::nullopt;
        return format_param_value(*ctx.element, placeholder->format);
      // Gives just the last dotted part of the expanded id. For use `web` and `inputs.cpu`,
      // Elastic Agent expands to `inputs.web-cpu` and yields `web-cpu`. No index is passed, so the
      // result never names a single forEach element. Without a dot, `rfind` returns npos, adding 1
      // wraps to 0 and the whole id is kept.
      case TemplatePlaceholder::Kind::component: {
        const auto id = expanded_component_id(ctx.kind, placeholder->name, ctx.use_name);
        return boost::json::value(boost::json::string(id.substr(id.rfind('.') + 1)));
      }
      case TemplatePlaceholder::Kind::tag_keys:
        return value;  // filled once all tag keys of the agent are known
    }
  }
  // Also reached by objects that failed classification, so placeholders nested at any depth are
  // found. Members keep their order, less the dropped ones.
  boost::json::object out;
  for (const auto& member : *object) {
    if (auto substituted = substitute(member.value(), ctx))
      out.emplace(member.key(), std::move(*substituted));
  }
  return boost::json::value(std::move(out));
}

// Points references at the names the instances get in this use. With an instance `loki.write.out`
// and use `web`, `loki.write.out.receiver` becomes `loki.write.web_out.receiver`. A reference that
// matches no instance is left alone, so it can name a component outside the template.
void rewrite_alloy_references(boost::json::value& value, const TemplateSpec& spec,
                              std::string_view use_name) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) rewrite_alloy_references(element, spec, use_name);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  if (const auto* ref = alloy_reference(*object)) {
    const std::string_view text = view_of(*ref);
    const std::string* best = nullptr;
    for (const auto& [key, instance] : spec.instances) {
      // The expanded ids of these instances carry an index, so a reference by plain key has no
      // single component to resolve to.
      if (instance.for_each) continue;
      // The dot after the key stops `loki.write.out` from matching `loki.write.output.receiver`.
      // The size check comes first, as it keeps `text[key.size()]` in range.
      if (text.size() > key.size() && text.starts_with(key) && text[key.size()] == '.') {
        // One key can be a dotted prefix of another, and the longest match is the most specific
        // instance.
        if (best == nullptr || key.size() > best->size()) best = &key;
      }
    }
    if (best != nullptr) {
      std::string rewritten = expanded_component_id(core::AgentKind::alloy, *best, use_name);
      rewritten += text.substr(best->size());
      (*object)["ref"] = boost::json::string(rewritten);
    }
    return;
  }
  for (auto& member : *object) rewrite_alloy_references(member.value(), spec, use_name);
}

// Sets a key: in place when present, appended otherwise.
void set_member(boost::json::object& object, std::string_view key, boost::json::value value) {
  object.insert_or_assign(key, std::move(value));
}

// On a shared key the value in `own` wins.
StringMap overlay(const StringMap& defaults, const StringMap& own) {
  StringMap out = defaults;
  for (const auto& [key, value] : own) out.insert_or_assign(key, value);
  return out;
}

}  // namespace

// Recognises a placeholder by its exact shape: extra keys, a `param` that isn't a string or `each
// = false` make it an ordinary object. Both `substitute` and `fill_tag_keys` rely on this test, so
// a change here affects both passes.
std::optional<TemplatePlaceholder> classify_template_placeholder(
    const boost::json::object& object) {
  using Kind = TemplatePlaceholder::Kind;
  if (const auto* param = object.if_contains("param"); param != nullptr && param->is_string()) {
    if (keys_within(object, "param", "format")) {
      return TemplatePlaceholder{
          Kind::param, std::string(view_of(param->get_string())), format_of(object), {}};
    }
  }
  if (const auto* each = object.if_contains("each");
      each != nullptr && each->is_bool() && each->get_bool()) {
    if (keys_within(object, "each", "format"))
      return TemplatePlaceholder{Kind::each, {}, format_of(object), {}};
  }
  if (object.size() == 1) {
    if (const auto* component = object.if_contains("component");
        component != nullptr && component->is_string()) {
      return TemplatePlaceholder{
          Kind::component, std::string(view_of(component->get_string())), std::nullopt, {}};
    }
    if (const auto* keys = object.if_contains("tagKeys"); keys != nullptr && keys->is_array()) {
      TemplatePlaceholder placeholder{Kind::tag_keys, {}, std::nullopt, {}};
      // Entries that aren't strings are skipped without an error.
      for (const auto& key : keys->get_array()) {
        if (const auto* text = key.if_string()) placeholder.keys.emplace_back(view_of(*text));
      }
      return placeholder;
    }
  }
  return std::nullopt;
}

// Puts the use name into the instance key, so that two uses of a template on one agent get
// different ids. `substitute` and `rewrite_alloy_references` call this too, which keeps references
// in step with the names; change the scheme here and nowhere else.
std::string expanded_component_id(core::AgentKind kind, std::string_view instance_key,
                                  std::string_view use_name, std::optional<std::size_t> index) {
  std::string suffix;
  // Index 2 adds `_2` for Alloy, whose identifiers can't contain a dash, and `-2` for the others.
  if (index) suffix = fmt::format("{}{}", kind == core::AgentKind::alloy ? "_" : "-", *index);
  const auto parts = split_key(instance_key);
  if (kind == core::AgentKind::alloy) {
    const std::string label = dashes_to_underscores(use_name);
    const auto last = instance_key.rfind('.');
    // Everything before the last dot is the component's type and stays as it is; only the label
    // after it gets the use name in front: `loki.write.out` with use `web` and index 0 gives
    // `loki.write.web_out_0`.
    const std::string_view head =
        last == std::string_view::npos ? std::string_view() : instance_key.substr(0, last);
    return fmt::format("{}.{}_{}{}", head, label, parts.back(), suffix);
  }
  // With use `web`, `inputs.cpu` becomes `inputs.web-cpu` for Elastic Agent and `inputs.cpu.web`
  // for the other kinds that get here.
  if (parts.size() == 2) {
    if (kind == core::AgentKind::elastic_agent)
      return fmt::format("{}.{}-{}{}", parts[0], use_name, parts[1], suffix);
    return fmt::format("{}.{}.{}{}", parts[0], parts[1], use_name, suffix);
  }
  // `a.b.c` with use `web` becomes `a.b.web-c`. Any other number of parts gets the use name
  // appended as a further part.
  if (parts.size() == 3)
    return fmt::format("{}.{}.{}-{}{}", parts[0], parts[1], use_name, parts[2], suffix);
  return fmt::format("{}.{}{}", instance_key, use_name, suffix);
}

// Converts camel case to snake case one capital at a time: `maxUsed` gives `max_used`, but
// `diskGB` gives `disk_g_b`. A leading capital gets no underscore.
std::string marker_field_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Without a format the value keeps its JSON type, so a number stays a number; with one the result
// is a string, except for a secret reference.
boost::json::value format_param_value(const boost::json::value& value,
                                      const std::optional<std::string>& format) {
  if (!format) return value;
  // The secret's text isn't at hand here, so the format is stored beside the reference, replacing
  // a `format` already there.
  if (const auto* object = value.if_object(); object != nullptr && object->contains("secretRef")) {
    boost::json::object out = *object;
    set_member(out, "format", boost::json::string(*format));
    return out;
  }
  const std::string text = value_text(value);
  std::string out;
  std::size_t start = 0;
  // Replaces each `{}`: `{}:{}` with 80 gives `80:80`. The search moves on through the format
  // alone, so a `{}` inside the inserted text isn't expanded again. A format without `{}` comes
  // out unchanged.
  while (true) {
    const auto at = format->find("{}", start);
    if (at == std::string::npos) break;
    out.append(*format, start, at - start);
    out += text;
    start = at + 2;
  }
  out.append(*format, start);
  return boost::json::string(out);
}

StringMap merged_use_tags(const Use& use, const UseDefaults& defaults) {
  return overlay(defaults.tags, use.tags);
}

StringMap merged_use_alert_labels(const Use& use, const UseDefaults& defaults) {
  return overlay(defaults.alert_labels, use.alert_labels);
}

// Returns the error of parameter resolution before building anything. Components follow the order
// of `spec.instances`, then that of the elements, with markers last.
Result<std::vector<ExpandedComponent>> expand_template_use(
    core::AgentKind kind, std::string_view use_name, const Use& use, const UseDefaults& defaults,
    std::string_view template_name, const TemplateSpec& spec, const core::Labels& host_labels,
    const TargetSetMembers& target_sets) {
  auto values = resolve_template_params(use, spec, host_labels, target_sets);
  if (!values) return std::unexpected(std::move(values.error()));
  const StringMap tags = merged_use_tags(use, defaults);
  const StringMap alert_labels = merged_use_alert_labels(use, defaults);
  const bool telegraf = kind == core::AgentKind::telegraf;

  std::vector<ExpandedComponent> out;
  for (const auto& [key, instance] : spec.instances) {
    // The elements to expand over; a single null stands for "no element".
    std::vector<const boost::json::value*> elements;
    // A forEach instance whose parameter is missing, not an array or empty leaves `elements` empty
    // and so produces no component. The pointers reach into `values`, which must stay unmodified
    // while they are in use.
    if (!instance.for_each) {
      elements.push_back(nullptr);
    } else if (auto it = values->find(instance.for_each->param);
               it != values->end() && it->second.is_array()) {
      for (const auto& element : it->second.get_array()) elements.push_back(&element);
    }
    for (std::size_t index = 0; index < elements.size(); ++index) {
      const auto* element = elements[index];
      const SubstituteContext ctx{kind, use_name, *values, element};
      auto substituted = substitute(boost::json::value(instance.instance.options), ctx);
      boost::json::object body;
      // Options that substitute to nothing, or to something other than an object, leave an empty
      // body.
      if (substituted && substituted->is_object()) body = std::move(substituted->get_object());
      if (kind == core::AgentKind::alloy) {
        boost::json::value wrapped(std::move(body));
        // Runs after substitution, so references that came in through a parameter are rewritten as
        // well.
        rewrite_alloy_references(wrapped, spec, use_name);
        body = std::move(wrapped.get_object());
      }
      const bool tag_element = instance.for_each && instance.for_each->tag && element != nullptr;
      // Builds the tags in rising precedence: the instance's own, the merged tags of the use, the
      // use tag, then the element tag. A later step overwrites the same key from an earlier one.
      // The old `tags` member has to be erased first, since `emplace` leaves an existing key
      // untouched; a `tags` value that isn't an object is discarded.
      if (telegraf && (spec.use_tag || !tags.empty() || tag_element)) {
        boost::json::object merged;
        if (auto it = body.find("tags"); it != body.end()) {
          if (it->value().is_object()) merged = std::move(it->value().get_object());
          body.erase(it);  // the last key moves into the freed place
        }
        for (const auto& [name, text] : tags) set_member(merged, name, boost::json::string(text));
        if (spec.use_tag) set_member(merged, *spec.use_tag, boost::json::string(use_name));
        if (tag_element)
          set_member(merged, *instance.for_each->tag, boost::json::string(value_text(*element)));
        body.emplace("tags", std::move(merged));
      }
      ExpandedComponent component;
      // A forEach instance gets an index even when it has a single element, so its id keeps the
      // same form when the array grows. Reordering the array changes which element an id stands
      // for.
      component.id = expanded_component_id(
          kind, key, use_name,
          instance.for_each ? std::optional<std::size_t>(index) : std::nullopt);
      component.instance.options = std::move(body);
      component.instance.raw = instance.instance.raw;
      // Notes on the use take the place of the instance's notes; the two aren't joined.
      component.instance.notes = use.notes ? use.notes : instance.instance.notes;
      out.push_back(std::move(component));
    }
  }

  // Set in this order, alert labels override tags, and `template`, `template_version` and then the
  // use tag override both.
  if (telegraf && !spec.alerts.empty()) {
    boost::json::object marker_tags;
    for (const auto& [name, text] : tags) set_member(marker_tags, name, boost::json::string(text));
    for (const auto& [name, text] : alert_labels)
      set_member(marker_tags, name, boost::json::string(text));
    set_member(marker_tags, "template", boost::json::string(template_name));
    set_member(marker_tags, "template_version",
               boost::json::string(compute_template_version(spec)));
    if (spec.use_tag) set_member(marker_tags, *spec.use_tag, boost::json::string(use_name));

    boost::json::array constant;
    // Present for every marker, so the metric has a field even when no parameter is marked for
    // alerts.
    constant.push_back(boost::json::object{{"name", "applied"}, {"value", 1}});
    // Gives alert parameters as fields with their JSON type kept: `maxUsed` at 90 becomes field
    // `max_used` with value 90. A parameter without a resolved value has no field.
    for (const auto& [name, param] : spec.params) {
      if (!param.alert) continue;
      if (auto it = values->find(name); it != values->end()) {
        constant.push_back(
            boost::json::object{{"name", marker_field_name(name)}, {"value", it->second}});
      }
    }

    // Takes the tags by value because they differ per element, while `constant` is shared and
    // copied into each marker.
    auto marker = [&](std::string id, boost::json::object marker_tags) {
      ExpandedComponent component;
      component.id = std::move(id);
      component.instance.options = boost::json::object{
          {"metric_name", "taldrin_use"}, {"constant", constant}, {"tags", std::move(marker_tags)}};
      component.instance.notes =
          fmt::format("marker of use {} (template {})", use_name, template_name);
      component.marker = true;
      out.push_back(std::move(component));
    };
    // With a tagged forEach there is one marker per element, carrying that element's tag: two
    // elements under use `web` give `inputs.mock.web-marker-0` and `inputs.mock.web-marker-1`. An
    // empty array gives no marker at all.
    const auto tagged = template_for_each_tag(spec);
    if (!tagged) {
      marker(fmt::format("inputs.mock.{}-marker", use_name), marker_tags);
    } else if (auto it = values->find(tagged->param);
               it != values->end() && it->second.is_array()) {
      const auto& elements = it->second.get_array();
      for (std::size_t index = 0; index < elements.size(); ++index) {
        auto element_tags = marker_tags;
        set_member(element_tags, tagged->tag, boost::json::string(value_text(elements[index])));
        marker(fmt::format("inputs.mock.{}-marker-{}", use_name, index), std::move(element_tags));
      }
    }
  }
  return out;
}

// Looks at the members only: the object passed in isn't itself tested as a placeholder, since an
// object can't be turned into an array through this reference.
void fill_tag_keys(boost::json::object& object, const std::set<std::string>& keys) {
  for (auto& member : object) fill_tag_keys(member.value(), keys);
}

// Works in place and recurses together with the object overload. Other kinds of placeholder are
// walked like ordinary objects.
void fill_tag_keys(boost::json::value& value, const std::set<std::string>& keys) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) fill_tag_keys(element, keys);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  auto placeholder = classify_template_placeholder(*object);
  if (!placeholder || placeholder->kind != TemplatePlaceholder::Kind::tag_keys) {
    fill_tag_keys(*object, keys);
    return;
  }
  // The set merges, sorts and removes duplicates: agent keys `env` and `host` with a placeholder
  // listing `role` and `env` give `env`, `host`, `role`. Both inputs are copied before the
  // assignment to `value`, which destroys the object that `object` points to.
  std::set<std::string> all = keys;
  all.insert(placeholder->keys.begin(), placeholder->keys.end());
  boost::json::array filled;
  for (const auto& key : all) filled.emplace_back(boost::json::string(key));
  value = std::move(filled);
}

}  // namespace td::spec
