#include "td-vector/heartbeat.hpp"

#include "td-core/json_read.hpp"

namespace td::vector {

namespace {

// An optional text member: absent or null is nothing; another kind fails.
bool optional_text(const boost::json::object& o, std::string_view key,
                   std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool optional_sample(const boost::json::object& o, std::string_view key,
                     std::optional<Sample>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  const auto* value = v->get_object().if_contains("value");
  if (value == nullptr || !value->is_number()) return false;
  out = Sample{value->to_number<double>()};
  return true;
}

std::optional<Metric> read_metric(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  Metric m;
  const auto* name = o.if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  m.name = std::string(name->get_string());
  if (!optional_text(o, "namespace", m.namespace_) || !optional_text(o, "timestamp", m.timestamp))
    return std::nullopt;
  if (const auto* tags = o.if_contains("tags")) {
    if (!tags->is_object()) return std::nullopt;
    for (const auto& kv : tags->get_object()) {
      if (!kv.value().is_string()) return std::nullopt;
      m.tags.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
    }
  }
  if (!optional_sample(o, "counter", m.counter) || !optional_sample(o, "gauge", m.gauge))
    return std::nullopt;
  return m;
}

std::optional<Log> read_log(const boost::json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& o = value.get_object();
  Log log;
  if (const auto* message = o.if_contains("message")) {
    if (!message->is_string()) return std::nullopt;
    log.message = std::string(message->get_string());
  }
  if (!optional_text(o, "timestamp", log.timestamp) || !optional_text(o, "host", log.host))
    return std::nullopt;
  if (const auto* metadata = o.if_contains("metadata")) {
    if (!metadata->is_object()) return std::nullopt;
    if (const auto* level = metadata->get_object().if_contains("level")) {
      if (!level->is_string()) return std::nullopt;
      log.metadata.level = std::string(level->get_string());
    }
  }
  if (const auto* component = o.if_contains("vector");
      component != nullptr && !component->is_null()) {
    if (!component->is_object()) return std::nullopt;
    const auto& c = component->get_object();
    LogComponent lc;
    if (!optional_text(c, "component_id", lc.component_id) ||
        !optional_text(c, "component_kind", lc.component_kind) ||
        !optional_text(c, "component_type", lc.component_type))
      return std::nullopt;
    log.vector = std::move(lc);
  }
  if (const auto* error = o.if_contains("error"); error != nullptr && !error->is_null())
    log.error = *error;
  return log;
}

}  // namespace

td::Result<Event, std::string> read_vector_event(const boost::json::value& value) {
  if (auto metric = read_metric(value)) return Event(std::move(*metric));
  if (auto log = read_log(value)) return Event(std::move(*log));
  return std::unexpected("data did not match any variant of untagged enum Event");
}

td::Result<std::vector<Event>, std::string> read_vector_heartbeat_events(std::string_view body) {
  auto value = core::read_json(body);
  if (!value) return std::unexpected(value.error().message());
  if (!value->is_array()) return std::unexpected("expected a JSON array of events");
  std::vector<Event> events;
  events.reserve(value->get_array().size());
  for (const auto& element : value->get_array()) {
    auto event = read_vector_event(element);
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace td::vector
