/*
 * Turns a spec document held as JSON into TOML text with a fixed layout, and gathers the comments
 * of a TOML source so that they can be put back. CanonicalWriter works table by table: it orders
 * the keys, lets decide() choose between a line and a section for each entry, and emits the lines
 * before the sections. CommentScanner walks source text on its own and builds no values. The two
 * meet in the comment path, a list of keys with array indexes as decimal text, which both have to
 * build in the same way.
 */
#include "td-spec/canonical.hpp"

#include "td-core/unicode.hpp"
#include "td-spec/parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>

namespace td::spec {
namespace {

namespace json = boost::json;
using Order = std::span<const std::string_view>;

// The view points into the key held by the object, so it is good only while that object lives and
// stays unchanged.
std::string_view key_of(const json::key_value_pair& member) {
  return {member.key().data(), member.key().size()};
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// ---------------------------------------------------------------------------
// Key orders.

constexpr std::array<std::string_view, 11> kLayerKeys = {
    "precedence",     "agentKind", "agentVersions", "routes", "selector", "tags",
    "tagsFromLabels", "upgradeTo", "useDefaults",   "uses",   "instances"};
// These lists rank keys and do not restrict them: a key absent from its list is still written,
// after the listed ones. The length is part of the type, so surplus names fail to compile, while
// missing ones leave empty names at the end.
constexpr std::array<std::string_view, 3> kRouteKeys = {"agentKind", "usableBy", "output"};
constexpr std::array<std::string_view, 5> kSecretKeys = {"minAssurance", "grant", "constraints",
                                                         "source", "allowInUnreviewed"};
constexpr std::array<std::string_view, 11> kTestKeys = {
    "timeout", "selector", "environments", "browser", "desktop", "evidence",
    "secrets", "imports",  "script",       "params",  "files"};
constexpr std::array<std::string_view, 1> kTestModuleKeys = {"script"};
constexpr std::array<std::string_view, 6> kMonitorKeys = {"test",    "interval",    "selector",
                                                          "timeout", "environment", "params"};
constexpr std::array<std::string_view, 17> kSuiteKeys = {
    "tests",       "testSelector", "setup",         "teardown", "selector",   "environment",
    "params",      "matrix",       "matrixExclude", "cases",    "quarantine", "retries",
    "maxParallel", "failFast",     "schedule",      "timezone", "notify"};
constexpr std::array<std::string_view, 6> kUsageKeys = {"selector", "interval", "port",
                                                        "apps",     "web",      "products"};
constexpr std::array<std::string_view, 18> kWorkloadKeys = {
    "connector",    "agentKind",   "version",           "image",
    "replicas",     "labels",      "podAnnotations",    "ports",
    "resources",    "persistence", "volumes",           "maxUnavailable",
    "nodeSelector", "tolerations", "priorityClassName", "topologySpread",
    "env",          "podMonitor"};
constexpr std::array<std::string_view, 3> kRolloutKeys = {"appliesTo", "stages", "guardrails"};
constexpr std::array<std::string_view, 3> kApprovalKeys = {"anyHost", "requireExternalRef",
                                                           "externalRefPattern"};
constexpr std::array<std::string_view, 25> kSettingsKeys = {"projectedLabels",
                                                            "hostTag",
                                                            "watchInterval",
                                                            "pollTimeout",
                                                            "upgradeSourceUri",
                                                            "heartbeat",
                                                            "status",
                                                            "metricLabels",
                                                            "failedRunsKept",
                                                            "passedRunsKept",
                                                            "suiteRunsKept",
                                                            "statusEvents",
                                                            "agentLogs",
                                                            "secretDeliveries",
                                                            "artifactsUnreferenced",
                                                            "silentAgents",
                                                            "diagnostics",
                                                            "defaultModel",
                                                            "promptAddendum",
                                                            "mcp",
                                                            "labels",
                                                            "requiredTags",
                                                            "requiredAnyTags",
                                                            "forbiddenTags",
                                                            "forbiddenAlertLabels"};
constexpr std::array<std::string_view, 5> kPlacementKeys = {"among", "count", "spread", "label",
                                                            "grace"};
constexpr std::array<std::string_view, 6> kTemplateKeys = {"agentKind", "usableBy",  "useTag",
                                                           "params",    "instances", "alerts"};
constexpr std::array<std::string_view, 6> kTargetsKeys = {"usableBy", "key",    "attrs",
                                                          "max",      "limits", "source"};
constexpr std::array<std::string_view, 9> kPipelineKeys = {
    "layer", "inputs", "source", "profile", "url", "username", "password", "usableBy", "senders"};
constexpr std::array<std::string_view, 6> kAttachmentKeys = {
    "agentKind", "pipeline", "input", "selector", "measurements", "enabled"};
constexpr std::array<std::string_view, 2> kEnvironmentKeys = {"selector", "values"};

// The lists from here on do not depend on the document kind. Metadata uses its own,
// array_element_order and sub_table_order pick others by path, and the last three order inline
// tables.
constexpr std::array<std::string_view, 4> kMetadataKeys = {"name", "owner", "description",
                                                           "labels"};
constexpr std::array<std::string_view, 2> kCaseKeys = {"name", "params"};
constexpr std::array<std::string_view, 3> kStageKeys = {"name", "selector", "bakeTime"};
constexpr std::array<std::string_view, 6> kNotifyKeys = {"kind",      "url",  "on",
                                                         "secretRef", "repo", "context"};
constexpr std::array<std::string_view, 7> kCookieKeys = {"name",   "value",    "domain",  "path",
                                                         "secure", "httpOnly", "sameSite"};
constexpr std::array<std::string_view, 10> kBrowserKeys = {
    "startUrl",    "allowHosts",  "viewport",    "locale",   "timezone",
    "colorScheme", "permissions", "geolocation", "httpAuth", "cookies"};
constexpr std::array<std::string_view, 3> kDesktopKeys = {"app", "args", "allowHosts"};
constexpr std::array<std::string_view, 5> kUseKeys = {"template", "with", "tags", "alertLabels",
                                                      "notes"};
constexpr std::array<std::string_view, 7> kAlertKeys = {"expr",    "absent",      "window", "for",
                                                        "summary", "description", "labels"};
constexpr std::array<std::string_view, 6> kParamDefinitionKeys = {
    "type", "required", "default", "values", "alert", "description"};
constexpr std::array<std::string_view, 3> kParamRefKeys = {"param", "each", "format"};
constexpr std::array<std::string_view, 3> kTargetRefKeys = {"targets", "where", "format"};

// The spans refer to constexpr arrays at namespace scope, so they stay valid after the return.
Order spec_order(core::SpecKind kind) {
  switch (kind) {
    case core::SpecKind::Layer: return kLayerKeys;
    case core::SpecKind::Route: return kRouteKeys;
    case core::SpecKind::Secret: return kSecretKeys;
    case core::SpecKind::Test: return kTestKeys;
    case core::SpecKind::TestModule: return kTestModuleKeys;
    case core::SpecKind::Monitor: return kMonitorKeys;
    case core::SpecKind::Suite: return kSuiteKeys;
    case core::SpecKind::Usage: return kUsageKeys;
    case core::SpecKind::Workload: return kWorkloadKeys;
    case core::SpecKind::RolloutPolicy: return kRolloutKeys;
    case core::SpecKind::ApprovalPolicy: return kApprovalKeys;
    case core::SpecKind::Settings: return kSettingsKeys;
    case core::SpecKind::Placement: return kPlacementKeys;
    case core::SpecKind::Template: return kTemplateKeys;
    case core::SpecKind::Targets: return kTargetsKeys;
    case core::SpecKind::Pipeline: return kPipelineKeys;
    case core::SpecKind::Attachment: return kAttachmentKeys;
    case core::SpecKind::Environment: return kEnvironmentKeys;
  }
  // An empty order puts a table's keys purely in byte order.
  return {};
}

// Object values under these keys are inline tables.
constexpr std::array<std::string_view, 22> kObjectNames = {
    "grant",       "among",        "label",        "attrs",        "hosts",       "labels",
    "limits",      "anyHost",      "forEach",      "selector",     "usableBy",    "viewport",
    "httpAuth",    "appliesTo",    "heartbeat",    "constraints",  "matchLabels", "alertLabels",
    "geolocation", "testSelector", "networkAttrs", "matrixExclude"};

// Also consulted for arrays of objects: under one of these names the array stays on one line as [{
// ... }] instead of becoming [[...]] sections.
bool is_array_name(std::string_view key) {
  return one_of(key, kObjectNames) || key == "browser" || key == "matchExpressions";
}

// Listed keys present, in listed order, then the rest in byte order.
std::vector<const json::key_value_pair*> canonical_key_order(const json::object& table,
                                                             Order listed) {
  // Holds pointers into the table, not copies, so the table must not change while the result is in
  // use. With the order param, each, format and the keys x, format, param, the result is param,
  // format, x.
  std::vector<const json::key_value_pair*> out;
  out.reserve(table.size());
  for (auto key : listed) {
    for (const auto& member : table) {
      if (key_of(member) == key) {
        out.push_back(&member);
        break;
      }
    }
  }
  // Only the part behind this index is sorted, which keeps the listed keys in their ranked places.
  const auto first_rest = out.size();
  for (const auto& member : table) {
    if (std::find(listed.begin(), listed.end(), key_of(member)) == listed.end())
      out.push_back(&member);
  }
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first_rest), out.end(),
            [](const auto* a, const auto* b) { return key_of(*a) < key_of(*b); });
  return out;
}

// The type check matters: an object whose "targets" is a table or an array is treated as an
// ordinary table.
bool is_target_reference(const json::object& object) {
  const auto* targets = object.if_contains("targets");
  return targets != nullptr && targets->is_string();
}

// Recognises small reference-like objects by their keys. One such element is enough to keep a
// whole array on a single line, since is_plain_object_array and decide() both test for it. "label"
// counts only as the sole key, and "each" only when it is true.
bool is_forced_inline_object(const json::object& object) {
  if (object.contains("secretRef") || object.contains("param")) return true;
  if (const auto* each = object.if_contains("each");
      each != nullptr && each->is_bool() && each->get_bool()) {
    return true;
  }
  if (object.size() == 1 && object.contains("label")) return true;
  return is_target_reference(object);
}

// A non-empty array whose elements are all objects, none of them forced inline.
bool is_plain_object_array(const json::array& array) {
  // An empty array is not plain, because there would be no element to write a [[...]] header for
  // and the key would vanish from the text.
  if (array.empty()) return false;
  for (const auto& element : array) {
    if (!element.is_object() || is_forced_inline_object(element.get_object())) return false;
  }
  return true;
}

// Entry order of an inline table.
std::vector<const json::key_value_pair*> inline_table_in_order(const json::object& object) {
  // Parameter references are tested before target references, so an object with both "param" and
  // "targets" takes the parameter order.
  if (object.contains("param") || object.contains("each"))
    return canonical_key_order(object, kParamRefKeys);
  if (is_target_reference(object)) return canonical_key_order(object, kTargetRefKeys);
  return canonical_key_order(object, {});
}

void append_inline_value(std::string& out, const json::value& value);

void append_inline_table(std::string& out,
                         const std::vector<const json::key_value_pair*>& entries) {
  // Without this case an empty table would come out as "{  }", with the blanks of both brackets.
  if (entries.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto* member : entries) {
    if (!first) out += ", ";
    first = false;
    out += toml_key_text(key_of(*member));
    out += " = ";
    append_inline_value(out, member->value());
  }
  out += " }";
}

void append_inline_value(std::string& out, const json::value& value) {
  switch (value.kind()) {
    // TOML has no null, so one that gets this far is written as an empty string. Running
    // strip_json_nulls first removes them instead.
    case json::kind::null: out += "\"\""; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::int64: out += std::to_string(value.get_int64()); return;
    case json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    // Floats keep a decimal point or an exponent, so a double such as 2 is written 2.0 and is not
    // read back as an integer.
    case json::kind::double_: out += canonical_float_text(value.get_double()); return;
    case json::kind::string: {
      const auto& s = value.get_string();
      out += canonical_string_value({s.data(), s.size()});
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_inline_value(out, element);
      }
      out += ']';
      return;
    }
    case json::kind::object:
      append_inline_table(out, inline_table_in_order(value.get_object()));
      return;
  }
}

std::string inline_text(const json::value& value) {
  std::string out;
  append_inline_value(out, value);
  return out;
}

// Only flat tables qualify: a nested object or an array of plain objects rules the inline form
// out, whatever its length.
bool fits_inline_table(const json::object& object) {
  for (const auto& member : object) {
    const auto& v = member.value();
    if (v.is_object()) return false;
    if (v.is_array() && is_plain_object_array(v.get_array())) return false;
  }
  std::string text;
  // Measured in byte order although the writer uses kParamDefinitionKeys. The order does not
  // affect the length, so the result is the same. The limit is in bytes and leaves out the key and
  // the " = ".
  append_inline_table(text, canonical_key_order(object, {}));
  return text.size() <= 120;
}

// Decides whether an object goes on its key's line. The tests run from names that settle the
// matter, through reference shapes, to a size check that applies only when the surrounding table
// prefers the inline form. The order counts: "browser" returns before the general rules can see
// it.
bool keep_table_inline(std::string_view key, const json::object& object, bool prefer) {
  if (key == "browser") {
    // Outside an inline-preferring table, a browser object stays on the line only while it has no
    // key beyond these three. One more, such as cookies, turns it into a section.
    if (prefer) return true;
    for (const auto& member : object) {
      auto k = key_of(member);
      if (k != "allowHosts" && k != "startUrl" && k != "viewport") return false;
    }
    return true;
  }
  if (one_of(key, kObjectNames)) return true;
  if (object.contains("secretRef")) return true;
  if (object.empty() || is_target_reference(object)) return true;
  // A reference with just param and format stays inline at any length. Further keys, such as each,
  // send it on to the size rules below.
  if (object.contains("param")) {
    bool only_param_keys = true;
    for (const auto& member : object) {
      auto k = key_of(member);
      only_param_keys = only_param_keys && (k == "param" || k == "format");
    }
    if (only_param_keys) return true;
  }
  // Past this point the inline form is a matter of taste and applies only on request, so an
  // unknown table without a preference becomes a section.
  if (!prefer) return false;
  for (const auto& member : object) {
    const auto& v = member.value();
    if (v.is_object() && !is_forced_inline_object(v.get_object())) return false;
    if (v.is_array() && is_plain_object_array(v.get_array())) return false;
  }
  // At most four members and 80 bytes of text. The cheap count comes first, so larger tables are
  // not copied and rendered just to be measured.
  if (object.size() > 4) return false;
  return inline_text(json::value(object)).size() <= 80;
}

// The first two values both lead to a key line and differ only in key order, while the other two
// become sections with headers of their own.
enum class Placement { KeyLine, ParamDefinitionLine, ArrayOfTables, SubTable };

// The first-pass decision for one entry of the table at comment path `c`.
Placement decide(const CommentPath& c, std::string_view key, const json::value& value,
                 bool prefer) {
  // For arrays, one element that is not an object, or is forced inline, puts the whole array on a
  // line, because [[...]] sections can hold nothing but tables. Empty arrays stay on a line for
  // lack of any section to show them.
  if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) return Placement::KeyLine;
    for (const auto& element : array) {
      if (!element.is_object() || is_forced_inline_object(element.get_object()))
        return Placement::KeyLine;
    }
    return is_array_name(key) ? Placement::KeyLine : Placement::ArrayOfTables;
  }
  if (!value.is_object()) return Placement::KeyLine;
  const auto& object = value.get_object();
  // Here `c` is the path of the enclosing table, without the key. For spec.params it has two
  // parts, and an entry such as host with { type = "string" } becomes one definition line. A
  // definition that does not fit falls through to the general rules.
  if (c.size() == 2 && c[1] == "params" && fits_inline_table(object))
    return Placement::ParamDefinitionLine;
  // Entries directly under files and secrets stay on their line whatever their size, as do the
  // params of a case, whose path has the case index as its third part.
  if (c.size() == 2 && (c[1] == "files" || c[1] == "secrets")) return Placement::KeyLine;
  if (c.size() == 3 && c[0] == "spec" && c[1] == "cases" && key == "params")
    return Placement::KeyLine;
  if (keep_table_inline(key, object, prefer || key == "with")) return Placement::KeyLine;
  return Placement::SubTable;
}

// The preference is inherited: once a key such as options has switched it on, it holds for the
// tables below it too.
bool child_prefers_inline(bool prefer, std::string_view key) {
  return prefer || key == "tags" || key == "with" || key == "output" || key == "options";
}

// Element order of an array of tables at comment path `ck` (the table's
// path followed by the key).
Order array_element_order(const CommentPath& ck) {
  // The path must not contain the element index yet. For spec.cases it has two parts, and with the
  // index appended the size tests would no longer match.
  const auto& key = ck.back();
  if (key == "stages") return kStageKeys;
  if (ck.size() == 2 && ck[0] == "spec" && key == "cases") return kCaseKeys;
  if (ck.size() == 2 && ck[0] == "spec" && key == "notify") return kNotifyKeys;
  if (ck.size() == 3 && ck[1] == "browser" && key == "cookies") return kCookieKeys;
  return {};
}

// For uses and alerts the third part is the entry's own name, so spec.uses.x gets the order of a
// use, while spec.uses itself is sorted by bytes.
Order sub_table_order(const CommentPath& ck) {
  if (ck.size() == 2 && ck[1] == "browser") return kBrowserKeys;
  if (ck.size() == 2 && ck[1] == "desktop") return kDesktopKeys;
  if (ck.size() == 3 && ck[1] == "uses") return kUseKeys;
  if (ck.size() == 3 && ck[1] == "alerts") return kAlertKeys;
  return {};
}

// Header rule: a table gets its header when it is empty or writes at least
// one key line itself.
bool table_needs_header(const CommentPath& c, const json::object& table, bool prefer) {
  // An empty table needs its header because nothing else would show that it exists. One holding
  // only sections can go without, since [a.b] creates a as well. This must agree with write_table,
  // so both ask decide() with the same path and preference.
  if (table.empty()) return true;
  for (const auto& member : table) {
    auto placement = decide(c, key_of(member), member.value(), prefer);
    if (placement == Placement::KeyLine || placement == Placement::ParamDefinitionLine) return true;
  }
  return false;
}

// Appends to a single output string while two paths run in parallel: one for headers and one, with
// array indexes, for looking up comments. A comment whose path is not reached during writing does
// not appear in the output.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(const SpecComments& comments) : comments_(comments) {}

  // Callable only on an rvalue, because it moves the text out and leaves the writer spent.
  std::string take() && { return std::move(out_); }

  // Writes apiVersion, kind, metadata and spec, in that order, and then the trailing comments. The
  // two plain keys have to come first: after a [metadata] header they would belong to that table.
  // Other top-level members are not written, nor is a metadata or spec that is not an object.
  void write_document(const json::object& document, core::SpecKind kind) {
    CommentPath path;
    for (std::string_view key : {std::string_view("apiVersion"), std::string_view("kind")}) {
      if (const auto* v = document.if_contains(key)) {
        path.assign(1, std::string(key));
        key_line(path, key, inline_text(*v));
      }
    }
    if (const auto* metadata = document.if_contains("metadata");
        metadata != nullptr && metadata->is_object()) {
      CommentPath h{"metadata"};
      CommentPath c{"metadata"};
      section_start();
      leading(c);
      // Metadata gets its header unconditionally, unlike spec, which goes without one when it
      // holds nothing but sections.
      out_ += "[metadata]\n";
      write_table(h, c, metadata->get_object(), kMetadataKeys, false);
    }
    if (const auto* spec = document.if_contains("spec"); spec != nullptr && spec->is_object()) {
      CommentPath h{"spec"};
      CommentPath c{"spec"};
      const auto& table = spec->get_object();
      const Order order = spec_order(kind);
      if (table_needs_header(c, table, false)) {
        section_start();
        leading(c);
        out_ += "[spec]\n";
      } else {
        // With no [spec] line to stand above, these comments wait for the next key or header that
        // is written.
        defer_leading(c);
      }
      write_table(h, c, table, order, false);
    }
    if (!comments_.trailing.empty()) {
      section_start();
      for (const auto& line : comments_.trailing) {
        out_ += line;
        out_ += '\n';
      }
    }
  }

 private:
  void section_start() {
    // Adds one blank line between sections, but none at the start of the text and no second one
    // where a blank line already stands.
    if (!out_.empty() && !out_.ends_with("\n\n")) out_ += '\n';
  }

  // Leading comment lines of `path`, after those of header-less tables
  // above it (written here so that they come after the blank line and stay
  // with the same header when the text is read again).
  void leading(const CommentPath& path) {
    // Outer comments come first because the deferred tables enclose the item now being written.
    for (const auto& line : deferred_) {
      out_ += line;
      out_ += '\n';
    }
    deferred_.clear();
    if (auto it = comments_.leading.find(path); it != comments_.leading.end()) {
      for (const auto& line : it->second) {
        out_ += line;
        out_ += '\n';
      }
    }
  }

  // Deferred lines cannot get lost. A table without a header is not empty and holds only sections,
  // and following those down ends at a header, where leading() writes the lines out.
  void defer_leading(const CommentPath& path) {
    if (auto it = comments_.leading.find(path); it != comments_.leading.end()) {
      deferred_.insert(deferred_.end(), it->second.begin(), it->second.end());
    }
  }

  // The path must already include the key. A comment from the same line goes behind the value,
  // after the closing quotes if the value spans several lines.
  void key_line(const CommentPath& path, std::string_view key, const std::string& value_text) {
    leading(path);
    out_ += toml_key_text(key);
    out_ += " = ";
    out_ += value_text;
    if (auto it = comments_.inline_comments.find(path); it != comments_.inline_comments.end()) {
      out_ += "  ";
      out_ += it->second;
    }
    out_ += '\n';
  }

  // Each part is quoted on its own when needed, so a key inputs.ping under options gives
  // [options."inputs.ping"] and its dot is not taken for a separator.
  void header(const CommentPath& h, bool array) {
    out_ += array ? "[[" : "[";
    bool first = true;
    for (const auto& k : h) {
      if (!first) out_ += '.';
      first = false;
      out_ += toml_key_text(k);
    }
    out_ += array ? "]]\n" : "]\n";
  }

  // h and c name the same table, but only c carries array indexes: in the second notify entry h is
  // spec.notify and c is spec.notify.1. Both are extended and shortened in place, so every push
  // needs its pop before the next entry. The recursion goes as deep as the sections are nested.
  void write_table(CommentPath& h, CommentPath& c, const json::object& table, Order order,
                   bool prefer) {
    const auto entries = canonical_key_order(table, order);
    // Sections are held back until the key lines are out. In TOML a key belongs to the last header
    // above it, so a key line written after a sub-table would end up in that sub-table.
    std::vector<std::pair<const json::key_value_pair*, Placement>> sections;
    for (const auto* member : entries) {
      const auto key = key_of(*member);
      const auto placement = decide(c, key, member->value(), prefer);
      if (placement == Placement::KeyLine || placement == Placement::ParamDefinitionLine) {
        c.emplace_back(key);
        if (placement == Placement::ParamDefinitionLine) {
          std::string text;
          append_inline_table(
              text, canonical_key_order(member->value().get_object(), kParamDefinitionKeys));
          key_line(c, key, text);
        } else {
          key_line(c, key, inline_text(member->value()));
        }
        c.pop_back();
      } else {
        sections.emplace_back(member, placement);
      }
    }
    for (const auto& [member, placement] : sections) {
      const auto key = key_of(*member);
      // Worked out once per section and passed both to table_needs_header and to the recursive
      // call, so that the two reach the same decisions.
      const bool child_prefer = child_prefers_inline(prefer, key);
      h.emplace_back(key);
      c.emplace_back(key);
      if (placement == Placement::ArrayOfTables) {
        // Taken before the index is pushed, as array_element_order expects.
        const Order element_order = array_element_order(c);
        const auto& array = member->value().get_array();
        for (std::size_t i = 0; i < array.size(); ++i) {
          // The index goes only into the comment path, since TOML repeats the same [[...]] header
          // for each element.
          c.push_back(std::to_string(i));
          section_start();
          leading(c);
          header(h, true);
          write_table(h, c, array[i].get_object(), element_order, child_prefer);
          c.pop_back();
        }
      } else {
        const auto& sub = member->value().get_object();
        const Order sub_order = sub_table_order(c);
        if (table_needs_header(c, sub, child_prefer)) {
          section_start();
          leading(c);
          header(h, false);
        } else {
          defer_leading(c);
        }
        write_table(h, c, sub, sub_order, child_prefer);
      }
      c.pop_back();
      h.pop_back();
    }
  }

  const SpecComments& comments_;
  // Comment lines of header-less tables, outermost first, until leading() writes and clears them.
  std::vector<std::string> deferred_;
  std::string out_;
};

}  // namespace

std::string write_canonical_object(const json::object& document, core::SpecKind kind,
                                   const SpecComments& comments) {
  // The writer keeps a reference to the comments, so it must not outlive them. Here both last
  // until the text has been taken.
  CanonicalWriter writer(comments);
  writer.write_document(document, kind);
  return std::move(writer).take();
}

std::string canonical_inline_value(const json::value& value) { return inline_text(value); }

std::string canonical_string_value(std::string_view text) {
  // Text with a line break is written as a ''' literal when that can hold it unchanged. Literals
  // know no escapes, so three quotes inside the text, or one at its end touching the closing
  // quotes, rule the form out.
  bool multi_line = text.find('\n') != std::string_view::npos &&
                    text.find("'''") == std::string_view::npos && !text.ends_with('\'');
  for (std::size_t i = 0; multi_line && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Control characters other than tab and newline need escapes, so they force the quoted form. A
    // carriage return is among them, which means CRLF text becomes one line with \r\n written out.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) multi_line = false;
    // 0xC2 followed by 0x80 to 0x9F is the UTF-8 form of the control characters U+0080 to U+009F,
    // which are wanted as escapes too.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) multi_line = false;
    }
  }
  if (!multi_line) return quote_toml_basic_string(text);
  std::string out;
  out.reserve(text.size() + 7);
  // TOML drops a newline directly after the opening quotes, so this one does not become part of
  // the value, and a text that itself begins with a newline keeps it. The seven bytes reserved
  // above are the two triple quotes and this newline.
  out += "'''\n";
  out += text;
  out += "'''";
  return out;
}

std::string quote_toml_basic_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then pass
    // the "< 0x20" test.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // These continue statements go to the next byte of the loop, not merely out of the switch,
      // so an escaped byte is not appended a second time below.
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string toml_key_text(std::string_view key) {
  // An empty key is legal in TOML only in quotes, and the loop below would let it through as bare.
  if (key.empty()) return "\"\"";
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_')) {
      return quote_toml_basic_string(key);
    }
  }
  return std::string(key);
}

std::string canonical_float_text(double value) {
  // Zero is handled apart because it has no leading digit to scale by. The comparison holds for
  // negative zero as well, so signbit is needed to keep its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // scientific form then splits cleanly into digits and exponent: 1234.5 gives 1.2345e+03, that
  // is, the digits 12345 and the exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  {
    auto exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but no plus sign, so the plus has to go first or the
    // exponent would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  const double magnitude = std::fabs(value);
  // Plain notation from 0.0001 up to but not including 1e16, exponent notation outside that range.
  if (magnitude >= 0.0001 && magnitude < 1e16) {
    if (exponent >= 0) {
      // The number of digits before the point. For 1234.5 it is 4, so 12345 splits into 1234 and
      // 5. For 100 the only digit is 1 and the length 3, so two zeros and ".0" are added.
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00015 has the digits 15 and the exponent -4, so three zeros go between the point and the
      // digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside the plain range the digits get their point back after the first one, and the exponent
  // loses its plus sign and leading zero: 1e+16 becomes 1e16.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

// Removes nulls at every depth below the given value. A null passed in directly comes back as it
// is, and an object or array that held only nulls stays as an empty one. Dropping array elements
// moves the later ones forward.
json::value strip_json_nulls(json::value value) {
  if (value.is_object()) {
    json::object& object = value.get_object();
    // The new container uses the storage of the old one, which lets the members be moved over
    // instead of copied.
    json::object stripped(object.storage());
    stripped.reserve(object.size());
    for (auto& member : object) {
      if (member.value().is_null()) continue;
      stripped.emplace(member.key(), strip_json_nulls(std::move(member.value())));
    }
    return stripped;
  }
  if (value.is_array()) {
    json::array& array = value.get_array();
    json::array stripped(array.storage());
    stripped.reserve(array.size());
    for (auto& element : array) {
      if (element.is_null()) continue;
      stripped.push_back(strip_json_nulls(std::move(element)));
    }
    return stripped;
  }
  return value;
}

// The first holder of a path keeps it, and later ones are renamed until they differ from
// everything before them. Three times a.toml becomes a.toml, a-2.toml and a-2-2.toml. An entry
// that was a-2.toml from the start gives way if an earlier one has taken that name.
void make_import_paths_unique(std::vector<std::string>& paths) {
  for (std::size_t i = 1; i < paths.size(); ++i) {
    auto taken = [&] {
      return std::find(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(i), paths[i]) !=
             paths.begin() + static_cast<std::ptrdiff_t>(i);
    };
    // This ends because each round makes the path longer, while the entries before it stay fixed.
    while (taken()) {
      auto& path = paths[i];
      if (path.size() > 4 && path.ends_with(".toml")) path.resize(path.size() - 5);
      path += "-2.toml";
    }
  }
}

}  // namespace td::spec

// ---------------------------------------------------------------------------
// Comment collection.
//
// A single forward pass over the source: it follows table headers, keys and
// values closely enough to know the key path of each item, and notes the
// comment lines before each key or header and the comment after each value
// on its line. Values are skipped with a depth counter, never recursively,
// so the pass is linear in the text whatever it holds.

namespace td::spec {
namespace {

// Keeps a byte position, the comment lines not yet assigned and the path of the current table.
// Comment lines collect in pending_ until a key or header claims them, even across blank lines.
// Helpers that return false have met text they cannot follow, and the scan ends there.
class CommentScanner {
 public:
  explicit CommentScanner(std::string_view text) : s_(text) {}

  // All or nothing: on failure the comments found so far are dropped, since paths after a misread
  // item could be wrong.
  std::optional<SpecComments> run() {
    // A UTF-8 byte order mark would otherwise be read as the start of the first key.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (true) {
      skip_ws();
      if (at_end()) break;
      const char c = peek();
      if (c == '\n') {
        ++i_;
      } else if (c == '\r' && peek(1) == '\n') {
        i_ += 2;
      } else if (c == '#') {
        pending_.push_back(trimmed(rest_of_line()));
      } else if (c == '[') {
        if (!header()) return std::nullopt;
      } else {
        if (!key_value()) return std::nullopt;
      }
    }
    // Lines that no key or header followed are kept for the end of the document.
    out_.trailing = std::move(pending_);
    return std::move(out_);
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  // Gives '\0' past the end, so a look ahead needs no bounds check. Where a NUL byte in the text
  // would matter, at_end() makes the distinction.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  // An escape skip can carry i_ past the end, and substr throws for such a start, so the position
  // is tested first.
  bool starts(std::string_view t) const { return i_ <= s_.size() && s_.substr(i_, t.size()) == t; }
  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  // The rest of the current line without its line break; leaves i_ at the break.
  std::string_view rest_of_line() {
    const auto start = i_;
    while (!at_end() && peek() != '\n') ++i_;
    auto line = s_.substr(start, i_ - start);
    // The carriage return is cut from the view only. i_ stands at the newline, which the caller
    // still has to consume.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }
  static std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
      text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
      text.remove_suffix(1);
    return std::string(text);
  }
  // After an item: white space, an optional comment, then the line break or the end.
  bool end_of_item_line(std::string* comment) {
    skip_ws();
    if (peek() == '#') {
      auto text = trimmed(rest_of_line());
      if (comment != nullptr) *comment = std::move(text);
    }
    // The last line may end without a line break.
    if (at_end()) return true;
    if (peek() == '\r' && peek(1) == '\n') ++i_;
    // Anything other than a line break here means that the item was not read to its end, so the
    // scan gives up.
    if (peek() != '\n') return false;
    ++i_;
    return true;
  }

  bool hex_escape(std::size_t digits, std::string& out) {
    // Eight hex digits fill exactly 32 bits, so the sum cannot overflow before the range check.
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char h = peek();
      std::uint32_t v;
      if (h >= '0' && h <= '9')
        v = static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v = static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v = static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return false;
      cp = cp * 16 + v;
      ++i_;
    }
    if (cp > 0x10FFFF) return false;
    core::append_utf8(out, cp);
    return true;
  }

  // One key part: bare, "basic" (with escapes) or 'literal'.
  bool key_part(std::string& out) {
    // Gives the key with its quotes removed and escapes resolved, so "a" and a lead to the same
    // path. An empty key is accepted only in quotes, and a line break inside quotes is an error.
    out.clear();
    if (peek() == '"') {
      ++i_;
      while (true) {
        if (at_end() || peek() == '\n') return false;
        const char c = peek();
        ++i_;
        if (c == '"') return true;
        if (c != '\\') {
          out += c;
          continue;
        }
        const char e = peek();
        ++i_;
        switch (e) {
          case 'b': out += '\b'; break;
          case 't': out += '\t'; break;
          case 'n': out += '\n'; break;
          case 'f': out += '\f'; break;
          case 'r': out += '\r'; break;
          case 'e': out += '\x1B'; break;
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          // The two digits name a code point, not a raw byte: \xE9 stands for U+00E9 and is
          // appended through append_utf8 like the longer forms.
          case 'x':
            if (!hex_escape(2, out)) return false;
            break;
          case 'u':
            if (!hex_escape(4, out)) return false;
            break;
          case 'U':
            if (!hex_escape(8, out)) return false;
            break;
          default: return false;
        }
      }
    }
    if (peek() == '\'') {
      ++i_;
      while (true) {
        if (at_end() || peek() == '\n') return false;
        const char c = peek();
        ++i_;
        if (c == '\'') return true;
        out += c;
      }
    }
    while (!at_end()) {
      const char c = peek();
      // Stops at characters that have a meaning of their own around keys. Any other byte is
      // accepted, which is wider than TOML's bare keys.
      if (c == ' ' || c == '\t' || c == '.' || c == '=' || c == '[' || c == ']' || c == '"' ||
          c == '\'' || c == '#' || c == '\r' || c == '\n' || c == ',' || c == '{' || c == '}') {
        break;
      }
      out += c;
      ++i_;
    }
    return !out.empty();
  }

  bool dotted_key(std::vector<std::string>& keys) {
    keys.clear();
    std::string part;
    while (true) {
      skip_ws();
      if (!key_part(part)) return false;
      keys.push_back(part);
      // Paths this deep never come out of the TOML reader; stop rather
      // than build ever longer paths.
      if (keys.size() > core::kTomlReaderMaxDepth) return false;
      skip_ws();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  // Turns the written header into a comment path with array indexes and makes it the current
  // table. A comment on the header line itself is read past but not kept.
  bool header() {
    const bool array = starts("[[");
    i_ += array ? 2 : 1;
    std::vector<std::string> keys;
    if (!dotted_key(keys)) return false;
    if (!starts(array ? "]]" : "]")) return false;
    i_ += array ? 2 : 1;
    if (!end_of_item_line(nullptr)) return false;

    CommentPath resolved;
    for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
      resolved.push_back(keys[k]);
      // An array named further up in a header means its latest element, hence count minus one.
      // After two [[spec.notify]] headers, [spec.notify.x] resolves to spec, notify, 1, x.
      if (auto it = array_counts_.find(resolved); it != array_counts_.end()) {
        resolved.push_back(std::to_string(it->second - 1));
      }
    }
    resolved.push_back(keys.back());
    if (array) {
      // The count is stored under the path without its own index, but with those of outer arrays,
      // so a nested array starts again at 0 in each outer element.
      auto& count = array_counts_[resolved];
      resolved.push_back(std::to_string(count));
      ++count;
    }
    flush_pending(resolved);
    table_ = std::move(resolved);
    return true;
  }

  void flush_pending(const CommentPath& path) {
    if (pending_.empty()) return;
    // Lines are appended, not assigned, so a path that is reached twice keeps both groups in
    // source order.
    auto& lines = out_.leading[path];
    lines.insert(lines.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
    pending_.clear();
  }

  // Skips a string starting at i_; false when it is not closed.
  bool skip_string() {
    const char q = peek();
    // The triple form has to be tested first, or its first two quotes would pass for an empty
    // string.
    const std::string_view triple = q == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
    if (starts(triple)) {
      i_ += 3;
      while (!at_end()) {
        // Only double-quoted strings have escapes. Skipping the pair keeps an escaped quote from
        // ending the string, while in a literal the backslash is an ordinary character.
        if (q == '"' && peek() == '\\') {
          i_ += 2;
          continue;
        }
        if (starts(triple)) {
          i_ += 3;
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && peek() == q; ++k) ++i_;
          return true;
        }
        ++i_;
      }
      return false;
    }
    ++i_;
    while (!at_end() && peek() != '\n') {
      const char c = peek();
      if (q == '"' && c == '\\') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == q) return true;
    }
    return false;
  }

  bool skip_value() {
    skip_ws();
    const char c = peek();
    if (c == '"' || c == '\'') return skip_string();
    if (c == '[' || c == '{') {
      // One counter serves both kinds of bracket. Strings and comments inside are skipped whole,
      // because brackets in them do not count, and comments found there are not kept.
      std::size_t depth = 0;
      while (!at_end()) {
        const char d = peek();
        if (d == '"' || d == '\'') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '#') {
          rest_of_line();
          continue;
        }
        ++i_;
        if (d == '[' || d == '{') {
          ++depth;
        } else if (d == ']' || d == '}') {
          if (depth == 0) return false;
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    // A bare scalar (number, boolean, date and time): up to a comment or the line's end.
    const auto start = i_;
    while (!at_end() && peek() != '#' && peek() != '\n') ++i_;
    // Trailing blanks and a carriage return are handed back so that end_of_item_line sees the
    // complete line break. Blanks within the scalar remain, as in a date and time separated by a
    // space.
    auto text = s_.substr(start, i_ - start);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
      text.remove_suffix(1);
    i_ = start + text.size();
    return !text.empty();
  }

  bool key_value() {
    std::vector<std::string> keys;
    if (!dotted_key(keys)) return false;
    skip_ws();
    if (peek() != '=') return false;
    ++i_;
    if (!skip_value()) return false;
    // The comment lines before the line belong to the entry the line adds
    // to its table: for a dotted key, the first key not yet in it.
    std::size_t node = 0;
    // Walks the tree down to the current table, adding nodes that are still missing, so that the
    // keys below are looked up in the right table.
    for (const auto& key : table_) node = seen_node(node, key).first;
    CommentPath path = table_;
    std::optional<CommentPath> entry;
    for (const auto& key : keys) {
      path.push_back(key);
      const auto [next, added] = seen_node(node, key);
      // Only the first new key counts. With a.b = 1 and then a.c = 2, comment lines above the
      // first go to a, and those above the second to a.c, because a exists by then.
      if (added && !entry) entry = path;
      node = next;
    }
    std::string comment;
    if (!end_of_item_line(&comment)) return false;
    // Should every key have been seen before, the full path takes the lines. A comment at the end
    // of the line goes to the full path in any case, since it belongs to the value.
    flush_pending(entry ? *entry : path);
    if (!comment.empty() && comment.front() == '#') out_.inline_comments[path] = std::move(comment);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  SpecComments out_;
  std::vector<std::string> pending_;
  CommentPath table_;
  // How many elements each array of tables has so far, keyed by its resolved path.
  std::map<CommentPath, std::size_t> array_counts_;
  // The key paths key lines have added, dotted keys' inner tables included,
  // as a tree: (parent node, key) to node, node 0 the root.
  std::map<std::pair<std::size_t, std::string>, std::size_t, std::less<>> seen_;

  // The node of key under parent, and whether it was added now.
  std::pair<std::size_t, bool> seen_node(std::size_t parent, const std::string& key) {
    // The size is taken before the insertion, so ids start at 1 and 0 stays free for the root.
    // Nothing is erased, which keeps them unique.
    const auto [it, added] = seen_.try_emplace({parent, key}, seen_.size() + 1);
    return {it->second, added};
  }
};

}  // namespace

// Source that cannot be followed gives an empty result and no error, so a caller cannot tell it
// from source without comments.
SpecComments collect_spec_comments(std::string_view source) {
  auto comments = CommentScanner(source).run();
  return comments ? std::move(*comments) : SpecComments{};
}

}  // namespace td::spec
