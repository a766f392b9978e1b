/*
 * Rewrites a plugin's JSON schema into one common shape, with x-td-* members that carry display
 * and reference hints. normalize_plugin_schema picks the path by agent kind, and
 * finish_plugin_schema then stamps the result. The Telegraf, Alloy and Logstash paths annotate a
 * copy recursively; the Vector path first expands $ref and combinators through resolve_schema_refs
 * and normalize_schema_node, which call each other and share a chain of open references. Input
 * schemas stay untouched. Adding or removing a member can invalidate pointers and iterators into a
 * Boost.JSON object, so values are copied or moved out before such a change.
 */
#include "td-bundle/normalize.hpp"

#include <array>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace td::bundle {

namespace json = boost::json;

namespace {

// --- the three object operations ------------------------------------------------

// Removes the member; the object's last member moves into its place.
std::optional<json::value> take_out(json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // The value has to leave the object before erase, which destroys the member that holds it.
  json::value v = std::move(it->value());
  o.erase(it);
  return v;
}

// A key that is present keeps its position and gets the new value; a new key goes to the end. Code
// that takes a member out and then sets it again therefore moves it to the end of the object,
// which shows in the order of the serialized JSON.
void set(json::object& o, std::string_view key, json::value v) {
  o.insert_or_assign(key, std::move(v));
}

// Gives precedence to what the object already holds. The merging code relies on this: the first
// writer of a key wins, so the order of calls decides which value survives.
void put_if_absent(json::object& o, std::string_view key, json::value v) {
  if (!o.contains(key)) o.emplace(key, std::move(v));
}

json::object empty_object_schema() {
  json::object o;
  o.emplace("type", "object");
  o.emplace("properties", json::object());
  return o;
}

// A null result covers two situations, a missing key and a value that is not an object, so callers
// can skip both with one test.
json::object* member_object(json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_object();
}

const json::object* member_object(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : it->value().if_object();
}

bool member_is_string(const json::object& o, std::string_view key, std::string_view text) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  const auto* s = it->value().if_string();
  return s != nullptr && *s == text;
}

// $schema is overwritten even when the plugin brought its own, while type and properties are
// filled in only where missing. A value that is not an object passes through unchanged, so callers
// that need an object must replace it beforehand.
void finish_plugin_schema(json::value& v) {
  auto* o = v.if_object();
  if (o == nullptr) return;
  set(*o, "$schema", json::string(kJsonSchemaDraft2020));
  put_if_absent(*o, "type", "object");
  put_if_absent(*o, "properties", json::object());
}

// Rebuilds "properties" (each value through f), then "items" and
// "additionalProperties" (an object through f, anything else as it is).
template <class F>
void walk_nested(json::object& m, F&& f) {
  // A "properties" value that is not an object is taken out and not put back. For an object, the
  // members keep their relative order, because they are emplaced one by one into a new object.
  if (auto props = take_out(m, "properties")) {
    if (auto* po = props->if_object()) {
      json::object rebuilt;
      rebuilt.reserve(po->size());
      for (const auto& kv : *po) rebuilt.emplace(kv.key(), f(kv.value()));
      set(m, "properties", std::move(rebuilt));
    }
  }
  for (std::string_view key : {std::string_view("items"), std::string_view("additionalProperties")}) {
    if (auto v = take_out(m, key)) set(m, key, v->is_object() ? f(*v) : std::move(*v));
  }
}

// --- Alloy -----------------------------------------------------------------------

bool is_expr_ref(const json::value& v) {
  const auto* o = v.if_object();
  return o != nullptr && member_is_string(*o, "$ref", "#/$defs/expr");
}

// Both a bare capsule and a list of capsules match, by prefix alone: "capsule(x)" and
// "list(capsule(x))" do, "map(capsule(x))" does not.
bool is_capsule_type(std::string_view t) {
  return t.starts_with("capsule(") || t.starts_with("list(capsule(");
}

// Annotation recognizes an expression by the text of its $ref and does not look the definition up,
// so "expr" can go afterwards. Other definitions stay, and $defs itself is removed only once it is
// empty.
void clean_alloy_expr_definition(json::value& v) {
  auto* o = v.if_object();
  if (o == nullptr) return;
  auto* defs = member_object(*o, "$defs");
  if (defs == nullptr) return;
  take_out(*defs, "expr");
  if (defs->empty()) take_out(*o, "$defs");
}

// --- Telegraf --------------------------------------------------------------------

struct TelegrafOption {
  // The group decides which x-td-group an option gets and which entry of the group list appears.
  // parser_ref marks the option whose value names a data format; advanced puts the option in the
  // advanced tier.
  enum Group { parsing, timing, filtering } group;
  bool advanced;
  bool parser_ref;
};

// Names match exactly, and a name found in neither table nor in the two parsing cases gives no
// result, which leaves the option without a group. The declared size of each table must equal its
// number of names: a spare slot would be an empty string_view and would match an option with an
// empty name.
std::optional<TelegrafOption> telegraf_option(std::string_view name) {
  static constexpr std::array<std::string_view, 19> timing = {
      "interval",         "precision",          "delay",
      "grace",            "alias",              "order",
      "period",           "labels",             "flush_jitter",
      "round_interval",   "flush_interval",     "drop_original",
      "metric_version",   "metric_batch_size",  "metric_buffer_limit",
      "log_level",        "collection_jitter",  "collection_offset",
      "startup_error_behavior"};
  static constexpr std::array<std::string_view, 19> filtering = {
      "name_override", "name_prefix",        "name_suffix",        "tags",
      "namepass",      "namedrop",           "namepass_separator", "namedrop_separator",
      "fieldpass",     "fielddrop",          "fieldinclude",       "fieldexclude",
      "pass",          "drop",               "tagpass",            "tagdrop",
      "taginclude",    "tagexclude",         "metricpass"};
  if (name == "data_format") return TelegrafOption{TelegrafOption::parsing, false, true};
  if (name == "influx_parser_type") return TelegrafOption{TelegrafOption::parsing, true, false};
  for (auto n : timing)
    if (n == name) return TelegrafOption{TelegrafOption::timing, true, false};
  for (auto n : filtering)
    if (n == name) return TelegrafOption{TelegrafOption::filtering, true, false};
  return std::nullopt;
}

// Without a description the member is left out entirely, not written as null.
json::object group_record(std::string_view id, std::string_view title,
                          std::optional<std::string_view> description, bool open) {
  json::object g;
  g.emplace("id", id);
  g.emplace("title", title);
  if (description) g.emplace("description", *description);
  g.emplace("default_open", open);
  return g;
}

// --- Elastic Agent ---------------------------------------------------------------

json::object data_stream_options() {
  json::object type;
  type.emplace("type", "string");
  type.emplace("enum", json::array{"logs", "metrics", "traces", "synthetics"});
  type.emplace("x-td-label", "Type");
  json::object dataset;
  dataset.emplace("type", "string");
  dataset.emplace("x-td-label", "Dataset");
  json::object ns;
  ns.emplace("type", "string");
  ns.emplace("default", "default");
  ns.emplace("x-td-label", "Namespace");
  json::object o;
  o.emplace("type", std::move(type));
  o.emplace("dataset", std::move(dataset));
  o.emplace("namespace", std::move(ns));
  return o;
}

json::object object_items() {
  json::object o;
  o.emplace("type", "object");
  return o;
}

// These are stand-alone options for an input whose own schema describes none. The type is fixed to
// the plugin name with const and hidden, so it is carried along without being offered for editing.
// The options are assembled first and emplaced at the end, and that final sequence sets the order
// of the properties.
json::object input_schema_options(std::string_view plugin) {
  json::object type;
  type.emplace("type", "string");
  type.emplace("const", plugin);
  type.emplace("x-td-hidden", true);

  json::object id;
  id.emplace("type", "string");
  id.emplace("minLength", std::uint64_t{1});
  id.emplace("x-td-label", "Input ID");
  id.emplace("x-td-group", "general");
  id.emplace("x-td-tier", "common");
  id.emplace("description", "Unique identifier for this input within the policy.");

  json::object use_output;
  use_output.emplace("type", "string");
  use_output.emplace("minLength", std::uint64_t{1});
  use_output.emplace("x-td-label", "Output Route");
  use_output.emplace("x-td-ref", "route");
  use_output.emplace("x-td-group", "routing");
  use_output.emplace("x-td-tier", "common");
  use_output.emplace("description", "Named output route that receives events from this input.");

  json::object data_stream;
  data_stream.emplace("type", "object");
  data_stream.emplace("x-td-label", "Data Stream");
  data_stream.emplace("x-td-group", "routing");
  data_stream.emplace("x-td-tier", "common");
  data_stream.emplace("description", "Target Elastic data stream metadata.");
  data_stream.emplace("properties", data_stream_options());

  json::object stream_id;
  stream_id.emplace("type", "string");
  stream_id.emplace("minLength", std::uint64_t{1});
  stream_id.emplace("x-td-label", "Stream ID");
  json::object stream_data_stream;
  stream_data_stream.emplace("type", "object");
  stream_data_stream.emplace("x-td-label", "Data Stream");
  stream_data_stream.emplace("properties", data_stream_options());
  json::object stream_processors;
  stream_processors.emplace("type", "array");
  stream_processors.emplace("items", object_items());
  stream_processors.emplace("x-td-label", "Processors");
  stream_processors.emplace("x-td-tier", "advanced");
  json::object stream_props;
  stream_props.emplace("id", std::move(stream_id));
  stream_props.emplace("data_stream", std::move(stream_data_stream));
  stream_props.emplace("processors", std::move(stream_processors));
  json::object stream;
  stream.emplace("type", "object");
  // Stream settings that are specific to an input are not known here, so members beyond id,
  // data_stream and processors are admitted.
  stream.emplace("additionalProperties", true);
  stream.emplace("properties", std::move(stream_props));

  json::object streams;
  streams.emplace("type", "array");
  streams.emplace("x-td-label", "Streams");
  streams.emplace("x-td-group", "streams");
  streams.emplace("x-td-tier", "essential");
  streams.emplace("description", "Data streams collected by this input.");
  streams.emplace("items", std::move(stream));

  json::object processors;
  processors.emplace("type", "array");
  processors.emplace("items", object_items());
  processors.emplace("x-td-label", "Processors");
  processors.emplace("x-td-group", "processing");
  processors.emplace("x-td-tier", "advanced");
  processors.emplace("description", "Processors applied to all events from this input.");

  json::object o;
  o.emplace("type", std::move(type));
  o.emplace("id", std::move(id));
  o.emplace("use_output", std::move(use_output));
  o.emplace("data_stream", std::move(data_stream));
  o.emplace("streams", std::move(streams));
  o.emplace("processors", std::move(processors));
  return o;
}

// --- references ------------------------------------------------------------------

constexpr unsigned kMaxRefDepth = 10;

// Two passes are needed because a result of the first must not be read as an escape again. "~01"
// has no "~1" in it, so the first pass leaves it alone and the second yields "~1". In the opposite
// order "~01" would become "~1" and then "/", a different key. A lone "~" is kept as it is.
std::string unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // "~1" becomes "/" first, then "~0" becomes "~".
  std::string step;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step.push_back('/');
      ++i;
    } else {
      step.push_back(token[i]);
    }
  }
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out.push_back('~');
      ++i;
    } else {
      out.push_back(step[i]);
    }
  }
  return out;
}

// Accepts "0" and "12" but not "", "01", "-" or "+1". The limit of 18 digits keeps the value below
// 10^18, so the multiplication cannot overflow a 64-bit size_t. The output is written on success
// only.
bool array_index(std::string_view token, std::size_t& out) {
  if (token.empty() || token.size() > 18) return false;
  if (token.size() > 1 && token[0] == '0') return false;
  std::size_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

// The fragment is the part after "#". An empty one means the whole document, and one that does not
// start with "/" resolves to nothing. The returned pointer refers into the document, so it is
// valid only while the document lives and is not changed.
const json::value* json_pointer(std::string_view fragment, const json::value& document) {
  if (fragment.empty()) return &document;
  if (fragment.front() != '/') return nullptr;
  const json::value* at = &document;
  std::size_t start = 1;
  while (true) {
    std::size_t end = fragment.find('/', start);
    // Splitting comes before unescaping, otherwise an escaped slash would cut a key in two:
    // "/$defs/a~1b" gives the tokens "$defs" and "a~1b", and the second then becomes the key
    // "a/b". A trailing slash gives an empty token, which looks for an empty key.
    std::string token = unescape_token(
        fragment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (const auto* o = at->if_object()) {
      auto it = o->find(token);
      if (it == o->end()) return nullptr;
      at = &it->value();
    } else if (const auto* a = at->if_array()) {
      std::size_t i = 0;
      if (!array_index(token, i) || i >= a->size()) return nullptr;
      at = &(*a)[i];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    start = end + 1;
  }
}

const json::value* whole_name_definition(std::string_view fragment, std::string_view prefix,
                                         std::string_view member, const json::value& document) {
  if (fragment.size() < prefix.size() || !fragment.starts_with(prefix)) return nullptr;
  // Everything after the prefix is taken as one key, slashes included. "/definitions/a/b" thus
  // finds a definition named "a/b", which the ordinary pointer walk would split into "a" and then
  // "b".
  std::string name = unescape_token(fragment.substr(prefix.size()));
  const auto* o = document.if_object();
  if (o == nullptr) return nullptr;
  const auto* defs = member_object(*o, member);
  if (defs == nullptr) return nullptr;
  auto it = defs->find(name);
  return it == defs->end() ? nullptr : &it->value();
}

json::object normalize_schema_node(json::object m, const json::value& root,
                                   const json::value* shared, unsigned depth,
                                   std::set<std::string>& chain);

json::value resolve_at(const json::value& node, const json::value& root, const json::value* shared,
                       unsigned depth, std::set<std::string>& chain) {
  return resolve_schema_refs(node, root, shared, depth, chain);
}

// The order of the two documents is the precedence: when both define the fragment, the first one
// wins. Either may be null and is then skipped.
const json::value* lookup(std::string_view fragment, const json::value* first,
                          const json::value* second) {
  if (first)
    if (const auto* t = find_schema_ref_target(fragment, *first)) return t;
  if (second)
    if (const auto* t = find_schema_ref_target(fragment, *second)) return t;
  return nullptr;
}

// The constant an entry of a "oneOf" stands for.
std::optional<json::value> one_of_constant(const json::value& entry) {
  const auto* o = entry.if_object();
  if (o == nullptr) return std::nullopt;
  // const is preferred over enum, and an enum counts only with exactly one value. {"enum":["a"]}
  // yields "a", while {"enum":["a","b"]} yields nothing.
  if (auto it = o->find("const"); it != o->end()) return it->value();
  if (auto it = o->find("enum"); it != o->end()) {
    if (const auto* a = it->value().if_array(); a != nullptr && a->size() == 1) return (*a)[0];
  }
  return std::nullopt;
}

bool is_null_typed(const json::value& v) {
  const auto* o = v.if_object();
  return o != nullptr && member_is_string(*o, "type", "null");
}

// Works on its own copy of the node and expands children through resolve at depth + 1. The steps
// build on one another: allOf may add properties that the second step then walks. Keywords taken
// out with an unexpected kind, such as an allOf that is not an array, are not restored.
json::object normalize_schema_node(json::object m, const json::value& root,
                                   const json::value* shared, unsigned depth,
                                   std::set<std::string>& chain) {
  auto resolve = [&](const json::value& v) { return resolve_at(v, root, shared, depth + 1, chain); };

  // 1. allOf
  if (auto all_of = take_out(m, "allOf")) {
    if (const auto* members = all_of->if_array()) {
      // The node's own properties start the merge, so they win over those of the members, and an
      // earlier member wins over a later one. A node with property p of type string keeps it even
      // if a member declares p as integer.
      json::object merged;
      if (auto props = take_out(m, "properties"))
        if (auto* po = props->if_object()) merged = std::move(*po);
      json::array required;
      std::set<std::string> seen;
      if (auto req = take_out(m, "required")) {
        // Non-string entries are dropped. The set remembers names already listed, so a name
        // required by both the node and a member appears once, in the place where it was first
        // met.
        if (const auto* ra = req->if_array()) {
          for (const auto& r : *ra) {
            if (const auto* s = r.if_string()) {
              required.emplace_back(*s);
              seen.emplace(s->data(), s->size());
            }
          }
        }
      }
      // Beyond properties and required, these are the member keywords that carry over, each only
      // where the node lacks it. Other keywords of a member, such as minLength, do not reach the
      // result.
      static constexpr std::array<std::string_view, 8> kept = {
          "type", "enum", "title", "const", "items", "default", "description",
          "additionalProperties"};
      for (const auto& member : *members) {
        json::value x = resolve(member);
        auto* xo = x.if_object();
        if (xo == nullptr) continue;
        if (auto props = take_out(*xo, "properties"))
          if (auto* po = props->if_object())
            for (auto& kv : *po) put_if_absent(merged, kv.key(), std::move(kv.value()));
        if (auto req = take_out(*xo, "required")) {
          if (const auto* ra = req->if_array()) {
            for (const auto& r : *ra) {
              const auto* s = r.if_string();
              if (s != nullptr && seen.emplace(s->data(), s->size()).second)
                required.emplace_back(*s);
            }
          }
        }
        for (auto& kv : *xo) {
          for (auto k : kept) {
            if (kv.key() == k) {
              put_if_absent(m, k, std::move(kv.value()));
              break;
            }
          }
        }
      }
      // The node's own properties were taken out above, so they must be written back here. Having
      // properties also forces the type to "object", over whatever the node or a member said.
      if (!merged.empty()) {
        set(m, "type", "object");
        set(m, "properties", std::move(merged));
      }
      if (!required.empty()) set(m, "required", std::move(required));
    }
  }

  // 2. properties
  if (auto props = take_out(m, "properties")) {
    if (const auto* po = props->if_object()) {
      json::object rebuilt;
      rebuilt.reserve(po->size());
      for (const auto& kv : *po) rebuilt.emplace(kv.key(), resolve(kv.value()));
      set(m, "properties", std::move(rebuilt));
    }
  }

  // 3, 4. items, additionalProperties
  for (std::string_view key : {std::string_view("items"), std::string_view("additionalProperties")}) {
    if (auto v = take_out(m, key)) set(m, key, v->is_object() ? resolve(*v) : std::move(*v));
  }

  // 5. oneOf, then anyOf
  for (std::string_view key : {std::string_view("oneOf"), std::string_view("anyOf")}) {
    auto combinator = take_out(m, key);
    if (!combinator) continue;
    const auto* entries = combinator->if_array();
    if (entries == nullptr) continue;
    json::array resolved;
    resolved.reserve(entries->size());
    for (const auto& e : *entries) resolved.push_back(resolve(e));

    // The inequality demands that exactly one of the two entries is the null type; two null
    // entries fall through. The other entry is folded into the node without replacing its members:
    // a node with description "d" and anyOf of a string and null becomes a plain string that keeps
    // "d". That null was allowed is not recorded.
    if (resolved.size() == 2 && (is_null_typed(resolved[0]) != is_null_typed(resolved[1]))) {
      const json::value& other = is_null_typed(resolved[0]) ? resolved[1] : resolved[0];
      if (const auto* oo = other.if_object())
        for (const auto& kv : *oo) put_if_absent(m, kv.key(), kv.value());
      continue;
    }
    // A oneOf whose entries all stand for constants becomes an enum.
    // [{"const":"gzip","title":"Gzip"},{"const":"none"}] gives the enum ["gzip","none"] and the
    // labels {"gzip":"Gzip"}. A single entry without a constant stops the conversion and the whole
    // oneOf is stored with its entries resolved.
    if (key == "oneOf" && !resolved.empty()) {
      json::array values;
      json::object labels;
      json::object descriptions;
      bool converted = true;
      bool all_strings = true;
      for (const auto& e : resolved) {
        auto c = one_of_constant(e);
        if (!c) {
          converted = false;
          break;
        }
        // Titles and descriptions are keyed by the constant, which works for strings alone because
        // JSON member names are strings. They must be stored before the constant is moved into the
        // list, since s points into it.
        if (const auto* s = c->if_string()) {
          const auto& eo = e.get_object();
          if (auto it = eo.find("title"); it != eo.end() && it->value().is_string())
            set(labels, *s, it->value());
          if (auto it = eo.find("description"); it != eo.end() && it->value().is_string())
            set(descriptions, *s, it->value());
        } else {
          all_strings = false;
        }
        values.push_back(std::move(*c));
      }
      if (converted) {
        // The type is stated only when every constant is a string and the node has no type yet; a
        // mixed or numeric list leaves it open.
        if (all_strings) put_if_absent(m, "type", "string");
        set(m, "enum", std::move(values));
        if (!labels.empty()) set(m, "x-td-enum-labels", std::move(labels));
        if (!descriptions.empty()) set(m, "x-td-enum-descriptions", std::move(descriptions));
        continue;
      }
    }
    set(m, key, std::move(resolved));
  }

  // 6. nullable type list
  collapse_nullable_type(m);
  return m;
}

}  // namespace

// --- equality --------------------------------------------------------------------

bool schema_values_equal(const json::value& a, const json::value& b) {
  auto integer = [](const json::value& v) { return v.is_int64() || v.is_uint64(); };
  if (integer(a) && integer(b)) {
    // Compares integers across signed and unsigned storage. A signed 1 and an unsigned 1 both
    // become {false, 1} and are equal. A signed -1 casts to 18446744073709551615, but its flag is
    // true, so it differs from the unsigned number with the same bits. Integers and doubles stay
    // different kinds, so 1 does not equal 1.0.
    auto as_pair = [](const json::value& v) -> std::pair<bool, std::uint64_t> {
      if (v.is_uint64()) return {false, v.get_uint64()};
      std::int64_t i = v.get_int64();
      return {i < 0, static_cast<std::uint64_t>(i)};
    };
    return as_pair(a) == as_pair(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::double_: return a.get_double() == b.get_double();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!schema_values_equal(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Equal sizes plus a match for every key of one side are enough, because keys within an
      // object are unique. Member order does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !schema_values_equal(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

// --- Alloy -----------------------------------------------------------------------

json::value annotate_alloy_schema(const json::value& v) {
  const auto* vo = v.if_object();
  if (vo == nullptr) return v;
  json::object m = *vo;

  // The expression union: a plain schema or a reference to the expression
  // definition.
  if (auto it = m.find("anyOf"); it != m.end()) {
    const auto* a = it->value().if_array();
    // The union must have exactly two entries. If both are expression references there is no plain
    // schema to keep, and the union stays as it is.
    if (a != nullptr && a->size() == 2 && (is_expr_ref((*a)[0]) || is_expr_ref((*a)[1]))) {
      const json::value* plain = !is_expr_ref((*a)[0]) ? &(*a)[0]
                                 : !is_expr_ref((*a)[1]) ? &(*a)[1]
                                                         : nullptr;
      if (plain != nullptr) {
        // The plain schema lives inside the anyOf that the next line removes, so it is copied
        // first. It is annotated before the merge, and the outer node's own members, such as its
        // description, take precedence over it.
        json::value o = *plain;
        take_out(m, "anyOf");
        json::value annotated = annotate_alloy_schema(o);
        if (const auto* ao = annotated.if_object())
          for (const auto& kv : *ao) put_if_absent(m, kv.key(), kv.value());
        set(m, "x-td-alloy-expr", true);
      }
    }
  }
  if (auto it = m.find("x-alloy-type"); it != m.end()) {
    if (const auto* s = it->value().if_string()) {
      // A copy is needed because set may relocate the members of m and leave s dangling before the
      // type text is stored.
      std::string t(s->data(), s->size());
      if (t == "secret") {
        set(m, "x-td-widget", "secret");
      } else if (is_capsule_type(t)) {
        set(m, "x-td-ref", "alloy-export");
        set(m, "x-td-alloy-target-type", json::string(t));
        set(m, "x-td-alloy-expr", true);
      }
    }
  }
  if (auto it = m.find("x-alloy-block"); it != m.end() && it->value().is_bool() && it->value().get_bool()) {
    bool single = false;
    // The number 1 may be held as a signed or an unsigned integer, so both are tested. Without
    // maxItems, or with another limit, the block counts as repeatable.
    if (auto mi = m.find("maxItems"); mi != m.end()) {
      const auto& n = mi->value();
      single = (n.is_int64() && n.get_int64() == 1) || (n.is_uint64() && n.get_uint64() == 1);
    }
    set(m, "x-td-block-mode", single ? "single" : "repeatable");
  }
  walk_nested(m, [](const json::value& x) { return annotate_alloy_schema(x); });
  return m;
}

// --- Telegraf --------------------------------------------------------------------

void collapse_nullable_type(json::object& m) {
  auto it = m.find("type");
  if (it == m.end()) return;
  const auto* a = it->value().if_array();
  if (a == nullptr) return;
  std::vector<const json::string*> others;
  bool has_null = false;
  for (const auto& e : *a) {
    if (const auto* s = e.if_string()) {
      if (*s == "null")
        has_null = true;
      else
        others.push_back(s);
    }
  }
  if (others.size() == 1 && has_null) {
    // The remaining name points into the list that the assignment replaces, so it is copied before
    // that.
    json::string only = *others.front();
    it->value() = std::move(only);
  }
}

json::value annotate_telegraf_schema(const json::value& v) {
  const auto* vo = v.if_object();
  if (vo == nullptr) return v;
  json::object m = *vo;
  if (auto it = m.find("x-telegraf-secret");
      it != m.end() && it->value().is_bool() && it->value().get_bool())
    set(m, "x-td-widget", "secret");
  if (auto it = m.find("x-telegraf-type"); it != m.end()) {
    if (const auto* s = it->value().if_string()) {
      // Durations and sizes are entered as text, so the declared type is replaced by "string" and
      // the Telegraf type name doubles as the widget name. The name is copied first because adding
      // a member can relocate the value it points to.
      if (*s == "duration" || *s == "size") {
        json::string widget = *s;
        set(m, "type", "string");
        set(m, "x-td-widget", std::move(widget));
      }
    }
  }
  collapse_nullable_type(m);
  walk_nested(m, [](const json::value& x) { return annotate_telegraf_schema(x); });
  return m;
}

// Looks at the direct properties only, not at nested ones. Recognized options get their group and
// tier unless the schema set them already, and the three flags record which groups to list. An
// output plugin with data_format and interval ends up with the groups general, parsing, titled
// "Data Serialization", and timing.
void group_telegraf_options(json::object& r, std::string_view section) {
  bool parsing = false;
  bool timing = false;
  bool filtering = false;
  if (auto* props = member_object(r, "properties")) {
    for (auto& kv : *props) {
      auto* option = kv.value().if_object();
      if (option == nullptr) continue;
      auto row = telegraf_option(kv.key());
      if (!row) continue;
      switch (row->group) {
        case TelegrafOption::parsing:
          put_if_absent(*option, "x-td-group", "parsing");
          parsing = true;
          break;
        case TelegrafOption::timing:
          put_if_absent(*option, "x-td-group", "timing");
          timing = true;
          break;
        case TelegrafOption::filtering:
          put_if_absent(*option, "x-td-group", "filtering");
          filtering = true;
          break;
      }
      if (row->parser_ref)
        put_if_absent(*option, "x-td-ref",
                      section == "outputs" ? "telegraf-serializer" : "telegraf-parser");
      if (row->advanced) put_if_absent(*option, "x-td-tier", "advanced");
    }
  }
  // A group list supplied by the schema is kept whole, though its options have been marked by now.
  // Otherwise "general" comes first, is the one group open by default, and is present even when no
  // option was recognized.
  if (r.contains("x-td-groups")) return;
  json::array groups;
  groups.push_back(group_record("general", "General", std::nullopt, true));
  if (parsing)
    groups.push_back(group_record(
        "parsing", section == "outputs" ? "Data Serialization" : "Data Parsing", std::nullopt,
        false));
  if (timing)
    groups.push_back(group_record("timing", "Timing & Runtime",
                                  "Per-plugin interval, jitter, batching, and runtime overrides.",
                                  false));
  if (filtering)
    groups.push_back(group_record("filtering", "Metric Filtering & Naming",
                                  "Name overrides, extra tags, and pass/drop glob filters.", false));
  set(r, "x-td-groups", std::move(groups));
}

// --- Elastic Agent ---------------------------------------------------------------

json::value annotate_elastic_agent_schema(std::string_view plugin, const json::value& schema) {
  const auto* so = schema.if_object();
  const json::object* props = so ? member_object(*so, "properties") : nullptr;
  // Existing options are worth keeping only if there is at least one; an absent, empty or
  // non-object "properties" leads to the built-in option set below.
  if (props != nullptr && !props->empty()) {
    json::object r = *so;
    put_if_absent(r, "additionalProperties", true);
    // The reference is taken after additionalProperties has been added, because that insertion may
    // relocate the members of r. The access by key cannot meet a wrong kind: r is a copy of the
    // schema just tested.
    auto& options = r["properties"].get_object();
    if (auto* type = member_object(options, "type")) set(*type, "x-td-hidden", true);
    if (auto* use_output = member_object(options, "use_output"))
      put_if_absent(*use_output, "x-td-ref", "route");
    return r;
  }
  json::object r;
  r.emplace("$schema", kJsonSchemaDraft2020);
  const json::value* title = nullptr;
  const json::value* description = nullptr;
  const json::value* id = nullptr;
  // Only title, description and $id survive from a schema without options. A missing or non-string
  // title is replaced by the plugin name; $id is copied whatever its kind.
  if (so != nullptr) {
    if (auto it = so->find("title"); it != so->end() && it->value().is_string()) title = &it->value();
    if (auto it = so->find("description"); it != so->end() && it->value().is_string())
      description = &it->value();
    if (auto it = so->find("$id"); it != so->end()) id = &it->value();
  }
  r.emplace("title", title ? *title : json::value(json::string(plugin)));
  r.emplace("type", "object");
  r.emplace("additionalProperties", true);
  r.emplace("properties", input_schema_options(plugin));
  if (description) r.emplace("description", *description);
  if (id) r.emplace("$id", *id);
  return r;
}

// --- Logstash --------------------------------------------------------------------

json::value normalize_schema_types(const json::value& v) {
  const auto* vo = v.if_object();
  if (vo == nullptr) return v;
  json::object m = *vo;

  // 1. A value given once or as a list; a number that may be a numeric string.
  if (auto it = m.find("anyOf"); it != m.end()) {
    const auto* a = it->value().if_array();
    if (a != nullptr && a->size() == 2) {
      const json::value& A = (*a)[0];
      const json::value& B = (*a)[1];
      // True when the list is an array schema whose items equal the single schema, that is, when
      // the union accepts one value or a list of such values. The comparison is by content, so
      // member order does not matter.
      auto list_of = [](const json::value& list, const json::value& single) {
        const auto* lo = list.if_object();
        if (lo == nullptr || !member_is_string(*lo, "type", "array")) return false;
        auto items = lo->find("items");
        return items != lo->end() && schema_values_equal(items->value(), single);
      };
      auto typed = [](const json::value& x, std::string_view type) {
        const auto* o = x.if_object();
        return o != nullptr && member_is_string(*o, "type", type);
      };
      auto has = [](const json::value& x, std::string_view key) {
        return x.get_object().contains(key);
      };
      std::optional<json::value> replacement;
      const json::value* single = nullptr;
      const json::value* list = nullptr;
      if (list_of(B, A)) {
        single = &A;
        list = &B;
      } else if (list_of(A, B)) {
        single = &B;
        list = &A;
      }
      if (single != nullptr) {
        json::value n = normalize_schema_types(*single);
        const auto& lo = list->get_object();
        auto max = lo.find("maxItems");
        bool one = max != lo.end() && ((max->value().is_int64() && max->value().get_int64() == 1) ||
                                       (max->value().is_uint64() && max->value().get_uint64() == 1));
        // A list of at most one element says no more than the single value, so the single schema
        // is used. Otherwise a string or a list of strings becomes
        // {"type":"array","items":{"type":"string"}}, and further limits of the original list are
        // not carried over.
        if (one) {
          replacement = std::move(n);
        } else {
          json::object arr;
          arr.emplace("type", "array");
          arr.emplace("items", std::move(n));
          replacement = std::move(arr);
        }
      } else if (A.is_object() && B.is_object()) {
        // The number is kept when its counterpart is a string with a pattern. A string without a
        // pattern is free text, so that union is left alone.
        if (typed(A, "number") && typed(B, "string") && has(B, "pattern"))
          replacement = A;
        else if (typed(B, "number") && typed(A, "string") && has(A, "pattern"))
          replacement = B;
      }
      if (replacement) {
        // Both alternatives live inside the anyOf, so they are gone after this line; the
        // replacement holds its own copy. Members of the outer node win over those folded in.
        take_out(m, "anyOf");
        if (const auto* ro = replacement->if_object())
          for (const auto& kv : *ro) put_if_absent(m, kv.key(), kv.value());
      }
    }
  }

  // 2. "true"/"false" as an enumeration of strings.
  if (auto it = m.find("enum"); it != m.end()) {
    const auto* a = it->value().if_array();
    if (a != nullptr && a->size() == 2 && (*a)[0].is_string() && (*a)[1].is_string()) {
      const auto& x = (*a)[0].get_string();
      const auto& y = (*a)[1].get_string();
      if ((x == "true" && y == "false") || (x == "false" && y == "true")) {
        take_out(m, "enum");
        set(m, "type", "boolean");
      }
    }
  }

  // 3. Boolean defaults written as strings.
  if (member_is_string(m, "type", "boolean")) {
    if (auto it = m.find("default"); it != m.end()) {
      if (const auto* s = it->value().if_string()) {
        // Other texts are left as they are, so a default such as "yes" remains a string.
        if (*s == "true")
          it->value() = true;
        else if (*s == "false")
          it->value() = false;
      }
    }
  }

  // 4. Two types.
  if (auto it = m.find("type"); it != m.end()) {
    if (const auto* a = it->value().if_array()) {
      std::set<std::string> distinct;
      for (const auto& e : *a)
        if (const auto* s = e.if_string()) distinct.emplace(s->data(), s->size());
      // The set makes order and repetition irrelevant. Number with string becomes "string", the
      // form that can hold both, and array with object becomes an "object" edited as key-value
      // pairs. Other combinations keep their list.
      if (distinct == std::set<std::string>{"number", "string"}) {
        it->value() = "string";
      } else if (distinct == std::set<std::string>{"array", "object"}) {
        it->value() = "object";
        put_if_absent(m, "x-td-widget", "key-value");
      }
    }
  }

  // 5. items
  if (auto items = take_out(m, "items")) set(m, "items", normalize_schema_types(*items));
  return m;
}

// Handles the top-level options and records the names of withdrawn ones. Those must also leave the
// required list, or the result would demand an option it no longer describes. A schema that is not
// an object yields an empty object schema.
json::value annotate_logstash_schema(const json::value& schema) {
  const auto* so = schema.if_object();
  if (so == nullptr) return empty_object_schema();
  json::object r = *so;
  std::set<std::string> dropped;
  if (auto props = take_out(r, "properties")) {
    if (const auto* po = props->if_object()) {
      json::object rebuilt;
      rebuilt.reserve(po->size());
      for (const auto& kv : *po) {
        std::string name(kv.key());
        if (const auto* option = kv.value().if_object()) {
          // The schema that nothing satisfies: the option is withdrawn.
          if (const auto* never = member_object(*option, "not"); never != nullptr && never->empty()) {
            dropped.insert(name);
            continue;
          }
        }
        json::value v2 = normalize_schema_types(kv.value());
        if (auto* o2 = v2.if_object()) {
          if (name == "codec") set(*o2, "x-td-ref", "logstash-codec");
          if (name == "password" || name == "api_key" || name == "ssl_keystore_password" ||
              name == "ssl_truststore_password")
            set(*o2, "x-td-widget", "secret");
        }
        set(rebuilt, name, std::move(v2));
      }
      set(r, "properties", std::move(rebuilt));
    }
  }
  if (!dropped.empty()) {
    if (auto it = r.find("required"); it != r.end()) {
      if (auto* a = it->value().if_array()) {
        // Filtering builds a new list, which keeps the order of the remaining names. Entries that
        // are not strings are kept, and the list may end up empty.
        json::array kept;
        for (auto& e : *a) {
          const auto* s = e.if_string();
          if (s != nullptr && dropped.contains(std::string(s->data(), s->size()))) continue;
          kept.push_back(std::move(e));
        }
        *a = std::move(kept);
      }
    }
  }
  return r;
}

// --- references ------------------------------------------------------------------

const json::value* find_schema_ref_target(std::string_view fragment, const json::value& document) {
  // The strict pointer walk has precedence; taking the rest of the fragment as one name is the
  // fallback for definitions with unescaped slashes in their names. The numbers 13 and 7 are the
  // lengths of "/definitions/" and "/$defs/".
  if (const auto* v = json_pointer(fragment, document)) return v;
  if (fragment.size() >= 13)
    if (const auto* v = whole_name_definition(fragment, "/definitions/", "definitions", document))
      return v;
  if (fragment.size() >= 7)
    if (const auto* v = whole_name_definition(fragment, "/$defs/", "$defs", document)) return v;
  return nullptr;
}

json::value resolve_schema_refs(const json::value& node, const json::value& root,
                                const json::value* shared, unsigned depth,
                                std::set<std::string>& chain) {
  const auto* no = node.if_object();
  if (no == nullptr) return node;
  auto ref_it = no->find("$ref");
  if (ref_it != no->end() && ref_it->value().is_string()) {
    std::string ref(ref_it->value().get_string());
    // The chain stops cycles and the depth bounds the expansion of long nesting. In a definition A
    // with a child that refers to A, the inner reference is already in the chain and becomes an
    // object stub with its other members kept. Depth grows with nested properties as well as with
    // references, so a reference far down is cut even without a cycle.
    if (depth >= kMaxRefDepth || chain.contains(ref)) {
      json::object stub = *no;
      take_out(stub, "$ref");
      put_if_absent(stub, "type", "object");
      return stub;
    }
    const json::value* target = nullptr;
    // A local reference looks in the plugin's own schema first, one with a file part in the shared
    // definitions first. The file part itself is not compared. Text without "#" finds no target.
    if (ref.starts_with('#')) {
      target = lookup(std::string_view(ref).substr(1), &root, shared);
    } else if (auto hash = ref.find('#'); hash != std::string::npos) {
      target = lookup(std::string_view(ref).substr(hash + 1), shared, &root);
    }
    if (target != nullptr) {
      // The reference is open only while its target is expanded. Removing it afterwards lets a
      // sibling use the same definition again and have it expanded in full; leaving it in would
      // turn the second use into a stub.
      chain.insert(ref);
      json::value x = resolve_schema_refs(*target, root, shared, depth + 1, chain);
      chain.erase(ref);
      auto* xo = x.if_object();
      // A boolean schema, for example, has no members to merge with, so it is returned and the
      // members beside $ref are dropped.
      if (xo == nullptr) return x;
      // Members written beside $ref override those of the target. They have not been resolved yet,
      // so the merged node goes through normalization once more.
      for (const auto& kv : *no)
        if (kv.key() != "$ref") set(*xo, kv.key(), kv.value());
      return normalize_schema_node(std::move(*xo), root, shared, depth + 1, chain);
    }
  }
  // Reached without a usable reference. If a reference could not be found, its $ref member stays
  // in the node.
  return normalize_schema_node(*no, root, shared, depth, chain);
}

// --- Vector ----------------------------------------------------------------------

json::value annotate_vector_schema(std::string_view section, std::string_view plugin,
                                   const json::value& schema, const json::value* shared) {
  std::set<std::string> chain;
  // The schema serves both as the node and as the document for local references. The chain starts
  // empty and is empty again after the call.
  json::value resolved = resolve_schema_refs(schema, schema, shared, 0, chain);
  if (!resolved.is_object()) return empty_object_schema();
  json::object& r = resolved.get_object();
  if (const auto* so = schema.if_object()) {
    // The signals and $id of the input schema replace whatever the resolved form holds, while
    // title and description only fill gaps.
    if (auto it = so->find("x-taldrin-signals"); it != so->end()) set(r, "x-taldrin-signals", it->value());
    if (auto it = so->find("$id"); it != so->end()) set(r, "$id", it->value());
    if (auto it = so->find("title"); it != so->end()) put_if_absent(r, "title", it->value());
    if (auto it = so->find("description"); it != so->end()) put_if_absent(r, "description", it->value());
  }
  if (auto* options = member_object(r, "properties")) {
    if (auto* type = member_object(*options, "type")) set(*type, "x-td-hidden", true);
    if (auto* inputs = member_object(*options, "inputs")) {
      set(*inputs, "x-td-ref", "vector-input");
      set(*inputs, "x-td-group", "routing");
      set(*inputs, "x-td-tier", "essential");
    }
    // VRL, Vector's remap language, appears in these places: the source of remap, the condition of
    // filter and route, and the values of the route table. The last are described by
    // additionalProperties because the user chooses the route names.
    if (section == "transforms") {
      auto code = [](json::object& o) {
        set(o, "x-td-widget", "code");
        set(o, "x-td-language", "vrl");
      };
      if (plugin == "remap") {
        if (auto* source = member_object(*options, "source")) {
          code(*source);
          set(*source, "x-td-tier", "essential");
        }
      }
      if (plugin == "filter" || plugin == "route") {
        if (auto* condition = member_object(*options, "condition")) code(*condition);
      }
      if (plugin == "route") {
        if (auto* route = member_object(*options, "route"))
          if (auto* extra = member_object(*route, "additionalProperties")) code(*extra);
      }
    }
  }
  // Lookups read the input schema and not this result, so removing the definitions here cannot
  // affect resolution, and the expanded copies no longer refer to them.
  take_out(r, "definitions");
  take_out(r, "$defs");
  return resolved;
}

// --- dispatch --------------------------------------------------------------------

json::value normalize_plugin_schema(core::AgentKind kind, std::string_view section,
                                    std::string_view plugin, const json::value& schema,
                                    const json::value* shared_definitions) {
  // The shared definitions matter to Vector alone, and the section to Telegraf and Vector.
  // Telegraf, Vector, Logstash and the Taldrin agent replace a non-object schema with an empty
  // object schema and Elastic Agent builds one, but Alloy returns such a value as it came, and the
  // final step then leaves it alone.
  json::value out;
  switch (kind) {
    case core::AgentKind::telegraf: {
      out = annotate_telegraf_schema(schema);
      if (auto* o = out.if_object())
        group_telegraf_options(*o, section);
      else
        out = empty_object_schema();
      break;
    }
    case core::AgentKind::elastic_agent: out = annotate_elastic_agent_schema(plugin, schema); break;
    case core::AgentKind::taldrin_agent:
      out = schema.is_object() ? schema : json::value(empty_object_schema());
      break;
    case core::AgentKind::vector:
      out = annotate_vector_schema(section, plugin, schema, shared_definitions);
      break;
    case core::AgentKind::logstash: out = annotate_logstash_schema(schema); break;
    case core::AgentKind::alloy:
      out = annotate_alloy_schema(schema);
      // Has to follow the annotation result, since it edits that copy in place and not the
      // caller's schema.
      clean_alloy_expr_definition(out);
      break;
  }
  finish_plugin_schema(out);
  return out;
}

}  // namespace td::bundle
