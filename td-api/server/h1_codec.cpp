#include "td-api/server/h1_codec.hpp"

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
#include "td-api/server/body_memory.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/framing.hpp"
#include "td-api/server/h1_reader.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/tls_context.hpp"

namespace td::api::server::conn {

namespace beast = boost::beast;

namespace {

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

// The status line and the answer's own fields; the framing fields
// (length, connection, transfer coding) are the writer's to set.
template <class Message>
void put_status_and_fields(Message& msg, const http::Response& res) {
  msg.result(static_cast<unsigned>(res.status));
  msg.version(11);
  for (const auto& f : res.headers.fields()) {
    if (http::header_name_equal(f.name, "content-length") ||
        http::header_name_equal(f.name, "connection") ||
        http::header_name_equal(f.name, "transfer-encoding"))
      continue;
    msg.insert(f.name, f.value);
  }
}

// The body moves into the message written: `res` is spent.
template <class Stream>
asio::awaitable<void> write_h1_response(Stream& stream, http::Response& res, bool head,
                                        bool keep_alive,
                                        const std::shared_ptr<ConnectionState>& state,
                                        std::chrono::milliseconds limit, error_code& ec) {
  bool body = status_has_body(res.status);
  auto fill = [&](auto& msg) {
    put_status_and_fields(msg, res);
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
  put_status_and_fields(msg, res);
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

// A body read into memory while the server's budget has room for it,
// else into a spill file (server/body_memory.hpp).
struct HeldBodyType {
  using value_type = HeldBody;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        body_.write(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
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

// The refusal of a request that `ec` found past the header bound, if it
// is one.
std::optional<http::RefusalDetail> header_bound_refusal(const error_code& ec, std::size_t limit) {
  if (ec == bhttp::error::header_limit) return head_too_large_detail(limit);
  if (ec == H1Fault::field_too_large) return field_too_large_detail();
  if (ec == H1Fault::chunk_line_too_large) return chunk_line_too_large_detail(limit);
  if (ec == H1Fault::trailer_too_large) return trailer_too_large_detail(limit);
  return std::nullopt;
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

}  // namespace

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
  const std::string client_key = client_body_key(info.peer.ip);
  // A body larger than the whole budget of bodies in memory: refused (413)
  // and logged.
  const std::size_t budget = ctx.body_memory->limit();
  const auto over_budget = [&](http::Request& request) {
    emit(ctx.events, EventLevel::warn, kBodyOverBudget,
         {{"addr", info.peer.to_string()},
          {"max_buffered_body_bytes", std::to_string(budget)}});
    request.extensions.insert(budget_limit_detail(budget));
  };
  while (!state->draining) {
    bhttp::request_parser<HeldBodyType> parser;
    parser.get().body().attach(ctx.body_memory, client_key);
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
    H1Progress progress;
    error_code ec = h1_feed(parser, buffer, limits.max_header_bytes, progress);
    while (!ec && !parser.is_header_done()) {
      ec = co_await read_more(stream, buffer, kHeadReadSize);
      if (!ec) ec = h1_feed(parser, buffer, limits.max_header_bytes, progress);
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
        request.extensions.insert(
            http::RefusalDetail{std::string(refusal->detail), std::string(FRAMING_REFUSAL_CODE)});
        co_await answer_unread(request);
        co_return;
      }
    }
    std::size_t head_fields = 0;
    if (!ec)
      head_fields = static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end()));
    BodyAdmission admission;
    // Held to the limit of a caller not yet known, or to the budget of
    // bodies in memory.
    bool caller_limited = false;
    bool budget_limited = false;
    if (!ec && !parser.is_done()) {
      const auto& head = parser.get();
      admission =
          ctx.admit(std::string_view(head.method_string()), std::string_view(head.target()));
      if (held_to_budget(admission, budget)) {
        budget_limited = true;
        admission.limit = budget;
      }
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
        if (request.extensions.get<BodyCaller>())
          parser.get().body().charge_to(body_caller_key(request, info.peer.ip),
                                         body_tenant_key(request));
        if (const auto* lower = request.extensions.get<CallerBodyLimit>();
            lower && lower->limit < admission.limit) {
          caller_limited = true;
          budget_limited = false;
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
      } else if (!ec && admission.discard) {
        parser.get().body().discard();
      }
    }
    const auto feed = [&] {
      return spooled ? h1_feed(*spooled, buffer, limits.max_header_bytes, progress)
                     : h1_feed(parser, buffer, limits.max_header_bytes, progress);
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
        request.extensions.insert(http::RefusalDetail{std::string(kBodiesBusy)});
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
        if (caller_limited)
          request.extensions.insert(caller_limit_detail(admission.limit));
        else if (budget_limited)
          over_budget(request);
        http::Response too_large = co_await call_handler(*ctx.router, request);
        error_code wec;
        co_await write_h1_response(stream, too_large, request.method == "HEAD", false, state,
                                  limits.write_timeout, wec);
        if (!wec) co_await linger_unread(stream, state);
      } else if (auto bound = header_bound_refusal(ec, limits.max_header_bytes)) {
        // Read and refused for what it holds, through the router's layers
        // as on HTTP/2: the head, when it was read, or else its request
        // line (method and target, none when that did not read; the parser
        // takes the line as soon as it is whole, before the fields, which
        // are then not counted). The body read before a trailer section
        // is not kept while the answer goes.
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", ec.message()}});
        http::Request request = h1_request(head_of(), info, head_fields);
        if (!spooled) parser.get().body().drop();
        request.refused = kHeaderBoundStatus;
        request.extensions.insert(std::move(*bound));
        co_await answer_unread(request);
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
      // A body in a spill file waits for room in memory, up to the time a
      // body may take.
      TakenBody body = co_await parser.get().body().take(Clock::now() + limits.body_timeout);
      if (body.outcome != TakenBody::Outcome::taken) {
        // No room came for it, it can never fit, or the spill file failed
        // it: the request cannot be served as sent.
        const bool lost = body.outcome == TakenBody::Outcome::lost;
        if (lost)
          emit(ctx.events, EventLevel::warn, "request body lost",
               {{"addr", info.peer.to_string()}, {"error", body.error}});
        if (body.outcome == TakenBody::Outcome::too_large) {
          over_budget(request);
          request.refused = 413;
        } else {
          request.extensions.insert(
              http::RefusalDetail{std::string(lost ? kBodyLost : kNoRoomForBody)});
          request.refused = 503;
        }
        http::Response refused = co_await call_handler(*ctx.router, request);
        error_code wec;
        co_await write_h1_response(stream, refused, request.method == "HEAD", false, state,
                                   limits.write_timeout, wec);
        co_return;
      }
      request.body = std::move(body.text);
      if (body.bytes) request.extensions.insert(HeldBodyBytes{std::move(body.bytes)});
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
      answered(request);
      state->in_handler = false;
      state->socket = nullptr;
      state->watching = false;
      if (wec && !clean_end(wec) && !state->peer_gone)
        emit(ctx.events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", end_reason(wec)}});
      co_return;
    }
    response.stream.reset();
    answered(request);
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

template asio::awaitable<void> serve_h1(tcp::socket&, beast::flat_buffer&, const ConnectionInfo&,
                                        const std::shared_ptr<ConnectionState>&,
                                        const ConnectionContext&, bool);
template asio::awaitable<void> serve_h1(asio::ssl::stream<tcp::socket>&, beast::flat_buffer&,
                                        const ConnectionInfo&,
                                        const std::shared_ptr<ConnectionState>&,
                                        const ConnectionContext&, bool);

}  // namespace td::api::server::conn
