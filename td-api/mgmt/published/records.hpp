#pragma once
// Answer records of the published state: the Pipelines of the latest
// revision with their published inputs, receivers and Attachments, and the
// summary of one stored target-set version. The server only writes them.
// The rendered configuration of an agent or a preview is
// `td::api::RenderedArtifact` (td-core/api/previews.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
