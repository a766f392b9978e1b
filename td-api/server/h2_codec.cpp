#include "td-api/server/h2_codec.hpp"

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
#include "td-api/server/body_memory.hpp"
#include "td-api/server/body_spool.hpp"
#include "td-api/server/h2_frames.hpp"
#include "td-api/server/request_task.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/tls_context.hpp"

namespace td::api::server::conn {

namespace beast = boost::beast;

namespace {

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

// A stream answered with its body unread, whose client has not ended it,
// is reset (NO_ERROR: send no more) this long after its answer went: the
// end of a body the client was still sending when the answer came needs
// no reset, which some clients take for a failure while they send.
constexpr auto kUnreadLinger = std::chrono::seconds(1);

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
        client_key_(client_body_key(info_.peer.ip)),
        client_answers_(ctx_->answers->account(client_key_)),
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
    // The trailer section's own count, against the same bound; its fields
    // are never taken for the request's.
    std::size_t trailer_bytes = 0;
    // The head or the trailer section passed the bound: the request is
    // refused once that header block ends (`refusal`), once.
    bool fields_too_large = false;
    bool bound_judged = false;
    std::optional<http::RefusalDetail> refusal;
    bool evicted = false;
    bool dispatched = false;  // handed to its handler: no deadline any more
    std::size_t body_limit = 0;
    // The places the body takes one of once past its grace or its
    // placeless size (null: none needed, or taken), and the one it holds
    // while it is read.
    std::shared_ptr<BodyPlaces> body_places;
    std::shared_ptr<BodyHold> body_hold;
    // The route's spool, when it spools its bodies; else the body as it
    // arrives, in memory while the server's budget has room.
    std::shared_ptr<BodySpool> spool;
    HeldBody body;
    // While its admission's head check runs, the DATA that comes is held
    // here, its stream window not given back (so the client sends no more
    // than the window), and the end of the stream waits (`complete`).
    bool checking = false;
    std::string held;
    bool complete = false;
    // Refused by the head check: answered with its body unread, then
    // reset after its linger (`linger_until`) once the answer is sent.
    bool unread = false;
    std::optional<Clock::time_point> linger_until;
    int refused = 0;
    bool too_large = false;
    bool caller_limited = false;  // held to the limit of a caller not yet known
    bool budget_limited = false;  // held to the budget of bodies in memory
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
    // Its route (method and template), and what its answer counts as while
    // it is being made.
    std::string route;
    std::size_t expected = 0;
    // What it holds of the room of all connections' answers while its
    // answer is made.
    std::size_t made_counted = 0;
    // Whom its answer is counted for in that room (null: the connection's
    // client); while `naming`, the listener's caller check runs on its
    // head, once (`named`).
    std::shared_ptr<AnswerAccount> answer_account;
    bool naming = false;
    bool named = false;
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
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs,
                                                            guarded<&H2Session::on_begin_headers>);
    nghttp2_session_callbacks_set_on_header_callback(cbs, guarded<&H2Session::on_header>);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs,
                                                              guarded<&H2Session::on_data_chunk>);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, guarded<&H2Session::on_frame>);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                           guarded<&H2Session::on_stream_close>);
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
        if (s->linger_until) take(*s->linger_until);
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
      s->body.drop();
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
    std::vector<std::int32_t> lingered;
    bool stalled = false;
    for (const auto& [id, s] : streams_) {
      if (s->linger_until && *s->linger_until <= now) {
        s->linger_until.reset();
        if (!s->complete) lingered.push_back(id);
      }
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
    for (auto id : lingered)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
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
    // What its streams held goes with them.
    for (auto& [id, s] : streams_) {
      const std::size_t held = std::min(pending(*s), unsent_);
      ctx_->answers->remove_unsent(answers_of(*s), held);
      unsent_ -= held;
    }
    ctx_->answers->remove_unsent(*client_answers_, unsent_);
    unsent_ = 0;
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
    ctx_->answers->remove_unsent(answers_of(s), n);
    s.sent_at = Clock::now();
    if (unsent_ < ctx_->limits.max_unsent_bytes) room_.cancel();
  }

  void add_unsent(StreamData& s, std::size_t n) {
    unsent_ += n;
    ctx_->answers->add_unsent(answers_of(s), n);
  }

  // Whom the stream's answer is counted for in the room of all
  // connections' answers.
  AnswerAccount& answers_of(const StreamData& s) const {
    return s.answer_account ? *s.answer_account : *client_answers_;
  }

  // Whether the stream's answer takes room of what all connections hold
  // and make: one counted past the connection's bound, and one of a route
  // that has not answered yet (its size unknown).
  bool takes_room(const StreamData& s) const {
    if (s.route.empty()) return false;
    return !ctx_->answers->known(s.route) ||
           ctx_->answers->counted_as(s.route, s.expected) > ctx_->limits.max_unsent_bytes;
  }

  // Whether the stream may be dispatched as far as its caller goes: one
  // whose answer takes room of all connections' answers is counted for
  // the caller that the listener's caller check names; until that check
  // has run, it waits.
  bool caller_known(const std::shared_ptr<StreamData>& s) {
    if (s->named || !ctx_->name_caller || !takes_room(*s)) return true;
    if (!s->naming) {
      s->naming = true;
      asio::co_spawn(state_->strand, name_caller(this->shared_from_this(), s), asio::detached);
    }
    return false;
  }

  static asio::awaitable<void> name_caller(std::shared_ptr<H2Session> self,
                                           std::shared_ptr<StreamData> s) {
    // Never within the caller: the stream is queued first, and a check
    // that answers at once must find it there.
    co_await asio::post(self->state_->strand, asio::use_awaitable);
    http::Request head = s->request;
    try {
      co_await self->ctx_->name_caller(head);
    } catch (const std::exception&) {
      // Named nobody: its client's address stands for it.
    }
    s->naming = false;
    s->named = true;
    if (s->closed || self->finished_) co_return;
    if (const auto* caller = head.extensions.get<BodyCaller>(); caller && !caller->key.empty())
      s->answer_account =
          self->ctx_->answers->account(body_caller_key(head, self->info_.peer.ip), caller->tenant);
    self->admit_waiting();
    self->flush();
    self->arm_check();
  }

  // What the request's answer counts as while it is made: what its
  // route's answers have been; a refusal of the listener's, a sixteenth of
  // the bound.
  void expect_answer(StreamData& s) const {
    const std::size_t bound = ctx_->limits.max_unsent_bytes;
    if (s.request.refused != 0 || s.refused != 0 || s.too_large || s.unread) {
      s.route.clear();
      s.expected = std::max<std::size_t>(1, bound / 16);
      return;
    }
    const auto match = ctx_->router->match(s.request.method, s.request.path);
    s.route = s.request.method + " " + match.route;
    s.expected = ctx_->answers->expected(s.route, bound);
  }

  // Whether a request whose answer counts as `expected` may run: the
  // connection's unsent answer bytes, the answers still being made and
  // its own stay within the bound. So a client that takes nothing has
  // about the bound made for it, however large its answers, and a lone
  // request always runs.
  bool has_room(std::size_t expected) const {
    if (unsent_ == 0 && making_ == 0) return true;
    const std::size_t bound = ctx_->limits.max_unsent_bytes;
    return unsent_ + making_bytes_ + expected <= bound;
  }

  // Requests that completed while the connection had no room run, in
  // order, once it has.
  void admit_waiting() {
    while (!waiting_.empty() && !finished_) {
      const auto id = waiting_.front();
      auto s = find(id);
      if (s && s->queued) {
        // Its route's size may have come to be known meanwhile.
        expect_answer(*s);
        if (!has_room(s->expected) || !caller_known(s)) break;
      }
      waiting_.pop_front();
      if (s && s->queued) dispatch(id, s);
    }
  }

  // Its answer is no longer being made; one made tells its route's size
  // (a streamed one none: its pieces wait for room, as the connection's
  // bound lets them).
  void answer_made(StreamData& s, const http::Response* response) {
    --making_;
    making_bytes_ -= s.expected;
    ctx_->answers->made_bytes(answers_of(s), std::exchange(s.made_counted, 0));
    if (response != nullptr && !s.route.empty())
      ctx_->answers->made(s.route, response->stream ? 0 : response->body.size());
  }

  // Whether a whole answer made larger than the room it holds may be
  // held: what it needs more is taken when the room of all connections'
  // answers, and its caller's and tenant's shares, have it. An answer to a
  // request that changes nothing (GET, HEAD) that does not fit is not
  // held: its request is refused instead. One to a request that changed
  // something is held all the same, its change done.
  bool answer_kept(StreamData& s, const http::Response& response) {
    if (s.made_counted == 0 || response.stream) return true;
    const std::size_t size = response.body.size();
    if (size <= s.made_counted) return true;
    if (ctx_->answers->try_grow(answers_of(s), s.made_counted, size - s.made_counted)) {
      s.made_counted = size;
      return true;
    }
    return s.request.method != "GET" && s.request.method != "HEAD";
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
      while (self->unsent_ >= self->ctx_->limits.max_unsent_bytes && !s->closed && !self->finished_)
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
      if (s->caller_limited)
        s->request.extensions.insert(caller_limit_detail(s->body_limit));
      else if (s->budget_limited)
        over_budget(s->request);
    }
    if (s->refused != 0) {
      s->request.refused = s->refused;
      // A refusal for load names no cause of its own: no body place was free.
      if (!s->refusal && s->refused == 503)
        s->refusal = http::RefusalDetail{std::string(kBodiesBusy)};
    }
    if (s->refusal) s->request.extensions.insert(std::move(*s->refusal));
    if (s->unread) s->request.extensions.insert(UnreadBody{});
    // An answer within the connection's own bound is held to that bound.
    // A larger one (as large as its route's answers have been) is made
    // only while what all connections hold unsent and make has room for
    // it; else it is refused, and its small refusal made instead.
    // A route's first answers, their size not yet known, take room as
    // what the connection counts them as.
    s->made_counted = 0;
    if (s->request.refused == 0 && takes_room(*s)) {
      const std::size_t counted = ctx_->answers->counted_as(s->route, s->expected);
      if (ctx_->answers->try_make(answers_of(*s), counted)) {
        s->made_counted = counted;
      } else {
        refuse_answer(*s);
      }
    }
    // The body in memory (or in a spill file) goes with the stream's task,
    // which takes it before the handler runs.
    HeldBody body;
    if (s->spool && s->request.refused == 0) {
      s->spool->finish();
      s->request.extensions.insert(SpooledBody{std::move(s->spool)});
    } else if (s->request.refused == 0 && s->body.size() > 0) {
      body = std::move(s->body);
    }
    s->body.drop();
    s->spool.reset();
    s->body_places = nullptr;
    s->body_hold.reset();
    s->queued = false;
    s->dispatched = true;
    s->running = true;
    ++making_;
    making_bytes_ += s->expected;
    // The completion handler holds the stream, and with it the signal whose
    // slot the coroutine uses: the slot is cleared after the coroutine's own
    // frame, and its arguments, are gone. The stream's task has a request
    // slot of its own.
    asio::co_spawn(request_task_executor(state_->strand),
                   run_stream(this->shared_from_this(), id, s, std::move(body)),
                   asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr) {}));
  }

  // No room for the stream's answer among what all connections hold: its
  // request is refused (503), and its small refusal made instead.
  void refuse_answer(StreamData& s) const {
    s.request.refused = 503;
    s.request.extensions.insert(http::RefusalDetail{std::string(kAnswersBusy)});
    s.route.clear();
    emit(ctx_->events, EventLevel::debug, "request refused",
         {{"addr", info_.peer.to_string()}, {"error", std::string(kAnswersBusy)}});
  }

  // A body larger than the whole budget of bodies in memory: refused (413)
  // and logged.
  void over_budget(http::Request& request) const {
    const std::size_t budget = ctx_->body_memory->limit();
    emit(ctx_->events, EventLevel::warn, kBodyOverBudget,
         {{"addr", info_.peer.to_string()}, {"max_buffered_body_bytes", std::to_string(budget)}});
    request.extensions.insert(budget_limit_detail(budget));
  }

  // The stream's body for its handler: read back from its spill file once
  // the server's budget has room for it, waiting up to the time a body may
  // take; refused (503) when no room came or the file failed it, and (413)
  // when it is larger than the whole budget. False when the stream or the
  // connection ended meanwhile.
  static asio::awaitable<bool> take_body(const std::shared_ptr<H2Session>& self, StreamData& s,
                                         HeldBody& body) {
    TakenBody taken;
    try {
      taken = co_await body.take(Clock::now() + self->ctx_->limits.body_timeout);
    } catch (const std::exception&) {
      co_return false;  // cancelled: the stream is gone
    }
    if (s.closed || self->finished_) co_return false;
    if (taken.outcome == TakenBody::Outcome::taken) {
      s.request.body = std::move(taken.text);
      if (taken.bytes) s.request.extensions.insert(HeldBodyBytes{std::move(taken.bytes)});
      co_return true;
    }
    if (taken.outcome == TakenBody::Outcome::too_large) {
      self->over_budget(s.request);
      s.request.refused = 413;
      co_return true;
    }
    const bool lost = taken.outcome == TakenBody::Outcome::lost;
    if (lost)
      emit(self->ctx_->events, EventLevel::warn, "request body lost",
           {{"addr", self->info_.peer.to_string()}, {"error", taken.error}});
    s.request.extensions.insert(
        http::RefusalDetail{std::string(lost ? kBodyLost : kNoRoomForBody)});
    s.request.refused = 503;
    co_return true;
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<H2Session> self, std::int32_t id,
                                          std::shared_ptr<StreamData> s, HeldBody body) {
    if (body.size() > 0 && !co_await take_body(self, *s, body)) {
      self->answer_made(*s, nullptr);
      s->running = false;
      if (self->finished_) co_return;
      self->admit_waiting();
      self->flush();
      co_return;
    }
    http::Response response = co_await call_handler(*self->ctx_->router, s->request);
    const bool kept = self->answer_kept(*s, response);
    self->answer_made(*s, &response);
    if (!kept) {
      response = http::Response{};
      self->refuse_answer(*s);
      response = co_await call_handler(*self->ctx_->router, s->request);
    }
    // A whole answer needs the request's body no more, however long the
    // answer takes to go; a streamed one may, until its stream ends.
    if (!response.stream) answered(s->request);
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
        self->add_unsent(*s, piece->size());
        nghttp2_session_resume_data(self->session_, id);
        self->flush();
        self->arm_check();
      }
      response.stream.reset();
      answered(s->request);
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
    response.stream.reset();
    answered(s->request);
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
        add_unsent(s, s.out.size());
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
    const std::int32_t window =
        std::min(nghttp2_session_get_stream_remote_window_size(session_, id),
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
    s->body.attach(self->ctx_->body_memory, self->client_key_);
    self->streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto s = self->find(frame->hd.stream_id);
    if (!s || s->fields_too_large) return 0;
    // The head and the trailer section each keep to the limit the
    // settings announced. A trailer field is counted and dropped: the
    // handler sees the head's fields alone.
    const bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
    std::size_t& used = trailer ? s->trailer_bytes : s->header_bytes;
    used += namelen + valuelen + 32;
    if (used > self->ctx_->limits.max_header_bytes) {
      s->fields_too_large = true;
      // A head refused keeps its request line (method, path, authority),
      // as on HTTP/1.1, and none of its fields.
      if (!trailer) s->request.headers = http::Headers{};
      return 0;
    }
    if (trailer) return 0;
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
    if (s && (s->unread || s->fields_too_large)) return 0;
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
      s->body.drop();
      s->spool.reset();
      return;
    }
    if (s->spool)
      s->spool->write(piece);
    else
      s->body.write(piece);
  }

  // A body still to come takes its place once past its grace or its
  // placeless size, and goes to its spool when the route has one.
  static void admit_body(StreamData& s, BodyAdmission& admission) {
    s.body_places = std::move(admission.places);
    if (admission.spool_dir)
      s.spool = BodySpool::open(*admission.spool_dir);
    else if (admission.discard)
      s.body.discard();
  }

  // The request and its body are in: it runs, or waits for the
  // connection's unsent answers to drain.
  void complete(std::int32_t id, const std::shared_ptr<StreamData>& s) {
    split_target(s->request);
    expect_answer(*s);
    if (!waiting_.empty() || !has_room(s->expected) || !caller_known(s)) {
      s->queued = true;
      waiting_.push_back(id);
    } else {
      dispatch(id, s);
    }
  }

  // The head check of a stream's admission; the body's DATA waits for it.
  static asio::awaitable<void> check_head(std::shared_ptr<H2Session> self, std::int32_t id,
                                          std::shared_ptr<StreamData> s, BodyAdmission admission) {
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
      if (head.extensions.get<BodyCaller>()) {
        s->body.charge_to(body_caller_key(head, self->info_.peer.ip), body_tenant_key(head));
        // Its answer is counted for the same caller.
        s->answer_account = self->ctx_->answers->account(
            body_caller_key(head, self->info_.peer.ip), body_tenant_key(head));
        s->named = true;
      }
      if (const auto* lower = head.extensions.get<CallerBodyLimit>();
          lower && lower->limit < s->body_limit) {
        s->body_limit = lower->limit;
        s->caller_limited = true;
        s->budget_limited = false;
      }
      admit_body(*s, admission);
      nghttp2_session_consume_stream(self->session_, id, held.size());
      if (!held.empty()) self->take_data(s, held);
      if (s->complete) self->complete(id, s);
    }
    self->flush();
    self->arm_check();
  }

  // The answer of a stream left unread has gone: unless the client ends
  // the stream first, it is told to send no more of its body.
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
    if (auto s = self->find(frame->hd.stream_id); s && s->unread && !s->complete) {
      s->linger_until = Clock::now() + kUnreadLinger;
      self->arm_check();
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // A head past the header bound is answered at once, as on HTTP/1.1,
      // with its body unread; a trailer section past it, once the stream
      // ends, without its body. Either is an answer, which tells the
      // client that the request was read and refused: sent again, it is
      // refused again.
      if (auto s = self->find(frame->hd.stream_id); s && s->fields_too_large && !s->bound_judged) {
        s->bound_judged = true;
        const auto limit = self->ctx_->limits.max_header_bytes;
        emit(self->ctx_->events, EventLevel::debug, "request refused",
             {{"addr", self->info_.peer.to_string()},
              {"error", s->head_in ? "trailer section too large" : "header fields too large"}});
        if (!s->head_in) {
          s->refusal = head_too_large_detail(limit);
          s->head_in = true;
          s->head_done = Clock::now();
          s->refused = kHeaderBoundStatus;
          s->unread = true;
          // Its answer may go at once: a client that already ended the
          // stream needs no reset after it.
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->complete = true;
          self->complete(frame->hd.stream_id, s);
        } else if (!s->dispatched) {
          s->refusal = trailer_too_large_detail(limit);
          s->refused = kHeaderBoundStatus;
          s->body.drop();
          s->spool.reset();
        }
      }
      // The head is complete: what may the body be?
      if (auto s = self->find(frame->hd.stream_id); s && !s->running && !s->head_in) {
        s->head_in = true;
        s->head_done = Clock::now();
        auto admission = self->ctx_->admit(s->request.method, s->request.target);
        s->body_limit = admission.limit;
        if (const std::size_t budget = self->ctx_->body_memory->limit();
            held_to_budget(admission, budget)) {
          s->body_limit = budget;
          s->budget_limited = true;
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
          if (admission.admit_head) {
            s->checking = true;
            asio::co_spawn(
                self->state_->strand,
                check_head(self->shared_from_this(), frame->hd.stream_id, s, std::move(admission)),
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
      if (auto s = self->find(frame->hd.stream_id)) {
        if (s->checking || s->unread)
          s->complete = true;  // once checked; or its answer ends the stream
        else if (!s->running && !s->queued)
          self->complete(frame->hd.stream_id, s);
      }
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
    s->body.drop();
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
  // Whom its bodies are counted for until a head check names the caller,
  // and its answers until the caller check does.
  std::string client_key_;
  std::shared_ptr<AnswerAccount> client_answers_;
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
  std::size_t making_bytes_ = 0;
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

}  // namespace

template <class Stream>
asio::awaitable<void> serve_h2(Stream stream, ConnectionInfo info,
                               std::shared_ptr<ConnectionState> state,
                               std::shared_ptr<const ConnectionContext> ctx,
                               beast::flat_buffer& buffer) {
  auto session =
      std::make_shared<H2Session<Stream>>(std::move(stream), std::move(info), state, ctx);
  co_await session->run(buffer);
}

template asio::awaitable<void> serve_h2(tcp::socket, ConnectionInfo,
                                        std::shared_ptr<ConnectionState>,
                                        std::shared_ptr<const ConnectionContext>,
                                        beast::flat_buffer&);
template asio::awaitable<void> serve_h2(asio::ssl::stream<tcp::socket>, ConnectionInfo,
                                        std::shared_ptr<ConnectionState>,
                                        std::shared_ptr<const ConnectionContext>,
                                        beast::flat_buffer&);

}  // namespace td::api::server::conn
