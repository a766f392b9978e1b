#include "td-core/api/enrollment_tokens.hpp"

#include <utility>

namespace td::api {

EnrollmentTokenCreated EnrollmentTokenCreated::of(EnrollmentTokenView view, std::string token,
                                                  std::string agent_url) {
  return EnrollmentTokenCreated{.name = std::move(view.name),
                                .agent_kind = view.agent_kind,
                                .labels = std::move(view.labels),
                                .host_kind = view.host_kind,
                                .host_availability = view.host_availability,
                                .owner = std::move(view.owner),
                                .mode = std::move(view.mode),
                                .requires_approval = view.requires_approval,
                                .max_uses = view.max_uses,
                                .expires_at = view.expires_at,
                                .id = view.id,
                                .prefix = std::move(view.prefix),
                                .uses = view.uses,
                                .revoked = view.revoked,
                                .created_at = view.created_at,
                                .token = std::move(token),
                                .agent_url = std::move(agent_url)};
}

}  // namespace td::api
