#pragma once
// Rendering one agent: its configuration composed (for renderers that work
// from one), every Secret it refers to checked for delivery to this agent
// and pinned to a version, then the renderer of its kind called. The text
// carries secret references, never values; delivery fills them in.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/hash.hpp"
#include "td-core/result.hpp"
#include "td-spec/compose/effective.hpp"

namespace td::spec {

// Why a secret may not go to an agent: a message and a diagnostic code.
struct DeliveryRefusal {
  std::string message;
  std::string code;
};

// The secret delivery policy for one agent.
class DeliveryCheck {
 public:
  virtual ~DeliveryCheck() = default;
  // Nothing when the agent may receive the secret.
  virtual std::optional<DeliveryRefusal> refusal(std::string_view secret) const = 0;
};

// Secret name to the number of its latest enabled version.
using SecretVersions = std::map<std::string, std::uint32_t, std::less<>>;

// What one rendering reads. The tree and the delivery check are borrowed
// for the call.
struct AgentRenderContext {
  AgentRenderContext(const SpecTree& spec_tree, const DeliveryCheck& check)
      : tree(&spec_tree), delivery_check(&check) {}

  const SpecTree* tree;
  const DeliveryCheck* delivery_check;
  // labels, agent_version, host_labels, target_set_versions, agent_kind
  ComposeContext agent;
  SecretVersions secret_versions;
  // Where the agent reaches the agent API, for renderers that point at it.
  std::string agent_base_url;
  // The local URL of the Kubernetes connector that serves the agent (empty
  // when the connector reported none); nothing for agents it does not serve.
  std::optional<std::string> connector_url;
  // A client certificate is bound to the agent or its connector.
  bool high_assurance = false;
  // Set for members of an enrollment class.
  std::optional<std::string> class_id;
};

using RenderOutcome = td::Result<std::string, std::vector<core::Diagnostic>>;

// The renderer of one agent kind.
class AgentRenderer {
 public:
  virtual ~AgentRenderer() = default;
  virtual RenderOutcome render(const EffectiveConfig& config, const AgentRenderContext& context,
                               const SecretVersions& versions) const = 0;
  // Whether the renderer works from a composed configuration.
  virtual bool composes_pipelines() const = 0;
  // For a renderer that does not compose: the Secrets its output names.
  virtual std::set<std::string, std::less<>> own_secrets(
      const AgentRenderContext& context) const = 0;
};

struct RenderedConfig {
  std::string content;
  std::vector<std::string> secrets;  // "name@vN", by name
  core::Sha256Digest digest{};       // of `content`
};

using RenderedResult = td::Result<RenderedConfig, std::vector<core::Diagnostic>>;

RenderedResult resolve_agent_secret_values(const AgentRenderer& renderer,
                                           const AgentRenderContext& context);

}  // namespace td::spec
