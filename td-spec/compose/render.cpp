#include "td-spec/compose/render.hpp"

#include <utility>

#include <fmt/format.h>

namespace td::spec {

namespace {

core::Diagnostic secret_diagnostic(std::string code, std::string message,
                                   const std::string& secret) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = std::move(code);
  d.message = std::move(message);
  d.secret = secret;
  return d;
}

}  // namespace

RenderedResult resolve_agent_secret_values(const AgentRenderer& renderer,
                                           const AgentRenderContext& context) {
  EffectiveConfig config;
  if (renderer.composes_pipelines()) {
    auto composed = compose_effective_config(*context.tree, context.agent);
    if (!composed) return std::unexpected(std::move(composed.error()));
    config = std::move(*composed);
  } else {
    config.secrets = renderer.own_secrets(context);
  }

  SecretVersions versions;
  std::vector<core::Diagnostic> diagnostics;
  for (const auto& name : config.secrets) {
    if (auto refused = context.delivery_check->refusal(name)) {
      diagnostics.push_back(secret_diagnostic(
          refused->code,
          fmt::format("secret {} cannot be delivered to this agent: {}", name, refused->message),
          name));
      continue;
    }
    auto version = context.secret_versions.find(name);
    if (version == context.secret_versions.end()) {
      diagnostics.push_back(secret_diagnostic("render.secret_unset",
                                              fmt::format("secret {} has no value", name), name));
      continue;
    }
    versions.emplace(name, version->second);
  }
  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));

  auto rendered = renderer.render(config, context, versions);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  RenderedConfig out;
  out.secrets.reserve(versions.size());
  for (const auto& [name, number] : versions)
    out.secrets.push_back(fmt::format("{}@v{}", name, number));
  out.digest = core::sha256(*rendered);
  out.content = std::move(*rendered);
  return out;
}

}  // namespace td::spec
