/*
 * Turns provider and model values into the JSON that the API answers, and converts a provider's
 * models to and from their stored JSON. Both forms carry the same model members under different
 * keys, `display_name` in answers and `displayName` in storage, so one cannot stand in for the
 * other. A boost::json object keeps insertion order, so the order of the assignments is the order
 * of the output bytes. Reading the stored form is all or nothing: the first bad element ends the
 * loop with nullopt.
 */
#include "td-core/api/assistant_providers.hpp"

#include <limits>

#include "td-core/enum_text.hpp"

namespace td::api {

namespace json = boost::json;

namespace {

// Gives null for an absent text, so the key stays in the object, unlike members assigned under an
// `if`.
json::value optional_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// A whole number of the signed 64-bit range, or null/absent as none.
bool read_int(const json::object& o, std::string_view key, std::optional<std::int64_t>& out) {
  const auto* v = o.if_contains(key);
  // An absent or null member succeeds and leaves `out` untouched, so the caller must pass it in
  // empty.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The bound is checked before the cast, which would otherwise turn a large value negative:
  // 9223372036854775807 passes, 9223372036854775808 is refused.
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return true;
  }
  // Doubles end here as well, even whole ones such as 8192.0.
  return false;
}

bool read_text(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

std::optional<ModelProtocol> protocol_of(std::string_view text) {
  const auto& texts = core::EnumText<ModelProtocol>::texts;
  // The position in `texts` is the enum value, so both must keep the same order: "responses" is
  // found at 2, which is ModelProtocol::responses.
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return static_cast<ModelProtocol>(i);
  return std::nullopt;
}

}  // namespace

json::object model_api_json(const ModelApi& m) {
  json::object o;
  o["id"] = m.id;
  if (m.display_name) o["display_name"] = *m.display_name;
  if (m.context_window) o["context_window"] = *m.context_window;
  if (m.max_output_tokens) o["max_output_tokens"] = *m.max_output_tokens;
  if (m.protocol) o["protocol"] = core::enum_text(*m.protocol);
  o["thinking"] = optional_text(m.thinking);
  if (m.images) o["images"] = true;
  return o;
}

json::object llm_provider_json(const LlmProvider& p) {
  json::object o;
  o["name"] = p.name;
  o["kind"] = core::enum_text(p.kind);
  o["base_url"] = p.base_url;
  o["api_key_set"] = p.api_key_set;
  json::array models;
  for (const auto& m : p.models) models.push_back(model_api_json(m));
  o["models"] = std::move(models);
  o["enabled"] = p.enabled;
  return o;
}

json::array llm_provider_list_json(const std::vector<LlmProvider>& providers) {
  json::array out;
  for (const auto& p : providers) out.push_back(llm_provider_json(p));
  return out;
}

json::object llm_model_json(const LlmModel& m) {
  json::object o;
  o["id"] = m.id;
  o["provider"] = m.provider;
  if (m.display_name) o["display_name"] = *m.display_name;
  if (m.context_window) o["context_window"] = *m.context_window;
  if (m.max_output_tokens) o["max_output_tokens"] = *m.max_output_tokens;
  o["thinking"] = optional_text(m.thinking);
  o["images"] = m.images;
  return o;
}

json::object models_json(const Models& models) {
  json::object o;
  if (models.default_model) o["default"] = *models.default_model;
  json::array items;
  for (const auto& m : models.items) items.push_back(llm_model_json(m));
  o["items"] = std::move(items);
  return o;
}

std::optional<std::vector<ModelApi>> read_stored_models(const json::value& stored) {
  const auto* list = stored.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<ModelApi> out;
  for (const auto& element : *list) {
    const auto* o = element.if_object();
    if (o == nullptr) return std::nullopt;
    ModelApi m;
    const auto* id = o->if_contains("id");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    m.id = std::string(id->get_string());
    if (!read_text(*o, "displayName", m.display_name) ||
        !read_int(*o, "contextWindow", m.context_window) ||
        !read_int(*o, "maxOutputTokens", m.max_output_tokens) ||
        !read_text(*o, "thinking", m.thinking))
      return std::nullopt;
    // Null counts as no protocol, but an unknown text refuses the whole list instead of being
    // dropped.
    if (const auto* p = o->if_contains("protocol"); p != nullptr && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      m.protocol = protocol_of(p->get_string());
      if (!m.protocol) return std::nullopt;
    }
    // Null is not let through here as it is for the other optional members: it is no bool, so it
    // refuses the list. Only an absent `images` means false.
    if (const auto* images = o->if_contains("images")) {
      if (!images->is_bool()) return std::nullopt;
      m.images = images->get_bool();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Writes what read_stored_models takes back: an `images` of false is left out and reads as false
// again, and a null `thinking` reads as none.
json::array models_to_stored_json(const std::vector<ModelApi>& models) {
  json::array out;
  for (const auto& m : models) {
    json::object o;
    o["id"] = m.id;
    if (m.display_name) o["displayName"] = *m.display_name;
    if (m.context_window) o["contextWindow"] = *m.context_window;
    if (m.max_output_tokens) o["maxOutputTokens"] = *m.max_output_tokens;
    if (m.protocol) o["protocol"] = core::enum_text(*m.protocol);
    o["thinking"] = optional_text(m.thinking);
    if (m.images) o["images"] = true;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace td::api
