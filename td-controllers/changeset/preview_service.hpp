#pragma once
// The previews' view of the change-set check: the same check a change
// set's validation runs, and the render inputs it renders a changed tree
// with, over the request's transaction.

#include <memory>

#include "td-api/mgmt/previews/service.hpp"
#include "td-api/state/app_state.hpp"
#include "td-controllers/changeset/check.hpp"

namespace td::controllers::changeset {

std::shared_ptr<const api::mgmt::previews::ChangePreviewService> make_preview_service(
    CheckSettings settings);

// The previews' service with the process's caches and the configured agent
// URL; `serve` calls it before building the routes.
void install_preview_service(api::state::AppState& state);

}  // namespace td::controllers::changeset
