/*
 * Answers Telegraf's polls and fetches of its configuration URL. One coroutine serves both
 * methods: a first blocking job authenticates the caller and resolves it to an artifact and a
 * time; HEAD then answers from that resolution, while GET runs a second job that loads the text
 * and records the serving. HEAD also stores the resolved time under the caller's key, and
 * cached_config_head reads it back when a later HEAD ends in a 5xx. Both sides have to derive the
 * same key from the same caller, or the fallback finds nothing.
 */
#include "td-api/agent/telegraf/config.hpp"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "td-api/agent/config.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/telegraf/class_mode.hpp"
#include "td-api/agent/telegraf/records.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-render/lib.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/telegraf_class.hpp"

namespace td::api::agent::telegraf {

namespace asio = boost::asio;

// An invalid name gives the same result as an absent one, so a bad `host` is not refused: the
// caller is then told apart by its address.
std::optional<std::string> normalize_config_host(const std::optional<std::string>& host) {
  if (!host) return std::nullopt;
  std::string lowered = *host;
  // Shifts A to Z and nothing else, so the process locale has no say and bytes outside ASCII reach
  // the validity check unchanged.
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_valid_host_name(lowered)) return std::nullopt;
  return lowered;
}

std::optional<ConfigKey> class_member_key(const core::Uuid& token,
                                          const std::optional<std::string>& host,
                                          const std::optional<IpAddress>& address) {
  std::string text = token.to_string();
  if (host)
    text += "/host/" + *host;
  else if (address)
    text += "/" + address->to_string();
  else
    return std::nullopt;
  const auto digest = core::sha256(text);
  ConfigKey key{};
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

// An id already fills the 16 bytes and is used unhashed. Instances and class members can thus
// share one map in the HEAD memory.
ConfigKey instance_config_key(const core::Uuid& instance) { return instance.bytes; }

std::string last_modified_value(core::Timestamp time) {
  using namespace std::chrono;
  // Fixed English names, as HTTP dates require whatever the locale. The order matters:
  // c_encoding() below counts from Sunday as 0, and months are looked up by their number minus 1.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor rounds towards the past also for times before 1970, which keeps the time of day below
  // from going negative. Fractions are dropped the same way: 08:49:37.999 prints as 08:49:37.
  const auto day = floor<std::chrono::days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  const weekday wd{day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[wd.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Uses the leading bytes of the key as its hash. Keys that agree in those bytes merely collide,
// since the map still compares all 16.
std::size_t TelegrafHeadMemory::KeyHash::operator()(const ConfigKey& key) const noexcept {
  std::size_t out = 0;
  std::memcpy(&out, key.data(), sizeof(out));
  return out;
}

// A later time replaces the earlier one. The lock is needed because requests handled at the same
// time share one memory.
void TelegrafHeadMemory::remember(const ConfigKey& key, core::Timestamp since) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, since);
}

// Returns a copy made under the lock, so no reference into the map outlives it.
std::optional<core::Timestamp> TelegrafHeadMemory::find(const ConfigKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::optional<http::Response> cached_config_head(const state::AppState& state,
                                                 const TelegrafHeadMemory& memory,
                                                 const http::Headers& headers,
                                                 const std::optional<IpAddress>& address,
                                                 const std::optional<std::string>& host) {
  auto token = auth::read_bearer_token(headers);
  if (!token) return std::nullopt;
  // What the credential last proved to be, also after an announcement
  // that anything may have changed: the database cannot tell otherwise now.
  auto cached = state.credential_cache->last_known(core::sha256(*token));
  // Each lookup that comes up empty here returns nothing, and the caller of this function then
  // sends the error it already had.
  if (!cached) return std::nullopt;
  std::optional<ConfigKey> key;
  // The prefix decides what the cached owner id stands for: a class token's id, which needs a host
  // or address to single out a member, or the id of one instance.
  if (token->starts_with("tdn_"))
    key = class_member_key(cached->owner_id, host, address);
  else
    key = instance_config_key(cached->owner_id);
  if (!key) return std::nullopt;
  auto since = memory.find(*key);
  if (!since) return std::nullopt;
  // The memory holds a time and no artifact, so this answer carries no ETag.
  http::Response answer;
  answer.status = 200;
  answer.headers.add("last-modified", last_modified_value(*since));
  return answer;
}

// The pointer-returning accessors give null instead of throwing on a mismatch, so a detail of
// `"error"` or `{"error":1}` ends in nullopt, and the answer falls back to the default text.
std::optional<std::string> error_member_text(const std::optional<boost::json::value>& detail) {
  if (!detail) return std::nullopt;
  const auto* object = detail->if_object();
  if (!object) return std::nullopt;
  const auto* error = object->if_contains("error");
  if (!error || !error->is_string()) return std::nullopt;
  return std::string(error->get_string());
}

std::string render_error_text_or_default(const std::optional<std::string>& text) {
  return text.value_or("configuration could not be rendered; review this agent in Fleet");
}

namespace {

using Resolved = td::Result<TelegrafConfigResolution, ApiError>;

ApiError not_approved_error() {
  return make_api_error(403, "authz.denied", "pending approval or quarantined");
}

// Returns an error on every path: the database's own if the lookup fails, else a 503. As a 5xx,
// either a 503 or another server error lets a HEAD poll be answered from memory.
Resolved render_error_answer(state::AppState& state, const store::AgentInstance& agent) {
  auto detail =
      store::transact(state.db, store::TxScope::tenant(agent.tenant_id), [&](store::Tx& tx) {
        return store::find_render_error_detail(tx, agent.tenant_id, agent.id);
      });
  if (!detail) return std::unexpected(convert_db_error_to_api_error(detail.error()));
  return std::unexpected(make_api_error_with_detail(
      503, "config.render_error", render_error_text_or_default(error_member_text(*detail))));
}

// The instance record came with authentication: no statement unless the
// render-error answer is needed.
Resolved resolve_instance(state::AppState& state, const store::AgentInstance& agent) {
  // Checked before quarantine, so an instance without approval is refused even if it was served
  // something earlier.
  if (!agent.approved_at) return std::unexpected(not_approved_error());
  TelegrafConfigResolution out;
  out.key = instance_config_key(agent.id);
  out.instance_id = agent.id;
  out.served = agent.served_artifact;
  if (agent.quarantined_at) {
    // A quarantined instance keeps what it was last served.
    if (!agent.served_artifact) return std::unexpected(not_approved_error());
    out.artifact = agent.served_artifact;
    // The serving time goes with the served artifact; desired_since would date a configuration
    // this instance is not given. As artifact and served are equal here, HEAD reports a stable
    // time and GET records nothing.
    out.since = agent.served_at;
    return out;
  }
  out.artifact = agent.desired_artifact;
  out.since = agent.desired_since;
  // A failed render is reported when there is nothing at all to hand out. With an older served
  // artifact the resolution below goes through, and that artifact is answered again.
  if (!agent.desired_artifact && !agent.served_artifact && agent.sync == core::Sync::render_error)
    return render_error_answer(state, agent);
  return out;
}

using Text = td::Result<std::string, ApiError>;

// GET after the resolution: the content, and the serving recorded when it
// is new to the caller, in one transaction committed once the text exists.
Text load_and_record(state::AppState& state, const core::Uuid& tenant,
                     const TelegrafConfigResolution& resolution, const core::Bytes& artifact) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto row = store::fetch_artifact(*tx, tenant, artifact);
  if (!row) return std::unexpected(convert_store_error_to_api_error(row.error()));
  // The resolution named this artifact, so a missing row is an internal error and not a "not
  // rendered" answer.
  if (!*row) return std::unexpected(make_internal_error("artifact missing"));
  // A repeated GET of the same artifact skips the recording, which leaves the stored serving time
  // as it was.
  if (!resolution.served || *resolution.served != artifact) {
    // A class caller known by its address is recorded per token and address; a member singled out
    // by name, like an instance, is recorded on its own row.
    if (resolution.address && resolution.token_id) {
      auto recorded = store::record_class_served(*tx, tenant, *resolution.token_id,
                                                 inet_host_address(*resolution.address), artifact);
      if (!recorded) return std::unexpected(convert_db_error_to_api_error(recorded.error()));
    } else if (resolution.instance_id) {
      auto recorded =
          store::set_agent_served_artifact(*tx, tenant, *resolution.instance_id, artifact);
      if (!recorded) return std::unexpected(convert_db_error_to_api_error(recorded.error()));
    }
  }
  // The early returns above leave the transaction uncommitted, so a serving whose content could
  // not be loaded is not recorded.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  const auto& content = (*row)->content;
  std::string text(reinterpret_cast<const char*>(content.data()), content.size());
  const auto* renderer = render::builtin_renderers().find(core::AgentKind::telegraf);
  if (!renderer) return std::unexpected(make_internal_error("no Telegraf renderer"));
  // The artifact's hex id is filled in while serving, which is why the stored text can carry an
  // empty value in its place.
  render::ServeValues values;
  values.artifact = core::hex_encode(artifact);
  return renderer->serve(text, values);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in this function (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> serve_telegraf_config(std::shared_ptr<state::AppState> state,
                                                      TelegrafHeadMemory* memory,
                                                      http::Request& request) {
  const bool head = memory != nullptr;
  auto query = common::extract_query_params<ConfigQuery>(request);
  if (!query) co_return server::api_error_response(query.error(), request);
  const auto address = agent_client_address(*state, request);
  const auto host = normalize_config_host(query->host);

  // Set inside the first job and needed by the second. Capturing it by reference is sound because
  // the coroutine stays suspended, with its frame alive, until the job is done.
  core::Uuid tenant;
  auto resolved = co_await state::run_blocking(*state->blocking, [&]() -> Resolved {
    // An identity-bound instance is not asked for its certificate here.
    auto principal = authenticate_telegraf_request_now(*state, request, IdentityCheck::waived);
    if (!principal) return std::unexpected(std::move(principal.error()));
    tenant = principal_tenant(*principal);
    if (const auto* agent = std::get_if<AgentAuth>(&*principal))
      return resolve_instance(*state, agent->agent);
    return resolve_class_config_now(*state, std::get<ClassCaller>(*principal), request.headers,
                                    address, host);
  });
  if (!resolved) {
    // A server error of a HEAD poll is answered from this replica's memory
    // when it knows the caller.
    if (head && resolved.error().status >= 500 && resolved.error().status <= 599) {
      if (auto remembered = cached_config_head(*state, *memory, request.headers, address, host))
        co_return std::move(*remembered);
    }
    co_return server::api_error_response(resolved.error(), request);
  }
  const auto& resolution = *resolved;
  // Without a desired artifact the caller is offered again what it last got; with neither, the
  // answer is 503.
  const auto artifact = resolution.artifact ? resolution.artifact : resolution.served;
  if (!artifact) co_return server::api_error_response(config_not_rendered_error(), request);
  // Read once, so that a resolution without a time uses the same instant for `since` and for the
  // HEAD answer.
  const core::Timestamp now = core::now();
  const core::Timestamp since = resolution.since.value_or(now);
  std::string etag = common::make_etag_header_value(*artifact);

  http::Response answer;
  answer.status = 200;
  if (head) {
    // Until the caller has fetched what it should run, every poll sees a
    // newer Last-Modified.
    const bool same = resolution.served && *resolution.served == *artifact;
    // Stores `since` even when the answer below carries `now`, so a fallback repeats the
    // resolution's own time.
    memory->remember(resolution.key, since);
    answer.headers.add("last-modified", last_modified_value(same ? since : now));
    answer.headers.add("etag", std::move(etag));
    co_return answer;
  }

  auto text = co_await state::run_blocking(
      *state->blocking, [&] { return load_and_record(*state, tenant, resolution, *artifact); });
  if (!text) co_return server::api_error_response(text.error(), request);
  answer.headers.add("content-type", "application/toml");
  // GET states `since` at once. After the serving is recorded, the next HEAD finds served and
  // desired equal and repeats this value, so Telegraf sees no further change.
  answer.headers.add("last-modified", last_modified_value(since));
  answer.headers.add("etag", std::move(etag));
  answer.body = std::move(*text);
  co_return answer;
}
#pragma GCC diagnostic pop

}  // namespace

// The same choice as in the coroutine's first job, for a principal that is already authenticated.
Resolved resolve_telegraf_config_now(state::AppState& state, const TelegrafPrincipal& principal,
                                     const http::Headers& headers,
                                     const std::optional<IpAddress>& address,
                                     const std::optional<std::string>& host) {
  if (const auto* agent = std::get_if<AgentAuth>(&principal))
    return resolve_instance(state, agent->agent);
  return resolve_class_config_now(state, std::get<ClassCaller>(principal), headers, address, host);
}

http::Handler telegraf_config_handler(const std::shared_ptr<state::AppState>& state,
                                      std::shared_ptr<TelegrafHeadMemory> memory) {
  // The coroutine gets a raw memory pointer and reads the captures through this handler object, so
  // the handler has to outlive the requests it started.
  return [state, memory](http::Request& request) -> asio::awaitable<http::Response> {
    co_return co_await serve_telegraf_config(state, memory.get(), request);
  };
}

http::Handler telegraf_get_config_handler(const std::shared_ptr<state::AppState>& state) {
  return telegraf_config_handler(state, nullptr);
}

http::Handler telegraf_head_config_handler(const std::shared_ptr<state::AppState>& state) {
  // Each call makes a separate memory; two HEAD handlers built here would not know each other's
  // callers.
  return telegraf_config_handler(state, std::make_shared<TelegrafHeadMemory>());
}

}  // namespace td::api::agent::telegraf
