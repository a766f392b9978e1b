#pragma once
// What the latest revision publishes: every Pipeline with its inputs, the
// Vector agents that receive each input and, per Attachment on an input,
// the agents that send through it. Whether an agent receives or sends is
// read from its rendered configurations (desired and applied artifacts),
// by the marks the renderers put on a published input's receiver and on an
// Attachment's sender.
//
// Everything is built per request and nothing outlives it: the agents are
// listed and each distinct artifact that exists is fetched once, then every
// count scans the agents, testing each distinct artifact once.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/mgmt/published/records.hpp"
#include "td-core/encoding.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::published {

// An agent of a kind that can receive or send (Alloy, Telegraf, Vector)
// with a desired artifact.
struct PublishedAgent {
  core::Bytes desired;
  core::AgentKind kind = core::AgentKind::vector;
  std::optional<core::Bytes> applied;
};

struct PublishedState {
  std::vector<PublishedAgent> agents;
  // Every distinct hash looked up and found, with its inflated content.
  std::map<core::Bytes, std::string> artifacts;
};

// Lists the tenant's agents and fetches their artifacts on `tx`. An agent
// query failure is a database error, an artifact fetch failure a store
// error; a hash without an artifact row is no failure.
td::Result<PublishedState, ApiError> load_published_state(store::Tx& tx, const core::Uuid& tenant);

// Agents of the kind whose desired artifact passes the test, and of those
// the ones whose applied artifact passes it too.
using ArtifactTest = std::function<bool(std::string_view content)>;
AgentCount count_agents(const PublishedState& state, core::AgentKind kind,
                        const ArtifactTest& test);

// Whether the content holds the sender an agent of the kind runs for the
// Attachment: Alloy's remote-write component labelled by the name with "-"
// as "_", or the alias of Telegraf's HTTP output.
bool artifact_sends_for_attachment(std::string_view content, core::AgentKind kind,
                                   std::string_view attachment);

// None when the object is not a Pipeline.
std::optional<PipelineObject> build_pipeline_object(const td::spec::SpecTree& tree,
                                                    const td::spec::SpecObjectFile& object,
                                                    const PublishedState& state);

// Every Pipeline of the tree, in file-path order.
PipelineList list_published_pipelines(const td::spec::SpecTree& tree, const PublishedState& state);

// The Pipeline of that exact name, or 404 "pipeline not found".
td::Result<PipelineObject, ApiError> find_published_pipeline(const td::spec::SpecTree& tree,
                                                             std::string_view name,
                                                             const PublishedState& state);

}  // namespace td::api::mgmt::published
