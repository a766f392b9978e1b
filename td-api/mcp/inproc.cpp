/*
 * Carries a tool call's API requests through the router inside this process.
 * McpInprocTransport::send checks and copies the request, starts route_request on a strand of the
 * executor and blocks its own thread until the answer is in or the deadline passes. The Clock ties
 * this together: its mutex guards the deadline and the state of the requests under way, and its
 * condition variable wakes both send and pause. The layer and the header copy prepare what the
 * transport is built from, the router handle and the caller's headers.
 */
#include "td-api/mcp/inproc.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/auth/principal.hpp"
#include "td-api/http/body_stream.hpp"

namespace td::api::mcp {

namespace asio = boost::asio;
using commands::ApiRequest;
using commands::ApiResponse;
using commands::CommandResult;

namespace {

constexpr std::string_view MCP_ENDPOINT_PATH = "/mcp";

// Accepts 0x21 to 0x7E without the HTTP separators. The cast makes bytes from 0x80 up large
// numbers, so non-ASCII names fall to the upper bound.
bool token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!token_char(c)) return false;
  return true;
}

// CR and LF are refused, so a value cannot break off and start another header. Tab, bytes from
// 0x80 up and the empty value pass.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

// A path with its query, as a request line carries it.
bool valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '#') return false;
  }
  return true;
}

// Changes ASCII letters alone and does not depend on the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Stricter than valid_header_value: tab and non-ASCII bytes fail too. An empty text passes.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// One request under way; `done` and `result` are guarded by the
// transport's clock.
struct Pending {
  bool done = false;
  CommandResult<ApiResponse> result;
  asio::cancellation_signal cancel;
};

// Both parameters are taken by value, so the coroutine owns them: send may return at the deadline
// while the route is still running.
asio::awaitable<CommandResult<ApiResponse>> route_request(std::shared_ptr<const http::Router> router,
                                                          http::Request request) {
  http::Response response = co_await router->handle(request);
  ApiResponse answer;
  answer.status = static_cast<std::uint16_t>(response.status);
  // A value that is not plain ASCII text becomes empty while its name stays: "X-Thing: a\x01"
  // comes back as "x-thing" with "".
  for (const auto& field : response.headers.fields())
    answer.headers.emplace_back(lower(field.name),
                                visible_ascii(field.value) ? field.value : std::string());
  if (response.stream) {
    while (auto piece = co_await response.stream->next()) {
      // Tested before the piece is appended, so the collected body does not grow past the limit. A
      // body of exactly 67,108,864 bytes passes; one byte more is an error.
      if (answer.body.size() + piece->size() > INPROC_BODY_LIMIT)
        co_return commands::command_error("the answer body is larger than 64 MiB");
      answer.body += *piece;
    }
  } else {
    if (response.body.size() > INPROC_BODY_LIMIT)
      co_return commands::command_error("the answer body is larger than 64 MiB");
    answer.body = std::move(response.body);
  }
  co_return answer;
}

}  // namespace

// The handle goes into the extensions before `next` runs, so the handlers behind this layer can
// find it. The path is compared exactly; "/mcp/" gets no handle.
http::Layer inproc_router_layer(std::shared_ptr<const http::Router> router) {
  return [router = std::move(router)](http::Handler next) -> http::Handler {
    return [router, next = std::move(next)](http::Request& request) {
      if (request.path == MCP_ENDPOINT_PATH) request.extensions.insert(InprocRouter{router});
      return next(request);
    };
  };
}

// The output follows the order of this list, with lower-case names, however the incoming request
// wrote them.
http::Headers copy_forwarded_headers(const http::Headers& headers) {
  http::Headers out;
  for (std::string_view name : {"authorization", "x-forwarded-for", "x-request-id"})
    if (auto value = headers.get(name)) out.add(std::string(name), std::string(*value));
  return out;
}

McpInprocTransport::McpInprocTransport(asio::any_io_executor executor,
                                       std::shared_ptr<const http::Router> router,
                                       std::string server_base_url,
                                       http::Headers forwarded_headers, core::Uuid mcp_call,
                                       std::optional<http::PeerAddress> peer)
    : executor_(std::move(executor)),
      router_(std::move(router)),
      server_base_url_(std::move(server_base_url)),
      forwarded_headers_(std::move(forwarded_headers)),
      mcp_call_(mcp_call),
      peer_(std::move(peer)) {}

std::optional<std::string> McpInprocTransport::server_url() const { return server_base_url_; }

void McpInprocTransport::set_deadline(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(clock_->mutex);
  // With a deadline at 5 s, a call with 10 s changes nothing, while a call with 1 s replaces it
  // and wakes the waiters.
  if (clock_->deadline && *clock_->deadline <= deadline) return;
  clock_->deadline = deadline;
  clock_->changed.notify_all();
}

bool McpInprocTransport::past_deadline() const {
  std::lock_guard lock(clock_->mutex);
  return clock_->passed();
}

// The end is worked out anew after each wake-up, because the condition variable also signals
// finished requests and new deadlines. A zero or negative duration returns at once.
void McpInprocTransport::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(clock_->mutex);
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto end = until;
    if (clock_->deadline && *clock_->deadline < end) end = *clock_->deadline;
    if (std::chrono::steady_clock::now() >= end) return;
    clock_->changed.wait_until(lock, end);
  }
}

// A result with a value means that the router answered, be it 201 or 404. Errors stand for
// refusals before routing, a failure in the server, a body over the limit, or the deadline.
CommandResult<ApiResponse> McpInprocTransport::send(const ApiRequest& request) {
  if (request.agent) return commands::command_error("not available over MCP");
  if (past_deadline()) return commands::command_error("the time limit of the tool call passed");

  http::Request routed;
  routed.method = std::string(commands::api_method_name(request.method));
  if (!valid_target(request.path))
    return commands::command_error("invalid request target " + request.path);
  routed.target = request.path;
  // "/echo?a=1" gives the path "/echo" and the query "a=1". Without a question mark substr(0,
  // npos) keeps the whole text as the path.
  const auto q = request.path.find('?');
  routed.path = request.path.substr(0, q);
  routed.query = q == std::string::npos ? std::string() : request.path.substr(q + 1);
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return commands::command_error("invalid header name " + name);
    if (!valid_header_value(value))
      return commands::command_error("invalid value of header " + name);
    routed.headers.add(name, value);
  }
  for (const auto& field : forwarded_headers_.fields()) routed.headers.add(field.name, field.value);
  if (request.body) routed.body = *request.body;
  routed.extensions.insert(auth::McpCall{mcp_call_});
  routed.peer = peer_;

  // Shared with the completion handler, which may run after send has given up. The signal must
  // also live as long as the spawned coroutine uses its slot.
  auto pending = std::make_shared<Pending>();
  // The route and the cancellation both run on this strand, as a cancellation signal must not be
  // emitted while the coroutine touches its slot on another thread.
  auto strand = asio::make_strand(executor_);
  asio::co_spawn(
      strand, route_request(router_, std::move(routed)),
      asio::bind_cancellation_slot(
          pending->cancel.slot(),
          [pending, clock = clock_](std::exception_ptr failure, CommandResult<ApiResponse> result) {
            // Runs on the strand, perhaps after the transport is gone; that is why it captures the
            // clock and not `this`.
            std::lock_guard lock(clock->mutex);
            if (failure) {
              pending->result = commands::command_error("the request failed in the server");
            } else {
              pending->result = std::move(result);
            }
            pending->done = true;
            clock->changed.notify_all();
          }));

  std::unique_lock lock(clock_->mutex);
  for (;;) {
    // Looked at before the deadline, so an answer that is already in is returned even when the
    // time has just run out.
    if (pending->done) return std::move(pending->result);
    if (clock_->passed()) break;
    if (clock_->deadline) {
      clock_->changed.wait_until(lock, *clock_->deadline);
    } else {
      // Without a deadline this wait can still end early: set_deadline notifies, and the loop then
      // sees the new deadline.
      clock_->changed.wait(lock);
    }
  }
  lock.unlock();
  // Dropped where it stands: the cancellation reaches the route on its own
  // strand.
  asio::post(strand, [pending] { pending->cancel.emit(asio::cancellation_type::terminal); });
  return commands::command_error("the time limit of the tool call passed");
}

}  // namespace td::api::mcp
