/*
 * Runs the connector's two commands: the long-lived relay that pods talk to, and the one-shot
 * enrollment of a single pod. The relay command turns its settings into one shared context, fills
 * that context from the cache, starts the background tasks, and only then opens its port and hands
 * a router to the accept loop. A pod request is reduced to plain headers and a body, passed to the
 * connector library together with the context, and the library's answer is turned back into an
 * HTTP response. Errors the library returns leave both commands as a Failure, with message and
 * causes kept.
 */
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "taldrin/commands.hpp"
#include "taldrin/serve.hpp"
#include "td-api/http/router.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-connector/relay.hpp"
#include "td-connector/runtime.hpp"
#include "td-connector/service.hpp"
#include "td-core/log.hpp"

namespace td::taldrin {

namespace {

// The newline is added to a copy first, so that text and line end go out in one write. The flush
// makes the line visible at once even when the stream is a pipe, where stdio would otherwise hold
// it back.
void write_line(std::FILE* stream, std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Moves the message and causes out, so the error passed in is spent afterwards. Callers hand over
// the error of a result they are about to drop.
Failure connector_failure(connector::ConnectorError&& e) {
  return Failure(std::move(e.message), std::move(e.causes));
}

namespace api = td::api;

// Request bodies the relay reads are at most this large.
constexpr std::size_t kRelayBodyLimit = std::size_t{4} << 20;

// Built on first use and then shared by the listening message and the listener's event sink, so
// both log under one name.
const log::Logger& relay_log() {
  static const log::Logger logger("td_connector::relay");
  return logger;
}

std::string listen_text(const connector::SocketAddress& address) {
  if (!address.ipv6) return fmt::format("{}:{}", address.ip, address.port);
  // A link-local address needs its interface: fe80::1 with scope 2 and port 8080 becomes
  // "[fe80::1%2]:8080". Scope 0 means none was given and is left out.
  if (address.scope_id != 0)
    return fmt::format("[{}%{}]:{}", address.ip, address.scope_id, address.port);
  return fmt::format("[{}]:{}", address.ip, address.port);
}

// Threads for the pod handlers, whose calls to the server and the
// Kubernetes API block.
constexpr std::size_t kRelayThreads = 16;

// Copies the fields in their order, repeated names included, with names in lower case and values
// untouched: "Authorization" becomes "authorization". Code that reads the result can compare names
// exactly.
connector::RelayHeaders relay_headers(const api::http::Headers& headers) {
  connector::RelayHeaders out;
  for (const auto& field : headers.fields()) {
    std::string name = field.name;
    // Only ASCII letters are changed, whatever the process locale is.
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(std::move(name), field.value);
  }
  return out;
}

// Takes the answer by value so that its strings and body can be moved instead of copied. An answer
// without a content type gets no such header here.
api::http::Response relay_response(connector::RelayAnswer answer) {
  api::http::Response response;
  response.status = answer.status;
  if (answer.content_type) response.headers.set("content-type", std::move(*answer.content_type));
  for (auto& [name, value] : answer.headers) response.headers.add(name, std::move(value));
  response.body = std::move(answer.body);
  return response;
}

using RelayWork = std::function<connector::RelayAnswer(connector::ConnectorContext&,
                                                      const connector::RelayHeaders&,
                                                      std::string_view)>;

// A pod handler run on the relay's blocking threads; the answer goes back
// on the runtime.
api::http::Handler blocking_relay_handler(std::shared_ptr<connector::ConnectorContext> context,
                                          std::shared_ptr<boost::asio::thread_pool> pool,
                                          RelayWork work) {
  // The captures live in the closure, not in the coroutine's frame, so the stored handler must
  // outlive the requests it is serving. The shared pointers in turn keep the context and pool
  // alive as long as the handler.
  return [context, pool, work = std::move(work)](
             api::http::Request& request) -> boost::asio::awaitable<api::http::Response> {
    auto executor = co_await boost::asio::this_coro::executor;
    const connector::RelayHeaders headers = relay_headers(request.headers);
    // The work gets only a view of the body, so the string has to stay in this frame until the
    // work has returned.
    const std::string body = std::move(request.body);
    co_await boost::asio::post(*pool, boost::asio::use_awaitable);
    connector::RelayAnswer answer = work(*context, headers, body);
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return relay_response(std::move(answer));
  };
}

// Sets only the id and summary; other fields of the operation keep their defaults.
api::http::Operation relay_operation(std::string id, std::string summary) {
  api::http::Operation operation;
  operation.id = std::move(id);
  operation.summary = std::move(summary);
  return operation;
}

// The relay's routes: its health, and the pods' enrollment, configuration,
// heartbeats and telemetry.
api::http::Router relay_router(std::shared_ptr<connector::ConnectorContext> context,
                               std::shared_ptr<boost::asio::thread_pool> pool) {
  api::http::Router router;
  // Answers without touching the context or the pool, so it tells that the listener serves
  // requests and nothing about enrollment or the server behind it.
  router.route("GET", "/healthz",
               relay_operation("connectorHealthz", "Whether the connector's relay is up"),
               [](api::http::Request&) -> boost::asio::awaitable<api::http::Response> {
                 co_return api::http::text_response(200, "ok", "text/plain; charset=utf-8");
               });
  router.route("POST", "/enroll", relay_operation("connectorEnrollPod", "Enroll a Vector pod"),
               blocking_relay_handler(context, pool,
                                      [](connector::ConnectorContext& ctx,
                                         const connector::RelayHeaders& headers,
                                         std::string_view body) {
                                        // A body that can't be read yields an error that is itself
                                        // a complete answer, sent to the pod as it stands. Both
                                        // returns must have the same type, as the lambda's return
                                        // type is deduced from them.
                                        auto token = connector::read_enroll_body(headers, body);
                                        if (!token) return std::move(token.error());
                                        return connector::enroll_pod_token(ctx, *token);
                                      }));
  router.route("GET", "/config",
               relay_operation("connectorPodConfig", "A pod's Vector configuration"),
               blocking_relay_handler(
                   context, pool,
                   [](connector::ConnectorContext& ctx, const connector::RelayHeaders& headers,
                      std::string_view) { return connector::serve_pod_config(ctx, headers); }));
  // The lambda keeps only a view of the kind. That holds because the views point at string
  // literals, which last as long as the program.
  for (const std::string_view kind : {"heartbeat", "telemetry"})
    router.route("POST", "/" + std::string(kind),
                 relay_operation(kind == "heartbeat" ? "connectorPodHeartbeat"
                                                     : "connectorPodTelemetry",
                                 "Relay a pod's " + std::string(kind)),
                 blocking_relay_handler(context, pool,
                                        [kind](connector::ConnectorContext& ctx,
                                               const connector::RelayHeaders& headers,
                                               std::string_view body) {
                                          return connector::relay_vector_post(ctx, kind, headers,
                                                                              body);
                                        }));
  return router;
}

// Loading blocks on the Kubernetes API: a thread of its own, while the
// runtime waits. The relay does not listen before the cache has loaded.
boost::asio::awaitable<void> load_cache_off_the_runtime(connector::ConnectorContext& context) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::thread_pool blocking(1);
  co_await boost::asio::post(blocking, boost::asio::use_awaitable);
  // A default stop token can never be signalled, so the load can't be cancelled from here.
  connector::load_cache(context, std::stop_token());
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in this function (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Outcome> run_connector_serve() {
  auto executor = co_await boost::asio::this_coro::executor;
  // The settings come first: a deployment that lacks a variable learns so
  // before anything starts.
  auto settings = connector::read_connector_settings();
  if (!settings) co_return std::unexpected(connector_failure(std::move(settings.error())));
  // Must be taken before the settings are moved into the context on the next line.
  const std::string listen = listen_text(settings->listen);
  auto context = connector::build_connector_context(std::move(*settings));
  if (!context) co_return std::unexpected(connector_failure(std::move(context.error())));

  // Order matters: the credential adopted next comes from the cache loaded here, and the
  // background tasks start only once both are in place. While the cache Secret is missing, the
  // command stays at this step.
  co_await load_cache_off_the_runtime(**context);
  connector::adopt_cached_credential(**context);
  // They run until the process ends.
  connector::BackgroundTasks tasks(*context);

  auto pool = std::make_shared<boost::asio::thread_pool>(kRelayThreads);
  auto router = relay_router(*context, pool);
  // Checked before binding, so a faulty route table ends the command without the port ever
  // opening.
  if (auto checked = router.check(); !checked)
    co_return std::unexpected(Failure(checked.error().message));
  // Binding comes before the log line, so whoever sees "connector relay listening" can connect.
  auto listener = api::server::Listener::bind(executor, listen);
  if (!listener) co_return std::unexpected(Failure(listener.error().message));
  relay_log().info("connector relay listening", {{"listen", listen}});

  api::server::ListenerOptions options;
  // From here on the router is shared as const and takes no more routes.
  options.router = std::make_shared<const api::http::Router>(std::move(router));
  options.shutdown = api::server::ShutdownHandle::create();
  options.events = log_event_sink(relay_log());
  // 4 << 20 is 4194304 bytes, or 4 MiB.
  options.body_limit = kRelayBodyLimit;
  co_await api::server::run_accept_loop(std::move(*listener), std::move(options));
  co_return Outcome{};
}
#pragma GCC diagnostic pop

// The only task of its process (an init container), so the enrollment's
// blocking requests and pauses hold up nothing else.
boost::asio::awaitable<Outcome> run_connector_enroll(const Enroll& args) {
  const connector::EnrollOutput output{
      .out = [](std::string_view line) { write_line(stdout, line); },
      .err = [](std::string_view line) { write_line(stderr, line); },
  };
  // The arguments are held by reference across the coroutine's lazy start, so the caller must keep
  // them alive until it has finished.
  auto enrolled = connector::enroll_pod({.connector_url = args.connector_url,
                                         .token_file = args.token_file.string(),
                                         .out = args.out.string()},
                                        output);
  if (!enrolled) co_return std::unexpected(connector_failure(std::move(enrolled.error())));
  co_return Outcome{};
}

}  // namespace td::taldrin
