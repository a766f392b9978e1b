/*
 * Turns the settings of vault and cyberark connections into a typed config, refuses those that
 * break a rule, and writes the accepted ones back as JSON with defaults filled in. Checking
 * settings, checking a save and the credential and token-path questions all start from
 * parse_secret_source_config, so the rules on URL, interval and Conjur login hold before anything
 * else looks at the config. The save check parses again and adds what needs the database or the
 * credential. The driver keeps only its kind; a run goes straight to run_secret_source_connection.
 */
#include "td-api/connections/secret_sources.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/connections/git_config.hpp"
#include "td-api/connections/secret_source_run.hpp"
#include "td-api/error_map.hpp"
#include "td-core/duration.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"
#include "td-core/web_url.hpp"
#include "td-store/identity.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

template <class Config>
td::Result<SecretSourceConfig, std::string> read_config(const SettingsInput& value) {
  // JSON objects at every level: an array is a wrong type.
  auto config = read_settings<Config>(value, core::ReadOptions{.object_only = true});
  if (!config) return std::unexpected(settings_read_message(std::move(config.error().message)));
  return SecretSourceConfig(std::move(*config));
}

// The rules both kinds share, tried in order, so the first one broken gives the message: a plain
// http URL is told about https before its host is parsed. An interval of 59 seconds is refused,
// one of exactly 60 passes.
td::Result<void, std::string> check_common(std::string_view url, std::string_view interval) {
  if (!url.starts_with("https://")) return std::unexpected(std::string("url is https://…"));
  if (auto read = core::parse_web_url(url); !read)
    return std::unexpected("url: " + read.error().message);
  auto every = core::parse_duration(interval);
  if (!every) return std::unexpected("interval: " + every.error().message);
  if (every->seconds < 60) return std::unexpected(std::string("interval is at least 1m"));
  return {};
}

// The alternative's members behind its tag.
template <class Tagged>
json::object write_tagged(const Tagged& tagged) {
  json::object out;
  // The variant's index picks the tag, so kTags must list the names in the order of the
  // alternatives: VaultKubernetes has index 2 and is written as "kubernetes". Reordering one
  // without the other would store a wrong tag.
  out.emplace(Tagged::kTag, Tagged::kTags[tagged.method.index()]);
  std::visit(
      [&](const auto& alternative) {
        auto members = core::to_json_value(alternative);
        for (auto& member : members.as_object()) {
          // A login or service that was not given stays out.
          if (member.value().is_null()) continue;
          out.emplace(member.key(), std::move(member.value()));
        }
      },
      tagged.method);
  return out;
}

// No prefixes gives an empty array, not a missing member.
json::array write_prefixes(const std::vector<PathPrefix>& prefixes) {
  json::array out;
  for (const auto& p : prefixes) out.push_back(core::to_json_value(p));
  return out;
}

json::object write_vault(const VaultConfig& c) {
  json::object out;
  out["url"] = c.url;
  if (c.namespace_) out["namespace"] = *c.namespace_;
  out["mount"] = c.mount;
  out["auth"] = write_tagged(c.auth);
  if (c.ca_pem) out["ca_pem"] = *c.ca_pem;
  // Written as the text that was given, not as a number of seconds, so "5m" stays "5m".
  out["interval"] = c.interval;
  out["prefixes"] = write_prefixes(c.prefixes);
  return out;
}

json::object write_cyberark(const CyberArkConfig& c) {
  json::object out;
  out["url"] = c.url;
  out["flavor"] = write_tagged(c.flavor);
  if (c.ca_pem) out["ca_pem"] = *c.ca_pem;
  out["interval"] = c.interval;
  out["prefixes"] = write_prefixes(c.prefixes);
  return out;
}

// The result refers into `config`, which must outlive it. The lambda spells out its return type
// because a deduced one would return a copy and leave the reference dangling.
const std::vector<PathPrefix>& prefixes_of(const SecretSourceConfig& config) {
  return std::visit([](const auto& c) -> const std::vector<PathPrefix>& { return c.prefixes; },
                    config);
}

}  // namespace

td::Result<SecretSourceConfig, std::string> parse_secret_source_config(std::string_view kind,
                                                                       const SettingsInput& config) {
  // Needed before the choice below, which would read every kind other than vault as cyberark.
  if (kind != "vault" && kind != "cyberark")
    return std::unexpected(std::string(kind) + " is no secret source");
  auto parsed =
      kind == "vault" ? read_config<VaultConfig>(config) : read_config<CyberArkConfig>(config);
  if (!parsed) return parsed;
  auto checked = std::visit([](const auto& c) { return check_common(c.url, c.interval); }, *parsed);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (const auto* cyberark = std::get_if<CyberArkConfig>(&*parsed)) {
    if (const auto* conjur = std::get_if<ConjurFlavor>(&cyberark->flavor.method)) {
      // Equal means both are given or neither is, and both cases are refused. Only presence
      // counts: an empty string for login is still a login.
      if (conjur->login.has_value() == conjur->jwt_service.has_value())
        return std::unexpected(
            std::string("conjur logs in with either login (API key) or jwt_service"));
    }
  }
  return parsed;
}

json::value write_secret_source_config(const SecretSourceConfig& config) {
  if (const auto* vault = std::get_if<VaultConfig>(&config)) return write_vault(*vault);
  return write_cyberark(std::get<CyberArkConfig>(config));
}

// The view points into `config` and is valid only as long as that lives unchanged.
std::optional<std::string_view> secret_source_token_path(const SecretSourceConfig& config) {
  if (const auto* vault = std::get_if<VaultConfig>(&config)) {
    if (const auto* kubernetes = std::get_if<VaultKubernetes>(&vault->auth.method))
      return kubernetes->token_path;
    return std::nullopt;
  }
  if (const auto* conjur =
          std::get_if<ConjurFlavor>(&std::get<CyberArkConfig>(config).flavor.method))
    return conjur->token_path;
  return std::nullopt;
}

ApiResult<json::value> check_secret_source_settings(core::ConnectionKind kind,
                                                    const SettingsInput& config,
                                                    std::span<const std::string> token_paths) {
  auto parsed = parse_secret_source_config(core::enum_text(kind), config);
  if (!parsed)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::move(parsed.error()), {}));
  // The path is compared as exact text, so another spelling of an allowed file is refused. A
  // Conjur login by API key is held to this too, although it doesn't read the file. Left out,
  // token_path takes the service-account default and passes with an empty list.
  if (auto path = secret_source_token_path(*parsed);
      path && *path != SERVICE_ACCOUNT_TOKEN_PATH &&
      std::find(token_paths.begin(), token_paths.end(), *path) == token_paths.end())
    return std::unexpected(make_validation_error_with_detail(
        "connection.config",
        "token_path " + core::debug_quote(*path) +
            " is neither the service-account token nor a file the server configuration allows",
        {}));
  return write_secret_source_config(*parsed);
}

// For Vault, every login but kubernetes needs one. For CyberArk, only Conjur with `login` does:
// Conjur with jwt_service and ccp give false.
bool secret_source_needs_credential(const SecretSourceConfig& config) {
  if (const auto* vault = std::get_if<VaultConfig>(&config))
    return !std::holds_alternative<VaultKubernetes>(vault->auth.method);
  const auto& flavor = std::get<CyberArkConfig>(config).flavor;
  const auto* conjur = std::get_if<ConjurFlavor>(&flavor.method);
  return conjur != nullptr && conjur->login.has_value();
}

ApiResult<json::value> SecretSourceDriver::check_settings(const SettingsInput& config,
                                                          const SettingsPolicy& policy) const {
  return check_secret_source_settings(kind_, config, policy.token_paths);
}

// Looks up the teams in the caller's transaction and stops at the first refusal: settings, then
// credential, then each prefix in its written order. An empty prefix list passes.
ApiResult<void> SecretSourceDriver::check_save(const auth::TenantAuth& auth, store::Tx& tx,
                                               const ConnectionSave& save) const {
  auto parsed = parse_secret_source_config(core::enum_text(kind_), save.config);
  if (!parsed)
    return std::unexpected(
        make_validation_error_with_detail("connection.config", std::move(parsed.error()), {}));
  if (secret_source_needs_credential(*parsed) && !save.has_credential)
    return std::unexpected(
        make_validation_error("connection.credential", "this login needs a credential", {}));
  for (const auto& p : prefixes_of(*parsed)) {
    auto team = store::find_team_by_slug(tx, auth.tenant_id(), p.team);
    // Two levels: the outer result is a failed query, passed on as a database error; the inner one
    // is a query that found no team with this slug.
    if (!team) return std::unexpected(convert_db_error_to_api_error(team.error()));
    if (!*team)
      return std::unexpected(
          make_validation_error_with_detail("connection.prefix", "no team " + core::debug_quote(p.team), {}));
    if (p.prefix.empty())
      return std::unexpected(make_validation_error_with_detail(
          "connection.prefix", "an empty prefix would give team " + p.team + " every path", {}));
  }
  return {};
}

// Blocks like the function it calls. An error here means no run record came back; a failed login
// is a stored run and so returns as a value. The optional is always filled on success.
ApiResult<std::optional<store::ConnectionRunRecord>> SecretSourceDriver::run(
    state::AppState& state, const core::Uuid& tenant_id, const core::Uuid& connection_id,
    std::string_view trigger, const std::optional<core::Uuid>& started_by) const {
  auto run = run_secret_source_connection(state, tenant_id, connection_id, trigger, started_by);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::optional<store::ConnectionRunRecord>(std::move(*run));
}

}  // namespace td::api::connections
