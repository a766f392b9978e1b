#pragma once
// API tokens as the management API shows them. The token text itself is
// only ever part of the answer that created it.

#include <optional>
#include <string>
#include <vector>

#include "td-core/api/actor_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

struct ApiToken {
  core::Uuid id;
  std::string name;
  std::string prefix;  // the text's first 8 characters
  ActorRef owner;
  std::optional<std::vector<std::string>> roles;  // null: all of the owner's
  std::optional<core::Timestamp> expires_at;
  std::optional<core::Timestamp> last_used_at;
  bool revoked = false;

  static constexpr auto describe() {
    using R = ApiToken;
    using core::field;
    return core::record<R>(
        "ApiToken", {}, field("id", &R::id), field("name", &R::name), field("prefix", &R::prefix),
        field("owner", &R::owner), field("roles", &R::roles).always(),
        field("expires_at", &R::expires_at).always(),
        field("last_used_at", &R::last_used_at).always(), field("revoked", &R::revoked));
  }
};

// The answer of a create: the token's members, then its text.
struct ApiTokenCreated {
  core::Uuid id;
  std::string name;
  std::string prefix;
  ActorRef owner;
  std::optional<std::vector<std::string>> roles;
  std::optional<core::Timestamp> expires_at;
  std::optional<core::Timestamp> last_used_at;
  bool revoked = false;
  std::string token;

  static ApiTokenCreated of(ApiToken view, std::string token) {
    return {std::move(view.id),    std::move(view.name),  std::move(view.prefix),
            std::move(view.owner), std::move(view.roles), view.expires_at,
            view.last_used_at,     view.revoked,          std::move(token)};
  }

  static constexpr auto describe() {
    using R = ApiTokenCreated;
    using core::field;
    return core::record<R>("ApiTokenCreated", {}, field("id", &R::id), field("name", &R::name),
                           field("prefix", &R::prefix), field("owner", &R::owner),
                           field("roles", &R::roles).always(),
                           field("expires_at", &R::expires_at).always(),
                           field("last_used_at", &R::last_used_at).always(),
                           field("revoked", &R::revoked), field("token", &R::token));
  }
};

}  // namespace td::api
