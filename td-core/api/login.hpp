#pragma once
// The records of the sign-in endpoints: which login methods exist, the
// tenants a session can be bound to, and a browser's OpenID Connect login
// while it is at the provider.

#include <optional>
#include <string>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

struct AuthProviders {
  bool oidc = false;
  bool local = false;
  bool directory = false;

  static constexpr auto describe() {
    using core::field;
    return core::record<AuthProviders>("AuthProviders", {}, field("oidc", &AuthProviders::oidc),
                                       field("local", &AuthProviders::local),
                                       field("directory", &AuthProviders::directory));
  }
};

// A tenant the session can be bound to; `state` is "active" or "suspended".
struct TenantChoice {
  core::Uuid id;
  std::string slug;
  std::string display_name;
  std::string state;

  friend bool operator==(const TenantChoice&, const TenantChoice&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<TenantChoice>(
        "TenantChoice", {}, field("id", &TenantChoice::id), field("slug", &TenantChoice::slug),
        field("display_name", &TenantChoice::display_name), field("state", &TenantChoice::state));
  }
};

// What a session is bound to: only `tenant`, only `platform` (true), or
// neither (an empty object).
struct CurrentBinding {
  std::optional<core::Uuid> tenant;
  std::optional<bool> platform;

  static constexpr auto describe() {
    using core::field;
    return core::record<CurrentBinding>("CurrentBinding", {},
                                        field("tenant", &CurrentBinding::tenant).omit_absent(),
                                        field("platform", &CurrentBinding::platform).omit_absent());
  }
};

struct TenantChoices {
  std::vector<TenantChoice> items;
  bool platform = false;
  CurrentBinding current;

  static constexpr auto describe() {
    using core::field;
    return core::record<TenantChoices>("TenantChoices", {}, field("items", &TenantChoices::items),
                                       field("platform", &TenantChoices::platform),
                                       field("current", &TenantChoices::current));
  }
};

// An OpenID Connect login between its start and the provider's callback,
// kept on the server under the login's state.
struct OidcPending {
  std::string verifier;
  std::string nonce;
  std::string return_to;
  std::string redirect_uri;

  friend bool operator==(const OidcPending&, const OidcPending&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<OidcPending>("Pending", {}, field("verifier", &OidcPending::verifier),
                                     field("nonce", &OidcPending::nonce),
                                     field("return_to", &OidcPending::return_to),
                                     field("redirect_uri", &OidcPending::redirect_uri));
  }
};

}  // namespace td::api
