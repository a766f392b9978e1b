#pragma once
// Idempotency keys: a client that repeats a POST with the same
// Idempotency-Key (after a time-out, a dropped connection, a 503) gets the
// answer the first request got instead of running it again.
//
// The layer claims the key in a transaction of its own and keeps that
// claim uncommitted while the handler runs, so a concurrent request with
// the key on another replica waits on the table's unique constraint;
// requests on this replica wait for their turn in memory instead, holding
// no database session meanwhile. The sessions that claims keep are shared
// out by tenant, then caller (state::held_session_settings): a claim past
// its share waits for its turn, holding no session, and is answered 503
// "overloaded" (IDEMPOTENT_CLAIMS_BUSY_DETAIL) when none came within the
// pool's acquire time-out. A 2xx answer (not an event stream) is
// stored with the claim and committed; any other answer releases the key.
//
// Answers of routes that hand out a secret are stored without their body
// (see SECRET_ANSWER_ROUTES): the key stays used, so the request is not run
// twice, but the secret is never kept; a repetition gets the status and
// headers with an empty body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/http/message.hpp"
#include "td-api/http/router.hpp"
#include "td-secrets/error.hpp"
#include "td-secrets/secure_memory.hpp"
#include "td-store/idempotency.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::secrets {
class KeyManager;
}

#include "td-core/api/request_reading.hpp"

namespace td::api::common {

using api::IDEMPOTENT_REQUEST_BODY_LIMIT;
// The detail of the 413 of a keyed body over IDEMPOTENT_REQUEST_BODY_LIMIT.
inline constexpr std::string_view IDEMPOTENT_BODY_TOO_LARGE_DETAIL =
    "body too large: a request with an Idempotency-Key takes a body of at most 8 MiB "
    "(8388608 bytes); send a larger one without the key";
static_assert(IDEMPOTENT_REQUEST_BODY_LIMIT == 8388608, "the detail names the bound");
// The detail of the 503 of a claim that found no session to keep in time.
inline constexpr std::string_view IDEMPOTENT_CLAIMS_BUSY_DETAIL =
    "too many requests with an Idempotency-Key are running; try again later";
inline constexpr std::size_t IDEMPOTENT_ANSWER_BODY_LIMIT = std::size_t{16} << 20;

// Paths whose POSTs never take part: each repetition issues a new token.
inline constexpr std::array<std::string_view, 3> IDEMPOTENCY_EXEMPT_PATHS = {
    "/api/v1/tokens", "/api/v1/platform/tokens", "/api/v1/enrollment-tokens"};

// Route templates whose answers carry a secret (a one-time code, a token).
inline constexpr std::array<std::string_view, 1> SECRET_ANSWER_ROUTES = {
    "/api/v1/explore-pairings"};

// SHA-256 over the method, the path ("/" when empty), one zero byte and the
// body.
store::Bytes idempotency_request_hash(std::string_view method, std::string_view path,
                                      std::string_view body);

// What a key's row keeps to tell the same request from another one: the
// HMAC-SHA256 of idempotency_request_hash under `key`. A plain digest of a
// short body (a secret value, a password) could be guessed offline from the
// stored row; without the key it cannot. 32 bytes, like the plain digest.
store::Bytes idempotency_request_digest(std::span<const std::uint8_t> key, std::string_view method,
                                        std::string_view path, std::string_view body);

// The key of those digests with a keyring, derived from its oldest key:
// every replica holds it (retired keys stay in the keyring) and rotation
// only adds newer ones, so replicas keep agreeing. Without any key
// provider it is random per process (such a replica is not ready).
secrets::KeyBytes idempotency_digest_key(const secrets::KeyManager* keys);

// The key of those digests for the deployment: with a keyring, or without
// any key provider, idempotency_digest_key. With Vault transit alone, a
// random key drawn once for the deployment, stored in the database wrapped
// by transit, and read back by every replica and after every restart, so
// that a repetition matches its first request wherever it arrives. Fails as
// transit or the database fails.
secrets::SecretsResult<secrets::KeyBytes> load_idempotency_digest_key(
    const store::StorePool& db, const secrets::KeyManager* keys);

// content-type, etag and location of an answer, in that order, each when
// present with a value of printable ASCII and tabs; lower-case names.
boost::json::value stored_answer_headers(const http::Headers& headers);

// A stored answer as it is replayed: the status (cut to 16 bits; 200 when
// not from 100 to 999), the body, the stored headers that are strings with
// a valid name and value, and idempotent-replay "true".
http::Response replay_stored_response(std::int32_t status, const store::Bytes& body,
                                      const boost::json::value& headers);

// Who asks in which tenant, as the handler's own steps would find it: the
// tenant context (one an outer layer stored, or a new one, charged, then
// left in the request's extensions for the handler) allowed tenant.read;
// for a request that names no tenant, the platform context. Nothing when
// the caller cannot be identified or is refused: the request then does not
// take part, and its handler gives the refusal.
boost::asio::awaitable<std::optional<store::IdempotencyScope>> resolve_idempotency_scope(
    http::Request& request, std::shared_ptr<state::AppState> state);
// The same, synchronously, for code already on the blocking pool.
std::optional<store::IdempotencyScope> resolve_idempotency_scope_now(
    http::Request& request, const std::shared_ptr<state::AppState>& state);

// The request layer. Requests on this replica that share a scope and key
// take turns; turns live only while their requests do. The layer keeps
// the share of the sessions its claims hold (one layer serves the
// management API).
http::Layer check_idempotency_key(std::shared_ptr<state::AppState> state);

}  // namespace td::api::common
