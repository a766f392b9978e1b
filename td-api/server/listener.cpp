#include "td-api/server/listener.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "td-api/http/body_stream.hpp"
#include "td-api/http/refusal.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/framing.hpp"
#include "td-api/server/h1_reader.hpp"
#include "td-api/server/h2_frames.hpp"
#include "td-api/server/proxy_header.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/tls_context.hpp"

namespace td::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct Listener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

Result<Listener> Listener::bind(const asio::any_io_executor& executor, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("binding {}: a port is needed (host:port)", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::resolver resolver(executor);
  error_code ec;
  auto results =
      resolver.resolve(host, port, tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) return fail(fmt::format("binding {}: {}", address, ec.message()));
  error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    auto impl = std::make_unique<Impl>(executor);
    auto& a = impl->acceptor;
    tcp::endpoint ep = entry.endpoint();
    if (a.open(ep.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
        a.bind(ep, ec) || a.listen(asio::socket_base::max_listen_connections, ec)) {
      last = ec;
      continue;
    }
    return Listener(std::move(impl));
  }
  return fail(fmt::format("binding {}: {}", address, last.message()));
}

namespace {

// What every connection of one listener shares.
struct ConnectionContext {
  std::shared_ptr<const http::Router> router;
  std::shared_ptr<const TlsConfig> tls;
  EventSink events;
  std::size_t body_limit = 0;
  BodyPolicy body_policy;
  ConnectionLimits limits;

  BodyAdmission admit(std::string_view method, std::string_view target) const {
    if (!body_policy) return {body_limit, nullptr};
    return body_policy(method, target.substr(0, target.find('?')));
  }
};

// The time a body may take once its head is in, having received
// `received` bytes: body_timeout, one second more for every body_min_rate
// bytes, and never more than max_body_time in all.
std::chrono::steady_clock::duration body_time(const ConnectionLimits& limits,
                                              std::size_t received) {
  using Duration = std::chrono::steady_clock::duration;
  const auto allowance = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(
      static_cast<double>(received) /
      static_cast<double>(std::max<std::size_t>(limits.body_min_rate, 1))));
  const Duration cap = std::max<Duration>(limits.max_body_time, limits.body_timeout);
  return std::min<Duration>(cap, limits.body_timeout + allowance);
}

http::RefusalDetail caller_limit_detail(std::size_t limit) {
  return {fmt::format("a body of more than {} bytes needs a caller the server knows", limit)};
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

void expire(ConnectionState& state) {
  state.expired = true;
  if (state.on_expire) state.on_expire();
}

void arm_deadline(const std::shared_ptr<ConnectionState>& state,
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

void set_deadline(const std::shared_ptr<ConnectionState>& state,
                  std::chrono::steady_clock::time_point at) {
  state->deadline_at = at;
  // A wait that fires no later waits again for this deadline then.
  if (state->deadline_pending && state->armed_at <= at) return;
  arm_deadline(state, at);
}

// The phase ended in time: its deadline no longer applies. The wait stays
// for the next phase.
void cancel_deadline(ConnectionState& state) {
  state.deadline_at = std::chrono::steady_clock::time_point::max();
}

// No phase follows on this connection (or its deadlines are kept
// elsewhere): the wait ends, and with it the hold on the state.
void end_deadline(ConnectionState& state) {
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
void place_body(const std::shared_ptr<ConnectionState>& state) {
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

void arm_grace(const std::shared_ptr<ConnectionState>& state,
               std::chrono::steady_clock::time_point at) {
  state->grace_pending = true;
  state->grace.expires_at(at);
  state->grace.async_wait([state, reading = state->body_reading](error_code ec) {
    state->grace_pending = false;
    if (!ec && state->body_reading == reading) place_body(state);
  });
}

// The body read has ended: its place (if any) is given back.
void end_body(ConnectionState& state) {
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

http::PeerAddress peer_of(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) return {IpAddress::v4(a.to_v4().to_bytes()), ep.port()};
  return {IpAddress::v6(a.to_v6().to_bytes()), ep.port()};
}

tcp::socket& tcp_of(tcp::socket& s) { return s; }
tcp::socket& tcp_of(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

constexpr bool is_tls(const tcp::socket&) { return false; }
constexpr bool is_tls(const asio::ssl::stream<tcp::socket>&) { return true; }

bool clean_end(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == bhttp::error::end_of_stream;
}

void close_socket(tcp::socket& s) {
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

void split_target(http::Request& r) {
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// The handler's answer; an escaped exception is a 500, so one failing
// handler never takes the connection down.
asio::awaitable<http::Response> call_handler(const http::Router& router, http::Request& request) {
  try {
    co_return co_await router.handle(request);
  } catch (const std::exception&) {
    http::Response r;
    r.status = 500;
    co_return r;
  }
}

// The verdict of an admission's head check; one that fails is a refusal
// (the handler's own answer then says why).
asio::awaitable<bool> head_admitted(const HeadCheck& check, http::Request& head) {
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
void watch_peer_gone(const std::shared_ptr<ConnectionState>& state) {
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
void arm_watch_delay(const std::shared_ptr<ConnectionState>& state) {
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

// ---------------------------------------------------------------- HTTP/1.1

// A write under the write time: each time, the socket must take some of
// the bytes within `limit`, else the write is cancelled and ends with
// timed_out. The deadline is the connection's one wait.
template <class Stream>
class TimedWriter {
 public:
  TimedWriter(Stream& stream, const std::shared_ptr<ConnectionState>& state,
              std::chrono::milliseconds limit)
      : stream_(stream), state_(state), limit_(limit), saved_(std::move(state->on_expire)) {
    state_->expired = false;
    state_->on_expire = cancel_reads_of(tcp_of(stream));
  }
  ~TimedWriter() {
    cancel_deadline(*state_);
    state_->expired = false;
    state_->on_expire = std::move(saved_);
  }
  TimedWriter(const TimedWriter&) = delete;
  TimedWriter& operator=(const TimedWriter&) = delete;

  // The whole message, or with `header_only` (a split serializer) its head.
  template <class Serializer, class Token>
  asio::awaitable<error_code> message(Serializer& sr, Token token, bool header_only = false) {
    while (header_only ? !sr.is_header_done() : !sr.is_done()) {
      arm();
      auto [ec, n] = co_await bhttp::async_write_some(stream_, sr, token);
      if (auto failed = outcome(ec)) co_return failed;
    }
    co_return error_code{};
  }

  template <class Buffers, class Token>
  asio::awaitable<error_code> buffers(const Buffers& buffers, Token token) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) != 0) {
      arm();
      auto [ec, n] = co_await stream_.async_write_some(rest, token);
      if (auto failed = outcome(ec)) co_return failed;
      rest.consume(n);
    }
    co_return error_code{};
  }

 private:
  void arm() { set_deadline(state_, std::chrono::steady_clock::now() + limit_); }
  error_code outcome(error_code ec) const { return state_->expired ? asio::error::timed_out : ec; }

  Stream& stream_;
  const std::shared_ptr<ConnectionState>& state_;
  std::chrono::milliseconds limit_;
  std::function<void()> saved_;
};

// What a connection's end says in its event.
std::string end_reason(const error_code& ec) {
  return ec == asio::error::timed_out ? "answer not read in time" : ec.message();
}

template <class Stream, class Message>
asio::awaitable<error_code> write_message(Stream& stream, Message& msg,
                                          const std::shared_ptr<ConnectionState>& state,
                                          std::chrono::milliseconds limit) {
  bhttp::serializer<false, typename Message::body_type, typename Message::fields_type> sr(msg);
  TimedWriter<Stream> writer(stream, state, limit);
  co_return co_await writer.message(sr, asio::as_tuple(asio::use_awaitable));
}

// The body moves into the message written: `res` is spent.
template <class Stream>
asio::awaitable<void> write_h1_response(Stream& stream, http::Response& res, bool head,
                                        bool keep_alive,
                                        const std::shared_ptr<ConnectionState>& state,
                                        std::chrono::milliseconds limit, error_code& ec) {
  bool body = status_has_body(res.status);
  auto fill = [&](auto& msg) {
    msg.result(static_cast<unsigned>(res.status));
    msg.version(11);
    for (const auto& f : res.headers.fields()) {
      if (http::header_name_equal(f.name, "content-length") ||
          http::header_name_equal(f.name, "connection") ||
          http::header_name_equal(f.name, "transfer-encoding"))
        continue;
      msg.insert(f.name, f.value);
    }
    msg.keep_alive(keep_alive);
    if (body) msg.content_length(res.body.size());
  };
  if (head || !body) {
    bhttp::response<bhttp::empty_body> msg;
    fill(msg);
    ec = co_await write_message(stream, msg, state, limit);
  } else {
    bhttp::response<bhttp::string_body> msg;
    fill(msg);
    msg.body() = std::move(res.body);
    ec = co_await write_message(stream, msg, state, limit);
  }
}

// The next piece of a streamed body; nothing when it ended, also by a
// failure or a cancellation inside the stream.
asio::awaitable<std::optional<std::string>> next_piece(http::BodyStream& body) {
  try {
    co_return co_await body.next();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// A streamed answer: the head, then each piece as one chunk as soon as the
// stream yields it, then the last chunk. The connection closes after it.
// A stream of known length goes out as its bytes under a Content-Length
// instead; when it ends short of that (or would pass it) the connection
// closes there, so that the client sees the cut.
//
// A drain (or the client leaving) ends the stream between pieces: only the
// wait for the next piece is cancelled, never a write. A write that the
// cancellation reached would report itself aborted even when its bytes had
// gone out, and a head or chunk without the last chunk after it is a cut
// answer to the client. Only the write time ends a write.
template <class Stream>
asio::awaitable<void> write_h1_stream(Stream& stream, const http::Response& res,
                                      const std::shared_ptr<ConnectionState>& state,
                                      std::chrono::milliseconds limit, error_code& ec) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto whole = [] {
    return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                        asio::as_tuple(asio::use_awaitable));
  };
  bhttp::response<bhttp::empty_body> msg;
  msg.result(static_cast<unsigned>(res.status));
  msg.version(11);
  for (const auto& f : res.headers.fields()) {
    if (http::header_name_equal(f.name, "content-length") ||
        http::header_name_equal(f.name, "connection") ||
        http::header_name_equal(f.name, "transfer-encoding"))
      continue;
    msg.insert(f.name, f.value);
  }
  msg.keep_alive(false);
  const auto& length = res.stream_length;
  if (length)
    msg.content_length(*length);
  else
    msg.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> head(msg);
  head.split(true);
  {
    TimedWriter<Stream> writer(stream, state, limit);
    ec = co_await writer.message(head, whole(), /*header_only=*/true);
    if (ec) co_return;
  }
  std::uint64_t sent = 0;
  while (!state->draining) {
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) break;
    auto piece = co_await next_piece(*res.stream);
    if (!piece) break;
    if (piece->empty()) continue;
    TimedWriter<Stream> writer(stream, state, limit);
    if (length) {
      if (piece->size() > *length - sent) break;
      sent += piece->size();
      ec = co_await writer.buffers(asio::buffer(*piece), whole());
    } else {
      ec = co_await writer.buffers(bhttp::make_chunk(asio::buffer(*piece)), whole());
    }
    if (ec) co_return;
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (length) {
    if (sent != *length) ec = asio::error::connection_aborted;
    co_return;
  }
  TimedWriter<Stream> writer(stream, state, limit);
  ec = co_await writer.buffers(bhttp::make_chunk_last(), whole());
}

// A body read into a spool (server/body_spool.hpp) rather than memory.
struct SpoolBody {
  using value_type = std::shared_ptr<BodySpool>;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& spool) : spool_(spool) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        spool_->write(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) {
      spool_->finish();
      ec = {};
    }

   private:
    value_type& spool_;
  };
};

// The request line and the first `fields` header fields: those of the
// head, since the parser adds a chunked body's trailer fields after them,
// and a trailer field is never taken for a header field. The body is the
// caller's.
http::Request h1_request(const bhttp::request_header<>& msg, const ConnectionInfo& info,
                         std::size_t fields = std::numeric_limits<std::size_t>::max()) {
  http::Request request;
  request.method = std::string(msg.method_string());
  request.target = std::string(msg.target());
  split_target(request);
  for (const auto& field : msg) {
    if (fields-- == 0) break;
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.http_version = 11;
  request.peer = info.peer;
  request.client_certs = info.client_certs;
  return request;
}

constexpr std::size_t kHeadReadSize = 4096;
constexpr std::size_t kBodyReadSize = 65536;

// Adds what the stream has (at most `most` bytes) to `buffer`. The end of
// the stream inside a request is a partial message.
template <class Stream>
asio::awaitable<error_code> read_more(Stream& stream, beast::flat_buffer& buffer,
                                      std::size_t most) {
  auto [ec, n] =
      co_await stream.async_read_some(buffer.prepare(most), asio::as_tuple(asio::use_awaitable));
  buffer.commit(n);
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    co_return bhttp::error::partial_message;
  co_return ec;
}

template <class Stream>
asio::awaitable<void> linger_unread(Stream& stream, const std::shared_ptr<ConnectionState>& state) {
  tcp::socket& socket = tcp_of(stream);
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  state->on_expire = cancel_reads_of(socket);
  state->expired = false;
  set_deadline(state, std::chrono::steady_clock::now() + kLingerTime);
  std::array<char, 16384> dropped;
  while (!state->expired) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(dropped), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  cancel_deadline(*state);
}

template <class Stream>
asio::awaitable<void> serve_h1(Stream& stream, beast::flat_buffer& buffer,
                               const ConnectionInfo& info,
                               const std::shared_ptr<ConnectionState>& state,
                               const ConnectionContext& ctx, bool head_started) {
  tcp::socket& socket = tcp_of(stream);
  // The delay timer and the watch hold the state: end them with the
  // connection, which the drain counts until the state is gone.
  struct EndWatch {
    ConnectionState& state;
    ~EndWatch() {
      state.on_expire = nullptr;
      end_body(state);
      end_deadline(state);
      state.in_handler = false;
      state.socket = nullptr;
      state.watching = false;
      if (state.delay_pending) state.watch_delay.cancel();
    }
  } end_watch{*state};
  using Clock = std::chrono::steady_clock;
  const ConnectionLimits& limits = ctx.limits;
  state->client = info.peer.ip;
  state->on_expire = cancel_reads_of(socket);
  // A request whose time ran out (or whose body lost its place) is
  // answered 408 and the connection closed.
  const auto timed_out = [&]() -> asio::awaitable<void> {
    cancel_deadline(*state);
    state->on_expire = nullptr;
    emit(ctx.events, EventLevel::debug, "connection ended",
         {{"addr", info.peer.to_string()}, {"error", "request timed out"}});
    http::Response late;
    late.status = 408;
    error_code wec;
    co_await write_h1_response(stream, late, false, false, state, limits.write_timeout, wec);
  };
  // A request answered without its body, which stays unread: the answer
  // goes out and the connection ends after a short linger, so that the
  // client reads the answer instead of a reset.
  const auto answer_unread = [&](http::Request& request) -> asio::awaitable<void> {
    http::Response answer = co_await call_handler(*ctx.router, request);
    error_code wec;
    co_await write_h1_response(stream, answer, request.method == "HEAD", false, state,
                               limits.write_timeout, wec);
    if (!wec) co_await linger_unread(stream, state);
  };
  bool head_timed = head_started;
  ConnectionHandlerDeadline handler_deadline(state);
  while (!state->draining) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Instead of `parser` once its head is read, for a body the route
    // spools.
    std::optional<bhttp::request_parser<SpoolBody>> spooled;
    const auto head_of = [&]() -> const bhttp::request_header<>& {
      if (spooled) return spooled->get().base();
      return parser.get().base();
    };
    const auto body_done = [&] { return spooled ? spooled->is_done() : parser.is_done(); };
    // A declared length is judged once the head is in, by the route's own
    // limit, which may be larger than the listener's.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));

    // Idle between requests: a drain closes the connection here, and so
    // does the idle time.
    state->on_drain = [&socket] {
      error_code ignored;
      socket.cancel(ignored);
    };
    state->expired = false;
    if (buffer.size() == 0) {
      set_deadline(state, Clock::now() + limits.idle_timeout);
      auto [ic, in] = co_await stream.async_read_some(buffer.prepare(4096),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ic || state->expired) {
        state->on_drain = nullptr;
        if (ic && !clean_end(ic) && !state->expired)
          emit(ctx.events, EventLevel::debug, "connection ended",
               {{"addr", info.peer.to_string()}, {"error", ic.message()}});
        co_return;
      }
      buffer.commit(in);
      head_timed = false;
    }
    if (!head_timed) set_deadline(state, Clock::now() + limits.header_timeout);
    head_timed = false;
    // A head already in the buffer is parsed where it lies; reads add to
    // it until it is whole. The parser runs here, on the connection's own
    // task, so that nothing it throws leaves the task.
    std::size_t head_used = 0;
    error_code ec = h1_feed(parser, buffer, limits.max_header_bytes, head_used);
    while (!ec && !parser.is_header_done()) {
      ec = co_await read_more(stream, buffer, kHeadReadSize);
      if (!ec) ec = h1_feed(parser, buffer, limits.max_header_bytes, head_used);
    }
    state->on_drain = nullptr;
    if (state->expired) {
      co_await timed_out();
      co_return;
    }
    cancel_deadline(*state);
    if (!ec) {
      // A head whose body the parser cannot delimit (or whose Host is not
      // one) is answered without reading on: its body bytes are never taken
      // for the next request.
      const auto& head = parser.get();
      if (auto refusal = judge_head(head)) {
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", std::string(refusal->detail)}});
        http::Request request = h1_request(head, info);
        request.refused = refusal->status;
        request.extensions.insert(http::RefusalDetail{std::string(refusal->detail)});
        co_await answer_unread(request);
        co_return;
      }
    }
    std::size_t head_fields = 0;
    if (!ec)
      head_fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
    BodyAdmission admission;
    // Held to the limit of a caller not yet known.
    bool caller_limited = false;
    if (!ec && !parser.is_done()) {
      const auto& head = parser.get();
      admission =
          ctx.admit(std::string_view(head.method_string()), std::string_view(head.target()));
      parser.body_limit(admission.limit);
      if (auto length = parser.content_length(); length && *length > admission.limit)
        ec = bhttp::error::body_limit;
      if (!ec && admission.admit_head) {
        http::Request request = h1_request(head, info);
        if (!co_await head_admitted(admission.admit_head, request)) {
          // Answered without its body, which stays unread: the connection
          // cannot go on.
          request.extensions.insert(UnreadBody{});
          co_await answer_unread(request);
          co_return;
        }
        if (const auto* lower = request.extensions.get<CallerBodyLimit>();
            lower && lower->limit < admission.limit) {
          caller_limited = true;
          admission.limit = lower->limit;
          parser.body_limit(admission.limit);
          if (auto length = parser.content_length(); length && *length > admission.limit)
            ec = bhttp::error::body_limit;
        }
      }
      if (!ec && admission.spool_dir) {
        // The header alone is read: the body may still take another form.
        spooled.emplace(std::move(parser));
        spooled->body_limit(admission.limit);
        spooled->get().body() = BodySpool::open(*admission.spool_dir);
      }
    }
    const auto feed = [&] {
      return spooled ? h1_feed(*spooled, buffer, limits.max_header_bytes, head_used)
                     : h1_feed(parser, buffer, limits.max_header_bytes, head_used);
    };
    // What came of the body with its head is parsed where it lies.
    if (!ec && !body_done()) ec = feed();
    if (!ec && head_of()[bhttp::field::expect] == "100-continue" && !body_done()) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      ec = co_await write_message(stream, cont, state, limits.write_timeout);
    }
    if (!ec && !body_done()) {
      // The body keeps to its time and rate. One that must hold a place
      // takes it once past its grace or its placeless size; a place taken
      // away by a newcomer ends the read too, and so does finding none.
      const auto started = Clock::now();
      state->body_reading = ++state->body_reads;
      state->body_since = started;
      state->body_received = 0;
      state->body_refused = false;
      if (admission.places) {
        // Not all in already: it may yet arrive within its grace.
        const auto length = spooled ? spooled->content_length() : parser.content_length();
        state->body_places = std::move(admission.places);
        if (!length || buffer.size() < *length) arm_grace(state, started + BODY_GRACE);
      }
      std::size_t received = 0;
      while (!ec && !body_done() && !state->expired) {
        set_deadline(state, started + body_time(limits, received));
        const std::size_t before = buffer.size();
        ec = co_await read_more(stream, buffer, kBodyReadSize);
        const std::size_t got = buffer.size() - before;
        if (!ec) ec = feed();
        received += got;
        state->body_received = received;
        if (state->body_hold)
          state->body_hold->received(received);
        else if (state->body_places && received > PLACELESS_BODY_BYTES && !body_done())
          place_body(state);
      }
      const bool refused = state->body_refused;
      end_body(*state);
      if (refused) {
        // Every place is held by a body that keeps up: answered through
        // the router, and the connection cannot go on.
        cancel_deadline(*state);
        state->on_expire = nullptr;
        http::Request request = h1_request(head_of(), info, head_fields);
        request.refused = 503;
        http::Response busy = co_await call_handler(*ctx.router, request);
        error_code wec;
        co_await write_h1_response(stream, busy, request.method == "HEAD", false, state,
                                  limits.write_timeout, wec);
        if (!wec) co_await linger_unread(stream, state);
        co_return;
      }
      if (state->expired) {
        co_await timed_out();
        co_return;
      }
      cancel_deadline(*state);
    }
    if (ec) {
      if (ec == asio::error::timed_out) {
        // The interim answer was not read in time.
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", end_reason(ec)}});
      } else if (ec == bhttp::error::body_limit) {
        // Refused without its body, but through the router's layers, which
        // may measure it and write a problem document.
        http::Request request = h1_request(head_of(), info, head_fields);
        request.refused = 413;
        if (caller_limited) request.extensions.insert(caller_limit_detail(admission.limit));
        http::Response too_large = co_await call_handler(*ctx.router, request);
        error_code wec;
        co_await write_h1_response(stream, too_large, request.method == "HEAD", false, state,
                                  limits.write_timeout, wec);
        if (!wec) co_await linger_unread(stream, state);
      } else if (!clean_end(ec) && !(ec == bhttp::error::partial_message && buffer.size() == 0)) {
        // Not HTTP (a PROXY header from an untrusted peer, garbage): 400
        // and close, like any malformed request.
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", ec.message()}});
        http::Response bad;
        bad.status = 400;
        error_code wec;
        co_await write_h1_response(stream, bad, false, false, state, limits.write_timeout, wec);
        if (!wec) co_await linger_unread(stream, state);
      }
      co_return;
    }
    http::Request request = h1_request(head_of(), info, head_fields);
    if (spooled) {
      auto spool = std::move(spooled->get().body());
      // A body that came with its head never passed the reader's finish.
      if (spool->sha256_hex().empty()) spool->finish();
      request.extensions.insert(SpooledBody{std::move(spool)});
    } else {
      request.body = std::move(parser.get().body());
    }
    request.extensions.insert(HandlerDeadlineRef{&handler_deadline});
    bool keep_alive = spooled ? spooled->keep_alive() : parser.keep_alive();
    bool head = request.method == "HEAD";

    ++state->request;
    state->in_handler = true;
    state->socket = &socket;
    state->tls = is_tls(stream);
    arm_watch_delay(state);
    http::Response response = co_await call_handler(*ctx.router, request);
    if (response.stream && !head && status_has_body(response.status) && !state->peer_gone) {
      // The client's leaving is still watched while the body streams; a
      // drain ends the stream (its client reconnects elsewhere).
      state->on_drain = [s = state.get()] { s->cancel.emit(asio::cancellation_type::terminal); };
      error_code wec;
      try {
        co_await write_h1_stream(stream, response, state, limits.write_timeout, wec);
      } catch (const std::exception&) {
        wec = asio::error::operation_aborted;  // cancelled: the client left
      }
      state->on_drain = nullptr;
      response.stream.reset();
      state->in_handler = false;
      state->socket = nullptr;
      state->watching = false;
      if (wec && !clean_end(wec) && !state->peer_gone)
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", end_reason(wec)}});
      co_return;
    }
    response.stream.reset();
    state->in_handler = false;
    state->socket = nullptr;
    if (state->watching) {
      state->watching = false;
      error_code ignored;
      socket.cancel(ignored);
    }
    if (state->peer_gone) co_return;  // the client left; the handler was cancelled
    keep_alive = keep_alive && !state->draining;
    error_code wec;
    co_await write_h1_response(stream, response, head, keep_alive, state, limits.write_timeout,
                               wec);
    if (wec) {
      if (!clean_end(wec))
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", end_reason(wec)}});
      co_return;
    }
    if (!keep_alive) co_return;
  }
}

// ---------------------------------------------------------------- HTTP/2

// An answer goes out in frames of at least kStarvedFrame bytes (or what is
// left of it) once its client has opened it a window that wide, so that
// windows opened a few bytes at a time draw no stream of tiny frames.
//
// Frames that make the server work while carrying nothing draw on one
// allowance per connection, the one nghttp2 gives a client's stream resets:
// kFloodBurst at once, kFloodRate more each second. Past it the connection
// ends with GOAWAY (ENHANCE_YOUR_CALM). They are DATA frames without
// payload (or of padding alone) that do not end their stream, RST_STREAM,
// PRIORITY, frames of types the server does not know, and WINDOW_UPDATE
// frames beyond those that answer what was sent: every DATA frame the
// server sends earns kUpdatesPerData of them (its stream's and the
// connection's), except one that a window shut down to a few bytes cut
// short (under kStarvedFrame with more of its answer waiting): windows
// opened a byte at a time earn nothing.
constexpr double kFloodBurst = 1000;
constexpr double kFloodRate = 33;
constexpr double kUpdatesPerData = 2;
constexpr std::size_t kStarvedFrame = 1024;

// An answer being made counts as this share of the connection's bound of
// unsent answer bytes until it is known.
constexpr std::size_t kMakingShares = 16;

// A session callback under a catch-all: nothing it throws crosses the
// session's C frames; the session fails instead, and the connection ends.
template <auto F, class... Args>
auto guarded_call(Args... args) noexcept -> decltype(F(args...)) {
  try {
    return F(args...);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

template <auto F>
struct Guarded;
template <class R, class... Args, R (*F)(Args...)>
struct Guarded<F> {
  static R call(Args... args) noexcept { return guarded_call<F, Args...>(args...); }
};
template <auto F>
constexpr auto guarded = &Guarded<F>::call;

template <class Stream>
class H2Session : public std::enable_shared_from_this<H2Session<Stream>> {
 public:
  H2Session(Stream stream, ConnectionInfo info, std::shared_ptr<ConnectionState> state,
            std::shared_ptr<const ConnectionContext> ctx)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        state_(std::move(state)),
        ctx_(std::move(ctx)),
        check_(state_->strand),
        room_(state_->strand, Clock::time_point::max()),
        idle_since_(Clock::now()),
        flood_at_(idle_since_) {}

  ~H2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer& pending) {
    if (!start()) co_return;
    auto self = this->shared_from_this();
    state_->on_drain = [w = std::weak_ptr<H2Session>(self)] {
      if (auto s = w.lock()) s->go_away();
    };
    if (state_->draining) go_away();
    if (!receive(static_cast<const char*>(pending.data().data()), pending.size())) {
      finish();
      co_return;
    }
    pending.consume(pending.size());
    flush();
    arm_check();

    std::array<char, 16384> buf;
    while (nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0) {
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!clean_end(ec))
          emit(ctx_->events, EventLevel::debug, "connection ended",
               {{"addr", info_.peer.to_string()}, {"error", ec.message()}});
        break;
      }
      if (!receive(buf.data(), n)) break;
      flush();
      arm_check();
    }
    finish();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct StreamData {
    http::Request request;
    // Until the head and the body are in: when they must be.
    Clock::time_point opened;
    Clock::time_point head_done;
    bool head_in = false;
    std::size_t received = 0;
    std::size_t header_bytes = 0;
    bool evicted = false;
    bool dispatched = false;  // handed to its handler: no deadline any more
    std::size_t body_limit = 0;
    // The places the body takes one of once past its grace or its
    // placeless size (null: none needed, or taken), and the one it holds
    // while it is read.
    std::shared_ptr<BodyPlaces> body_places;
    std::shared_ptr<BodyHold> body_hold;
    // The route's spool, when it spools its bodies.
    std::shared_ptr<BodySpool> spool;
    // While its admission's head check runs, the DATA that comes is held
    // here, its stream window not given back (so the client sends no more
    // than the window), and the end of the stream waits (`complete`).
    bool checking = false;
    std::string held;
    bool complete = false;
    // Refused by the head check: answered with its body unread, then
    // reset once the answer is sent.
    bool unread = false;
    int refused = 0;
    bool too_large = false;
    bool caller_limited = false;  // held to the limit of a caller not yet known
    bool running = false;
    bool closed = false;
    std::string out;
    std::size_t out_offset = 0;
    // A streamed body: more may come until `ended`.
    bool streaming = false;
    bool ended = false;
    std::uint64_t streamed = 0;  // bytes the stream yielded
    // Complete, waiting for the connection's unsent answers to drain
    // before its handler runs.
    bool queued = false;
    // Its client has opened it a window of kStarvedFrame bytes or more;
    // since then a window of fewer, with more of the answer waiting, holds
    // the answer back (`window_deferred`) rather than letting it go a few
    // bytes a frame.
    bool roomy = false;
    bool window_deferred = false;
    // When its answer last moved (submitted, some bytes sent, a window
    // update).
    Clock::time_point sent_at;
    asio::cancellation_signal cancel;
  };

  static std::size_t pending(const StreamData& s) { return s.out.size() - s.out_offset; }
  // When the stream's answer last moved, or a window update for the whole
  // connection came.
  Clock::time_point moved_at(const StreamData& s) const { return std::max(s.sent_at, window_at_); }

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, guarded<&H2Session::on_begin_headers>);
    nghttp2_session_callbacks_set_on_header_callback(cbs, guarded<&H2Session::on_header>);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, guarded<&H2Session::on_data_chunk>);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, guarded<&H2Session::on_frame>);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, guarded<&H2Session::on_stream_close>);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, guarded<&H2Session::on_begin_frame>);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, guarded<&H2Session::on_frame_sent>);
    // DATA is given back to the client's windows as it is taken
    // (on_data_chunk), so that a stream whose head is being judged can
    // hold its own window without holding the connection's.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const auto& limits = ctx_->limits;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX))}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    return true;
  }

  // When the next deadline passes: a stream's head or body, or the
  // connection's idle time while no stream is open.
  std::optional<Clock::time_point> next_deadline() const {
    const auto& limits = ctx_->limits;
    std::optional<Clock::time_point> next;
    const auto take = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (streams_.empty()) take(idle_since_ + limits.idle_timeout);
    if (write_pending_) take(write_progress_ + limits.write_timeout);
    for (const auto& [id, s] : streams_) {
      if (s->dispatched) {
        if (pending(*s) > 0) take(moved_at(*s) + limits.write_timeout);
        continue;
      }
      if (s->queued) continue;
      take(s->head_in ? body_deadline(*s) : s->opened + limits.header_timeout);
      if (s->body_places) take(s->head_done + BODY_GRACE);
    }
    return next;
  }

  // The stream's body takes its place; finding none, it is refused (its
  // body is not kept, and it is answered 503 once the client ends it).
  void place_body(const std::shared_ptr<StreamData>& s) {
    auto places = std::move(s->body_places);
    s->body_places = nullptr;
    if (!places || s->body_hold) return;
    s->body_hold = places->take(info_.peer.ip, s->head_done, s->received);
    if (!s->body_hold) {
      s->refused = 503;
      s->request.body.clear();
      return;
    }
    s->body_hold->received(s->received);
    // A newcomer took the place: the stream is reset.
    std::weak_ptr<H2Session> weak = this->shared_from_this();
    std::weak_ptr<StreamData> stream = s;
    s->body_hold->on_evict([weak, stream] {
      auto session = weak.lock();
      if (!session) return;
      asio::post(session->state_->strand, [session, stream] {
        auto held = stream.lock();
        if (!held || held->dispatched || held->closed) return;
        held->evicted = true;
        session->check_deadlines();
      });
    });
  }

  Clock::time_point body_deadline(const StreamData& s) const {
    return s.head_done + body_time(ctx_->limits, s.received);
  }

  void arm_check() {
    if (finished_) return;
    auto next = next_deadline();
    if (!next) {
      if (check_pending_) {
        check_pending_ = false;
        check_.cancel();
      }
      return;
    }
    if (check_pending_ && check_at_ <= *next) return;
    check_at_ = *next;
    check_pending_ = true;
    check_.expires_at(*next);
    check_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->check_pending_ = false;
      self->check_deadlines();
    });
  }

  // Streams past their time are reset; an idle connection is closed, and
  // so is one whose socket takes nothing of what is written.
  void check_deadlines() {
    if (finished_) return;
    const auto now = Clock::now();
    const auto& limits = ctx_->limits;
    if (write_pending_ && write_progress_ + limits.write_timeout <= now) {
      emit(ctx_->events, EventLevel::debug, "connection ended",
           {{"addr", info_.peer.to_string()}, {"error", "answer not read in time"}});
      error_code ignored;
      tcp_of(stream_).cancel(ignored);  // the write and the read end; so does the session
      return;
    }
    std::vector<std::int32_t> late;
    bool stalled = false;
    for (const auto& [id, s] : streams_) {
      if (s->dispatched) {
        if (pending(*s) == 0 || now < moved_at(*s) + limits.write_timeout) continue;
        // Waiting behind other answers with its window open is no stall.
        if (would_send(id, *s)) {
          s->sent_at = now;
          continue;
        }
        late.push_back(id);
        stalled = true;
        continue;
      }
      if (s->queued) continue;
      if (s->body_places && s->head_done + BODY_GRACE <= now) place_body(s);
      const auto due = s->head_in ? body_deadline(*s) : s->opened + limits.header_timeout;
      if (s->evicted || due <= now) late.push_back(id);
    }
    for (auto id : late) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    // A client that lets an answer stand still gets no new streams either,
    // and its requests waiting for room are refused: the connection ends
    // with the ones still open.
    if (stalled) {
      refuse_new_streams();
      refuse_waiting();
    }
    if (streams_.empty() && idle_since_ + limits.idle_timeout <= now)
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    flush();
    maybe_close();
    arm_check();
  }

  bool receive(const char* data, std::size_t n) {
    if (n == 0) return true;
    frames_.feed(std::string_view(data, n), [this](const H2FrameHead& f) { count_frame(f); });
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      emit(ctx_->events, EventLevel::debug, "connection ended",
           {{"addr", info_.peer.to_string()}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
      return false;
    }
    return true;
  }

  // No new streams; open ones finish, then the connection closes. A
  // streamed answer has no end of its own: the drain ends it, with its last
  // frame.
  void go_away() {
    if (finished_ || going_away_) return;
    going_away_ = true;
    refuse_new_streams();
    flush();
    for (auto& [id, s] : streams_) {
      if (s->streaming && s->running) s->cancel.emit(asio::cancellation_type::terminal);
    }
  }

  // GOAWAY, once: the connection ends when its open streams have.
  void refuse_new_streams() {
    if (goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }

  void finish() {
    finished_ = true;
    if (check_pending_) {
      check_pending_ = false;
      check_.cancel();
    }
    room_.cancel();
    waiting_.clear();
    state_->on_drain = nullptr;
    for (auto& [id, s] : streams_) {
      s->closed = true;
      if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    close_socket(tcp_of(stream_));
  }

  // Nothing more to read or write: end the read loop.
  void maybe_close() {
    if (!finished_ && !writing_ && nghttp2_session_want_read(session_) == 0 &&
        nghttp2_session_want_write(session_) == 0) {
      error_code ignored;
      tcp_of(stream_).cancel(ignored);
    }
  }

  void flush() {
    if (writing_ || finished_) return;
    writing_ = true;
    asio::co_spawn(state_->strand, write_loop(this->shared_from_this()), asio::detached);
  }

  // Each part of the frames that the socket takes is progress; the write
  // time is kept by the deadline check.
  static asio::awaitable<void> write_loop(std::shared_ptr<H2Session> self) {
    std::string out;
    while (!self->finished_) {
      out.clear();
      while (out.size() < 65536) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(self->session_, &data);
        if (n <= 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      // What was sent may have made room for requests that wait.
      self->admit_waiting();
      if (out.empty()) break;
      self->write_pending_ = true;
      self->write_progress_ = Clock::now();
      self->arm_check();
      error_code ec;
      for (std::size_t offset = 0; !ec && offset < out.size();) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await self->stream_.async_write_some(
            asio::buffer(out.data() + offset, out.size() - offset),
            asio::as_tuple(asio::use_awaitable));
        offset += n;
        self->write_progress_ = Clock::now();
      }
      self->write_pending_ = false;
      if (ec) {
        error_code ignored;
        tcp_of(self->stream_).cancel(ignored);
        break;
      }
    }
    self->writing_ = false;
    self->maybe_close();
  }

  // Answer bytes left the stream's buffer: room for requests that wait and
  // for streamed answers' next pieces.
  void sent(StreamData& s, std::size_t n) {
    unsent_ -= n;
    s.sent_at = Clock::now();
    if (unsent_ < ctx_->limits.max_unsent_bytes) room_.cancel();
  }

  // Whether another request may run: the connection's unsent answer bytes
  // and a share of the bound for each answer still being made stay under
  // the bound. So a client that takes nothing has about the bound made for
  // it, and a lone request always runs.
  bool has_room() const {
    const std::size_t bound = ctx_->limits.max_unsent_bytes;
    const std::size_t share = std::max<std::size_t>(1, bound / kMakingShares);
    return unsent_ + making_ * share < bound;
  }

  // Requests that completed while the connection had no room run, in
  // order, once it has.
  void admit_waiting() {
    while (!waiting_.empty() && !finished_ && has_room()) {
      const auto id = waiting_.front();
      waiting_.pop_front();
      if (auto s = find(id); s && s->queued) dispatch(id, s);
    }
  }

  // Requests still waiting for room will not run on this connection: each
  // is refused, which tells its client it was never handled.
  void refuse_waiting() {
    for (const auto id : waiting_)
      if (auto s = find(id); s && s->queued)
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    waiting_.clear();
  }

  // Until the connection holds fewer unsent answer bytes than its bound, or
  // the stream or the connection ends.
  static asio::awaitable<void> wait_for_room(std::shared_ptr<H2Session> self,
                                             std::shared_ptr<StreamData> s) {
    try {
      while (self->unsent_ >= self->ctx_->limits.max_unsent_bytes && !s->closed &&
             !self->finished_)
        co_await self->room_.async_wait(asio::as_tuple(asio::use_awaitable));
    } catch (const std::exception&) {
      // Cancelled with the stream.
    }
  }

  // What the client sends, judged frame by frame before the session reads
  // it.
  void count_frame(const H2FrameHead& f) {
    // The server sends no PING of its own, so every PING acknowledgement
    // is unsolicited.
    const bool ping_ack = f.type == NGHTTP2_PING && (f.flags & NGHTTP2_FLAG_ACK) != 0;
    if (f.empty_data() || f.type == NGHTTP2_RST_STREAM || f.type == NGHTTP2_PRIORITY ||
        f.type > NGHTTP2_CONTINUATION || ping_ack) {
      flood_frame();
    } else if (f.type == NGHTTP2_WINDOW_UPDATE) {
      if (update_credit_ >= 1)
        update_credit_ -= 1;
      else
        flood_frame();
    }
  }

  // A HEADERS frame on a stream id below one the client already opened, on
  // no stream of the connection: the first use of an id closed every lower
  // one, so the id is unexpected. A stream that the server reset may still
  // see frames that crossed the reset; those are left to the session, and
  // HEADERS on it carry no work: they draw on the allowance.
  void check_stream_order(std::int32_t id) {
    if ((id & 1) == 0 || terminated_) return;  // the session refuses those itself
    if (id > highest_stream_) {
      highest_stream_ = id;
      return;
    }
    if (streams_.contains(id)) return;
    if (std::find(resets_.begin(), resets_.end(), id) != resets_.end()) {
      flood_frame();
      return;
    }
    terminated_ = true;
    emit(ctx_->events, EventLevel::debug, "connection ended",
         {{"addr", info_.peer.to_string()}, {"error", "HEADERS on a stream id already passed"}});
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }

  // Counts a frame that carries nothing; past the allowance the connection
  // ends.
  void flood_frame() {
    if (terminated_) return;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - flood_at_).count();
    flood_tokens_ = std::min(kFloodBurst, flood_tokens_ + kFloodRate * elapsed);
    flood_at_ = now;
    if (flood_tokens_ >= 1) {
      flood_tokens_ -= 1;
      return;
    }
    terminated_ = true;
    emit(ctx_->events, EventLevel::debug, "connection ended",
         {{"addr", info_.peer.to_string()}, {"error", "too many frames without payload"}});
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  void dispatch(std::int32_t id, const std::shared_ptr<StreamData>& s) {
    // A body over the limit is refused through the router's layers.
    if (s->too_large) {
      s->request.refused = 413;
      if (s->caller_limited) s->request.extensions.insert(caller_limit_detail(s->body_limit));
    }
    if (s->refused != 0) s->request.refused = s->refused;
    if (s->unread) s->request.extensions.insert(UnreadBody{});
    if (s->spool && s->request.refused == 0) {
      s->spool->finish();
      s->request.extensions.insert(SpooledBody{std::move(s->spool)});
    }
    s->spool.reset();
    s->body_places = nullptr;
    s->body_hold.reset();
    s->queued = false;
    s->dispatched = true;
    s->running = true;
    ++making_;
    // The completion handler holds the stream, and with it the signal whose
    // slot the coroutine uses: the slot is cleared after the coroutine's own
    // frame, and its arguments, are gone.
    asio::co_spawn(state_->strand, run_stream(this->shared_from_this(), id, s),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr) {}));
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<H2Session> self, std::int32_t id,
                                          std::shared_ptr<StreamData> s) {
    http::Response response = co_await call_handler(*self->ctx_->router, s->request);
    --self->making_;
    if (response.stream && !s->closed && !self->finished_ && status_has_body(response.status) &&
        s->request.method != "HEAD") {
      // Still running: a reset stream or a closed connection cancels the
      // stream's wait through the same signal.
      s->streaming = true;
      self->submit(id, *s, response);
      self->admit_waiting();
      self->flush();
      const auto& length = response.stream_length;
      bool cut = false;
      self->arm_check();
      for (;;) {
        // A client that does not read holds up the stream, not memory.
        co_await wait_for_room(self, s);
        if (s->closed || self->finished_) break;
        auto piece = co_await next_piece(*response.stream);
        if (!piece || s->closed || self->finished_) break;
        if (piece->empty()) continue;
        if (length && piece->size() > *length - s->streamed) {
          cut = true;
          break;
        }
        s->streamed += piece->size();
        if (self->pending(*s) == 0) s->sent_at = Clock::now();
        s->out += *piece;
        self->unsent_ += piece->size();
        nghttp2_session_resume_data(self->session_, id);
        self->flush();
        self->arm_check();
      }
      s->running = false;
      if (s->closed || self->finished_) co_return;
      if (cut || (length && s->streamed != *length)) {
        // Short of its declared length: the client sees the stream reset.
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        self->flush();
        co_return;
      }
      s->ended = true;
      nghttp2_session_resume_data(self->session_, id);
      self->flush();
      co_return;
    }
    s->running = false;
    if (self->finished_) co_return;
    if (s->closed) {
      self->admit_waiting();
      self->flush();
      co_return;
    }
    // However large, the answer is kept until its client takes it or
    // stops taking bytes for the write time.
    self->submit(id, *s, response);
    self->admit_waiting();
    self->flush();
    self->arm_check();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*);

  // A whole answer's body moves into the stream: `res.body` is spent.
  void submit(std::int32_t id, StreamData& s, http::Response& res) {
    std::vector<std::string> texts;
    texts.reserve(2 * res.headers.fields().size() + 4);
    std::vector<nghttp2_nv> nv;
    auto add = [&](std::string name, std::string value) {
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      texts.push_back(std::move(name));
      texts.push_back(std::move(value));
      auto& n = texts[texts.size() - 2];
      auto& v = texts[texts.size() - 1];
      nv.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                    reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    bool body = status_has_body(res.status);
    add(":status", std::to_string(res.status));
    for (const auto& f : res.headers.fields()) {
      static constexpr std::string_view per_connection[] = {"connection",       "keep-alive",
                                                            "proxy-connection", "transfer-encoding",
                                                            "upgrade",          "content-length"};
      bool skip = false;
      for (auto p : per_connection) skip = skip || http::header_name_equal(f.name, p);
      if (!skip) add(f.name, f.value);
    }
    if (body && !s.streaming) add("content-length", std::to_string(res.body.size()));
    if (body && s.streaming && res.stream_length)
      add("content-length", std::to_string(*res.stream_length));
    bool send_body = body && (s.streaming || !res.body.empty()) && s.request.method != "HEAD";
    s.sent_at = Clock::now();
    if (send_body) {
      if (!s.streaming) {
        s.out = std::move(res.body);
        unsent_ += s.out.size();
      }
      s.out_offset = 0;
      nghttp2_data_provider provider{};
      provider.source.ptr = &s;
      provider.read_callback = guarded<&H2Session::read_body>;
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), &provider);
    } else {
      nghttp2_submit_response(session_, id, nv.data(), nv.size(), nullptr);
    }
  }

  // Whether the windows let the stream's answer go on: open, and (once
  // its client opened it a wide one) by kStarvedFrame bytes or what is
  // left of the answer.
  bool would_send(std::int32_t id, const StreamData& s) const {
    const std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
                                         nghttp2_session_get_remote_window_size(session_));
    if (window <= 0) return false;
    return !s.roomy || static_cast<std::size_t>(window) >= std::min(kStarvedFrame, pending(s));
  }

  std::shared_ptr<StreamData> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<StreamData>();
    s->opened = Clock::now();
    s->request.http_version = 20;
    s->request.peer = self->info_.peer;
    s->request.client_certs = self->info_.client_certs;
    self->streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    // The header list keeps to the limit the settings announced.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > self->ctx_->limits.max_header_bytes)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& r = s->request;
    if (n == ":method")
      r.method = std::move(v);
    else if (n == ":path")
      r.target = std::move(v);
    else if (n == ":authority")
      r.headers.add("host", std::move(v));
    else if (!n.empty() && n.front() != ':')
      r.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    nghttp2_session_consume_connection(self->session_, len);
    auto s = self->find(id);
    const std::string_view piece(reinterpret_cast<const char*>(data), len);
    if (s && s->checking) {
      s->held.append(piece);
      return 0;
    }
    // A stream left unread gets no more window before its reset.
    if (s && s->unread) return 0;
    nghttp2_session_consume_stream(self->session_, id, len);
    if (s) self->take_data(s, piece);
    return 0;
  }

  // Body bytes of a stream whose body is read.
  void take_data(const std::shared_ptr<StreamData>& s, std::string_view piece) {
    if (s->too_large || s->refused != 0) return;
    const std::size_t len = piece.size();
    s->received += len;
    if (s->body_hold)
      s->body_hold->received(s->received);
    else if (s->body_places && s->received > PLACELESS_BODY_BYTES)
      place_body(s);
    if (s->refused != 0) return;
    if (s->received > s->body_limit) {
      s->too_large = true;
      s->request.body.clear();
      s->spool.reset();
      return;
    }
    if (s->spool)
      s->spool->write(piece);
    else
      s->request.body.append(piece);
  }

  // A body still to come takes its place once past its grace or its
  // placeless size, and goes to its spool when the route has one.
  static void admit_body(StreamData& s, BodyAdmission& admission) {
    s.body_places = std::move(admission.places);
    if (admission.spool_dir) s.spool = BodySpool::open(*admission.spool_dir);
  }

  // The request and its body are in: it runs, or waits for the
  // connection's unsent answers to drain.
  void complete(std::int32_t id, const std::shared_ptr<StreamData>& s) {
    split_target(s->request);
    if (!waiting_.empty() || !has_room()) {
      s->queued = true;
      waiting_.push_back(id);
    } else {
      dispatch(id, s);
    }
  }

  // The head check of a stream's admission; the body's DATA waits for it.
  static asio::awaitable<void> check_head(std::shared_ptr<H2Session> self, std::int32_t id,
                                          std::shared_ptr<StreamData> s,
                                          BodyAdmission admission) {
    http::Request head = s->request;
    split_target(head);
    const bool admitted = co_await head_admitted(admission.admit_head, head);
    if (s->closed || self->finished_) co_return;
    s->checking = false;
    std::string held = std::move(s->held);
    if (!admitted) {
      s->unread = true;
      self->complete(id, s);
    } else {
      if (const auto* lower = head.extensions.get<CallerBodyLimit>();
          lower && lower->limit < s->body_limit) {
        s->body_limit = lower->limit;
        s->caller_limited = true;
      }
      admit_body(*s, admission);
      nghttp2_session_consume_stream(self->session_, id, held.size());
      if (!held.empty()) self->take_data(s, held);
      if (s->complete) self->complete(id, s);
    }
    self->flush();
    self->arm_check();
  }

  // The answer of a stream left unread has gone: the client is told to
  // send no more of its body.
  static int on_frame_sent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self->resets_.push_back(frame->hd.stream_id);
      if (self->resets_.size() > self->ctx_->limits.max_concurrent_streams)
        self->resets_.pop_front();
    }
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) {
      auto s = self->find(frame->hd.stream_id);
      const bool starved = frame->hd.length < kStarvedFrame && s && pending(*s) > 0;
      if (!starved)
        self->update_credit_ = std::min(kFloodBurst, self->update_credit_ + kUpdatesPerData);
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    if (auto s = self->find(frame->hd.stream_id); s && s->unread && !s->complete)
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // The head is complete: what may the body be?
      if (auto s = self->find(frame->hd.stream_id); s && !s->running && !s->head_in) {
        s->head_in = true;
        s->head_done = Clock::now();
        auto admission = self->ctx_->admit(s->request.method, s->request.target);
        s->body_limit = admission.limit;
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
          if (admission.admit_head) {
            s->checking = true;
            asio::co_spawn(self->state_->strand,
                           check_head(self->shared_from_this(), frame->hd.stream_id, s,
                                      std::move(admission)),
                           asio::detached);
          } else {
            admit_body(*s, admission);
          }
        }
      }
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
      // The answers it lets go may move again: those held back for a wider
      // window go on, and count as moving once their windows let them.
      const auto resume = [self](std::int32_t id, StreamData& s) {
        if (!s.window_deferred) return;
        s.window_deferred = false;
        nghttp2_session_resume_data(self->session_, id);
      };
      const std::int32_t id = frame->hd.stream_id;
      if (id == 0) {
        const std::int32_t window = nghttp2_session_get_remote_window_size(self->session_);
        const std::int32_t increment = frame->window_update.window_size_increment;
        if (window >= static_cast<std::int32_t>(kStarvedFrame) &&
            window - increment < static_cast<std::int32_t>(kStarvedFrame))
          self->window_at_ = Clock::now();
        for (auto& [open, s] : self->streams_) resume(open, *s);
      } else if (auto s = self->find(id)) {
        resume(id, *s);
        if (self->would_send(id, *s)) s->sent_at = Clock::now();
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (auto s = self->find(frame->hd.stream_id); s && (s->checking || s->unread))
        s->complete = true;  // once checked; or its answer ends the stream
      else if (s && !s->running && !s->queued)
        self->complete(frame->hd.stream_id, s);
    }
    return 0;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (hd->type == NGHTTP2_HEADERS) self->check_stream_order(hd->stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    self->streams_.erase(it);
    if (self->streams_.empty()) self->idle_since_ = Clock::now();
    s->closed = true;
    s->body_places = nullptr;
    s->body_hold.reset();
    // Its answer is dropped with it.
    self->sent(*s, pending(*s));
    std::string().swap(s->out);
    s->out_offset = 0;
    if (s->running) s->cancel.emit(asio::cancellation_type::terminal);
    return 0;
  }

  Stream stream_;
  ConnectionInfo info_;
  std::shared_ptr<ConnectionState> state_;
  std::shared_ptr<const ConnectionContext> ctx_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamData>> streams_;
  bool writing_ = false;
  bool going_away_ = false;  // draining
  bool goaway_sent_ = false;
  bool finished_ = false;
  // Deadlines: one timer for the nearest.
  asio::steady_timer check_;
  bool check_pending_ = false;
  Clock::time_point check_at_;
  // Answer bytes the streams hold unsent, the handlers still making
  // answers, the requests waiting for room, and the wait of streamed
  // answers for room (woken by cancel; it never expires).
  std::size_t unsent_ = 0;
  std::size_t making_ = 0;
  std::deque<std::int32_t> waiting_;
  asio::steady_timer room_;
  // A write to the socket in progress, and when it last moved.
  bool write_pending_ = false;
  Clock::time_point write_progress_;
  Clock::time_point window_at_;
  Clock::time_point idle_since_;
  double flood_tokens_ = kFloodBurst;
  Clock::time_point flood_at_;
  // Ended for the client's fault (a flood, a stream id out of order).
  bool terminated_ = false;
  H2FrameScanner frames_;
  // WINDOW_UPDATE frames that DATA sent has earned.
  double update_credit_ = 0;
  // The highest stream id the client opened, and the streams the server
  // reset lately.
  std::int32_t highest_stream_ = 0;
  std::deque<std::int32_t> resets_;
};

template <class Stream>
ssize_t H2Session<Stream>::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf,
                                     std::size_t length, std::uint32_t* flags,
                                     nghttp2_data_source* source, void* user) {
  auto* s = static_cast<StreamData*>(source->ptr);
  const std::size_t waiting = s->out.size() - s->out_offset;
  std::size_t n = std::min(length, waiting);
  if (n == 0 && s->streaming && !s->ended) return NGHTTP2_ERR_DEFERRED;
  if (length >= kStarvedFrame) {
    s->roomy = true;
  } else if (s->roomy && n < waiting) {
    // A window opened by a few bytes: the answer waits for a wider one.
    s->window_deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::copy_n(s->out.data() + s->out_offset, n, buf);
  s->out_offset += n;
  if (n > 0) static_cast<H2Session*>(user)->sent(*s, n);
  if (s->out_offset == s->out.size()) {
    if (s->streaming) {
      s->out.clear();
      s->out_offset = 0;
      if (s->ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------- connection

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

template <class Stream>
asio::awaitable<void> serve_http(Stream stream, ConnectionInfo info,
                                 std::shared_ptr<ConnectionState> state,
                                 std::shared_ptr<const ConnectionContext> ctx) {
  tcp::socket& socket = tcp_of(stream);
  beast::flat_buffer buffer;
  // Read until the bytes are, or cannot be, the HTTP/2 preface: the first
  // byte within the idle time, the rest within the header time.
  bool h2 = false;
  state->on_drain = [&socket] {
    error_code ignored;
    socket.cancel(ignored);
  };
  state->on_expire = cancel_reads_of(socket);
  set_deadline(state, std::chrono::steady_clock::now() + ctx->limits.idle_timeout);
  while (true) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t k = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, k) != kH2Preface.substr(0, k)) break;
    if (seen.size() >= kH2Preface.size()) {
      h2 = true;
      break;
    }
    if (state->draining) co_return;
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    if (ec || state->expired) {
      if (ec && !clean_end(ec) && !state->expired)
        emit(ctx->events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", ec.message()}});
      co_return;
    }
    if (buffer.size() == 0)
      set_deadline(state, std::chrono::steady_clock::now() + ctx->limits.header_timeout);
    buffer.commit(n);
  }
  state->on_drain = nullptr;
  if (h2) {
    end_deadline(*state);
    state->on_expire = nullptr;
    auto session =
        std::make_shared<H2Session<Stream>>(std::move(stream), std::move(info), state, ctx);
    co_await session->run(buffer);
  } else {
    // The head's time runs from its first byte.
    co_await serve_h1(stream, buffer, info, state, *ctx, true);
    close_socket(socket);
  }
}

asio::awaitable<Result<std::optional<http::PeerAddress>>> read_proxy(tcp::socket& socket) {
  using R = Result<std::optional<http::PeerAddress>>;
  std::array<std::uint8_t, kProxyFixedSize> fixed{};
  auto [pec, peeked] = co_await socket.async_receive(asio::buffer(fixed), tcp::socket::message_peek,
                                                     asio::as_tuple(asio::use_awaitable));
  if (pec) co_return R(fail(pec.message()));
  if (!has_proxy_signature(std::span<const std::uint8_t>(fixed.data(), peeked)))
    co_return R(std::nullopt);
  auto [fec, fn] =
      co_await asio::async_read(socket, asio::buffer(fixed), asio::as_tuple(asio::use_awaitable));
  if (fec) co_return R(fail(fec.message()));
  std::vector<std::uint8_t> block(proxy_block_length(fixed));
  auto [bec, bn] =
      co_await asio::async_read(socket, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
  if (bec) co_return R(fail(bec.message()));
  co_return parse_proxy_header(fixed, block);
}

std::shared_ptr<const http::ClientCertChain> client_chain(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return nullptr;
  auto der = [](X509* x) {
    int len = i2d_X509(x, nullptr);
    std::string out(static_cast<std::size_t>(std::max(len, 0)), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    i2d_X509(x, &p);
    return out;
  };
  auto chain = std::make_shared<http::ClientCertChain>();
  chain->push_back(der(leaf));
  if (STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      std::string d = der(sk_X509_value(rest, i));
      if (d != chain->front()) chain->push_back(std::move(d));
    }
  }
  return chain;
}

asio::awaitable<void> serve_connection(tcp::socket socket, http::PeerAddress peer,
                                       bool trusted_proxy, std::shared_ptr<ConnectionState> state,
                                       std::shared_ptr<const ConnectionContext> ctx) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ConnectionInfo info{peer, nullptr};
  DeadlineGuard deadline_guard{*state};
  // The PROXY header and the TLS handshake keep to the header time.
  set_deadline(state, std::chrono::steady_clock::now() + ctx->limits.header_timeout);
  if (trusted_proxy) {
    state->on_expire = cancel_reads_of(socket);
    auto source = co_await read_proxy(socket);
    state->on_expire = nullptr;
    if (source && state->expired)
      source = Result<std::optional<http::PeerAddress>>(fail("timed out"));
    if (!source) {
      emit(ctx->events, EventLevel::debug, "PROXY header", {{"error", source.error().message}});
      close_socket(socket);
      co_return;
    }
    if (*source) info.peer = **source;
  }
  if (!ctx->tls) {
    co_await serve_http(std::move(socket), std::move(info), state, ctx);
    co_return;
  }
  asio::ssl::stream<tcp::socket> tls(std::move(socket), tls_context(*ctx->tls));
  state->on_drain = [&tls] {
    error_code e;
    tls.next_layer().cancel(e);
  };
  state->on_expire = cancel_reads_of(tls.next_layer());
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
  state->on_drain = nullptr;
  state->on_expire = nullptr;
  if (!ec && state->expired) ec = asio::error::timed_out;
  if (ec) {
    emit(ctx->events, EventLevel::debug, "TLS handshake failed",
         {{"addr", info.peer.to_string()}, {"error", ec.message()}});
    close_socket(tls.next_layer());
    co_return;
  }
  info.client_certs = client_chain(tls.native_handle());
  co_await serve_http(std::move(tls), std::move(info), state, ctx);
}

}  // namespace

asio::awaitable<void> run_accept_loop(Listener listener, ListenerOptions options) {
  auto ctx = std::make_shared<ConnectionContext>();
  ctx->router = std::move(options.router);
  ctx->tls = std::move(options.tls);
  ctx->events = options.events;
  ctx->body_limit = options.body_limit;
  ctx->body_policy = std::move(options.body_policy);
  ctx->limits = options.limits;
  std::shared_ptr<const ConnectionContext> shared_ctx = ctx;
  auto& acceptor = listener.impl_->acceptor;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      emit(options.events, EventLevel::warn, "accept failed", {{"error", ec.message()}});
      continue;
    }
    error_code pec;
    auto endpoint = socket.remote_endpoint(pec);
    if (pec) {
      emit(options.events, EventLevel::warn, "accept failed", {{"error", pec.message()}});
      continue;
    }
    http::PeerAddress peer = peer_of(endpoint);
    bool trusted = networks_contain(options.trusted_proxies, peer.ip);
    auto state = std::make_shared<ConnectionState>(asio::make_strand(acceptor.get_executor()));
    std::weak_ptr<ConnectionState> weak = state;
    state->watch = options.shutdown->watch([weak] {
      if (auto s = weak.lock()) {
        asio::post(s->strand, [s] {
          s->draining = true;
          if (s->on_drain) s->on_drain();
        });
      }
    });
    // The completion handler holds the state, and with it the signal whose
    // slot the task uses, until the task's frame is gone. Whatever the
    // connection's work throws ends that connection alone: its socket
    // closes with the task's frame, and the end is logged.
    asio::co_spawn(
        state->strand, serve_connection(std::move(socket), peer, trusted, state, shared_ctx),
        asio::bind_cancellation_slot(
            state->cancel.slot(), [state, events = options.events, peer](std::exception_ptr e) {
              if (!e) return;
              std::string what = "unknown failure";
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& failure) {
                what = failure.what();
              } catch (...) {
              }
              emit(events, EventLevel::warn, "connection ended",
                   {{"addr", peer.to_string()}, {"error", what}});
            }));
  }
}

BodyAdmission admit_counted(const std::shared_ptr<BodyPlaces>& places, std::size_t limit) {
  BodyAdmission admission;
  admission.limit = limit;
  admission.places = places;
  return admission;
}

}  // namespace td::api::server
