/*
 * Renders one agent's configuration and decides which Secrets it may receive. The kind's renderer
 * is looked up first, then spec::resolve_agent_secret_values drives it with a context that carries
 * a delivery check, so the refusal rules run against this agent's own labels and certificate
 * state. Desktop findings are collected apart from that and joined to whatever the earlier stages
 * report. A rendering is returned only when no stage has a finding, and the built-in table is
 * filled once and only read afterwards.
 */
#include "td-render/lib.hpp"

#include <utility>

#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-render/alloy_entry.hpp"
#include "td-render/elastic_entry.hpp"
#include "td-render/logstash_entry.hpp"
#include "td-render/telegraf_entry.hpp"
#include "td-render/vector_entry.hpp"

namespace td::render {

namespace {

// The host agent: its artifact is JSON listing the host's monitors; it is
// served as stored and holds no plugin instances.
class HostAgentEntry : public AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& versions) const override {
    return renderer_.render(config, context, versions);
  }
  bool composes_pipelines() const override { return false; }
  std::set<std::string, std::less<>> own_secrets(
      const spec::AgentRenderContext& context) const override {
    return renderer_.own_secrets(context);
  }
  std::string_view artifact_format() const override { return "json"; }
  std::string_view artifact_content_type() const override { return "application/json"; }
  // Bytes that are not valid UTF-8 become U+FFFD, so a stored FF byte goes out as EF BF BD; valid
  // text is unchanged. The serve values play no part.
  std::string serve(std::string_view stored, const ServeValues&) const override {
    return core::to_valid_utf8(stored);
  }
  Diagnostics lint_artifact(std::string_view) const override { return {}; }
  // Answers with an empty list, not an error, whatever the text is, so callers need no special
  // case for this kind.
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view, std::string_view) const override {
    return std::vector<spec::RenderInstance>{};
  }
  // With true here, the last rule of check_secret_delivery cannot refuse this kind; a
  // high-assurance Secret then depends on the agent's own certificate_bound.
  bool fetches_config_with_client_certificate() const override { return true; }

 private:
  module::HostAgentRenderer renderer_;
};

// A kind left out here keeps a null slot, and rendering it ends in missing_renderer_diagnostic.
RendererTable make_builtin_table() {
  RendererTable table;
  table.set(core::AgentKind::taldrin_agent, std::make_shared<HostAgentEntry>());
  table.set(core::AgentKind::alloy, std::make_shared<AlloyEntry>());
  table.set(core::AgentKind::logstash, std::make_shared<LogstashEntry>());
  table.set(core::AgentKind::telegraf, std::make_shared<TelegrafEntry>());
  table.set(core::AgentKind::vector, std::make_shared<VectorEntry>());
  table.set(core::AgentKind::elastic_agent, std::make_shared<ElasticEntry>());
  return table;
}

// The delivery check of one rendering, bound to its agent.
class BoundDeliveryCheck : public spec::DeliveryCheck {
 public:
  // Keeps references to the inputs and the context, so both must outlive the check.
  // render_for_agent_kind meets this by using it as a local while its own parameters are alive.
  BoundDeliveryCheck(const RenderInputs& inputs, const AgentRenderContext& context,
                     bool fetches_config_with_client_certificate)
      : inputs_(inputs),
        context_(context),
        fetches_with_certificate_(fetches_config_with_client_certificate) {}

  std::optional<spec::DeliveryRefusal> refusal(std::string_view secret) const override {
    auto refused = check_secret_delivery(inputs_, secret, context_, fetches_with_certificate_);
    if (!refused) return std::nullopt;
    // The reason goes first here and the code second, the reverse of SecretRefusal's member order.
    return spec::DeliveryRefusal{std::move(refused->reason), std::move(refused->code)};
  }

 private:
  const RenderInputs& inputs_;
  const AgentRenderContext& context_;
  bool fetches_with_certificate_;
};

// Yields one finding for each use of a Secret, so a monitor with two refused Secrets is reported
// twice and the operator sees the whole list at once.
Diagnostics untrusted_desktop_diagnostics(const spec::SpecTree& spec,
                                          const AgentRenderContext& context,
                                          const RenderInputs& inputs) {
  Diagnostics out;
  // Both conditions are needed: the flag has no effect on other kinds, and a host agent with a
  // trusted desktop is not held back.
  if (context.kind != core::AgentKind::taldrin_agent || !context.untrusted_desktop) return out;
  for (const auto& use : module::desktop_monitor_secret_uses(spec, context.labels)) {
    if (inputs.unreviewed_secrets.contains(use.secret)) continue;
    core::Diagnostic d;
    d.level = core::Level::schema;
    d.severity = core::Severity::error;
    d.code = "render.desktop_untrusted";
    d.message = fmt::format(
        "monitor {}: secret {} cannot be delivered to this agent: the runner's desktop is "
        "untrusted (it explores desktop apps, or did since it was enrolled), and desktop tests "
        "with secrets other than those with allowInUnreviewed = true do not run there",
        use.monitor, use.secret);
    d.file = use.file;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// The enum value is the array index, so a new kind needs the array in RendererTable to grow with
// it. Setting a kind again replaces its entry.
void RendererTable::set(core::AgentKind kind, std::shared_ptr<const AgentKindRenderer> renderer) {
  entries_[static_cast<std::size_t>(kind)] = std::move(renderer);
}

// Null means no entry was set. The pointer is borrowed: it holds while the table lives and the
// entry is not replaced.
const AgentKindRenderer* RendererTable::find(core::AgentKind kind) const {
  return entries_[static_cast<std::size_t>(kind)].get();
}

const RendererTable& builtin_renderers() {
  // Built on the first call, with initialization that is thread-safe by the language, and kept
  // until the program ends, so pointers found in it can be held.
  static const RendererTable table = make_builtin_table();
  return table;
}

core::Diagnostic missing_renderer_diagnostic(core::AgentKind kind) {
  core::Diagnostic d;
  d.level = core::Level::schema;
  d.severity = core::Severity::error;
  d.code = "render.unsupported_kind";
  d.message =
      fmt::format("agents of kind {} cannot be rendered: this server has no renderer for them",
                  core::enum_text(kind));
  d.agent_kind = std::string(core::enum_text(kind));
  return d;
}

// The first rule that applies gives the answer, so the order decides which code is reported. A
// class instance on an administrator desktop, for example, gets render.secret_class_instance.
std::optional<SecretRefusal> check_secret_delivery(const RenderInputs& inputs,
                                                   std::string_view secret,
                                                   const AgentRenderContext& context,
                                                   bool fetches_config_with_client_certificate) {
  // The lookup is exact: "DB" does not find a rule for "db". The later rules read the entry found
  // here, so this one has to come first.
  auto rule = inputs.secrets.find(secret);
  if (rule == inputs.secrets.end())
    return SecretRefusal{"render.secret_missing",
                         "the Secret does not exist at the latest revision"};
  if (context.class_id)
    return SecretRefusal{"render.secret_class_instance", "class instances receive no secrets"};
  if (context.admin_desktop)
    return SecretRefusal{"render.secret_admin_desktop",
                         "the runner reported an administrator as its desktop account, and it "
                         "receives no secrets until it is enrolled again"};
  // Only the agent's own labels count; class_labels are not consulted. A default selector matches
  // any host.
  if (!core::selector_matches_labels(rule->second.grant, context.labels))
    return SecretRefusal{"render.secret_grant", "the grant does not match the host"};
  if (rule->second.needs_high_assurance && !context.certificate_bound)
    return SecretRefusal{"render.secret_assurance",
                         "minAssurance high needs a bound client certificate"};
  // The certificate may be bound to this agent while its kind still fetches without presenting
  // one, so high assurance needs both answers.
  if (rule->second.needs_high_assurance && !fetches_config_with_client_certificate)
    return SecretRefusal{
        "render.secret_assurance_fetch",
        fmt::format("minAssurance high needs a client certificate, and {} fetches its config "
                    "without one",
                    core::enum_text(context.kind))};
  return std::nullopt;
}

RenderResult render_for_agent_kind(const spec::SpecTree& spec, const AgentRenderContext& context,
                                   const RenderInputs& inputs, std::string_view agent_base_url,
                                   const RendererTable& table) {
  const auto* renderer = table.find(context.kind);
  // Collected before the null test so that an agent without a renderer still reports its desktop
  // findings, after the missing-renderer one.
  auto desktop = untrusted_desktop_diagnostics(spec, context, inputs);
  if (renderer == nullptr) {
    Diagnostics out{missing_renderer_diagnostic(context.kind)};
    out.insert(out.end(), desktop.begin(), desktop.end());
    return std::unexpected(std::move(out));
  }

  BoundDeliveryCheck check(inputs, context, renderer->fetches_config_with_client_certificate());
  // This is the spec namespace's context, not the type of the same name passed in; the lines below
  // copy the agent's facts from one to the other.
  spec::AgentRenderContext driver(spec, check);
  driver.agent.labels = context.labels;
  driver.agent.agent_version = context.agent_version;
  driver.agent.host_labels = context.class_labels;
  driver.agent.target_set_versions = inputs.composition_extras.target_set_versions;
  driver.agent.agent_kind = context.kind;
  driver.secret_versions = inputs.secret_versions;
  driver.agent_base_url = std::string(agent_base_url);
  driver.connector_url = context.connector;
  driver.high_assurance = context.certificate_bound;
  driver.class_id = context.class_id;

  auto rendered = spec::resolve_agent_secret_values(*renderer, driver);
  if (!rendered) {
    // The driver's findings keep their place at the front and the desktop ones follow, so one
    // attempt shows both.
    auto out = std::move(rendered.error());
    out.insert(out.end(), desktop.begin(), desktop.end());
    return std::unexpected(std::move(out));
  }
  // Even a successful rendering is dropped here, because its text would include monitors that must
  // not run on that desktop.
  if (!desktop.empty()) return std::unexpected(std::move(desktop));
  return rendered;
}

}  // namespace td::render
