/*
 * Turns the body of a heartbeat request into a list of metrics and logs. The body is parsed twice:
 * once into a JSON value, and once by a streaming scan that notes, per array element, which
 * watched members occur more than once. Elements and notes are then paired by index, and each
 * element is tried as a metric first and as a log second. The first element that fits neither ends
 * the reading, and the events gathered before it are dropped.
 */
#include "td-vector/heartbeat.hpp"

#include <array>
#include <set>

#include <boost/json/basic_parser_impl.hpp>

#include "td-core/json_read.hpp"

namespace td::vector {

namespace {

using KeySet = std::set<std::string, std::less<>>;

// Members that an event gives twice: its own ("name") and those of its
// record members ("counter.value"). A repeated member of a record refuses
// the reading that knows that member; the JSON value model keeps only
// one, so the body's text is scanned for them first.
class DuplicateScan {
 public:
  // The parser asks its handler for these limits; -1 converts to the largest size_t, so the scan
  // sets no bound of its own.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  // One set per element of the outer array, in order. Element i must match entry i, so scalars and
  // nested arrays get an entry too.
  std::vector<KeySet> per_event;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return begin(false); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_object_begin(boost::json::error_code&) { return begin(true); }
  bool on_object_end(std::size_t, boost::json::error_code&) { return end(); }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) {
    return true;
  }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) {
    return scalar();
  }
  // A key can arrive in pieces. The earlier ones come here and the last one goes to on_key, so
  // both append to key_.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    auto& top = stack_.back();
    // insert reports false for a key already seen: {"gauge": {"value": 1, "value": 2}} adds
    // "gauge.value" to the event's set.
    if (top.record && !top.keys.insert(key_).second) per_event.back().insert(top.prefix + key_);
    // The key is kept for begin(), which runs next if the value is a container. A moved-from
    // string has no specified content, hence the clear.
    top.last_key = std::move(key_);
    key_.clear();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) {
    return scalar();
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    return scalar();
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return scalar(); }
  bool on_bool(bool, boost::json::error_code&) { return scalar(); }
  bool on_null(boost::json::error_code&) { return scalar(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // One open array or object. Only a record frame has its keys checked; prefix is empty for the
  // event itself.
  struct Frame {
    bool record = false;
    std::string prefix;
    KeySet keys;
    std::string last_key;
  };

  // The stack depth before the push tells what is opening: at 1 only the outer array is open, so
  // this is an event; at 2 it is a member of an event. Objects such as tags and error stay plain
  // frames, so repeats inside them are not noted.
  bool begin(bool object) {
    Frame frame;
    if (stack_.size() == 1) {
      per_event.emplace_back();
      frame.record = object;
    } else if (stack_.size() == 2 && object && stack_.back().record) {
      static constexpr std::array<std::string_view, 4> kRecords = {"counter", "gauge", "metadata",
                                                                   "vector"};
      // This refers into the top frame, so it must not be used after the push_back below, which
      // may move the frames.
      const auto& key = stack_.back().last_key;
      if (std::find(kRecords.begin(), kRecords.end(), key) != kRecords.end()) {
        frame.record = true;
        frame.prefix = key + ".";
      }
    }
    stack_.push_back(std::move(frame));
    return true;
  }
  bool end() {
    stack_.pop_back();
    return true;
  }
  // Keeps the indexes aligned: in [1, {...}] the number takes entry 0 and the object entry 1.
  bool scalar() {
    if (stack_.size() == 1) per_event.emplace_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::string key_;
};

// Expects a body already known to be a JSON array, because the scan's own error code goes nowhere.
// The sets are moved out of the parser's handler, which dies with this call.
std::vector<KeySet> repeated_members(std::string_view body) {
  boost::json::basic_parser<DuplicateScan> parser(boost::json::parse_options{});
  boost::json::error_code ec;
  parser.write_some(false, body.data(), body.size(), ec);
  return std::move(parser.handler().per_event);
}

bool repeats_any(const KeySet& repeated, std::initializer_list<std::string_view> members) {
  for (auto m : members)
    if (repeated.contains(m)) return true;
  return false;
}

// An optional text member: absent or null is nothing; another kind fails.
bool optional_text(const boost::json::object& o, std::string_view key,
                   std::optional<std::string>& out) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// A sample that is present must be an object with a numeric "value": {"value": 12} gives 12.0,
// while {} and {"value": "1"} fail.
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

// Only name is required, and members the metric does not know are ignored. An empty result is no
// error yet: event_from goes on to try the log.
std::optional<Metric> read_metric(const boost::json::value& value, const KeySet& repeated) {
  if (!value.is_object() ||
      repeats_any(repeated, {"name", "namespace", "tags", "timestamp", "counter", "gauge",
                             "counter.value", "gauge.value"}))
    return std::nullopt;
  const auto& o = value.get_object();
  Metric m;
  const auto* name = o.if_contains("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  m.name = std::string(name->get_string());
  if (!optional_text(o, "namespace", m.namespace_) || !optional_text(o, "timestamp", m.timestamp))
    return std::nullopt;
  // Unlike the optional texts, tags may be absent but not null, and one value that is not a string
  // refuses the metric.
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

// No member is required, so {} reads as a log with all defaults.
std::optional<Log> read_log(const boost::json::value& value, const KeySet& repeated) {
  if (!value.is_object() ||
      repeats_any(repeated,
                  {"message", "timestamp", "metadata", "vector", "host", "error", "metadata.level",
                   "vector.component_id", "vector.component_kind", "vector.component_type"}))
    return std::nullopt;
  const auto& o = value.get_object();
  Log log;
  if (const auto* message = o.if_contains("message")) {
    if (!message->is_string()) return std::nullopt;
    log.message = std::string(message->get_string());
  }
  if (!optional_text(o, "timestamp", log.timestamp) || !optional_text(o, "host", log.host))
    return std::nullopt;
  // A null metadata refuses the log, whereas a null vector or error counts as absent.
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

// The metric must come first: {"name": "a"} also reads as an empty log, so the other order would
// turn metrics into logs.
td::Result<Event, std::string> event_from(const boost::json::value& value, const KeySet& repeated) {
  if (auto metric = read_metric(value, repeated)) return Event(std::move(*metric));
  if (auto log = read_log(value, repeated)) return Event(std::move(*log));
  return std::unexpected("data did not match any variant of untagged enum Event");
}

}  // namespace

td::Result<std::vector<Event>, std::string> read_vector_heartbeat_events(std::string_view body) {
  auto value = core::read_json(body);
  if (!value) return std::unexpected(value.error().message());
  if (!value->is_array()) return std::unexpected("expected a JSON array of events");
  const auto repeated = repeated_members(body);
  std::vector<Event> events;
  events.reserve(value->get_array().size());
  for (std::size_t i = 0; i < value->get_array().size(); ++i) {
    // If the scan has no entry for this index, the element is read as having no repeats.
    auto event = event_from(value->get_array()[i], i < repeated.size() ? repeated[i] : KeySet{});
    if (!event) return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace td::vector
