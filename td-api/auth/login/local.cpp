/*
 * Signs in locally stored users by password, with the failed-login throttle around it. local_login
 * asks the throttle before it reads the user or checks the password, then hands a matching user to
 * finish_login and answers with the session cookie. refused_sign_in takes a refusal decided by its
 * caller and passes it through the same throttle, so that it counts as a failed login as well.
 */
#include <mutex>

#include "td-api/auth/login/service.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_read.hpp"
#include "td-core/log.hpp"
#include "td-core/password.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::auth::login {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("td_api::login");
  return instance;
}

// Hashed once per process with the server's own parameters and a fresh
// salt; only there so that an unknown user costs one full verification.
const std::string& dummy_password_hash() {
  static std::once_flag once;
  static std::string hash;
  // Concurrent first callers wait here until the hash is made; afterwards the string is only read.
  std::call_once(once, [] {
    auto made = core::hash_password("taldrin: no user has this password");
    if (made) {
      hash = std::move(*made);
    } else {
      logger().error("dummy password hash", {{"error", made.error().message}});
    }
  });
  return hash;
}

}  // namespace

http::Response session_cookie_answer(const std::string& cookie) {
  http::Response response;
  response.status = 204;
  response.headers.add("set-cookie", cookie);
  return response;
}

ApiError throttled_error(std::int64_t retry_after) {
  ApiError error = make_api_error(429, "auth.throttled", "too many failed logins");
  error.retry_after = static_cast<std::uint64_t>(retry_after);
  return error;
}

ApiError refused_sign_in(LoginService& service, const http::Request& request, ApiError refusal) {
  const auto address = read_client_address(*service.state, request);
  // Stays empty when the body is not a JSON object or has no string under "username". The attempt
  // is then still counted, under the empty name and the client address.
  std::string username;
  if (auto parsed = core::read_json(request.body)) {
    if (const auto* object = parsed->if_object()) {
      if (const auto* name = object->if_contains("username"); name && name->is_string())
        username = std::string(name->get_string());
    }
  }
  // While the throttle refuses, the caller gets the 429 in place of the refusal and no further
  // failure is recorded.
  if (auto verdict = service.throttle.check_login(username, address); verdict.refused)
    return throttled_error(verdict.retry_after);
  service.throttle.record_failure(username, address);
  return refusal;
}

LoginAnswer local_login(LoginService& service, const http::Request& request,
                        const LocalLogin& body) {
  state::AppState& state = *service.state;
  if (!state.config.auth.local_users)
    return std::unexpected(make_api_error(404, "auth.local_disabled", "local users are disabled"));
  const auto address = read_client_address(state, request);
  if (auto verdict = service.throttle.check_login(body.username, address); verdict.refused)
    return std::unexpected(throttled_error(verdict.retry_after));

  std::optional<store::UserRecord> user;
  {
    // The lookup commits before the password check, so no transaction stays open during the slow
    // hashing.
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
    auto found = store::find_user_by_issuer_subject(*tx, "local", body.username);
    if (!found) return std::unexpected(convert_db_error_to_api_error(found.error()));
    if (auto done = tx->commit(); !done)
      return std::unexpected(convert_db_error_to_api_error(done.error()));
    user = std::move(*found);
  }

  bool matched = false;
  if (user && user->password_hash) {
    auto verified = core::verify_password(body.password, *user->password_hash);
    // A verification that fails with an error counts as a wrong password.
    matched = verified && *verified;
  } else {
    (void)core::verify_password(body.password, dummy_password_hash());
  }
  // Unknown user, wrong password, missing password hash and disabled account share one answer. The
  // disabled flag is tested only after the verification, so it does not shorten the work.
  if (!user || !matched || user->disabled_at) {
    service.throttle.record_failure(body.username, address);
    return std::unexpected(unauthenticated_error());
  }
  // Cleared once the password is proven and before finish_login, so a 401 from the binding does
  // not count against the user.
  service.throttle.clear_failures(body.username);

  auto finished = finish_login(state, *user);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return session_cookie_answer(finished->first.cookie);
}

}  // namespace td::api::auth::login
