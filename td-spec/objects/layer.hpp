#pragma once
// Layer objects: instances for the agents of one agent kind on the hosts a
// selector picks, ordered by precedence, optionally using templates.
//
// The Layer's spec table is read by a dedicated reader that checks its keys
// itself, reads them in a fixed order and words its own errors; its
// instance-table reader also serves Template objects.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/semver.hpp"
#include "td-core/types/agent_kind.hpp"

namespace td::spec {

enum class InstanceEnsure { Present, Absent };

}  // namespace td::spec

template <>
struct td::core::EnumText<td::spec::InstanceEnsure> {
  static constexpr std::string_view name = "InstanceEnsure";
  static constexpr std::string_view schema = "InstanceEnsure";
  static constexpr std::array<std::string_view, 2> texts = {"present", "absent"};
};

namespace td::spec {

using StringMap = std::map<std::string, std::string>;

// A path into an instance's options: its segments from the options root.
using OptionPath = std::vector<std::string>;

// One named instance of a Layer (or, without merge paths and always present,
// of a Template).
struct LayerInstance {
  InstanceEnsure ensure = InstanceEnsure::Present;
  boost::json::object options;  // untyped, in the order read
  std::set<OptionPath> merge;   // paths whose arrays are appended to
  std::optional<std::string> raw;
  std::optional<std::string> notes;

  friend bool operator==(const LayerInstance&, const LayerInstance&) = default;
};

// `agentVersions`: the requirement as written and as parsed.
struct AgentVersionRange {
  std::string text;
  core::VersionReq requirement;

  friend bool operator==(const AgentVersionRange&, const AgentVersionRange&) = default;
};

// One use of a Template by a Layer.
struct Use {
  std::string template_name;
  boost::json::object with;  // parameter values, in the order read
  StringMap tags;
  StringMap alert_labels;
  std::optional<std::string> notes;

  static constexpr auto describe() {
    using core::field;
    return core::record<Use>("Use", {.strict = true, .omit_absent = true},
                             field("template", &Use::template_name),
                             field("with", &Use::with).defaulted().omit_empty(),
                             field("tags", &Use::tags).defaulted().omit_empty(),
                             field("alertLabels", &Use::alert_labels).defaulted().omit_empty(),
                             field("notes", &Use::notes).defaulted());
  }
  friend bool operator==(const Use&, const Use&) = default;
};

struct UseDefaults {
  StringMap tags;
  StringMap alert_labels;

  bool empty() const { return tags.empty() && alert_labels.empty(); }

  static constexpr auto describe() {
    using core::field;
    return core::record<UseDefaults>(
        "UseDefaults", {.strict = true}, field("tags", &UseDefaults::tags).defaulted().omit_empty(),
        field("alertLabels", &UseDefaults::alert_labels).defaulted().omit_empty());
  }
  friend bool operator==(const UseDefaults&, const UseDefaults&) = default;
};

struct LayerSpec {
  std::int64_t precedence = 0;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::optional<AgentVersionRange> agent_versions;
  std::vector<std::string> routes;
  core::Selector selector;
  boost::json::object tags;    // tag name to text, in the order read
  StringMap tags_from_labels;  // tag name to label key
  std::optional<std::string> upgrade_to;
  UseDefaults use_defaults;
  std::map<std::string, Use> uses;
  std::map<std::string, LayerInstance> instances;

  friend bool operator==(const LayerSpec&, const LayerSpec&) = default;
};

Result<LayerSpec> read_layer_spec(const boost::json::value& spec);

// The `instances` value (nullptr when absent), sorted by instance name.
Result<std::map<std::string, LayerInstance>> read_layer_instances(
    const boost::json::value* instances);

Result<AgentVersionRange> parse_agent_versions(std::string_view text);

// `routes` of the spec table: a list of route names, empty when absent.
Result<std::vector<std::string>> read_layer_routes(const boost::json::object& spec);

// The first tag name of `tags_from_labels` (in its sorted order) that is also
// a key of `tags`.
std::optional<std::string> find_tag_conflict(const StringMap& tags_from_labels,
                                             const boost::json::object& tags);

// Option path text: segments separated by "."; a segment opening with a
// double quote runs to the next unescaped one, a backslash inside taking the
// next character literally; a quoted segment may be empty, an unquoted one
// may not.
Result<OptionPath> parse_option_path(std::string_view text);

// The key text of a merge path that parse_option_path reads back to the same
// segments: a segment of ASCII letters, digits, "-" and "_" bare, any other
// quoted with a backslash before a double quote or a backslash.
std::string merge_path_key(const OptionPath& path);

}  // namespace td::spec
