/*
 * Finds the places in a rendered Alloy artifact where data can be tapped, adds a branch behind the
 * chosen ones, and decodes what that branch posts. One marker, taldrin_tap, joins the steps: the
 * branch stamps a point's position in session.selected onto its data, and the reader takes that
 * number off again to tell which point an event came from. Points are listed first, then selected
 * by pattern, then passed to the insertion in a session. Nothing is kept between calls, so the
 * order of ids in a session must not change while its data arrives.
 */
#include "td-alloy/tap.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "td-alloy-syntax/parse.hpp"
#include "td-alloy-syntax/write.hpp"
#include "td-alloy/render.hpp"
#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

namespace json = boost::json;

// Serves as the label of the shared blocks and as the name of the marker on the data. Several
// references below spell it out inside longer literals, so changing it means changing those as
// well.
constexpr std::string_view kTap = "taldrin_tap";
constexpr std::string_view kTapPointPrefix = "taldrin_tap_";
// Must match the type and label of the exporter block built in insert_alloy_tap_branch, or the
// branch would refer to a component that does not exist.
constexpr std::string_view kExporter = "otelcol.exporter.otlphttp.taldrin_tap.input";

AlloyValue reference_list(std::string_view dotted) {
  return AlloyValue::array({AlloyValue::reference(dotted)});
}

// Each name is a signal, such as "metrics", and becomes an attribute holding a list with the tap
// exporter as its only target.
AlloyBlock output_block(const std::vector<std::string>& names) {
  AlloyBlock out = AlloyBlock::make("output");
  for (const auto& n : names) out = std::move(out).with_attribute(n, reference_list(kExporter));
  return out;
}

// An OTLP attribute list as a table from key to the typed value's content.
json::object attribute_table(const json::value* list) {
  json::object out;
  const json::array* items = list != nullptr ? list->if_array() : nullptr;
  if (items == nullptr) return out;
  for (const auto& item : *items) {
    const auto* entry = item.if_object();
    if (entry == nullptr) continue;
    const auto* key = entry->if_contains("key");
    const auto* value = entry->if_contains("value");
    // The emptiness check must come before begin() is read below. Entries of the wrong shape are
    // skipped one by one, so a bad attribute does not cost the record its others.
    if (key == nullptr || !key->is_string() || value == nullptr || !value->is_object() ||
        value->get_object().empty()) {
      continue;
    }
    // Takes the first member whatever its type name: {"stringValue":"h"} gives "h" and
    // {"boolValue":true} gives true. With a repeated key the later value wins.
    out[key->get_string()] = value->get_object().begin()->value();
  }
  return out;
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

const json::array& list_member(const json::value& v, std::string_view key) {
  // Static because the function returns a reference: a missing or mistyped list must still refer
  // to something that outlives the call. Callers then simply loop zero times.
  static const json::array empty;
  const auto* m = member(v, key);
  return m != nullptr && m->is_array() ? m->get_array() : empty;
}

// A missing member becomes null, so events of one signal have the same basic keys whatever the
// sender left out.
json::value copied(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr ? *m : json::value(nullptr);
}

// Reads the marker from a JSON string or integer, as it may arrive in either form. "+7" gives 7;
// "-1", "2 ", an empty string, a fraction or a number beyond 64 bits gives nothing.
std::optional<std::uint64_t> tap_index(const json::value& v) {
  std::string text;
  if (const auto* s = v.if_string()) {
    text = *s;
  } else if (v.is_int64() || v.is_uint64()) {
    text = core::to_json_text(v);
  } else {
    return std::nullopt;
  }
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so it is removed first. A lone "+" then
  // fails the check for empty text.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

// Finishes one event and appends it, or drops it when no usable index is found. The resource table
// is taken by const reference because the other records under the same resource need it unchanged.
void emit(json::object event, json::object item_attributes, const json::object& resource,
          std::vector<AlloyTapEvent>& out) {
  std::optional<std::uint64_t> index;
  // A marker on the item beats the one on the resource, even when it is unreadable: an item marked
  // -1 under a resource marked 2 is dropped, not counted for 2. The value is read before erase
  // destroys it.
  if (auto it = item_attributes.find(kTap); it != item_attributes.end()) {
    index = tap_index(it->value());
    item_attributes.erase(it);
  } else if (const auto* r = resource.if_contains(kTap)) {
    index = tap_index(*r);
  }
  if (!index) return;
  item_attributes.erase("loki.attribute.labels");
  // The marker is bookkeeping of the tap, so it is left out of the resource shown. If nothing else
  // remains, the event gets no "resource" member, whereas "attributes" is present even when empty.
  json::object remaining;
  for (const auto& e : resource) {
    if (e.key() != kTap) remaining[e.key()] = e.value();
  }
  event["attributes"] = std::move(item_attributes);
  if (!remaining.empty()) event["resource"] = std::move(remaining);
  out.push_back(AlloyTapEvent{*index, std::move(event)});
}

}  // namespace

bool match_tap_pattern(std::string_view pattern, std::string_view id) {
  if (pattern.find('*') == std::string_view::npos) return pattern == id;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const auto star = pattern.find('*', from);
    // With no further star, the length computed from npos is larger than what is left, and substr
    // cuts it to the end. A pattern with a star therefore gives at least two pieces, possibly
    // empty ones.
    pieces.push_back(pattern.substr(from, star - from));
    if (star == std::string_view::npos) break;
    from = star + 1;
  }
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  // The length check keeps the first and last piece from sharing characters: "a*a" must not match
  // "a". It also keeps the subtraction below from wrapping around.
  if (id.size() < first.size() + last.size() || !id.starts_with(first) || !id.ends_with(last))
    return false;
  std::string_view middle = id.substr(first.size(), id.size() - first.size() - last.size());
  // Taking the leftmost hit leaves the most text for later pieces, so no backtracking is needed.
  // For "a*b*b*c" on "abc" the middle is "b"; the first piece uses it up and the second finds
  // nothing.
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    const auto at = middle.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces[i].size());
  }
  return true;
}

std::optional<AlloyTapPoint> read_alloy_tap_point(
    const AlloyBlock& block, const std::vector<std::pair<std::string, std::string>>& components) {
  // The first comment with the prefix decides; other comments on the block are passed over.
  for (const auto& comment : block.comments) {
    if (!comment.starts_with("tap point ")) continue;
    const std::string_view rest = std::string_view(comment).substr(10);
    // The signal is the last word and the component id is what stands before it: "tap point gone.x
    // metrics" gives gone.x and metrics. Without a space the whole rest is the id and the signal
    // stays empty.
    const auto space = rest.rfind(' ');
    AlloyTapPoint point;
    point.id = block.full_name();
    point.component_id = std::string(rest.substr(0, space));
    point.signal = space == std::string_view::npos ? "" : std::string(rest.substr(space + 1));
    // The type stays unset when the artifact holds no block with that id.
    for (const auto& [id, name] : components) {
      if (id == point.component_id) point.component_type = name;
    }
    return point;
  }
  return std::nullopt;
}

td::Result<std::vector<AlloyTapPoint>, std::string> list_alloy_tap_points(
    std::string_view artifact) {
  auto doc = parse_alloy_document(core::to_valid_utf8(artifact));
  if (!doc) return std::unexpected(doc.error().display());
  const auto blocks = alloy_user_body(*doc);
  // Collected from the whole body before any point is read, so a tap point can stand before or
  // after the component it names.
  std::vector<std::pair<std::string, std::string>> components;
  for (const AlloyBlock* b : blocks) components.emplace_back(b->full_name(), b->joined_name());
  std::vector<AlloyTapPoint> out;
  for (const AlloyBlock* b : blocks) {
    // The prefix alone is not enough: the mark blocks of an inserted branch start with it too.
    // They carry no "tap point " comment, so read_alloy_tap_point turns them away.
    if (!b->label || !b->label->starts_with(kTapPointPrefix)) continue;
    if (auto point = read_alloy_tap_point(*b, components)) out.push_back(std::move(*point));
  }
  return out;
}

td::Result<std::vector<std::string>, std::string> select_alloy_tap_points(
    const std::vector<AlloyTapPoint>& points, const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    // Tracked per pattern, so a mistyped pattern is reported even when others match. A component
    // with points for two signals contributes both ids.
    bool any = false;
    for (const auto& p : points) {
      if (!match_tap_pattern(pattern, p.component_id)) continue;
      out.push_back(p.id);
      any = true;
    }
    if (!any) {
      return std::unexpected(fmt::format(
          "{} names no component with a tap point (one that sends to a receiver or consumer)",
          pattern));
    }
  }
  // Two patterns can pick the same point, and std::unique removes only neighbouring duplicates, so
  // sorting has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void append_forward_target(std::vector<AlloyStatement>& body, std::string_view reference) {
  for (auto& s : body) {
    auto* a = std::get_if<AlloyAttribute>(&s.node);
    if (a == nullptr || a->name != "forward_to") continue;
    if (auto* list = std::get_if<AlloyValue::Array>(&a->value.v))
      list->push_back(AlloyValue::reference(reference));
    // Stops at the first forward_to even if its value is not a literal list; such a value is left
    // as it is and no second attribute is added.
    return;
  }
  body.push_back(AlloyStatement{AlloyAttribute{"forward_to", reference_list(reference)}});
}

// Parses the artifact, links each selected point to a mark block of its own, adds the shared
// receivers and exporter, and renders the tree again. Existing targets of a point stay in its
// list, so its data keeps flowing where it went before.
td::Result<std::string, std::string> insert_alloy_tap_branch(std::string_view artifact,
                                                             const AlloyTapSession& session) {
  auto doc = parse_alloy_document(core::to_valid_utf8(artifact));
  if (!doc) return std::unexpected(doc.error().display());
  AlloyBlock* declare = nullptr;
  for (auto& s : doc->body) {
    auto* b = std::get_if<AlloyBlock>(&s.node);
    if (b != nullptr && b->joined_name() == "declare" && b->label == kAlloyOwnPrefix) {
      declare = b;
      break;
    }
  }
  if (declare == nullptr) return std::unexpected(std::string("no module-owned declare"));

  // New blocks are gathered here and appended at the end. Adding them to declare->body inside the
  // loop could move its elements and leave `point` dangling.
  std::vector<AlloyBlock> added;
  bool prometheus = false;
  bool loki = false;
  for (std::size_t i = 0; i < session.selected.size(); ++i) {
    AlloyBlock* point = nullptr;
    for (auto& s : declare->body) {
      auto* b = std::get_if<AlloyBlock>(&s.node);
      if (b != nullptr && b->full_name() == session.selected[i]) {
        point = b;
        break;
      }
    }
    // An id that is no longer in the artifact is skipped without shifting the rest: if the second
    // of four is gone, the others still use 0, 2 and 3, their positions in session.selected.
    if (point == nullptr) continue;
    const std::string mark = fmt::format("{}_mark_{}", kTap, i);
    const std::string index = fmt::format("{}", i);
    const std::string name = point->joined_name();
    if (name == "loki.relabel") {
      append_forward_target(point->body, fmt::format("loki.process.{}.receiver", mark));
      // Log lines get the index as a static label, then pass through the one Loki receiver that
      // the marks share on their way to the exporter.
      added.push_back(
          AlloyBlock::make("loki.process", mark)
              .with_attribute("forward_to",
                              reference_list("otelcol.receiver.loki.taldrin_tap.receiver"))
              .with_block(AlloyBlock::make("stage.static_labels")
                              .with_attribute("values",
                                              AlloyValue::object({{std::string(kTap),
                                                                   AlloyValue::string(index)}}))));
      loki = true;
    } else if (name == "prometheus.relabel") {
      append_forward_target(point->body, fmt::format("prometheus.relabel.{}.receiver", mark));
      // The rule names no source labels, so the default pattern matches and the replacement is
      // written to each sample that passes.
      added.push_back(
          AlloyBlock::make("prometheus.relabel", mark)
              .with_attribute("forward_to",
                              reference_list("otelcol.receiver.prometheus.taldrin_tap.receiver"))
              .with_block(AlloyBlock::make("rule")
                              .with_attribute("target_label", AlloyValue::string(std::string(kTap)))
                              .with_attribute("replacement", AlloyValue::string(index))
                              .with_attribute("action", AlloyValue::string("replace"))));
      prometheus = true;
    } else if (name == "otelcol.processor.filter") {
      // Remembers which signals the point puts out, so the mark block offers an output for the
      // same ones. Unlike the other two kinds, it sends straight to the exporter with no receiver
      // in between.
      std::vector<std::string> names;
      for (auto& s : point->body) {
        auto* output = std::get_if<AlloyBlock>(&s.node);
        if (output == nullptr || output->joined_name() != "output") continue;
        for (auto& inner : output->body) {
          auto* a = std::get_if<AlloyAttribute>(&inner.node);
          auto* list = a != nullptr ? std::get_if<AlloyValue::Array>(&a->value.v) : nullptr;
          if (list == nullptr) continue;
          list->push_back(
              AlloyValue::reference(fmt::format("otelcol.processor.attributes.{}.input", mark)));
          names.push_back(a->name);
        }
        break;
      }
      added.push_back(
          AlloyBlock::make("otelcol.processor.attributes", mark)
              .with_block(AlloyBlock::make("action")
                              .with_attribute("key", AlloyValue::string(std::string(kTap)))
                              .with_attribute("value", AlloyValue::string(index))
                              .with_attribute("action", AlloyValue::string("upsert")))
              .with_block(output_block(names)));
    }
  }
  // Several marks may feed this receiver, so it is added once after the loop, and only when a mark
  // needs it.
  if (prometheus) {
    added.push_back(AlloyBlock::make("otelcol.receiver.prometheus", std::string(kTap))
                        .with_block(output_block({"metrics"})));
  }
  if (loki) {
    added.push_back(AlloyBlock::make("otelcol.receiver.loki", std::string(kTap))
                        .with_block(output_block({"logs"})));
  }

  std::string_view base = session.agent_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The header holds the token placeholder, not a token, so the returned artifact must still go
  // through the fill for its agent.
  AlloyBlock client =
      AlloyBlock::make("client")
          .with_attribute("endpoint", AlloyValue::string(fmt::format("{}/agent/v1/alloy/tap/{}",
                                                                     base, session.session_id)))
          .with_attribute(
              "headers",
              AlloyValue::object({{"Authorization", AlloyValue::string(fmt::format(
                                                        "Bearer {}", kAlloyTokenPlaceholder))}}));
  // The certificate path alone decides whether the tls block is written; the struct expects the
  // key path to be set with it.
  if (session.cert_file) {
    client = std::move(client).with_block(
        AlloyBlock::make("tls")
            .with_attribute("cert_file", AlloyValue::string(*session.cert_file))
            .with_attribute("key_file", AlloyValue::string(session.key_file.value_or(""))));
  }
  // JSON encoding is needed because parse_alloy_tap_otlp reads a JSON body, while OTLP over HTTP
  // normally sends protobuf. With retries off and a bounded queue, tap data is lost rather than
  // piled up when the server cannot take it.
  AlloyBlock exporter =
      AlloyBlock::make("otelcol.exporter.otlphttp", std::string(kTap))
          .with_attribute("encoding", AlloyValue::string("json"))
          .with_block(std::move(client))
          .with_block(AlloyBlock::make("retry_on_failure")
                          .with_attribute("enabled", AlloyValue::boolean(false)))
          .with_block(AlloyBlock::make("sending_queue")
                          .with_attribute("queue_size", AlloyValue::number("100")));
  exporter.comments.push_back(fmt::format("Tap {} (agents/alloy.md §12).", session.session_id));
  added.push_back(std::move(exporter));

  for (auto& b : added) declare->body.push_back(AlloyStatement{std::move(b)});
  return render_alloy_document(*doc);
}

// Logs, traces and metrics share the nesting of resource, scope and item, so one walk serves them
// with different key names. Metrics go one level deeper, to the data points. An unknown signal
// gives an empty result.
std::vector<AlloyTapEvent> parse_alloy_tap_otlp(std::string_view signal, const json::value& body) {
  std::vector<AlloyTapEvent> out;
  std::string_view resources_key, scopes_key, items_key;
  if (signal == "logs") {
    resources_key = "resourceLogs", scopes_key = "scopeLogs", items_key = "logRecords";
  } else if (signal == "traces") {
    resources_key = "resourceSpans", scopes_key = "scopeSpans", items_key = "spans";
  } else if (signal == "metrics") {
    resources_key = "resourceMetrics", scopes_key = "scopeMetrics", items_key = "metrics";
  } else {
    return out;
  }
  for (const auto& resource : list_member(body, resources_key)) {
    const json::value* res = member(resource, "resource");
    const json::object resource_attributes =
        attribute_table(res != nullptr ? member(*res, "attributes") : nullptr);
    for (const auto& scope : list_member(resource, scopes_key)) {
      for (const auto& item : list_member(scope, items_key)) {
        if (signal == "logs") {
          json::object event;
          const json::value* b = member(item, "body");
          event["body"] = b != nullptr && b->is_object() && !b->get_object().empty()
                              ? b->get_object().begin()->value()
                              : json::value(nullptr);
          event["timeUnixNano"] = copied(item, "timeUnixNano");
          event["severityText"] = copied(item, "severityText");
          emit(std::move(event), attribute_table(member(item, "attributes")), resource_attributes,
               out);
        } else if (signal == "traces") {
          json::object event;
          for (std::string_view f :
               {"name", "kind", "traceId", "spanId", "startTimeUnixNano", "endTimeUnixNano"})
            event[f] = copied(item, f);
          emit(std::move(event), attribute_table(member(item, "attributes")), resource_attributes,
               out);
        } else {
          // The order matters, as only the first type present is read: a metric with both "gauge"
          // and "sum" yields its gauge points alone.
          for (std::string_view type :
               {"gauge", "sum", "histogram", "summary", "exponentialHistogram"}) {
            const json::value* data = member(item, type);
            if (data == nullptr) continue;
            for (const auto& point : list_member(*data, "dataPoints")) {
              json::object event;
              event["name"] = copied(item, "name");
              event["type"] = type;
              // Number points carry asDouble or asInt, while histogram and summary points fall
              // back to their sum. The value is copied in its JSON form, so an asInt of "1"
              // remains a string.
              const json::value* value = member(point, "asDouble");
              if (value == nullptr) value = member(point, "asInt");
              if (value == nullptr) value = member(point, "sum");
              event["value"] = value != nullptr ? *value : json::value(nullptr);
              event["timeUnixNano"] = copied(point, "timeUnixNano");
              emit(std::move(event), attribute_table(member(point, "attributes")),
                   resource_attributes, out);
            }
            break;
          }
        }
      }
    }
  }
  return out;
}

}  // namespace td::alloy
