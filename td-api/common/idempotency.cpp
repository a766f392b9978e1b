/*
 * Makes a POST with an Idempotency-Key repeatable: a 2xx answer is stored under the caller's scope
 * and key, and a later request with the same key and content gets it replayed. The layer at the
 * end picks out the keyed requests; each then passes through scope, digest, turn, session hold and
 * claim before its handler runs. The claim stays uncommitted in a transaction of its own while the
 * handler works, then is committed together with the answer or rolled back, which frees the key.
 * The turns, the digest key and the bound on held sessions are shared by the requests of one
 * layer.
 */
#include "td-api/common/idempotency.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/platform.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-api/wait/turns.hpp"
#include "td-api/wait/waiter.hpp"
#include "td-core/hash.hpp"
#include "td-core/json.hpp"
#include "td-core/log.hpp"
#include "td-secrets/aead.hpp"
#include "td-secrets/key_manager.hpp"
#include "td-secrets/keyring.hpp"
#include "td-secrets/transit.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::common {

namespace {

namespace asio = boost::asio;

// Tab and 0x20 to 0x7e pass, and so does an empty text, since all_of holds when there is nothing
// to test.
bool printable_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The characters HTTP allows in a header name: digits, letters and the listed marks. Space, colon
// and control characters are thus refused.
bool header_name_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return header_name_char(c); });
}

// Wider than printable_or_tab: bytes from 0x80 up pass too. The unsigned char parameter matters
// here, as a signed one would make those bytes negative and fail the 0x20 test.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// The key of the request digests, loaded once per layer: it never changes
// while the process runs.
class DigestKey {
 public:
  // Returns a copy made under the lock, so the caller can go on using the key without holding it.
  std::optional<secrets::KeyBytes> cached() {
    std::lock_guard lock(mutex_);
    return key_;
  }
  void keep(const secrets::KeyBytes& key) {
    std::lock_guard lock(mutex_);
    // Several first requests may load the key at the same time; the first one kept stays.
    if (!key_) key_ = key;
  }

 private:
  std::mutex mutex_;
  std::optional<secrets::KeyBytes> key_;
};

// Names one caller's key for the in-process turns. Principal and tenant take 36 characters each,
// with dashes when there is no tenant, so the parts need no separators and two different scopes
// cannot run together into one id.
std::string turn_id(const store::IdempotencyScope& scope, std::string_view key) {
  std::string id = scope.principal_id.to_string();
  id += scope.tenant_id ? scope.tenant_id->to_string() : std::string(36, '-');
  id += key;
  return id;
}

// A key with bytes outside printable ASCII and tab counts as no key at all: the request runs as an
// ordinary one and is not refused.
std::optional<std::string_view> idempotency_key_of(const http::Request& request) {
  auto key = request.headers.get("idempotency-key");
  if (!key || !printable_or_tab(*key)) return std::nullopt;
  return key;
}

// Compares the whole path, so exempting "/a" would not exempt "/a/b".
bool exempt_path(std::string_view path) {
  return std::find(IDEMPOTENCY_EXEMPT_PATHS.begin(), IDEMPOTENCY_EXEMPT_PATHS.end(), path) !=
         IDEMPOTENCY_EXEMPT_PATHS.end();
}

// For these routes store_answer keeps the status and headers but not the body.
bool answers_with_secret(std::string_view route) {
  return std::find(SECRET_ANSWER_ROUTES.begin(), SECRET_ANSWER_ROUTES.end(), route) !=
         SECRET_ANSWER_ROUTES.end();
}

// Only 2xx answers are kept, so after a 409 or a 500 the same key runs the handler again. An event
// stream is left out whatever its status.
bool storable(const http::Response& answer) {
  if (answer.status < 200 || answer.status > 299) return false;
  auto type = answer.headers.get("content-type");
  // Byte for byte: parameters may follow, the letter case is the sender's.
  return !(type && type->starts_with("text/event-stream"));
}

http::Response bare_500() {
  http::Response r;
  r.status = 500;
  return r;
}

// Whose claim it is, for the sessions that claims keep open: the tenant
// (the platform scope counts as a tenant of its own), then the principal.
core::WorkFlow claim_holder(const store::IdempotencyScope& scope) {
  // No UUID reads "(platform)", so platform claims cannot share a turn with a tenant's.
  return {scope.tenant_id ? scope.tenant_id->to_string() : std::string("(platform)"),
          scope.principal_id.to_string()};
}

// No session to keep the claim in came free in time.
ApiError claims_busy() {
  ApiError error = make_overloaded_error();
  error.detail = std::string(IDEMPOTENT_CLAIMS_BUSY_DETAIL);
  return error;
}

// What the claim step found.
struct Claim {
  // Exactly one of the two members is set: run_with_key returns the answer if there is one and
  // otherwise relies on the transaction.
  std::optional<store::Tx> tx;           // open, with the uncommitted claim, when claimed
  std::optional<http::Response> answer;  // when not claimed: the answer to give
};

// Tries to insert the claim and, when the key is already taken, turns what is stored under it into
// the answer: 409 while no record can be seen, a validation error for different content, else the
// replay. Store failures become error answers as well, so the caller has no separate error path.
Claim claim_or_answer(const state::AppState& state, const store::IdempotencyScope& scope,
                      std::string_view key, const store::Bytes& hash,
                      const http::Request& request) {
  auto fail = [&](const store::StoreError& error) {
    return Claim{std::nullopt,
                 server::api_error_response(convert_db_error_to_api_error(error), request)};
  };
  auto tx = scope.tenant_id ? store::begin_tenant_tx(state.db, *scope.tenant_id)
                            : store::begin_platform_tx(state.db);
  if (!tx) return fail(tx.error());
  auto claimed = store::claim_idempotency_key(*tx, scope, key, hash);
  if (!claimed) return fail(claimed.error());
  // Handing the transaction out open is what keeps the claim uncommitted while the handler runs.
  if (*claimed) return Claim{std::move(*tx), std::nullopt};
  auto found = store::find_idempotency_record(*tx, scope, key);
  // Nothing was claimed and the record has been read, so the checks below need no transaction.
  tx->rollback();
  if (!found) return fail(found.error());
  // The claim was refused and yet no record is visible: the request that holds the key has not
  // committed its answer.
  if (!*found) {
    return Claim{std::nullopt,
                 server::api_error_response(
                     make_api_error(409, "idempotency.in_progress",
                                    "a request with this Idempotency-Key is still running"),
                     request)};
  }
  // Same key but another method, path or body. Replaying here would give the answer to a request
  // that was not made.
  if ((*found)->request_hash != hash) {
    return Claim{std::nullopt, server::api_error_response(
                                   make_validation_error(
                                       "idempotency.mismatch",
                                       "the Idempotency-Key was used with a different request", {}),
                                   request)};
  }
  return Claim{std::nullopt,
               replay_stored_response((*found)->response_status, (*found)->response_body,
                                      (*found)->response_headers)};
}

// Stores the answer with the claim and commits; on failure the claim is
// rolled back and the key released.
void store_answer(store::Tx tx, const store::IdempotencyScope& scope, std::string_view key,
                  const http::Response& answer, bool withhold_body) {
  auto headers = stored_answer_headers(answer.headers);
  store::StoreResult<void> stored;
  if (withhold_body) {
    // No body to describe.
    core::remove_member(headers.as_object(), "content-type");
    // The body is not passed to the store at all, so the secret in it is not written.
    stored = store::store_idempotent_status(tx, scope, key, answer.status, headers);
  } else {
    const store::Bytes body(answer.body.begin(), answer.body.end());
    stored = store::store_idempotent_response(tx, scope, key, answer.status, body, headers);
  }
  // Commits only after the write succeeded; the one variable then carries whichever error came
  // first.
  if (stored) stored = tx.commit();
  // Just logged, because the handler has already run and its answer still goes to the client.
  if (!stored) {
    static const log::Logger logger("td_api::idempotency");
    logger.warn("storing an idempotent response failed", {{"error", stored.error().message}});
  }
}

}  // namespace

// SHA-256 over method, path, a zero byte and body. The zero byte marks where the path ends: path
// "/a" with body "b" hashes differently from path "/ab" with no body.
store::Bytes idempotency_request_hash(std::string_view method, std::string_view path,
                                      std::string_view body) {
  core::Sha256 hash;
  hash.update(method);
  // An empty path counts as "/", the same reading the layer uses.
  hash.update(path.empty() ? std::string_view("/") : path);
  // The length is given because a view made from the bare literal would stop at the zero byte and
  // add nothing.
  hash.update(std::string_view("\0", 1));
  hash.update(body);
  const auto digest = hash.finish();
  return store::Bytes(digest.begin(), digest.end());
}

store::Bytes idempotency_request_digest(std::span<const std::uint8_t> key, std::string_view method,
                                        std::string_view path, std::string_view body) {
  // Keyed over the plain digest, so the body is neither copied nor read twice.
  const auto plain = idempotency_request_hash(method, path, body);
  // HMAC ties the digest to the key, so the same request gives another digest under another key,
  // and a stored one cannot be matched to a guessed body without it.
  const auto digest = core::hmac_sha256(
      key, std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  return store::Bytes(digest.begin(), digest.end());
}

secrets::KeyBytes idempotency_digest_key(const secrets::KeyManager* keys) {
  const secrets::Keyring* keyring = keys ? keys->keyring() : nullptr;
  if (!keyring) {
    // Drawn on first use and then shared by the whole process; the language makes this
    // initialisation thread-safe. Digests made under it match only within this process.
    static const secrets::KeyBytes process_key = secrets::random_key();
    return process_key;
  }
  // A key of its own, so no digest is ever made under a key that wraps others.
  const auto& oldest = keyring->keys().begin()->second;
  // The label is part of the derivation: with another text the key changes and digests already
  // stored no longer match.
  auto derived = core::hmac_sha256(oldest.span(), "idempotency request digest v1");
  secrets::KeyBytes key(derived);
  // Wiped only after KeyBytes has taken its copy, so the derived bytes do not stay behind on the
  // stack.
  secrets::secure_wipe(derived.data(), derived.size());
  return key;
}

// Gives the digest key from one of two sources. With Transit and no local keyring it is a random
// key kept wrapped in the database, so the replicas share it; otherwise idempotency_digest_key
// makes it without touching the database.
secrets::SecretsResult<secrets::KeyBytes> load_idempotency_digest_key(
    const store::StorePool& db, const secrets::KeyManager* keys) {
  if (keys == nullptr || keys->keyring() != nullptr || keys->transit() == nullptr)
    return idempotency_digest_key(keys);
  // Bound into the encryption as associated data. Wrapping and unwrapping must use the same text,
  // so changing it would make the stored key unreadable.
  static constexpr std::string_view aad_text = "taldrin idempotency request digest key v1";
  const auto aad = std::span(reinterpret_cast<const std::uint8_t*>(aad_text.data()),
                             aad_text.size());
  auto tx = store::begin_platform_tx(db);
  if (!tx) return secrets::db_fail(std::move(tx.error()));
  auto stored = store::select_idempotency_digest_key(*tx);
  if (!stored) return secrets::db_fail(std::move(stored.error()));
  if (!*stored) {
    // The first replica to need one draws it; a replica drawing at the same
    // moment stores nothing and reads the winner's back.
    const secrets::KeyBytes drawn = secrets::random_key();
    // Only the wrapped form goes to the database; the drawn key itself stays in memory.
    auto wrapped = secrets::vault_transit_encrypt(*keys->transit(), drawn.span(), aad);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    if (auto inserted = store::insert_idempotency_digest_key(
            *tx, "vault_transit", store::Bytes(wrapped->begin(), wrapped->end()));
        !inserted)
      return secrets::db_fail(std::move(inserted.error()));
    // Read back even after an insert of our own, since another replica's key may be the one that
    // stands. Using the drawn key directly could leave two replicas with digests that do not
    // match.
    stored = store::select_idempotency_digest_key(*tx);
    if (!stored) return secrets::db_fail(std::move(stored.error()));
    if (!*stored) return secrets::secrets_fail(secrets::SecretsError::decrypt());
  }
  // Committed before the key is unwrapped and used, so no digest is made under a key that was then
  // not stored.
  if (auto committed = tx->commit(); !committed)
    return secrets::db_fail(std::move(committed.error()));
  const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  auto plain = secrets::vault_transit_decrypt(*keys->transit(), text, aad);
  if (!plain) return std::unexpected(std::move(plain.error()));
  // The fixed-size span below takes KEY_SIZE bytes without checking, so any other length has to
  // fail first.
  if (plain->size() != secrets::KEY_SIZE)
    return secrets::secrets_fail(secrets::SecretsError::decrypt());
  return secrets::KeyBytes(std::span<const std::uint8_t, secrets::KEY_SIZE>(plain->data(),
                                                                            secrets::KEY_SIZE));
}

// Keeps these three headers and drops the rest, so a replay does not repeat, say, a cookie. A
// value that is not printable ASCII or tab is dropped too, while the others stay.
boost::json::value stored_answer_headers(const http::Headers& headers) {
  boost::json::object out;
  for (std::string_view name : {"content-type", "etag", "location"}) {
    auto value = headers.get(name);
    if (value && printable_or_tab(*value)) out[name] = *value;
  }
  return out;
}

// Rebuilds an answer from its stored parts and tolerates bad ones: an odd status becomes 200, and
// headers that are no JSON object are passed over.
http::Response replay_stored_response(std::int32_t status, const store::Bytes& body,
                                      const boost::json::value& headers) {
  http::Response r;
  // The casts keep the low 16 bits, so 201 stays 201, while 70000 becomes 4464, falls outside 100
  // to 999 and is answered as 200.
  const auto cut = static_cast<std::uint16_t>(static_cast<std::uint32_t>(status));
  r.status = cut >= 100 && cut <= 999 ? cut : 200;
  r.body.assign(body.begin(), body.end());
  if (const auto* members = headers.if_object()) {
    for (const auto& member : *members) {
      const auto* value = member.value().if_string();
      // Skips a bad member by itself, for example a value with a line break, which would not make
      // a valid header.
      if (!value || !valid_header_name(member.key()) || !valid_header_value(*value)) continue;
      r.headers.set(member.key(), std::string(*value));
    }
  }
  // Set after the stored headers, so a stored member of this name does not decide it.
  r.headers.set("idempotent-replay", "true");
  return r;
}

// Finds out whose key this is: principal and tenant, or principal alone for a platform caller.
// Every refusal on the way gives nullopt, and run_with_key then passes the request on without a
// claim.
std::optional<store::IdempotencyScope> resolve_idempotency_scope_now(
    http::Request& request, const std::shared_ptr<state::AppState>& state) {
  // A context an outer layer built stays where it is, for the handler.
  const bool resolved_here = !request.extensions.contains<auth::TenantAuth>();
  // A context already on the request is copied, so the original stays untouched; only one built
  // here goes through the gate check below.
  auth::ContextResult found =
      resolved_here ? auth::build_tenant_context(request, state, true)
                    : auth::ContextResult(*request.extensions.get<auth::TenantAuth>());
  if (found && resolved_here) {
    // Checks the gated action before a claim is made, so a caller who may not do it neither takes
    // the key nor gets a stored answer.
    if (const auto* gated = request.extensions.get<auth::Gated>()) {
      found->action = gated->action;
      if (!auth::require_action_allowed(*found, gated->action)) return std::nullopt;
    }
  }
  if (!found) {
    // Only a missing tenant leads on to the platform scope; other failures end here.
    if (found.error().code != "auth.no_tenant") return std::nullopt;
    // Carries what the request says about itself but not its body or extensions, which avoids
    // copying a large body.
    http::Request head;
    head.method = request.method;
    head.target = request.target;
    head.path = request.path;
    head.query = request.query;
    head.headers = request.headers;
    head.peer = request.peer;
    head.client_certs = request.client_certs;
    auto platform = auth::build_platform_context(state, head);
    if (!platform) return std::nullopt;
    return store::IdempotencyScope{platform->principal.id(), std::nullopt};
  }
  // The outer result fails when the evaluation did, the inner value is the decision; both must be
  // good for a scope.
  auto allowed = auth::check_authz_allowed(*found, auth::Action::tenant_read,
                                           authz::AuthzResource::tenant_data());
  if (!allowed || !*allowed) return std::nullopt;
  store::IdempotencyScope scope{found->principal.id(), found->tenant_id()};
  // Leaves the context for the handler. The scope has to be read first, since this moves the
  // context away.
  if (resolved_here) request.extensions.insert(std::move(*found));
  return scope;
}

asio::awaitable<std::optional<store::IdempotencyScope>> resolve_idempotency_scope(
    http::Request& request, std::shared_ptr<state::AppState> state) {
  // Building the context blocks, so it runs on the blocking pool. The lambda borrows request and
  // state, which stay alive because the coroutine waits here for it.
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return resolve_idempotency_scope_now(request, state); });
}

namespace {

// A POST with a key: claimed, run once and stored, or answered from the
// stored answer. GCC 12 warns falsely that this coroutine's frame is freed
// by a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Cheap checks come first and the scarce things last: the turn, then a session, then the claim.
// The key is owned by the coroutine, but next, request and path are borrowed and must outlive it.
asio::awaitable<http::Response> run_with_key(std::shared_ptr<state::AppState> state,
                                             std::shared_ptr<wait::KeyTurns> turns,
                                             std::shared_ptr<DigestKey> digest,
                                             std::shared_ptr<core::FairBound> held_sessions,
                                             const http::Handler& next, http::Request& request,
                                             std::string key, std::string_view path) {
  // A key of exactly the maximum length still passes.
  if (key.size() > store::IDEMPOTENCY_KEY_MAX_LENGTH) {
    co_return server::api_error_response(
        make_api_error(400, "idempotency_key", "Idempotency-Key longer than 255 characters"),
        request);
  }
  // Whatever the route takes, a keyed body keeps to the keyed bound: the
  // answer says which bound it passed.
  if (server::request_body_size(request) > IDEMPOTENT_REQUEST_BODY_LIMIT)
    co_return server::api_error_response(
        make_api_error(413, "too_large", IDEMPOTENT_BODY_TOO_LARGE_DETAIL), request);

  auto scope = co_await resolve_idempotency_scope(request, state);
  // Without a scope there is nobody to keep the answer for: the handler runs, nothing is stored,
  // and a repeat runs it again.
  if (!scope) co_return co_await next(request);
  // A body the listener spooled counts by its digest: the same bytes, the
  // same request.
  const auto* spooled = request.extensions.get<server::SpooledBody>();
  const std::string spooled_digest =
      spooled ? "spooled sha256 " + spooled->spool->sha256_hex() : std::string();
  std::optional<secrets::KeyBytes> digest_key = digest->cached();
  if (!digest_key) {
    auto loaded = co_await state::run_blocking(*state->blocking, [&] {
      return load_idempotency_digest_key(state->db, state->keys.get());
    });
    // A failed load is not cached, so the next keyed request tries again.
    if (!loaded)
      co_return server::api_error_response(convert_secrets_error_to_api_error(loaded.error()),
                                           request);
    digest->keep(*loaded);
    digest_key = std::move(*loaded);
  }
  const store::Bytes hash =
      idempotency_request_digest(digest_key->span(), request.method, path,
                                 spooled ? std::string_view(spooled_digest) : request.body);

  // Requests of one caller with the same key queue here within the process, so a waiting repeat
  // can find the stored answer instead of a 409. The turn comes before the session hold, so those
  // waiting keep no session from others.
  auto turn = co_await turns->take(turn_id(*scope, key));
  if (!turn) co_return bare_500();
  // The claim keeps its session while the handler runs: one of the
  // sessions that may be kept so, in its tenant's and its caller's turn,
  // held until the claim's transaction ends.
  const core::WorkFlow holder = claim_holder(*scope);
  // Waits no longer than the pool itself would for a session; after that the client is told that
  // claims are busy.
  const auto until = core::FairWorkPool::Clock::now() + state->db.pool.settings().acquire_timeout;
  std::optional<state::BoundHold> held = co_await state::hold_in_turn(held_sessions, holder, until);
  if (!held) co_return server::api_error_response(claims_busy(), request);
  // Declared after the turn and the hold, so on any way out, an exception included, an open
  // transaction is destroyed first, then the hold, then the turn.
  Claim claim = co_await state::run_blocking(
      *state->blocking, [&] { return claim_or_answer(*state, *scope, key, hash, request); });
  if (claim.answer) co_return std::move(*claim.answer);

  // The handler runs in its own transaction; the claim stays open.
  http::Response answer = co_await next(request);
  // Rolling back frees the key: a client whose request was refused can correct it and send it
  // again under the same key.
  if (!storable(answer)) {
    co_await state::run_blocking(*state->blocking, [&] { claim.tx->rollback(); });
    co_return answer;
  }
  if (answer.body.size() > IDEMPOTENT_ANSWER_BODY_LIMIT) {
    co_await state::run_blocking(*state->blocking, [&] { claim.tx->rollback(); });
    co_return bare_500();
  }
  // Only the stored copy loses its body; this caller still gets the answer in full.
  const bool withhold = answers_with_secret(request.route);
  // Waits for the commit before answering, so a repeat sent on receiving the answer already finds
  // the record.
  co_await state::run_blocking(
      *state->blocking, [&] { store_answer(std::move(*claim.tx), *scope, key, answer, withhold); });
  co_return answer;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Creates the shared state once per layer, and the handlers it wraps hold it through shared
// pointers. The turns therefore order requests within this process, while the claim in the
// database covers the other replicas.
http::Layer check_idempotency_key(std::shared_ptr<state::AppState> state) {
  auto turns = std::make_shared<wait::KeyTurns>();
  auto digest = std::make_shared<DigestKey>();
  // A handler needs a session of its own while its claim holds one. The bound comes from the
  // pool's size, because claims that took every session would leave their handlers waiting for
  // one.
  auto held_sessions = std::make_shared<core::FairBound>(
      state::held_session_settings(state->db.pool.settings().max_size));
  return [state = std::move(state), turns, digest,
          held_sessions](http::Handler next) -> http::Handler {
    // Requests without a key go straight on, without a frame of their own.
    return [state, turns, digest, held_sessions,
            next = std::move(next)](http::Request& request) -> asio::awaitable<http::Response> {
      std::optional<std::string_view> key_header;
      // A key on another method, or on a request already marked as refused, is ignored.
      if (request.refused == 0 && request.method == "POST")
        key_header = idempotency_key_of(request);
      const std::string_view path = request.path.empty() ? std::string_view("/") : request.path;
      if (!key_header || exempt_path(path)) return next(request);
      // The handler (and `next` with it) lives as long as the router.
      return run_with_key(state, turns, digest, held_sessions, next, request,
                          std::string(*key_header), path);
    };
  };
}

}  // namespace td::api::common
