#pragma once
// Secret-source connections (kinds vault and cyberark): their settings
// records, the check that turns submitted settings into the stored form
// (defaults filled in, the choice's tag first in its object, optional
// members left out while absent), and the one driver that serves both
// kinds.
//
// Reading follows the record rules: members not listed are refused, the
// required ones must be there, the others take their defaults; null counts
// as absent only for namespace, ca_pem, login and jwt_service. A record
// given as an array is read by position (a choice's tag first). Refusals
// are the reader's message alone, in JSON's words ("null").

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "td-api/connections/driver.hpp"
#include "td-api/common/written_settings.hpp"
#include "td-core/record/core.hpp"
#include "td-core/record/messages.hpp"
#include "td-core/types/connection.hpp"

namespace td::api::connections {

// The token file Kubernetes mounts into every pod.
inline constexpr std::string_view SERVICE_ACCOUNT_TOKEN_PATH =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// Which team owns which secret paths.
struct PathPrefix {
  std::string team;  // a team slug
  std::string prefix;
  friend bool operator==(const PathPrefix&, const PathPrefix&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<PathPrefix>("PathPrefix", {.strict = true},
                                    field("team", &PathPrefix::team),
                                    field("prefix", &PathPrefix::prefix));
  }
};

// The logins to Vault. Their members and defaults (`mount` is where
// Vault mounts the login method).
struct VaultAppRole {
  std::string role_id;
  std::string mount = "approle";
  friend bool operator==(const VaultAppRole&, const VaultAppRole&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<VaultAppRole>("approle", {.strict = true},
                                      field("role_id", &VaultAppRole::role_id),
                                      field("mount", &VaultAppRole::mount).defaulted());
  }
};
struct VaultJwt {
  std::string role;
  std::string mount = "jwt";
  friend bool operator==(const VaultJwt&, const VaultJwt&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<VaultJwt>("jwt", {.strict = true}, field("role", &VaultJwt::role),
                                  field("mount", &VaultJwt::mount).defaulted());
  }
};
struct VaultKubernetes {
  std::string role;
  std::string mount = "kubernetes";
  std::string token_path{SERVICE_ACCOUNT_TOKEN_PATH};
  friend bool operator==(const VaultKubernetes&, const VaultKubernetes&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<VaultKubernetes>(
        "kubernetes", {.strict = true}, field("role", &VaultKubernetes::role),
        field("mount", &VaultKubernetes::mount).defaulted(),
        field("token_path", &VaultKubernetes::token_path).defaulted());
  }
};

// How the server logs in to Vault, chosen by `method`.
struct VaultAuth {
  static constexpr std::string_view kName = "VaultAuth";
  static constexpr std::string_view kTag = "method";
  static constexpr std::array<std::string_view, 3> kTags = {"approle", "jwt", "kubernetes"};

  std::variant<VaultAppRole, VaultJwt, VaultKubernetes> method;
  friend bool operator==(const VaultAuth&, const VaultAuth&) = default;
};

// CyberArk Conjur: exactly one of `login` (whose API key is the
// credential) and `jwt_service` (which logs in with the token read from
// `token_path`).
struct ConjurFlavor {
  std::string account;
  std::optional<std::string> login;
  std::optional<std::string> jwt_service;
  std::string token_path{SERVICE_ACCOUNT_TOKEN_PATH};
  friend bool operator==(const ConjurFlavor&, const ConjurFlavor&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<ConjurFlavor>("conjur", {.strict = true},
                                      field("account", &ConjurFlavor::account),
                                      field("login", &ConjurFlavor::login).defaulted(),
                                      field("jwt_service", &ConjurFlavor::jwt_service).defaulted(),
                                      field("token_path", &ConjurFlavor::token_path).defaulted());
  }
};
// CyberArk's Central Credential Provider, addressed by its application id.
struct CcpFlavor {
  std::string app_id;
  friend bool operator==(const CcpFlavor&, const CcpFlavor&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<CcpFlavor>("ccp", {.strict = true}, field("app_id", &CcpFlavor::app_id));
  }
};

// Which CyberArk product, and how to log in to it, chosen by `kind`.
struct CyberArkFlavor {
  static constexpr std::string_view kName = "CyberArkFlavor";
  static constexpr std::string_view kTag = "kind";
  static constexpr std::array<std::string_view, 2> kTags = {"conjur", "ccp"};

  std::variant<ConjurFlavor, CcpFlavor> method;
  friend bool operator==(const CyberArkFlavor&, const CyberArkFlavor&) = default;
};

namespace secret_source_detail {

// A choice whose tag is a member of the same object: the tag picks the
// alternative, the other members are that alternative's. The settings are
// JSON objects at every level, so an array is a wrong type here too.
template <class Tagged, class Src>
bool read_tagged(const Src& src, Tagged& out, core::ReadContext& ctx) {
  namespace msg = core::record_messages;
  const std::string expecting = fmt::format("internally tagged enum {}", Tagged::kName);
  std::optional<Src> tag;
  if (src.is_object()) {
    // The search reads nothing, so a repeat is met later, where the
    // alternative's members are read in their written order.
    const auto find = [&](std::string_view key, const Src& value) {
      if (key != Tagged::kTag) return true;
      tag.emplace(value);
      return false;
    };
    if constexpr (requires { src.each_written_member(find); })
      src.each_written_member(find);
    else
      src.each_member(find);
    if (ctx.failed()) return false;
    if (!tag) return ctx.fail(msg::missing_field(Tagged::kTag));
  } else {
    return ctx.fail(msg::invalid_type(src.found(), expecting));
  }
  const auto name = tag->string();
  std::size_t chosen = Tagged::kTags.size();
  if (name) {
    for (std::size_t i = 0; i < Tagged::kTags.size(); ++i)
      if (Tagged::kTags[i] == *name) chosen = i;
  }
  if (chosen == Tagged::kTags.size()) {
    ctx.push_key(Tagged::kTag);
    if (!name) return ctx.fail(msg::invalid_type(tag->found(), "variant identifier"));
    return ctx.fail(msg::unknown_variant(*name, Tagged::kTags));
  }
  auto read_one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using M = std::variant_alternative_t<I, decltype(out.method)>;
    M alternative{};
    auto others = [&](auto&& visit) {
      bool tag_seen = false;
      return src.each_member([&](std::string_view key, const Src& value) {
        if (key != Tagged::kTag) return visit(key, value);
        if (tag_seen) return ctx.fail(msg::duplicate_field(Tagged::kTag));
        tag_seen = true;
        return true;
      });
    };
    if (!core::record_detail::read_members<M>(others, alternative, ctx)) return false;
    out.method = std::move(alternative);
    return true;
  };
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    bool done = false;
    ((chosen == Is ? (done = read_one(std::integral_constant<std::size_t, Is>{}), true) : false) ||
     ...);
    return done;
  }
  (std::make_index_sequence<Tagged::kTags.size()>{});
}

}  // namespace secret_source_detail

// Found by argument-dependent lookup from the record reader.
template <class Src>
bool read_value(const Src& src, VaultAuth& out, core::ReadContext& ctx, std::string_view = {}) {
  return secret_source_detail::read_tagged(src, out, ctx);
}
template <class Src>
bool read_value(const Src& src, CyberArkFlavor& out, core::ReadContext& ctx,
                std::string_view = {}) {
  return secret_source_detail::read_tagged(src, out, ctx);
}

struct VaultConfig {
  std::string url;                        // https only
  std::optional<std::string> namespace_;  // sent as X-Vault-Namespace
  std::string mount = "secret";           // the secrets engine the runs read
  VaultAuth auth;
  std::optional<std::string> ca_pem;
  std::string interval = "5m";  // between scheduled runs, at least a minute
  std::vector<PathPrefix> prefixes;
  friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<VaultConfig>(
        "VaultConfig", {.strict = true}, field("url", &VaultConfig::url),
        field("namespace", &VaultConfig::namespace_).defaulted(),
        field("mount", &VaultConfig::mount).defaulted(), field("auth", &VaultConfig::auth),
        field("ca_pem", &VaultConfig::ca_pem).defaulted(),
        field("interval", &VaultConfig::interval).defaulted(),
        field("prefixes", &VaultConfig::prefixes).defaulted());
  }
};

struct CyberArkConfig {
  std::string url;  // https only
  CyberArkFlavor flavor;
  std::optional<std::string> ca_pem;
  std::string interval = "5m";
  std::vector<PathPrefix> prefixes;
  friend bool operator==(const CyberArkConfig&, const CyberArkConfig&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<CyberArkConfig>("CyberArkConfig", {.strict = true},
                                        field("url", &CyberArkConfig::url),
                                        field("flavor", &CyberArkConfig::flavor),
                                        field("ca_pem", &CyberArkConfig::ca_pem).defaulted(),
                                        field("interval", &CyberArkConfig::interval).defaulted(),
                                        field("prefixes", &CyberArkConfig::prefixes).defaulted());
  }
};

using SecretSourceConfig = std::variant<VaultConfig, CyberArkConfig>;

// The settings of the kind "vault" or "cyberark", or the first message
// that refuses them.
td::Result<SecretSourceConfig, std::string> parse_secret_source_config(
    std::string_view kind, const SettingsInput& config);

// The stored form.
boost::json::value write_secret_source_config(const SecretSourceConfig& config);

// The token file a Kubernetes or Conjur login reads (kept in the settings
// of a Conjur login by API key too, where it is not read); none for the
// other logins.
std::optional<std::string_view> secret_source_token_path(const SecretSourceConfig& config);

// The written form, or 422 "connection.config" with the message. A token
// file other than the service-account token or one of `token_paths` (the
// server configuration's list) is refused: the login would send the
// file's content to a URL that the settings choose too.
ApiResult<boost::json::value> check_secret_source_settings(
    core::ConnectionKind kind, const SettingsInput& config,
    std::span<const std::string> token_paths);

// The login uses the connection's credential (approle and jwt, conjur
// with login).
bool secret_source_needs_credential(const SecretSourceConfig& config);

// The one driver of both kinds; it knows which one it serves.
class SecretSourceDriver final : public ConnectionDriver {
 public:
  explicit constexpr SecretSourceDriver(core::ConnectionKind kind) : kind_(kind) {}

  ApiResult<boost::json::value> check_settings(const SettingsInput& config,
                                               const SettingsPolicy& policy) const override;
  ApiResult<void> check_save(const auth::TenantAuth& auth, store::Tx& tx,
                             const ConnectionSave& save) const override;
  ApiResult<std::optional<store::ConnectionRunRecord>> run(
      state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
      std::string_view trigger, const std::optional<core::Uuid>& started_by) const override;

 private:
  core::ConnectionKind kind_;
};

}  // namespace td::api::connections
