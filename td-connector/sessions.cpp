#include "td-connector/sessions.hpp"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-connector/report.hpp"
#include "td-core/log.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

const log::Logger& session_log() {
  static const log::Logger logger("td_connector::runtime");
  return logger;
}

std::string text_member(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object != nullptr ? object->if_contains(name) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->get_string())
                                                  : std::string();
}

std::unexpected<ConnectorError> fail(std::string message) {
  return std::unexpected(ConnectorError{std::move(message), {}});
}

bool pause_for(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

ConnectorResult<json::value> run_pod_session(ConnectorContext& context,
                                             const json::value& session) {
  const auto* object = session.if_object();
  const auto* pod_member = object != nullptr ? object->if_contains("pod") : nullptr;
  if (pod_member == nullptr || !pod_member->is_string()) return fail("no pod");
  const std::string pod_name(pod_member->get_string());
  auto pod = context.kube->get_pod(pod_name);
  if (!pod) return std::unexpected(std::move(pod.error()));
  if (!*pod) return fail("the pod does not exist");
  const std::string owner = pod_controller_owner(**pod).value_or("");
  constexpr std::string_view prefix = "StatefulSet/";
  if (!owner.starts_with(prefix) ||
      !report_workload_names(context).contains(owner.substr(prefix.size())))
    return fail(fmt::format("{} is not a pod of an approved workload", pod_name));

  const std::string kind = text_member(session, "kind");
  if (kind == "restart") {
    if (!context.settings.restart_pods)
      return fail("restarts are off: the connector chart's restartPods is false");
    auto deleted = context.kube->delete_object(context.kube->path("v1", "pods", pod_name));
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return json::value(json::object{{"deleted", pod_name}});
  }
  if (kind == "components" || kind == "tap") {
    const auto* status = (**pod).as_object().if_contains("status");
    const auto* ip = status != nullptr && status->is_object()
                         ? status->get_object().if_contains("podIP")
                         : nullptr;
    if (ip == nullptr || !ip->is_string()) return fail("the pod has no IP");
    // Refused rather than answered: no client of the pods' Vector API is
    // part of this connector.
    return fail("this connector has no client of Vector's observability API");
  }
  return fail(fmt::format("unknown session kind {}", kind));
}

void post_session_result(ConnectorContext& context, std::string_view id,
                         const json::object& body) {
  auto posted = context.upstream->post_json(fmt::format("/agent/v1/connector/sessions/{}", id), body);
  if (!posted)
    session_log().warn("posting a session result",
                       {{"error", error_text(posted.error())}, {"session", std::string(id)}});
}

void run_session(std::shared_ptr<ConnectorContext> context, json::value session) {
  const std::string id = text_member(session, "id");
  const std::string kind = text_member(session, "kind");
  const auto* object = session.if_object();
  const auto* pod = object != nullptr ? object->if_contains("pod") : nullptr;
  session_log().info("session", {{"session", id},
                                 {"kind", kind},
                                 {"pod", pod != nullptr ? json::serialize(*pod) : "none"}});
  auto result = run_pod_session(*context, session);
  json::object body;
  body["done"] = true;
  if (result) {
    body["ok"] = true;
    body["result"] = std::move(*result);
  } else {
    body["ok"] = false;
    body["error"] = error_text(result.error());
  }
  post_session_result(*context, id, body);
}

void run_session_poller(std::shared_ptr<ConnectorContext> context, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!context->leadership->is_leader() || !context->upstream->is_enrolled()) {
      if (!pause_for(stop, kFollowerPollPause)) return;
      continue;
    }
    auto reply = context->upstream->poll_sessions();
    if (!reply) {
      session_log().warn("session poll", {{"error", error_text(reply.error())}});
      if (!pause_for(stop, kFailedPollPause)) return;
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      session_log().warn("session poll refused", {{"status", reply->status}});
      if (!pause_for(stop, kFailedPollPause)) return;
      continue;
    }
    const json::value answer = reply_json(*reply);
    const auto* object = answer.if_object();
    const auto* sessions = object != nullptr ? object->if_contains("sessions") : nullptr;
    if (sessions == nullptr || !sessions->is_array()) continue;
    for (const auto& session : sessions->get_array())
      std::thread([context, session] { run_session(context, session); }).detach();
  }
}

}  // namespace td::connector
