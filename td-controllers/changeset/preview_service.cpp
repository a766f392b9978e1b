/*
 * Adapts the change-set check to the interface that the preview endpoints call, doing its store
 * work in the caller's transaction. One path loads a tenant's render inputs and fits them to the
 * changed spec tree; the other runs the check on proposed files and moves its findings into the
 * API's types. Both use the same settings, which are only read after construction, and both hand
 * store errors back to the caller.
 */
#include "td-controllers/changeset/preview_service.hpp"

#include <utility>

#include "td-controllers/changeset/record.hpp"
#include "td-render/reconcile/inputs.hpp"

namespace td::controllers::changeset {

namespace {

namespace previews = api::mgmt::previews;

class CheckPreviewService : public previews::ChangePreviewService {
 public:
  explicit CheckPreviewService(CheckSettings settings) : settings_(std::move(settings)) {}

  store::StoreResult<render::RenderInputs> render_inputs(
      store::Tx& tx, const core::Uuid& tenant, const spec::SpecTree& base,
      const spec::SpecTree& changed, const std::optional<core::Uuid>& change_set) const override {
    // Settings that carry no tree cache fall back to the process-wide one, so a null pointer is
    // valid here.
    render::SpecTreeCache& trees =
        settings_.trees != nullptr ? *settings_.trees : render::process_spec_tree_cache();
    auto inputs = render::load_render_inputs(trees, tx, tenant);
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    // Versions for staged values are planned into the loaded inputs before the tree is prepared,
    // so a secretRef can resolve to a version that is not committed yet. Without a change set
    // there is nothing staged to plan.
    if (change_set) {
      if (auto planned =
              plan_staged_secret_versions(tx, tenant, *change_set, base, changed, *inputs);
          !planned)
        return std::unexpected(std::move(planned.error()));
    }
    return prepare_tree_render_inputs(changed, *inputs);
  }

  store::StoreResult<previews::ChangePreview> preview_change(
      store::Tx& tx, const api::auth::TenantAuth& auth,
      const previews::ProposedFiles& change) const override {
    ProposedChange proposed;
    proposed.tenant = auth.tenant_id();
    proposed.base_revision = change.base_revision;
    proposed.files = ChangeFiles(change.files.begin(), change.files.end());
    proposed.change_set = change.change_set;
    auto check = check_proposed_change(tx, proposed, settings_);
    if (!check) return std::unexpected(std::move(check.error()));

    previews::ChangePreview out;
    out.diagnostics = std::move(check->diagnostics);
    out.requirements = std::move(check->requirements);
    out.agents.reserve(check->impact.size());
    // The check's result is local to this call, so its strings and labels can be moved out instead
    // of copied.
    for (auto& entry : check->impact) {
      previews::PreviewedAgent agent;
      agent.agent_kind = std::move(entry.agent_kind);
      agent.agent_version = std::move(entry.agent_version);
      agent.host_id = entry.host_id;
      agent.host_name = std::move(entry.host_name);
      agent.owner_team_id = entry.owner_team_id;
      agent.labels = std::move(entry.labels);
      // The preview carries the artifact as it stands after the change.
      agent.artifact = entry.after;
      out.agents.push_back(std::move(agent));
    }
    return out;
  }

 private:
  CheckSettings settings_;
};

}  // namespace

std::shared_ptr<const previews::ChangePreviewService> make_preview_service(CheckSettings settings) {
  return std::make_shared<const CheckPreviewService>(std::move(settings));
}

void install_preview_service(api::state::AppState& state) {
  // Only the agent URL comes from the configuration; the other settings keep their defaults.
  CheckSettings settings;
  settings.agent_base_url = state.config.server.agent_url;
  state.change_preview = make_preview_service(std::move(settings));
}

}  // namespace td::controllers::changeset
