#pragma once
// The body of the preview routes (render, impact, validate, explain).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/api/change_set_records.hpp"
#include "td-core/api/change_sets.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class PreviewLevel { syntax, spec, schema };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::PreviewLevel> {
  static constexpr std::string_view name = "PreviewLevel";
  static constexpr std::string_view schema = "PreviewLevel";
  static constexpr std::array<std::string_view, 3> texts = {"syntax", "spec", "schema"};
};

namespace td::api {

// The one agent a single rendering is made for (RenderTarget in the API
// description).
struct TargetReq {
  std::optional<core::Uuid> agent_id;
  std::optional<std::string> host;
  std::optional<core::AgentKind> agent_kind;
  std::optional<std::string> agent_version;
  static constexpr auto describe() {
    return record<TargetReq>("TargetReq", {}, field("agent_id", &TargetReq::agent_id),
                             field("host", &TargetReq::host),
                             field("agent_kind", &TargetReq::agent_kind),
                             field("agent_version", &TargetReq::agent_version));
  }
};

struct PreviewReq {
  std::optional<std::string> change_set_id;
  std::optional<std::int64_t> base_revision;
  std::vector<FileChange> changes;  // laid over the base revision; null is refused
  std::optional<TargetReq> target;
  // An instance key, optionally followed by an option path; empty for all
  // instances.
  std::optional<std::string> path;
  std::optional<std::string> group_by;
  std::optional<std::vector<PreviewLevel>> levels;
  static constexpr auto describe() {
    return record<PreviewReq>(
        "PreviewReq", {}, field("change_set_id", &PreviewReq::change_set_id),
        field("base_revision", &PreviewReq::base_revision),
        field("changes", &PreviewReq::changes).defaulted(), field("target", &PreviewReq::target),
        field("path", &PreviewReq::path), field("group_by", &PreviewReq::group_by),
        field("levels", &PreviewReq::levels));
  }
};

}  // namespace td::api

namespace td::api {

// One plugin instance of a rendering and the spec objects it comes from.
struct InstanceSources {
  std::string key;
  std::vector<std::string> sources;  // "Layer/web01"
  std::vector<std::string> files;    // the file of each source, in the same order
  static constexpr auto describe() {
    return record<InstanceSources>("InstanceSources", {}, field("key", &InstanceSources::key),
                                   field("sources", &InstanceSources::sources),
                                   field("files", &InstanceSources::files));
  }
};

// One rendered configuration shown to a person (an agent's configuration
// or a preview): secrets appear as `<secret:name@vN>`, never as values.
// `artifact_hash` and `revision` are written as null when unset; only
// previews carry `instances`, and an agent's configuration leaves the
// member out.
struct RenderedArtifact {
  std::optional<std::string> artifact_hash;
  std::optional<std::int64_t> revision;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string format;                    // "toml", "json", "lscl" or "alloy"
  std::string content;                   // secrets shown as <secret:name@vN>
  std::vector<std::string> secret_refs;  // "name@vN"
  std::optional<std::vector<InstanceSources>> instances;  // previews only
  std::vector<core::Diagnostic> diagnostics;
  static constexpr auto describe() {
    return record<RenderedArtifact>(
        "RenderedArtifact", {}, field("artifact_hash", &RenderedArtifact::artifact_hash),
        field("revision", &RenderedArtifact::revision),
        field("agent_kind", &RenderedArtifact::agent_kind),
        field("format", &RenderedArtifact::format), field("content", &RenderedArtifact::content),
        field("secret_refs", &RenderedArtifact::secret_refs),
        field("instances", &RenderedArtifact::instances).omit_absent(),
        field("diagnostics", &RenderedArtifact::diagnostics));
  }
};

// The impact preview's answer: the summary's members, then the approvals
// the change would need.
struct ImpactPreview {
  std::uint64_t agents_changed = 0;
  std::uint64_t agents_render_error = 0;
  std::uint64_t distinct_artifacts = 0;
  std::map<std::string, std::int64_t> by_kind;
  std::vector<ImpactGroup> groups;
  std::vector<ApprovalRequirement> requirements;
  static constexpr auto describe() {
    return record<ImpactPreview>(
        "ImpactPreview", {}, field("agents_changed", &ImpactPreview::agents_changed),
        field("agents_render_error", &ImpactPreview::agents_render_error),
        field("distinct_artifacts", &ImpactPreview::distinct_artifacts),
        field("by_kind", &ImpactPreview::by_kind), field("groups", &ImpactPreview::groups),
        field("requirements", &ImpactPreview::requirements));
  }
};

// One contribution to a composed value.
struct ProvenanceStep {
  std::string object;  // "Layer/web01"
  std::optional<std::string> template_name;
  std::optional<std::string> template_file;
  std::optional<std::string> use;
  std::vector<std::string> target_sets;  // "name@vN"
  std::string file;
  std::optional<std::int64_t> precedence;  // none for a route
  std::string directive;                   // "set", "append" or "absent"
  boost::json::value value;                // null when the contribution carries none
  static constexpr auto describe() {
    return record<ProvenanceStep>(
        "ProvenanceStep", {}, field("object", &ProvenanceStep::object),
        field("template", &ProvenanceStep::template_name).omit_absent(),
        field("template_file", &ProvenanceStep::template_file).omit_absent(),
        field("use", &ProvenanceStep::use).omit_absent(),
        field("target_sets", &ProvenanceStep::target_sets).omit_empty(),
        field("file", &ProvenanceStep::file), field("precedence", &ProvenanceStep::precedence),
        field("directive", &ProvenanceStep::directive), field("value", &ProvenanceStep::value));
  }
};

struct ExplainEntry {
  std::string path;          // "<instance>.options.<option path>" or "tags.<name>"
  boost::json::value value;  // null when nothing is composed there
  std::optional<ProvenanceStep> winner;
  std::vector<ProvenanceStep> overridden;  // highest precedence first
  static constexpr auto describe() {
    return record<ExplainEntry>("ExplainEntry", {}, field("path", &ExplainEntry::path),
                                field("value", &ExplainEntry::value),
                                field("winner", &ExplainEntry::winner).omit_absent(),
                                field("overridden", &ExplainEntry::overridden));
  }
};

struct MatchedLayer {
  std::string name;
  std::int64_t precedence = 0;
  std::string path;
  static constexpr auto describe() {
    return record<MatchedLayer>("MatchedLayer", {}, field("name", &MatchedLayer::name),
                                field("precedence", &MatchedLayer::precedence),
                                field("path", &MatchedLayer::path));
  }
};

struct ExplainResult {
  std::string host;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::optional<std::int64_t> revision;  // none when file changes were applied
  std::vector<MatchedLayer> matched_layers;
  std::vector<ExplainEntry> entries;
  static constexpr auto describe() {
    return record<ExplainResult>("ExplainResult", {}, field("host", &ExplainResult::host),
                                 field("agent_kind", &ExplainResult::agent_kind),
                                 field("revision", &ExplainResult::revision),
                                 field("matched_layers", &ExplainResult::matched_layers),
                                 field("entries", &ExplainResult::entries));
  }
};

}  // namespace td::api
