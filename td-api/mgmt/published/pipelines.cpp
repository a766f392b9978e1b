/*
 * Joins two sources in memory: the spec tree, which says what Pipelines and Attachments declare,
 * and the agents' artifacts, which say what their configurations hold. load_published_state is the
 * one step that reads the database; the listing and the lookup then only read its result. Both go
 * through build_pipeline_object, which has count_agents count an input's receivers and
 * build_attachment describe each Attachment with its senders. count_agents knows no marks itself:
 * the caller hands it the text test to apply.
 */
#include "td-api/mgmt/published/pipelines.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "td-api/error_map.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/objects/pipeline.hpp"
#include "td-spec/objects/values.hpp"
#include "td-store/agents.hpp"
#include "td-store/artifacts.hpp"
#include "td-vector/instances.hpp"

namespace td::api::mgmt::published {

namespace {

// Decides which agents load_published_state keeps. A count for a kind not named here is zero on a
// loaded state, so a new sending or receiving kind has to be added here first.
bool takes_part_in_counts(core::AgentKind kind) {
  return kind == core::AgentKind::alloy || kind == core::AgentKind::telegraf ||
         kind == core::AgentKind::vector;
}

// The sender test reads out.name, so the name has to be set before the count. `enabled` is copied
// and does not affect counting: a disabled Attachment still shows agents whose artifacts hold its
// sender.
PipelineAttachment build_attachment(const td::spec::SpecObjectFile& file,
                                    const td::spec::Attachment& attachment,
                                    const PublishedState& state) {
  PipelineAttachment out;
  out.name = file.object.metadata.name;
  out.owner = file.object.metadata.owner;
  out.path = file.path;
  out.agent_kind = attachment.agent_kind;
  out.enabled = attachment.enabled;
  out.measurements = attachment.measurements;
  out.senders = count_agents(state, attachment.agent_kind, [&](std::string_view content) {
    return artifact_sends_for_attachment(content, attachment.agent_kind, out.name);
  });
  return out;
}

}  // namespace

td::Result<PublishedState, ApiError> load_published_state(store::Tx& tx, const core::Uuid& tenant) {
  auto agents = store::list_agent_instances(tx, tenant);
  if (!agents) return std::unexpected(convert_db_error_to_api_error(agents.error()));
  PublishedState state;
  // A hash without a row is looked up again by the next agent that has it.
  auto fetch = [&](const core::Bytes& hash) -> td::Result<void, ApiError> {
    if (state.artifacts.contains(hash)) return {};
    auto artifact = store::fetch_artifact(tx, tenant, hash);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    // A missing row leaves no entry in the map, and count_agents takes a hash without an entry as
    // not passing.
    if (*artifact) {
      const auto& content = (*artifact)->content;
      state.artifacts.emplace(hash, std::string(content.begin(), content.end()));
    }
    return {};
  };
  for (auto& agent : *agents) {
    // Filtered before fetching, so artifacts of agents that cannot count are not read.
    if (!takes_part_in_counts(agent.kind) || !agent.desired_artifact) continue;
    if (auto done = fetch(*agent.desired_artifact); !done) return std::unexpected(done.error());
    if (agent.applied_artifact) {
      if (auto done = fetch(*agent.applied_artifact); !done) return std::unexpected(done.error());
    }
    // The hashes are moved out only after both fetches, which still read them. A failed fetch
    // returns before this, and the partly filled state is dropped with it.
    state.agents.push_back(PublishedAgent{std::move(*agent.desired_artifact), agent.kind,
                                          std::move(agent.applied_artifact)});
  }
  return state;
}

AgentCount count_agents(const PublishedState& state, core::AgentKind kind,
                        const ArtifactTest& test) {
  // Agents share few artifacts: each distinct one is tested once per count.
  std::unordered_map<const std::string*, bool> tested;
  auto passes = [&](const core::Bytes& hash) {
    auto found = state.artifacts.find(hash);
    if (found == state.artifacts.end()) return false;
    // Keyed by the address of the stored content, which stays put because the map is not changed
    // during a count. An agent whose desired and applied hashes are equal costs one test, not two.
    auto [result, fresh] = tested.try_emplace(&found->second, false);
    if (fresh) result->second = test(found->second);
    return result->second;
  };
  AgentCount count;
  for (const auto& agent : state.agents) {
    // The applied artifact is looked at only after the desired one has passed, so `applied` cannot
    // exceed `desired`.
    if (agent.kind != kind || !passes(agent.desired)) continue;
    ++count.desired;
    if (agent.applied && passes(*agent.applied)) ++count.applied;
  }
  return count;
}

bool artifact_sends_for_attachment(std::string_view content, core::AgentKind kind,
                                   std::string_view attachment) {
  // For the Attachment "edge-1" the mark is prometheus.remote_write "edge_1" on Alloy and alias =
  // "http.edge-1" otherwise. The closing quote belongs to the mark: without it "edge-1" would also
  // match the sender of "edge-10".
  std::string mark;
  if (kind == core::AgentKind::alloy) {
    mark = fmt::format("prometheus.remote_write \"{}\"", spec::dashes_to_underscores(attachment));
  } else {
    mark = fmt::format("alias = \"http.{}\"", attachment);
  }
  // Invalid bytes are replaced before the search, so they do not keep a mark elsewhere in the text
  // from being found.
  return core::to_valid_utf8(content).find(mark) != std::string::npos;
}

std::optional<PipelineObject> build_pipeline_object(const td::spec::SpecTree& tree,
                                                    const td::spec::SpecObjectFile& object,
                                                    const PublishedState& state) {
  const auto* pipeline = std::get_if<td::spec::Pipeline>(&object.object.spec);
  if (pipeline == nullptr) return std::nullopt;
  PipelineObject out;
  out.name = object.object.metadata.name;
  out.owner = object.object.metadata.owner;
  out.path = object.path;
  out.layer = pipeline->layer;
  // `inputs` is keyed by name in byte order already.
  for (const auto& [name, input] : pipeline->inputs) {
    PublishedInput published;
    published.name = name;
    published.source = input.source;
    published.profile = std::string(core::enum_text(input.profile));
    published.url = input.url;
    published.usable_by = input.usable_by.teams;
    // Receivers are counted among Vector agents only, by the tags for this Pipeline and input;
    // out.name must be set by then.
    published.receivers =
        count_agents(state, core::AgentKind::vector, [&](std::string_view content) {
          return vector::artifact_has_input_tags(content, out.name, name);
        });
    // Walks the whole tree for each input, which gives Attachments in path order. One that names
    // an input the Pipeline lacks matches in no round and is left out.
    for (const auto& [path, file] : tree.objects) {
      const auto* attachment = std::get_if<td::spec::Attachment>(&file->object.spec);
      if (attachment == nullptr || attachment->pipeline != out.name || attachment->input != name)
        continue;
      published.attachments.push_back(build_attachment(*file, *attachment, state));
    }
    out.inputs.push_back(std::move(published));
  }
  return out;
}

PipelineList list_published_pipelines(const td::spec::SpecTree& tree, const PublishedState& state) {
  PipelineList list;
  for (const auto& [path, file] : tree.objects) {
    if (file->object.kind != core::SpecKind::Pipeline) continue;
    if (auto built = build_pipeline_object(tree, *file, state))
      list.items.push_back(std::move(*built));
  }
  return list;
}

td::Result<PipelineObject, ApiError> find_published_pipeline(const td::spec::SpecTree& tree,
                                                             std::string_view name,
                                                             const PublishedState& state) {
  const auto* object = td::spec::find_spec_object_body(tree, core::SpecKind::Pipeline, name);
  if (object != nullptr) {
    // An object whose spec is not a Pipeline falls through to the same 404 as a name that is not
    // found.
    if (auto built = build_pipeline_object(tree, *object, state)) return std::move(*built);
  }
  return std::unexpected(make_not_found_error("pipeline"));
}

}  // namespace td::api::mgmt::published
