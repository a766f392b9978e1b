#pragma once
// The deliveries of one secret to agents, newest first, page by page (the
// cursor is the last delivery's id). The caller has loaded the secret and
// checked that the principal may read it and list its deliveries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/views/pages.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/page.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/assurance.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::views {

struct SecretDelivery {
  std::int32_t version = 0;
  core::Uuid agent_id;
  std::optional<std::string> host;            // while the agent and its host exist
  std::optional<core::AgentKind> agent_kind;  // while the agent exists
  std::string channel;                        // secretstore, policy, config, diagnostics, case
  core::Assurance assurance = core::Assurance::low;
  std::optional<std::string> identity_subject;
  std::optional<ActorRef> user;  // diagnostics: who downloaded the bundle
  core::Timestamp ts{};

  friend bool operator==(const SecretDelivery&, const SecretDelivery&) = default;

  static constexpr auto describe() {
    using core::field;
    return core::record<SecretDelivery>(
        "SecretDelivery", {}, field("version", &SecretDelivery::version),
        field("agent_id", &SecretDelivery::agent_id), field("host", &SecretDelivery::host),
        field("agent_kind", &SecretDelivery::agent_kind),
        field("channel", &SecretDelivery::channel), field("assurance", &SecretDelivery::assurance),
        field("identity_subject", &SecretDelivery::identity_subject),
        field("user", &SecretDelivery::user), field("ts", &SecretDelivery::ts));
  }
};

using SecretDeliveryPage = core::api::Page<SecretDelivery>;

// At most page.size + 1 rows through the (tenant, secret, id) index.
td::Result<SecretDeliveryPage, ApiError> list_secret_delivery_page(store::Tx& tx,
                                                                   const core::Uuid& tenant_id,
                                                                   std::string_view secret_name,
                                                                   const NumericPageRequest& page);

}  // namespace td::api::views
