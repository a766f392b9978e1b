/*
 * Builds the context the connector's tasks share, loads its cache, gets the upstream credential
 * and starts the background threads. The credential comes by two paths: a leader with an
 * enrollment token posts for one, stores it through the cache and hands it to the upstream client,
 * while other replicas reload the cache and adopt what it holds. Loading and enrolling retry with
 * pauses that a stop request cuts short. The condition table has its own mutex and is handed out
 * as a copy.
 */
#include "td-connector/service.hpp"

#include <condition_variable>

#include <boost/json/object.hpp>

#include "td-connector/report.hpp"
#include "td-connector/sessions.hpp"
#include "td-core/log.hpp"
#include "td-core/unicode.hpp"

namespace td::connector {

namespace {

const log::Logger& connector_log() {
  static const log::Logger logger("td_connector");
  return logger;
}

// Sleeps `pause`, or less when `stop` is requested; false when it was.
bool pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
  // Nothing notifies these locals, and the predicate stays false so that a spurious wakeup does
  // not end the pause; the wait ends on the timeout or through the stop token.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void set_condition(ConnectorContext& context, std::string_view type,
                   std::optional<std::string> message) {
  std::lock_guard lock(context.conditions_mutex);
  // Removing a type that is not set does nothing. The map's transparent comparison lets find take
  // the view without building a string.
  if (message)
    context.conditions.insert_or_assign(std::string(type), std::move(*message));
  else if (const auto found = context.conditions.find(type); found != context.conditions.end())
    context.conditions.erase(found);
}

std::map<std::string, std::string, std::less<>> conditions(ConnectorContext& context) {
  std::lock_guard lock(context.conditions_mutex);
  // The copy is made before the guard unlocks, so the caller reads it without a lock.
  return context.conditions;
}

std::optional<EnrolledConnector> read_enroll_answer(const boost::json::value& answer) {
  const auto* object = answer.if_object();
  const auto* token = object != nullptr ? object->if_contains("token") : nullptr;
  if (token == nullptr || !token->is_string()) return std::nullopt;
  EnrolledConnector enrolled{core::WipedText(std::string_view(token->get_string())), std::nullopt};
  // object is not null here, since a token was found in it. A missing or non-string id still
  // leaves a usable enrollment.
  if (const auto* id = object->if_contains("connector_id"); id != nullptr && id->is_string())
    enrolled.connector_id = core::Uuid::parse(id->get_string());
  return enrolled;
}

ConnectorResult<std::shared_ptr<ConnectorContext>> build_connector_context(
    ConnectorSettings settings, const EnvLookup& env) {
  auto kube = KubeClient::in_cluster(env);
  if (!kube) return std::unexpected(std::move(kube.error()));
  // Reads members of settings, so it has to run before settings is moved into the context.
  auto upstream = build_upstream_client(settings.agent_url, settings.ca_cert, settings.tls);
  if (!upstream) return std::unexpected(std::move(upstream.error()));
  return std::make_shared<ConnectorContext>(std::move(settings), std::move(*kube),
                                            std::move(*upstream));
}

bool load_cache(ConnectorContext& context, std::stop_token stop,
                std::chrono::milliseconds pause) {
  while (!stop.stop_requested()) {
    auto loaded = context.cache.reload(*context.kube);
    if (loaded) return true;
    connector_log().warn("loading the cache", {{"error", error_text(loaded.error())}});
    if (!pause_for(stop, pause)) break;
  }
  return false;
}

void adopt_cached_credential(ConnectorContext& context) {
  const auto state = context.cache.snapshot();
  if (state->credential) context.upstream->set_credential(*state->credential);
}

void enrollment_pass(ConnectorContext& context) {
  const auto& settings = context.settings;
  // A leader without an enrollment token takes this branch too. A failed reload only skips the
  // adoption; enroll_connector tries again after its pause.
  if (!context.leadership->is_leader() || !settings.enrollment_token) {
    if (context.cache.reload(*context.kube)) adopt_cached_credential(context);
    return;
  }
  const boost::json::object body{{"cluster", settings.cluster},
                                 {"namespace", context.kube->ns()},
                                 {"version", kConnectorVersion},
                                 {"local_url", settings.connector_url}};
  auto reply = context.upstream->post_enrollment(settings.enrollment_token->view(), body);
  if (!reply) {
    connector_log().warn("enrollment", {{"error", error_text(reply.error())}});
    return;
  }
  if (reply->status < 200 || reply->status > 299) {
    connector_log().error("enrollment refused", {{"status", reply->status},
                                                 {"body", core::to_valid_utf8(reply->body.view())}});
    return;
  }
  auto enrolled = read_enroll_answer(reply_json(*reply));
  if (!enrolled) {
    connector_log().error("enrollment answered without a credential");
    return;
  }
  const core::WipedText& credential = enrolled->credential;
  const std::optional<core::Uuid>& connector_id = enrolled->connector_id;
  // Storing comes before set_credential: once the client is enrolled, enroll_connector ends, so a
  // write that failed after that would not be retried and other replicas would find nothing to
  // adopt. The lambda copies because the credential is needed again below.
  auto stored = context.cache.update(*context.kube, [&](State& state) {
    state.credential = std::string(credential.view());
    state.connector_id = connector_id;
  });
  if (!stored) {
    connector_log().error("storing the credential", {{"error", error_text(stored.error())}});
    return;
  }
  context.upstream->set_credential(credential.view());
  connector_log().info("enrolled",
                       {{"connector", connector_id ? connector_id->to_string() : "none"}});
}

void enroll_connector(std::shared_ptr<ConnectorContext> context, std::stop_token stop) {
  while (!stop.stop_requested() && !context->upstream->is_enrolled()) {
    enrollment_pass(*context);
    if (context->upstream->is_enrolled()) break;
    if (!pause_for(stop, kEnrollmentPause)) break;
  }
}

BackgroundTasks::BackgroundTasks(std::shared_ptr<ConnectorContext> context) {
  // jthread passes its own stop token to the lambda. This task holds just the leadership and the
  // client; the others hold the context, which therefore lives until they end. Destruction
  // requests a stop and joins, so each loop has to watch its token.
  threads_.emplace_back([leadership = context->leadership, kube = context->kube](
                            std::stop_token stop) { run_lease_election(leadership, kube, stop); });
  threads_.emplace_back(
      [context](std::stop_token stop) { enroll_connector(context, stop); });
  threads_.emplace_back([context](std::stop_token stop) { run_report_loop(context, stop); });
  threads_.emplace_back([context](std::stop_token stop) { run_session_poller(context, stop); });
}

}  // namespace td::connector
