#pragma once
// The connection frame that every protocol of a listener serves in: what
// the connections of one listener share, the state of one connection (one
// deadline wait for every phase, from accept to the last answer; the place
// of a body being read; the watch for a client that leaves while its
// handler runs), and what both codecs (h1_codec.hpp, h2_codec.hpp) call.
// Touched only on the connection's strand.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/error.hpp>

#include "td-api/http/body_stream.hpp"
#include "td-api/http/refusal.hpp"
#include "td-api/http/router.hpp"
#include "td-api/server/body_places.hpp"
#include "td-api/server/framing.hpp"
#include "td-api/server/listener.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/tls.hpp"

namespace td::api::server::conn {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What every connection of one listener shares.
struct ConnectionContext {
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<const TlsConfig> tls;
  EventSink events;
  std::size_t body_limit = 0;
  BodyPolicy body_policy;
  CallerNaming name_caller;
  ConnectionLimits limits;
  // The server's budget of body bytes in memory (never null).
  std::shared_ptr<BodyMemory> body_memory;
  // What the listener's HTTP/2 connections hold of answers (never null).
  std::shared_ptr<AnswerMemory> answers;

  BodyAdmission admit(std::string_view method, std::string_view target) const {
    if (!body_policy) return {body_limit, nullptr};
    return body_policy(method, target.substr(0, target.find('?')));
  }
};

// The time a body may take once its head is in, having received
// `received` bytes: body_timeout, one second more for every body_min_rate
// bytes, and never more than max_body_time in all.
inline std::chrono::steady_clock::duration body_time(const ConnectionLimits& limits,
                                              std::size_t received) {
  using Duration = std::chrono::steady_clock::duration;
  const auto allowance = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      static_cast<double>(received) /
      static_cast<double>(std::max<std::size_t>(limits.body_min_rate, 1))));
  const Duration cap = std::max<Duration>(limits.max_body_time, limits.body_timeout);
  return std::min<Duration>(cap, limits.body_timeout + allowance);
}

// Why a body was refused (503): every reading place was held by a body
// that keeps up; no room in memory came in time for a complete body in a
// spill file.
inline constexpr std::string_view kBodiesBusy =
    "too many request bodies are being read; try again later";
inline constexpr std::string_view kNoRoomForBody =
    "too many request bodies are held in memory; try again later";
// Why a request was refused (503) before its answer was made: what all
// connections hold of answers their clients have not taken, with the
// answers being made, left no room for it.
inline constexpr std::string_view kAnswersBusy =
    "too many answers are waiting for their clients to take them; try again later";
// Why a body that its spill file failed was refused (503).
inline constexpr std::string_view kBodyLost =
    "the server could not keep the request body; try again later";

inline http::RefusalDetail caller_limit_detail(std::size_t limit) {
  return {fmt::format("a body of more than {} bytes needs a caller the server knows", limit)};
}

// Why a body larger than the whole budget of bodies in memory was refused
// (413): it could never be held, however long it waited. Logged, at warn,
// once for each such request: the budget is the operator's to raise.
inline http::RefusalDetail budget_limit_detail(std::size_t limit) {
  return {fmt::format("the request body is larger than max_buffered_body_bytes ({} bytes), the "
                      "most the server holds of request bodies in memory",
                      limit)};
}
inline constexpr std::string_view kBodyOverBudget =
    "request body larger than max_buffered_body_bytes";

// Whom a body's bytes in memory are counted for: the caller its head check
// named, else its client (by address).
inline std::string client_body_key(const IpAddress& client) {
  return "client " + client_share(client).to_string();
}
inline std::string body_caller_key(const http::Request& head, const IpAddress& client) {
  if (const auto* caller = head.extensions.get<BodyCaller>(); caller && !caller->key.empty())
    return "caller " + caller->key;
  return client_body_key(client);
}
// The tenant a body's caller works in, when its head check named one.
inline std::string body_tenant_key(const http::Request& head) {
  if (const auto* caller = head.extensions.get<BodyCaller>(); caller && !caller->key.empty())
    return caller->tenant;
  return {};
}

// Whether a body that the admission keeps in memory (neither spooled by its
// route nor dropped) is held to the budget rather than to its limit: the
// budget is the smaller.
inline bool held_to_budget(const BodyAdmission& admission, std::size_t budget) {
  return !admission.spool_dir && !admission.discard && budget < admission.limit;
}

// The refusals of what passes the header bound (max_header_bytes), the
// same on either protocol: 400, with the framing refusals' code. The
// request was read and refused; sent again as it is, it is refused again.
inline constexpr int kHeaderBoundStatus = 400;
inline http::RefusalDetail head_too_large_detail(std::size_t limit) {
  return {fmt::format("the request head is larger than the server takes ({} bytes)", limit),
          std::string(FRAMING_REFUSAL_CODE)};
}
inline http::RefusalDetail trailer_too_large_detail(std::size_t limit) {
  return {fmt::format("the trailer section is larger than the server takes ({} bytes)", limit),
          std::string(FRAMING_REFUSAL_CODE)};
}
inline http::RefusalDetail chunk_line_too_large_detail(std::size_t limit) {
  return {fmt::format("a chunk line is larger than the server takes ({} bytes)", limit),
          std::string(FRAMING_REFUSAL_CODE)};
}
inline http::RefusalDetail field_too_large_detail() {
  return {"a header field's name or value is longer than the server takes (65533 bytes)",
          std::string(FRAMING_REFUSAL_CODE)};
}

// Most handlers answer well within this; only one still running after it
// has the socket watched for its client going away, so a quick answer
// pays for no extra wait or cancellation.
constexpr auto kPeerWatchDelay = std::chrono::milliseconds(100);

// Per connection, touched only on the connection's strand.
struct ConnectionState {
  explicit ConnectionState(asio::strand<asio::any_io_executor> s)
      : strand(std::move(s)), watch_delay(strand), deadline(strand), grace(strand) {}
  asio::strand<asio::any_io_executor> strand;
  bool draining = false;
  // What the current phase does when a drain starts.
  std::function<void()> on_drain;
  ShutdownHandle::Watch watch;

  // The connection's task is bound to this signal's slot; it is emitted
  // when the client goes away while a handler runs.
  asio::cancellation_signal cancel;
  // The HTTP/1.1 request in its handler, if any (numbered, so that a late
  // timer or watch completion can tell it is about an earlier one).
  std::uint64_t request = 0;
  bool in_handler = false;
  tcp::socket* socket = nullptr;  // while in_handler
  bool tls = false;
  bool peer_gone = false;
  asio::steady_timer watch_delay;
  bool delay_pending = false;
  std::uint64_t delay_for = 0;
  bool watching = false;

  // The read in progress must end by `deadline_at` (max: no phase has a
  // deadline); when it passes (or the body's place is taken away)
  // `expired` is set and `on_expire` ends the read. Set per phase, like
  // on_drain, since the socket moves between phases. One wait per
  // connection serves every phase: it stays armed across phases and
  // requests, and when it fires before the phase's deadline it waits again
  // for that. The wait holds the state; end_deadline ends it.
  asio::steady_timer deadline;
  std::chrono::steady_clock::time_point deadline_at = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point armed_at;
  std::uint64_t deadline_set = 0;
  bool deadline_pending = false;
  bool expired = false;
  std::function<void()> on_expire;
  // The handler's time (HandlerDeadline) ran out and it was cancelled.
  bool handler_expired = false;
  // The body read in progress (0: none), so that a late eviction of an
  // earlier body's place leaves the connection alone.
  std::uint64_t body_reads = 0;
  std::uint64_t body_reading = 0;
  // The places the body in progress takes one of once past its grace or
  // its placeless size (null: it needs none, or holds one), the place it
  // holds, and whether it found none (and was ended for that).
  asio::steady_timer grace;
  bool grace_pending = false;
  std::shared_ptr<BodyPlaces> body_places;
  std::shared_ptr<BodyHold> body_hold;
  std::chrono::steady_clock::time_point body_since;
  std::size_t body_received = 0;
  bool body_refused = false;
  // Whose bodies take places: the peer (the PROXY source when trusted).
  IpAddress client;
};

inline void expire(ConnectionState& state) {
  state.expired = true;
  if (state.on_expire) state.on_expire();
}

inline void arm_deadline(const std::shared_ptr<ConnectionState>& state,
                  std::chrono::steady_clock::time_point at) {
  const auto set = ++state->deadline_set;
  state->deadline_pending = true;
  state->armed_at = at;
  // Ends a wait still pending (its completion sees an older `set`).
  state->deadline.expires_at(at);
  state->deadline.async_wait([state, set](error_code ec) {
    if (set != state->deadline_set) return;
    state->deadline_pending = false;
    const auto due = state->deadline_at;
    if (ec || due == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < due) {
      arm_deadline(state, due);  // the phase now running ends later
      return;
    }
    state->deadline_at = std::chrono::steady_clock::time_point::max();
    expire(*state);
  });
}

inline void set_deadline(const std::shared_ptr<ConnectionState>& state,
                  std::chrono::steady_clock::time_point at) {
  state->deadline_at = at;
  // A wait that fires no later waits again for this deadline then.
  if (state->deadline_pending && state->armed_at <= at) return;
  arm_deadline(state, at);
}

// The phase ended in time: its deadline no longer applies. The wait stays
// for the next phase.
inline void cancel_deadline(ConnectionState& state) {
  state.deadline_at = std::chrono::steady_clock::time_point::max();
}

// No phase follows on this connection (or its deadlines are kept
// elsewhere): the wait ends, and with it the hold on the state.
inline void end_deadline(ConnectionState& state) {
  cancel_deadline(state);
  ++state.deadline_set;
  if (state.deadline_pending) {
    state.deadline_pending = false;
    state.deadline.cancel();
  }
}

// Ends the deadline wait (and with it the state it holds) however the
// connection task ends.
struct DeadlineGuard {
  ConnectionState& state;
  ~DeadlineGuard() {
    state.on_expire = nullptr;
    end_deadline(state);
  }
};

// The time of an HTTP/1.1 request in its handler, on the connection's one
// deadline wait: when it passes, the connection's signal cancels the
// handler, as the client's leaving does.
class ConnectionHandlerDeadline final : public HandlerDeadline {
 public:
  explicit ConnectionHandlerDeadline(const std::shared_ptr<ConnectionState>& state)
      : state_(state) {}

  bool start(std::chrono::steady_clock::time_point at) override {
    if (held_) return false;
    held_ = true;
    state_->handler_expired = false;
    saved_ = std::move(state_->on_expire);
    state_->on_expire = [s = state_.get()] {
      s->handler_expired = true;
      s->cancel.emit(asio::cancellation_type::terminal);
    };
    set_deadline(state_, at);
    return true;
  }

  bool finish() override {
    if (!held_) return false;
    held_ = false;
    cancel_deadline(*state_);
    state_->on_expire = std::move(saved_);
    saved_ = nullptr;
    state_->expired = false;
    return std::exchange(state_->handler_expired, false);
  }

 private:
  const std::shared_ptr<ConnectionState>& state_;
  bool held_ = false;
  std::function<void()> saved_;
};

// The body in progress takes its place: on eviction its read ends (408),
// and when every place is held by a body that keeps up it ends at once
// (refused).
inline void place_body(const std::shared_ptr<ConnectionState>& state) {
  auto places = std::move(state->body_places);
  state->body_places = nullptr;
  if (!places || state->body_hold) return;
  auto hold = places->take(state->client, state->body_since, state->body_received);
  if (!hold) {
    state->body_refused = true;
    expire(*state);
    return;
  }
  std::weak_ptr<ConnectionState> weak = state;
  hold->on_evict([weak, reading = state->body_reading] {
    if (auto s = weak.lock())
      asio::post(s->strand, [s, reading] {
        if (s->body_reading == reading) expire(*s);
      });
  });
  state->body_hold = std::move(hold);
}

inline void arm_grace(const std::shared_ptr<ConnectionState>& state,
               std::chrono::steady_clock::time_point at) {
  state->grace_pending = true;
  state->grace.expires_at(at);
  state->grace.async_wait([state, reading = state->body_reading](error_code ec) {
    state->grace_pending = false;
    if (!ec && state->body_reading == reading) place_body(state);
  });
}

// The body read has ended: its place (if any) is given back.
inline void end_body(ConnectionState& state) {
  state.body_reading = 0;
  state.body_places = nullptr;
  state.body_hold.reset();
  if (state.grace_pending) {
    state.grace_pending = false;
    state.grace.cancel();
  }
}

template <class Socket>
std::function<void()> cancel_reads_of(Socket& socket) {
  return [&socket] {
    error_code ignored;
    socket.cancel(ignored);
  };
}

struct ConnectionInfo {
  http::PeerAddress peer;
  std::shared_ptr<const http::ClientCertChain> client_certs;
};

inline http::PeerAddress peer_of(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return {IpAddress::v4(a.to_v4().to_bytes()), ep.port()};
  return {IpAddress::v6(a.to_v6().to_bytes()), ep.port()};
}

inline tcp::socket& tcp_of(tcp::socket& s) { return s; }
inline tcp::socket& tcp_of(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

constexpr bool is_tls(const tcp::socket&) { return false; }
constexpr bool is_tls(const asio::ssl::stream<tcp::socket>&) { return true; }

inline bool clean_end(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == bhttp::error::end_of_stream;
}

inline void close_socket(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

inline void split_target(http::Request& r) {
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

inline bool status_has_body(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// The handler's answer; an escaped exception is a 500, so one failing
// handler never takes the connection down.
inline asio::awaitable<http::Response> call_handler(const http::Router& router,
                                                   http::Request& request) {
  try {
    co_return co_await router.handle(request);
  } catch (const std::exception&) {
    http::Response r;
    r.status = 500;
    co_return r;
  }
}

// The handler has answered (a streamed answer: its stream has ended): the
// request needs its body no more. The body's room in the budget goes back
// now, not when the answer has gone, which a client that reads slowly or
// not at all may hold back until the write time.
inline void answered(http::Request& request) {
  if (auto held = request.extensions.take<HeldBodyBytes>(); held && held->bytes)
    held->bytes->release();
  std::string().swap(request.body);
}

// The verdict of an admission's head check; one that fails is a refusal
// (the handler's own answer then says why).
inline asio::awaitable<bool> head_admitted(const HeadCheck& check, http::Request& head) {
  try {
    co_return co_await check(head);
  } catch (const std::exception&) {
    co_return false;
  }
}

// After an answer that left its request's body unread (a refusal made
// while the body may still be arriving), the connection sends nothing
// more (its write side is shut down) and what the client still sends is
// read and dropped for at most kLingerTime, however much it is, so that
// closing does not reset the connection under the answer before the
// client has read it. A client that closes ends the wait.
constexpr auto kLingerTime = std::chrono::seconds(5);

// Watches the socket of the request in its handler until the client has
// gone (the socket reads as closed), then cancels the connection's task.
// Bytes that are waiting (a pipelined request) say nothing and end the
// watch, except on TLS where an alert record (close_notify) is the client
// leaving.
inline void watch_peer_gone(const std::shared_ptr<ConnectionState>& state) {
  state->watching = true;
  auto request = state->request;
  state->socket->async_wait(
      tcp::socket::wait_read, asio::bind_executor(state->strand, [state, request](error_code ec) {
        if (ec || !state->watching || !state->in_handler || state->request != request) return;
        state->watching = false;
        unsigned char byte = 0;
        ssize_t n = ::recv(state->socket->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          watch_peer_gone(state);
          return;
        }
        if (n > 0 && !(state->tls && byte == 0x15)) return;
        state->peer_gone = true;
        state->cancel.emit(asio::cancellation_type::terminal);
      }));
}

// Starts the delay after which a handler still running gets its peer watch.
inline void arm_watch_delay(const std::shared_ptr<ConnectionState>& state) {
  if (state->delay_pending) return;
  state->delay_pending = true;
  state->delay_for = state->request;
  state->watch_delay.expires_after(kPeerWatchDelay);
  state->watch_delay.async_wait([state](error_code ec) {
    state->delay_pending = false;
    if (ec || !state->in_handler || state->watching) return;
    // Fired during a later request than it was set for: that one has not
    // run for the whole delay yet.
    if (state->delay_for != state->request) {
      arm_watch_delay(state);
      return;
    }
    watch_peer_gone(state);
  });
}

// The next piece of a streamed body; nothing when it ended, also by a
// failure or a cancellation inside the stream.
inline asio::awaitable<std::optional<std::string>> next_piece(http::BodyStream& body) {
  try {
    co_return co_await body.next();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

}  // namespace td::api::server::conn
