#pragma once
// Answer records of the published state: the Pipelines of the latest
// revision with their published inputs, receivers and Attachments; the
// rendered configuration of an agent or a preview; and the summary of one
// stored target-set version. The server only writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-store/targets.hpp"

namespace td::api::mgmt::published {

using core::field;
using core::record;

// Agents that a published input or an Attachment reaches.
struct AgentCount {
  std::uint32_t desired = 0;  // whose desired configuration carries it
  std::uint32_t applied = 0;  // of those, whose applied configuration carries it too

  friend bool operator==(const AgentCount&, const AgentCount&) = default;
  static constexpr auto describe() {
    return record<AgentCount>("AgentCount", {}, field("desired", &AgentCount::desired),
                              field("applied", &AgentCount::applied));
  }
};

struct PipelineAttachment {
  std::string name;
  std::string owner;
  std::string path;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  bool enabled = false;
  std::vector<std::string> measurements;  // empty: all
  AgentCount senders;

  friend bool operator==(const PipelineAttachment&, const PipelineAttachment&) = default;
  static constexpr auto describe() {
    using R = PipelineAttachment;
    return record<R>("PipelineAttachment", {}, field("name", &R::name), field("owner", &R::owner),
                     field("path", &R::path), field("agent_kind", &R::agent_kind),
                     field("enabled", &R::enabled), field("measurements", &R::measurements),
                     field("senders", &R::senders));
  }
};

struct PublishedInput {
  std::string name;
  std::string source;  // the source's instance key in the Pipeline's Layer
  std::string profile;
  std::string url;
  std::vector<std::string> usable_by;  // team slugs
  AgentCount receivers;
  std::vector<PipelineAttachment> attachments;  // in file-path order

  friend bool operator==(const PublishedInput&, const PublishedInput&) = default;
  static constexpr auto describe() {
    using R = PublishedInput;
    return record<R>("PublishedInput", {}, field("name", &R::name), field("source", &R::source),
                     field("profile", &R::profile), field("url", &R::url),
                     field("usable_by", &R::usable_by), field("receivers", &R::receivers),
                     field("attachments", &R::attachments));
  }
};

struct PipelineObject {
  std::string name;
  std::string owner;
  std::string path;
  std::string layer;                   // the Vector Layer whose agents receive
  std::vector<PublishedInput> inputs;  // ascending byte order of their names

  friend bool operator==(const PipelineObject&, const PipelineObject&) = default;
  static constexpr auto describe() {
    using R = PipelineObject;
    return record<R>("PipelineObject", {}, field("name", &R::name), field("owner", &R::owner),
                     field("path", &R::path), field("layer", &R::layer),
                     field("inputs", &R::inputs));
  }
};

// The answer of the pipeline list: every Pipeline, unpaged.
struct PipelineList {
  std::vector<PipelineObject> items;

  friend bool operator==(const PipelineList&, const PipelineList&) = default;
  static constexpr auto describe() {
    return record<PipelineList>("Items_PipelineObject", {}, field("items", &PipelineList::items));
  }
};

// The spec files a plugin instance of a render comes from.
struct InstanceSources {
  std::string key;                   // the instance's key in the rendered configuration
  std::vector<std::string> sources;  // one per contributing spec object
  std::vector<std::string> files;    // the spec files of `sources`, in the same order

  friend bool operator==(const InstanceSources&, const InstanceSources&) = default;
  static constexpr auto describe() {
    using R = InstanceSources;
    return record<R>("InstanceSources", {}, field("key", &R::key), field("sources", &R::sources),
                     field("files", &R::files));
  }
};

// A rendered configuration with the findings of its render; only previews
// carry `instances`, and an agent's configuration leaves the member out.
struct RenderedArtifact {
  std::optional<std::string> artifact_hash;
  std::optional<std::int64_t> revision;
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  std::string format;                    // "toml", "json", "lscl" or "alloy"
  std::string content;                   // secrets shown as <secret:name@vN>
  std::vector<std::string> secret_refs;  // "name@vN"
  std::optional<std::vector<InstanceSources>> instances;
  std::vector<core::Diagnostic> diagnostics;

  friend bool operator==(const RenderedArtifact&, const RenderedArtifact&) = default;
  static constexpr auto describe() {
    using R = RenderedArtifact;
    return record<R>("RenderedArtifact", {}, field("artifact_hash", &R::artifact_hash).always(),
                     field("revision", &R::revision).always(), field("agent_kind", &R::agent_kind),
                     field("format", &R::format), field("content", &R::content),
                     field("secret_refs", &R::secret_refs),
                     field("instances", &R::instances).omit_absent(),
                     field("diagnostics", &R::diagnostics));
  }
};

// One stored version of a named target set, its digest as text.
struct TargetSetVersionSummary {
  std::string digest;  // lower-case hexadecimal, two digits per byte
  std::int32_t version = 0;
  std::int32_t count = 0;
  std::optional<core::Uuid> run_id;
  core::Timestamp created_at{};

  friend bool operator==(const TargetSetVersionSummary&, const TargetSetVersionSummary&) = default;
  static constexpr auto describe() {
    using R = TargetSetVersionSummary;
    return record<R>("TargetSetVersionSummary", {}, field("digest", &R::digest),
                     field("version", &R::version), field("count", &R::count),
                     field("run_id", &R::run_id).always(), field("created_at", &R::created_at));
  }
};

// The row's summary: the digest as text, the rest as it is; the caller
// lists the versions of one set, so the name is dropped.
TargetSetVersionSummary summarize_target_set_version(store::TargetSetVersion row);

}  // namespace td::api::mgmt::published
