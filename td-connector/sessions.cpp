/*
 * Polls the upstream for sessions while this replica leads and is enrolled, runs each on a
 * detached thread and posts the outcome under the session's id. A session first has its pod
 * checked against the approved workloads, then restarts it, describes its components or taps its
 * events. A tap also posts on the way: the stream's callback fills a TapQueue that a forwarder
 * thread empties in batches, and that thread is joined before the closing result is posted, so the
 * batches go first.
 */
#include "td-connector/sessions.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "td-connector/report.hpp"
#include "td-connector/vector_api.hpp"
#include "td-core/json_write.hpp"
#include "td-core/log.hpp"

namespace td::connector {

namespace {

namespace json = boost::json;

const log::Logger& session_log() {
  static const log::Logger logger("td_connector::runtime");
  return logger;
}

// A value that is not an object, a missing member and a member of another type all give an empty
// string.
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
  // Asks the token, because wait_for returns the predicate's value, which is false after a timeout
  // and after a stop alike.
  return !stop.stop_requested();
}


// Boost.JSON parses an integer that fits a signed 64-bit value as int64 and keeps uint64 for
// larger ones, so both kinds are read. With a fallback of 10, 20 gives 20, while -1, 2.5 and "20"
// give 10.
std::uint64_t parameter_or(const json::value& body, std::string_view name, std::uint64_t fallback) {
  const auto* object = body.if_object();
  const auto* value = object != nullptr ? object->if_contains(name) : nullptr;
  if (value == nullptr) return fallback;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    return static_cast<std::uint64_t>(value->get_int64());
  return fallback;
}

}  // namespace

TapParameters read_tap_parameters(const json::value& body) {
  TapParameters p;
  // A request for 0 seconds becomes 1, one for 1000 becomes 300, and a missing value is 10.
  // run_tap turns the result into its deadline.
  p.seconds = std::clamp<std::uint64_t>(parameter_or(body, "seconds", 10), 1, 300);
  p.max_events = parameter_or(body, "max_events", 500);
  const auto* object = body.if_object();
  if (const auto* redact = object != nullptr ? object->if_contains("redact") : nullptr;
      redact != nullptr && redact->is_array())
    for (const auto& name : redact->get_array())
      if (name.is_string()) p.redact.emplace_back(name.get_string());
  // A missing member is passed on as JSON null, so the request has the same four keys whatever the
  // body holds.
  const auto pass_on = [&](std::string_view name) {
    const auto* value = object != nullptr ? object->if_contains(name) : nullptr;
    return value != nullptr ? *value : json::value();
  };
  p.request = json::object{{"outputs_patterns", pass_on("outputs_patterns")},
                           {"inputs_patterns", pass_on("inputs_patterns")},
                           {"limit", parameter_or(body, "limit", 5)},
                           {"interval_ms", parameter_or(body, "interval_ms", 500)}};
  return p;
}

void TapQueue::push(json::object record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  changed_.notify_all();
}

// Records pushed before the close are still sent: the forwarder returns only when the queue is
// both closed and empty.
void TapQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// Collects records and posts them together once per period, with a last post at the close. With a
// period of 1000 ms, records arriving at 200 and 700 ms wait in batch and leave in one post at
// 1000 ms; a period without records posts nothing.
void forward_tap_records(ConnectorContext& context, std::string_view id, TapQueue& queue,
                         std::chrono::milliseconds period) {
  json::array batch;
  auto tick = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(queue.mutex_);
  for (;;) {
    queue.changed_.wait_until(lock, tick, [&] { return queue.closed_ || !queue.records_.empty(); });
    while (!queue.records_.empty()) {
      batch.push_back(std::move(queue.records_.front()));
      queue.records_.pop_front();
    }
    // Read under the same lock as the drain, so true means that batch already has all that was
    // pushed before the close. A close during the unlocked post below is not seen in this copy;
    // the next round picks it up together with any late records.
    const bool closed = queue.closed_;
    const bool due = std::chrono::steady_clock::now() >= tick;
    if ((due || closed) && !batch.empty()) {
      // The post runs unlocked so that push does not wait for the network. batch needs no lock, as
      // this thread alone uses it.
      lock.unlock();
      post_session_result(context, id, json::object{{"events", std::move(batch)}});
      batch = json::array();
      lock.lock();
    }
    if (closed && queue.records_.empty()) return;
    // Counts from after the post, so a slow post delays the next one instead of making it due at
    // once.
    if (due) tick = std::chrono::steady_clock::now() + period;
  }
}

ConnectorResult<json::value> run_tap(ConnectorContext& context, std::string_view id,
                                     const VectorApiClient& client, const std::string& pod,
                                     const TapParameters& parameters) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(parameters.seconds);
  TapQueue queue;
  TapTally tally;
  // The thread borrows queue, context and id by reference, so it has to be joined before this call
  // returns.
  std::thread forwarder([&] { forward_tap_records(context, id, queue); });
  auto streamed = stream_vector_output_events(
      client, parameters.request, deadline, pod, parameters.redact, parameters.max_events,
      [&](json::object record) { queue.push(std::move(record)); }, tally);
  // Done before the error check, because a failed stream needs it too: without the close the
  // forwarder would never return and join would hang.
  queue.close();
  forwarder.join();
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  json::array notifications;
  for (auto& text : tally.notifications) notifications.emplace_back(text);
  return json::value(json::object{{"events", tally.records},
                                  {"redacted", tally.redacted},
                                  {"notifications", std::move(notifications)}});
}


ConnectorResult<json::value> run_pod_session(ConnectorContext& context,
                                             const json::value& session) {
  const auto* object = session.if_object();
  const auto* pod_member = object != nullptr ? object->if_contains("pod") : nullptr;
  if (pod_member == nullptr || !pod_member->is_string()) return fail("no pod");
  const std::string pod_name(pod_member->get_string());
  // A name no pod can have is not put into a path.
  if (!is_object_name(pod_name)) return fail("the pod does not exist");
  // The outer result fails when the request fails; an empty inner value means there is no such
  // pod.
  auto pod = context.kube->get_pod(pod_name);
  if (!pod) return std::unexpected(std::move(pod.error()));
  if (!*pod) return fail("the pod does not exist");
  // The check covers each kind of session, restarts included. An owner of "StatefulSet/events" is
  // looked up as "events"; a pod with no controller gives an empty owner and is refused.
  const std::string owner = pod_controller_owner(**pod).value_or("");
  constexpr std::string_view prefix = "StatefulSet/";
  if (!owner.starts_with(prefix) ||
      !report_workload_names(context).contains(owner.substr(prefix.size())))
    return fail(fmt::format("{} is not a pod of an approved workload", pod_name));

  const std::string kind = text_member(session, "kind");
  if (kind == "restart") {
    if (!context.settings.restart_pods)
      return fail("restarts are off: the connector chart's restartPods is false");
    // Deleting is the whole restart: the StatefulSet that owns the pod creates it again. The
    // answer does not wait for the new pod.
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
    const std::string address_ip(ip->get_string());
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // port.
    const std::string address =
        (address_ip.find(':') != std::string::npos ? "[" + address_ip + "]" : address_ip) + ":" +
        std::to_string(kVectorApiPort);
    auto client = connect_vector_api(address);
    if (!client) return std::unexpected(std::move(client.error()));
    if (kind == "components") return describe_vector_pod(*client);
    const auto* body = object->if_contains("body");
    return run_tap(context, text_member(session, "id"), *client, pod_name,
                   read_tap_parameters(body != nullptr ? *body : json::value()));
  }
  return fail(fmt::format("unknown session kind {}", kind));
}

void post_session_result(ConnectorContext& context, std::string_view id,
                         const json::object& body) {
  auto posted = context.upstream->post_json(fmt::format("/agent/v1/connector/sessions/{}", id), body);
  // A failure is logged and not returned, so a tap goes on after a lost batch.
  if (!posted)
    session_log().warn("posting a session result",
                       {{"error", error_text(posted.error())}, {"session", std::string(id)}});
}

void run_session(std::shared_ptr<ConnectorContext> context, json::value session) {
  const std::string id = text_member(session, "id");
  const std::string kind = text_member(session, "kind");
  const auto* object = session.if_object();
  // The pod member is unchecked at this point and may have any type, so it is logged as JSON text.
  const auto* pod = object != nullptr ? object->if_contains("pod") : nullptr;
  session_log().info("session", {{"session", id},
                                 {"kind", kind},
                                 {"pod", pod != nullptr ? core::to_json_text(*pod) : "none"}});
  auto result = run_pod_session(*context, session);
  json::object body;
  // Marks the closing body; the batches of a tap carry only events.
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
    // Checked on each round, so a replica that loses the lead stops polling, while sessions it has
    // already started run on.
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
    // Each thread gets its own copy of the session and a share of the context, because it can
    // outlive both this answer and the poller.
    for (const auto& session : sessions->get_array())
      std::thread([context, session] { run_session(context, session); }).detach();
  }
}

}  // namespace td::connector
