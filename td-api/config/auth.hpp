#pragma once
// The `auth` section: OpenID Connect provider and client, local users,
// session length and the platform administrators.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/record/path_form.hpp"

namespace td::api {

// An identifier the provider may give as text or as a number: a TOML
// integer is kept as its decimal text.
struct Id {
  std::string text;
  friend bool operator==(const Id&, const Id&) = default;
};

// Found by argument-dependent lookup from the record reader, which has no
// reader of its own for a string-or-integer value.
template <class Src>
bool read_value(const Src& src, Id& out, core::ReadContext& ctx, std::string_view = {}) {
  if (auto s = src.string()) {
    out.text = *s;
    return true;
  }
  const std::size_t depth = ctx.depth();
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (src.read_integer(std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max(), "i64", negative, magnitude, ctx)) {
    out.text = (negative ? "-" : "") + std::to_string(magnitude);
    return true;
  }
  ctx.rewind(depth);
  return ctx.fail(core::record_messages::no_matching_variant("Id"));
}

struct Auth {
  std::optional<std::string> oidc_issuer;
  std::optional<Id> oidc_client_id;
  std::optional<std::filesystem::path> oidc_client_secret_file;
  std::vector<Id> oidc_audiences;
  std::string groups_claim = "groups";
  std::string admin_group = "taldrin-admins";
  bool local_users = true;
  std::int64_t session_hours = 12;
  bool require_verified_email = false;
  std::vector<Id> platform_admins;

  // OpenID Connect sign-in is offered only with both issuer and client id.
  bool oidc_enabled() const { return oidc_issuer.has_value() && oidc_client_id.has_value(); }

  static constexpr auto describe() {
    using core::field;
    return core::record<Auth>(
        "Auth", {.strict = true}, field("oidc_issuer", &Auth::oidc_issuer).defaulted(),
        field("oidc_client_id", &Auth::oidc_client_id).defaulted(),
        field("oidc_client_secret_file", &Auth::oidc_client_secret_file).defaulted(),
        field("oidc_audiences", &Auth::oidc_audiences).defaulted(),
        field("groups_claim", &Auth::groups_claim).defaulted(),
        field("admin_group", &Auth::admin_group).defaulted(),
        field("local_users", &Auth::local_users).defaulted(),
        field("session_hours", &Auth::session_hours).defaulted(),
        field("require_verified_email", &Auth::require_verified_email).defaulted(),
        field("platform_admins", &Auth::platform_admins).defaulted());
  }
  friend bool operator==(const Auth&, const Auth&) = default;
};

}  // namespace td::api
