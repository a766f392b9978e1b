#pragma once
// The spec object envelope (apiVersion, kind, metadata, spec) and the small
// reading helpers that every spec reader shares.
//
// Spec readers stop at the first error and return it as one line of text,
// carried in td::Error::message. Record errors become "{path}: {message}"
// with the path written as keys joined by "." and list positions as "[i]"
// (stages[0].windows[1].days), or the message alone at the root. An
// undeclared key is reported at its own path (stages[0].bakeTimes).

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/monitor.hpp"
#include "td-spec/objects/pipeline.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/policy.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/route.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/suite.hpp"
#include "td-spec/objects/template.hpp"
#include "td-spec/objects/test.hpp"
#include "td-spec/objects/test_settings.hpp"
#include "td-spec/objects/usage.hpp"
#include "td-spec/objects/workload.hpp"

namespace td::spec {

// `name`, `owner`, optional `description`, `labels` sorted by key.
struct Metadata {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  core::Labels labels;

  static constexpr auto describe() {
    using core::field;
    return core::record<Metadata>("Metadata", {.strict = true, .omit_absent = true},
                                  field("name", &Metadata::name), field("owner", &Metadata::owner),
                                  field("description", &Metadata::description).defaulted(),
                                  field("labels", &Metadata::labels).defaulted().omit_empty());
  }
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The Metadata of a spec object's `metadata` table, or the first error as
// one line of text:
//   "unknown field `k`, expected one of `name`, `owner`, `description`, `labels`"
//   "invalid type: <found>, expected <what>"
//   "missing field `name`", then "missing field `owner`"
// A missing description stays absent; missing labels are empty.
Result<Metadata> read_metadata_table(const boost::json::value& table);

// The value must be a table ("expected a table") whose keys are all in
// `allowed` ("unknown field {key}" for the first other key).
Result<const boost::json::object*> check_allowed_keys(const boost::json::value& value,
                                                      std::span<const std::string_view> allowed);

// `agentKind` of a table: present and a text ("missing agentKind"), a known
// kind, and never taldrin-agent.
Result<core::AgentKind> read_agent_kind_key(const boost::json::object& table);

// The section a Settings object holds, chosen by its metadata.name.
using SettingsSpec = std::variant<TelegrafSettings, ElasticSettings, VectorSettings,
                                  LogstashSettings, AlloySettings, TestSettings, UsageSettings,
                                  RetentionSettings, AssistantSettings, AlertingSettings>;

// The Settings names, in the order of the SettingsSpec alternatives.
inline constexpr std::array<std::string_view, 10> kSettingsNames = {
    "telegraf", "elastic-agent", "vector",    "logstash",  "alloy",
    "tests",    "usage",         "retention", "assistant", "alerting"};

// The typed spec of one object: one alternative per SpecKind, in SpecKind
// order, so index() is the kind.
using TypedSpec = std::variant<LayerSpec, RouteSpec, Secret, Test, TestModule, Monitor, Suite,
                               Usage, Workload, RolloutPolicy, ApprovalPolicy, SettingsSpec,
                               Placement, TemplateSpec, Targets, Pipeline, Attachment, Environment>;
static_assert(std::variant_size_v<TypedSpec> == core::enum_count<core::SpecKind>());
static_assert(std::variant_size_v<SettingsSpec> == kSettingsNames.size());

// One spec file's typed object. `kind` and the alternative of `spec` agree.
struct SpecObject {
  core::SpecKind kind = core::SpecKind::Layer;
  Metadata metadata;
  TypedSpec spec;
};

// Reads the value tree of one spec file: the envelope, then the metadata,
// then the spec by kind. The first error is the result, one line:
//   "document must be a table", "unknown top-level key "k"",
//   "missing apiVersion", "unsupported apiVersion "v2", expected "v1"",
//   "missing kind", "unknown SpecKind "k"", "missing [metadata]",
//   "metadata: {reason}", "spec: {reason}".
Result<SpecObject> read_spec_object(const boost::json::value& document);

// Reads the spec value of a `kind` object (`name` is metadata.name; only
// Settings uses it).
Result<TypedSpec> read_typed_spec(core::SpecKind kind, std::string_view name,
                                  const boost::json::value& spec);

// The section named `name` ("unknown Settings object "x"; expected one of
// telegraf, ..." for any other name).
Result<SettingsSpec> read_settings_spec(std::string_view name, const boost::json::value& spec);

}  // namespace td::spec
