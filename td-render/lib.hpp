#pragma once
// Rendering one agent's configuration: the renderer of its kind looked up
// in a table, every Secret its inputs name checked against the agent's
// grants, and the host agent's desktop trust checked.
//
// Renderer components register an entry per agent kind; a kind without an
// entry is answered with a finding, never with a made-up artifact.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/check/render_instance.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::render {

using Diagnostics = std::vector<core::Diagnostic>;

// What one agent's rendering knows of the agent.
struct AgentRenderContext {
  core::AgentKind kind = core::AgentKind::telegraf;
  core::Labels labels;
  std::optional<core::Labels> class_labels;  // set for class instances
  std::optional<std::string> class_id;       // set exactly for class instances
  std::optional<std::string> agent_version;
  std::optional<std::string> connector;  // its connector's local URL, for agents a connector serves
  bool certificate_bound = false;
  bool admin_desktop = false;
  bool untrusted_desktop = false;
};

// Who may receive a Secret.
struct SecretRule {
  core::Selector grant;
  bool needs_high_assurance = false;
};

struct CompositionExtras {
  std::optional<spec::TargetSetVersions> target_set_versions;
};

// What rendering one revision needs beyond the spec; shared read-only by
// every agent rendered from it.
struct RenderInputs {
  std::map<std::string, SecretRule, std::less<>> secrets;
  std::set<std::string, std::less<>> unreviewed_secrets;
  spec::SecretVersions secret_versions;
  CompositionExtras composition_extras;
};

struct SecretRefusal {
  std::string code;
  std::string reason;

  friend bool operator==(const SecretRefusal&, const SecretRefusal&) = default;
};

// Nothing when the agent may receive the Secret.
std::optional<SecretRefusal> check_secret_delivery(const RenderInputs& inputs,
                                                   std::string_view secret,
                                                   const AgentRenderContext& context,
                                                   bool fetches_config_with_client_certificate);

// What the serving step of a kind fills into a stored artifact; each kind
// reads the members it needs.
struct ServeValues {
  std::map<std::string, std::string, std::less<>> secrets;  // reference to value
  std::optional<std::string> token;
  std::optional<std::string> artifact;
};

// The renderer of one agent kind: the render driver's operations (render,
// composes_pipelines, own_secrets), the kind's fixed facts (artifact format
// and media type, whether its agents fetch with their client certificate)
// and the operations of serving and reading back.
class AgentKindRenderer : public spec::AgentRenderer {
 public:
  virtual std::string_view artifact_format() const = 0;
  virtual std::string_view artifact_content_type() const = 0;
  virtual std::string serve(std::string_view stored, const ServeValues& values) const = 0;
  virtual Diagnostics lint_artifact(std::string_view text) const = 0;
  virtual td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view text, std::string_view agent_version) const = 0;
  virtual bool fetches_config_with_client_certificate() const = 0;
};

// Agent kind to its renderer. Entries are stateless and shared.
class RendererTable {
 public:
  void set(core::AgentKind kind, std::shared_ptr<const AgentKindRenderer> renderer);
  const AgentKindRenderer* find(core::AgentKind kind) const;

 private:
  std::array<std::shared_ptr<const AgentKindRenderer>, 6> entries_{};
};

// The renderers built into this program.
const RendererTable& builtin_renderers();

// The finding for an agent kind that has no renderer in the table.
core::Diagnostic missing_renderer_diagnostic(core::AgentKind kind);

using RenderResult = td::Result<spec::RenderedConfig, Diagnostics>;

RenderResult render_for_agent_kind(const spec::SpecTree& spec, const AgentRenderContext& context,
                                   const RenderInputs& inputs, std::string_view agent_base_url,
                                   const RendererTable& table = builtin_renderers());

}  // namespace td::render
