/*
 * Turns an already authenticated user into a signed-in browser: it picks what the session is bound
 * to, stamps the login time, stores a session row and returns the cookie that names it.
 * finish_login runs these steps in order, with the binding and the stamp in one transaction and
 * create_web_session in a second one that begins after the first has committed. The steps can also
 * be called singly, as the OpenID Connect callback does to put its own work between them. Failures
 * travel back as ApiError values, and each early return skips the commit.
 */
#include "td-api/auth/login/frame.hpp"

#include <array>
#include <cstdint>

#include "td-api/auth/platform.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"
#include "td-secrets/aead.hpp"
#include "td-store/audit.hpp"
#include "td-store/sessions.hpp"

namespace td::api::auth::login {

namespace {

constexpr std::string_view BASE32 = "abcdefghijklmnopqrstuvwxyz234567";

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

}  // namespace

std::string new_session_token() {
  std::array<std::uint8_t, 32> bytes{};
  secrets::random_bytes(bytes);
  std::string out;
  out.reserve(52);
  // Only the low `bits` bits of buffer are still unread; older ones drift upward and the mask with
  // 31 hides them. At most 4 bits carry over, so at most 12 wait after a byte is added. A first
  // byte of 0xff gives index 31, the letter '7', and leaves 3 bits.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(BASE32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 256 bits make 51 full groups of 5 and leave 1 bit. It is shifted up by 4, so the last letter
  // is either 'a' (0) or 'q' (16).
  if (bits > 0) out.push_back(BASE32[(buffer << (5 - bits)) & 31]);
  return out;
}

std::string build_session_cookie(std::string_view public_url, std::string_view session_id,
                                 std::int64_t lifetime_seconds) {
  std::string cookie = std::string(SESSION_COOKIE) + "=";
  cookie += session_id;
  cookie += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=";
  cookie += std::to_string(lifetime_seconds);
  if (public_url.starts_with("https://")) cookie += "; Secure";
  return cookie;
}

td::Result<NewSession, ApiError> create_web_session(const state::AppState& state,
                                                    const core::Uuid& user,
                                                    const PrincipalScope& binding) {
  const std::int64_t hours = state.config.auth.session_hours;
  // The check has to come before the multiplication: the largest allowed value gives
  // 9,223,372,036,854,774,000 seconds, and one more hour would overflow. Zero is accepted and
  // leads to Max-Age=0.
  if (hours < 0 || hours > MAX_SESSION_HOURS)
    return std::unexpected(make_internal_error("auth.session_hours is out of range"));
  const std::int64_t lifetime = hours * 3600;

  NewSession session;
  session.id = new_session_token();
  SessionData data;
  data.user = user;
  // A binding of neither kind leaves the tenant unset and the platform flag false.
  if (binding.kind == PrincipalScope::Kind::tenant) data.tenant = binding.tenant;
  data.platform = binding.kind == PrincipalScope::Kind::platform;
  data.csrf = new_session_token();
  data.created = core::now();
  const std::string json = core::to_json(data);
  const store::Bytes bytes(json.begin(), json.end());

  auto tx = store::begin_platform_tx(state.db);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // Far-future lifetimes saturate instead of overflowing the clock.
  const auto max_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::Timestamp::max() - data.created);
  // The expiry counts from data.created, the same clock reading that the row stores. max_seconds
  // is rounded down, so a lifetime below it can be added without passing the maximum.
  const core::Timestamp expiry = lifetime >= max_seconds.count()
                                     ? core::Timestamp::max()
                                     : data.created + std::chrono::seconds(lifetime);
  if (auto saved = store::save_web_session(*tx, session.id, bytes, expiry); !saved)
    return std::unexpected(db_error(saved.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  // Built only after the commit, so the cookie names a row that is stored. Max-Age keeps the
  // configured lifetime even where the stored expiry was capped.
  session.cookie = build_session_cookie(state.config.server.public_url, session.id, lifetime);
  return session;
}

store::StoreResult<std::optional<store::TenantRecord>> find_installation_tenant(store::Tx& tx) {
  auto tenants = store::list_tenants(tx);
  if (!tenants) return std::unexpected(std::move(tenants.error()));
  // An empty list is a success without a tenant, not an error. Otherwise the first row wins, so
  // the choice rests on the order that list_tenants returns.
  if (tenants->empty()) return std::optional<store::TenantRecord>();
  return std::optional<store::TenantRecord>(std::move(tenants->front()));
}

td::Result<PrincipalScope, ApiError> choose_login_binding(store::Tx& tx,
                                                          const store::UserRecord& user) {
  auto tenant = find_installation_tenant(tx);
  if (!tenant) return std::unexpected(db_error(tenant.error()));
  // Membership is tried before the administrator flag, so a platform administrator who is also an
  // enabled member gets the tenant. A disabled member is not refused at once but falls through to
  // the flag.
  if (*tenant && (*tenant)->state == core::TenantState::active) {
    auto member = store::find_tenant_member(tx, (*tenant)->id, user.id);
    if (!member) return std::unexpected(db_error(member.error()));
    if (*member && !(*member)->disabled_at) return PrincipalScope::of_tenant((*tenant)->id);
  }
  if (user.platform_admin) return PrincipalScope::platform();
  return std::unexpected(unauthenticated_error());
}

td::Result<void, ApiError> audit_user_login(store::Tx& tx, const core::Uuid& tenant,
                                            const core::Uuid& user, boost::json::value details) {
  // The scope stays on the caller's transaction after this returns, and the event lasts only if
  // the caller commits.
  if (auto scoped = store::scope_tx_to_tenant(tx, tenant); !scoped)
    return std::unexpected(db_error(scoped.error()));
  store::NewAuditEvent event = store::default_audit_event();
  event.action = "user.login";
  event.actor_kind = "user";
  event.actor_id = user.to_string();
  event.object_kind = "user";
  event.object_id = user.to_string();
  event.details = std::move(details);
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return std::unexpected(db_error(appended.error()));
  return {};
}

td::Result<std::pair<NewSession, PrincipalScope>, ApiError> finish_login(
    const state::AppState& state, const store::UserRecord& user) {
  PrincipalScope binding;
  {
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto chosen = choose_login_binding(*tx, user);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    binding = *chosen;
    // Reached only once a binding was found, so a user refused with 401 keeps the old login time.
    if (auto touched = store::touch_user_last_login(*tx, user.id); !touched)
      return std::unexpected(db_error(touched.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  }
  auto session = create_web_session(state, user.id, binding);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::pair{std::move(*session), binding};
}

td::Result<Principal, ApiError> require_session_caller(const state::AppState& state,
                                                       http::Request& request) {
  auto principal = resolve_platform_principal_now(state, request);
  if (!principal) return principal;
  if (!principal->session || principal->user.disabled_at)
    return std::unexpected(unauthenticated_error());
  return principal;
}

}  // namespace td::api::auth::login
