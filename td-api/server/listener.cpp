/*
 * Turns a bound address into running connections. Listener::bind opens the acceptor;
 * run_accept_loop takes the Listener over, builds one context that its connections share, and
 * spawns serve_connection for each accepted socket. That task reads the PROXY header if the peer
 * may send one, does the TLS handshake if configured, and hands the stream to serve_http, which
 * picks the HTTP version from the first bytes. The task, its deadline and the shutdown watch meet
 * in ConnectionState: a stage installs on_drain and on_expire to interrupt its own waits, and
 * since these refer to the current stream, they must be cleared before that stream is moved on.
 */
#include "td-api/server/listener.hpp"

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
#include <set>
#include <string>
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
#include "td-api/server/connection.hpp"
#include "td-api/server/h1_codec.hpp"
#include "td-api/server/h2_codec.hpp"
#include "td-api/server/proxy_header.hpp"
#include "td-api/server/request_task.hpp"
#include "td-api/server/time_limit.hpp"
#include "td-api/tls_context.hpp"

namespace td::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Lives behind a pointer, so the header needs no acceptor type and moving a Listener leaves the
// acceptor where it is.
struct Listener::Impl {
  explicit Impl(const asio::any_io_executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr can destroy Impl only where Impl is
// complete. A moved-from Listener has a null impl_, so port() must not be called on it.
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Asks the socket rather than the address text, so a listener bound to port 0 reports the port the
// system chose.
std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

Result<Listener> Listener::bind(const asio::any_io_executor& executor, std::string_view address) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::]:8443"
  // gives "[::]" and "8443", and the brackets are then dropped because the resolver wants "::".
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
  // A name with no address, whether the resolver says so or hands back
  // nothing.
  if (ec == asio::error::host_not_found || ec == asio::error::no_data || (!ec && results.empty()))
    return fail(fmt::format("binding {}: could not resolve to any address", address));
  if (ec) return fail(fmt::format("binding {}: {}", address, ec.message()));
  error_code last;
  for (const auto& entry : results) {
    auto impl = std::make_unique<Impl>(executor);
    auto& a = impl->acceptor;
    tcp::endpoint ep = entry.endpoint();
    // The chain stops at the first step that fails, leaving its error in ec; the acceptor is then
    // dropped with impl and the next address is tried. The address reuse option has to be set
    // before bind to have effect.
    if (a.open(ep.protocol(), ec) || a.set_option(tcp::acceptor::reuse_address(true), ec) ||
        a.bind(ep, ec) || a.listen(asio::socket_base::max_listen_connections, ec)) {
      last = ec;
      continue;
    }
    return Listener(std::move(impl));
  }
  // Reached only when every address failed; the list was not empty, so `last` holds the error of
  // the last one tried.
  return fail(fmt::format("binding {}: {}", address, last.message()));
}

namespace {

using namespace conn;

// ---------------------------------------------------------------- connection

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Runs over a plain socket or a TLS stream alike. The bytes read while telling the versions apart
// stay in `buffer`, which goes to the chosen codec, so none are lost.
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
    // Compares only as many bytes as both sides have. An empty buffer matches and leads to the
    // first read; "PRI" matches 3 of 24 bytes and reads on; "PO" of a POST differs at its second
    // byte and means HTTP/1.1.
    if (seen.substr(0, k) != kH2Preface.substr(0, k)) break;
    if (seen.size() >= kH2Preface.size()) {
      h2 = true;
      break;
    }
    // Catches a drain that came while no on_drain was installed, as during the PROXY header: there
    // was nothing to cancel then, and only the flag tells of it.
    if (state->draining) co_return;
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(4096), asio::as_tuple(asio::use_awaitable));
    // A read can complete just as the deadline passes, so `expired` ends the connection even
    // without an error. Timeouts and ordinary ends are not logged.
    if (ec || state->expired) {
      if (ec && !clean_end(ec) && !state->expired)
        emit(ctx->events, EventLevel::debug, "connection ended",
             {{"addr", info.peer.to_string()}, {"error", ec.message()}});
      co_return;
    }
    // The new bytes are not committed yet, so the size is 0 just after the first read. Setting the
    // header deadline only then keeps a client that sends byte by byte from renewing it.
    if (buffer.size() == 0)
      set_deadline(state, std::chrono::steady_clock::now() + ctx->limits.header_timeout);
    buffer.commit(n);
  }
  // Must go before the stream is moved or served: the callback refers to the socket inside it.
  state->on_drain = nullptr;
  if (h2) {
    end_deadline(*state);
    state->on_expire = nullptr;
    co_await serve_h2(std::move(stream), std::move(info), state, ctx, buffer);
  } else {
    // The head's time runs from its first byte.
    co_await serve_h1(stream, buffer, info, state, *ctx, true);
    close_socket(socket);
  }
}

// Gives an error when the header cannot be read or is malformed, an empty value when there is no
// header or it names no usable address, else the source address.
asio::awaitable<Result<std::optional<http::PeerAddress>>> read_proxy(tcp::socket& socket) {
  using R = Result<std::optional<http::PeerAddress>>;
  std::array<std::uint8_t, kProxyFixedSize> fixed{};
  // Peeking leaves the bytes in the socket, so a connection that starts straight with TLS or HTTP
  // keeps its first bytes for the next stage. Once the signature is seen, the same 16 bytes are
  // read again to consume them.
  auto [pec, peeked] = co_await socket.async_receive(asio::buffer(fixed), tcp::socket::message_peek,
                                                     asio::as_tuple(asio::use_awaitable));
  if (pec) co_return R(fail(pec.message()));
  if (!has_proxy_signature(std::span<const std::uint8_t>(fixed.data(), peeked)))
    co_return R(std::nullopt);
  auto [fec, fn] =
      co_await asio::async_read(socket, asio::buffer(fixed), asio::as_tuple(asio::use_awaitable));
  if (fec) co_return R(fail(fec.message()));
  // The length is a 16-bit number, so at most 65535 bytes are allocated. The whole block is
  // consumed, including parts the parser ignores, so that the next byte read belongs to TLS or
  // HTTP; a length of 0 completes at once.
  std::vector<std::uint8_t> block(proxy_block_length(fixed));
  auto [bec, bn] =
      co_await asio::async_read(socket, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
  if (bec) co_return R(fail(bec.message()));
  co_return parse_proxy_header(fixed, block);
}

// Null, not an empty chain, stands for a client that showed no certificate.
std::shared_ptr<const http::ClientCertChain> client_chain(SSL* ssl) {
  auto certs = client_certificate_chain(ssl);
  if (certs.empty()) return nullptr;
  return std::make_shared<const http::ClientCertChain>(std::move(certs));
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
    // A header that was complete only as the deadline passed still counts as timed out.
    if (source && state->expired)
      source = Result<std::optional<http::PeerAddress>>(fail("timed out"));
    if (!source) {
      emit(ctx->events, EventLevel::debug, "PROXY header", {{"error", source.error().message}});
      close_socket(socket);
      co_return;
    }
    // With no address in the result, info.peer stays the socket's own peer.
    if (*source) info.peer = **source;
  }
  if (!ctx->tls) {
    co_await serve_http(std::move(socket), std::move(info), state, ctx);
    co_return;
  }
  // The socket moves into the TLS stream, so from here callbacks must reach it through
  // next_layer().
  asio::ssl::stream<tcp::socket> tls(std::move(socket), tls_context(*ctx->tls));
  state->on_drain = [&tls] {
    error_code e;
    tls.next_layer().cancel(e);
  };
  state->on_expire = cancel_reads_of(tls.next_layer());
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
  // Both callbacks refer to the local `tls`, which is moved into serve_http below.
  state->on_drain = nullptr;
  state->on_expire = nullptr;
  if (!ec && state->expired) ec = asio::error::timed_out;
  if (ec) {
    emit(ctx->events, EventLevel::debug, "TLS handshake failed",
         {{"addr", info.peer.to_string()}, {"error", ec.message()}});
    close_socket(tls.next_layer());
    co_return;
  }
  // Taken before the move, while `tls` still owns the SSL object.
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
  ctx->name_caller = std::move(options.name_caller);
  ctx->limits = options.limits;
  // The first budget given wins: one shared through the limits, else one made for this loop.
  // Answers below follow the same rule, with the listener's own option ahead of the limits.
  ctx->body_memory = options.limits.body_memory
                         ? options.limits.body_memory
                         : BodyMemory::create(options.limits.max_buffered_body_bytes);
  ctx->answers = options.answers                  ? options.answers
                 : options.limits.answer_memory ? options.limits.answer_memory
                                                : std::make_shared<AnswerMemory>(
                                                      options.limits.max_unsent_total_bytes);
  std::shared_ptr<const ConnectionContext> shared_ctx = ctx;
  auto& acceptor = listener.impl_->acceptor;
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A cancellation can arrive together with a new connection; that socket is then closed
    // unserved.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      emit(options.events, EventLevel::warn, "accept failed", {{"error", ec.message()}});
      continue;
    }
    error_code pec;
    // Fails when the client has already gone; only this socket is given up.
    auto endpoint = socket.remote_endpoint(pec);
    if (pec) {
      emit(options.events, EventLevel::warn, "accept failed", {{"error", pec.message()}});
      continue;
    }
    http::PeerAddress peer = peer_of(endpoint);
    // Judged by the socket's own peer, before a PROXY header can replace the address.
    bool trusted = networks_contain(options.trusted_proxies, peer.ip);
    auto state = std::make_shared<ConnectionState>(asio::make_strand(acceptor.get_executor()));
    std::weak_ptr<ConnectionState> weak = state;
    // The callback holds the state weakly because the state itself stores the watch. Posting to
    // the strand keeps the flag and on_drain from being touched while the connection's task runs;
    // the flag is set first, so it holds even when no on_drain is installed.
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
    // closes with the task's frame, and the end is logged. The task keeps
    // the span of the request it handles current wherever it runs.
    asio::co_spawn(
        request_task_executor(state->strand), serve_connection(std::move(socket), peer, trusted, state, shared_ctx),
        asio::bind_cancellation_slot(
            state->cancel.slot(), [state, events = options.events, peer](std::exception_ptr e) {
              // A null pointer means the task returned normally.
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

// The set is built once, so later changes to the inner policy cannot alter which routes take a
// body. The inner policy still decides limit, places and head check, but its `discard` is
// overwritten.
BodyPolicy discard_bodies_routes_do_not_take(std::shared_ptr<const http::Router> router,
                                             BodyPolicy policy, std::size_t limit) {
  // "METHOD template" of every route whose description names a body.
  auto taking = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& route : router->routes())
    if (route.operation.request_body) taking->insert(route.method + " " + route.path);
  return [router = std::move(router), policy = std::move(policy), limit, taking](
             std::string_view method, std::string_view path) {
    BodyAdmission admission = policy ? policy(method, path) : BodyAdmission{.limit = limit};
    const auto match = router->match(method, path);
    // The lookup uses the matched template, not the request's path, because the set holds
    // templates. The method is part of the key, so a body named for POST on a path does not let a
    // GET there keep one.
    const bool takes = match.status == 0 && !match.route.empty() &&
                       taking->contains(fmt::format("{} {}", method, match.route));
    admission.discard = !takes;
    return admission;
  };
}

}  // namespace td::api::server
