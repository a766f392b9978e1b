#pragma once
// GET /agent/v1/telegraf/secrets: the secret store that rendered Telegraf
// configurations declare. Answers the Secrets the instance's desired and
// applied artifacts reference and the delivery rules let it receive, as
// one flat object of name to value; every other name is left out (Telegraf
// stops on a missing key, so renderers reference only deliverable ones).

#include <memory>

#include "td-api/http/router.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::telegraf {

http::Handler telegraf_secrets_handler(const std::shared_ptr<state::AppState>& state);

}  // namespace td::api::agent::telegraf
