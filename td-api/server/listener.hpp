#pragma once
// Listeners: bind, accept, and serve every connection in a task of its
// own: an optional PROXY header (from trusted networks only), optional
// TLS, then HTTP/1.1 or HTTP/2 (told apart by the HTTP/2 connection
// preface, so h2c with prior knowledge works on plain listeners too).
// Requests carry PeerAddress and, on TLS, ClientCertChain. A request
// whose client goes away is cancelled (its coroutine sees
// operation_aborted at its next wait).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/http/router.hpp"
#include "td-api/server/answer_memory.hpp"
#include "td-api/server/body_memory.hpp"
#include "td-api/server/body_places.hpp"
#include "td-api/server/events.hpp"
#include "td-api/server/shutdown.hpp"
#include "td-api/tls.hpp"
#include "td-core/result.hpp"

namespace td::api::server {

struct ListenerOptions;
class Listener;
boost::asio::awaitable<void> run_accept_loop(Listener listener, ListenerOptions options);

class Listener {
 public:
  // "127.0.0.1:8080", "[::]:8443", "localhost:0": a host name is resolved
  // and the first address that binds is used. Fails with a message that
  // names the address ("binding 127.0.0.1:8080: Address already in use").
  static Result<Listener> bind(const boost::asio::any_io_executor& executor,
                               std::string_view address);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend boost::asio::awaitable<void> run_accept_loop(Listener, ListenerOptions);
  std::unique_ptr<Impl> impl_;
};

// Whether a request may send its body, judged from its head alone.
using HeadCheck = std::function<boost::asio::awaitable<bool>(http::Request& head)>;

// What a request may send as its body, decided from its method and path
// before any body byte is read. With `places`, a body still arriving past
// its grace (or larger than PLACELESS_BODY_BYTES) must hold one of them
// while it is read (body_places.hpp): one whose place is taken away ends
// with 408; one that finds every place held by a body that keeps up is
// refused with 503 through the router (`Request::refused`).
struct BodyAdmission {
  std::size_t limit = 0;
  std::shared_ptr<BodyPlaces> places;
  // When set, the body goes to a file in this directory as it arrives
  // (server/body_spool.hpp) instead of `Request::body`.
  std::optional<std::filesystem::path> spool_dir;
  // When set, judges the request from its head once that is read, before
  // any body byte is read (or spooled). A request it refuses goes to its
  // handler at once with its body unread (`UnreadBody` among its
  // extensions, `Request::body` empty), and the handler's answer is the
  // request's: an HTTP/1.1 connection then closes; an HTTP/2 stream is
  // reset (NO_ERROR) once its answer is sent, the DATA that came while the
  // check ran dropped, and the connection's other streams go on.
  HeadCheck admit_head;
  // The route takes no body: what comes is read under the limit and
  // dropped as it arrives, and the handler sees an empty body.
  bool discard = false;
};

// Marks a request whose body was left unread because its admission's
// head check refused it.
struct UnreadBody {};

// Put on the head by a head check that admits the request under a smaller
// body limit than its admission's (a caller it could not identify): the
// body is held to this limit instead (413 past it).
struct CallerBodyLimit {
  std::size_t limit = 0;
};

// Put on the head by a head check that knows the request's caller: the
// caller's name (a user, a credential), by which the server's budget of
// body bytes in memory (BodyMemory) counts what the caller's bodies hold
// and lines up those that wait for room. Without it a body is counted by
// its client's address (client_share). `tenant`, when the caller works in
// one: what all of a tenant's callers hold is counted together too.
struct BodyCaller {
  std::string key;
  std::string tenant;
};
using BodyPolicy = std::function<BodyAdmission(std::string_view method, std::string_view path)>;

// Names a request's caller from its head (BodyCaller), when it can: the
// caller whose share of the bound of unsent answers (AnswerMemory) an
// answer counted against that bound is taken from.
using CallerNaming = std::function<boost::asio::awaitable<void>(http::Request& head)>;

// `limit`, with a body still arriving held to `places`.
BodyAdmission admit_counted(const std::shared_ptr<BodyPlaces>& places, std::size_t limit);

// `policy` (or `limit` and no places for every request, when it is empty),
// except that the body of a request that no route of `router` takes is
// discarded as it arrives (BodyAdmission::discard): a route takes a body
// when its description names one, so a GET, a HEAD, a path no route has
// and a write whose description names no body keep none.
BodyPolicy discard_bodies_routes_do_not_take(std::shared_ptr<const http::Router> router,
                                             BodyPolicy policy, std::size_t limit);

// How long and how much a client may take. A connection that overruns a
// time is closed (408 when a request had begun, silently when idle).
struct ConnectionLimits {
  // From accept to the end of the TLS handshake (and PROXY header), and
  // from the first byte of a request to the end of its head.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // A body must arrive within body_timeout plus one second for every
  // body_min_rate bytes received, counted from the end of the head.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(10)};
  std::size_t body_min_rate = 1024;
  // However fast it keeps coming, a body takes no longer than this in all
  // (or body_timeout, when that is longer).
  std::chrono::milliseconds max_body_time{std::chrono::minutes(10)};
  // Waiting for the next request (HTTP/2: with no stream open).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // An answer must keep moving: a write the socket takes nothing of for
  // this long closes the connection; an HTTP/2 answer whose window stays
  // shut (no window update from the client) for this long resets its
  // stream, the connection takes no new streams (GOAWAY) and its requests
  // still waiting for room are refused (REFUSED_STREAM): it ends with the
  // streams still open.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // HTTP/2: the answer bytes one connection holds unsent. A request that
  // completes runs only while they, with every answer still being made
  // counted as what its route's answers have been (AnswerMemory::expected)
  // and its own, stay within the bound (or when the connection holds and
  // makes nothing: a lone request always runs); else it waits. A streamed
  // answer waits before taking its next piece while they reach it. An
  // answer is never dropped for the bound: only the write time resets it.
  // (HTTP/1.1 holds one answer at a time.)
  std::size_t max_unsent_bytes = std::size_t{1} << 20;
  // HTTP/2: what all connections of the listeners that share
  // `answer_memory` (answer_memory.hpp) hold unsent, with the answers they
  // are making: an answer is made only while they have room for it (as
  // large as its route's answers have been), else its request is refused
  // (503) before it is made.
  std::size_t max_unsent_total_bytes = DEFAULT_UNSENT_TOTAL_BYTES;
  // The bound itself, shared by every listener given these limits; null:
  // each listener makes its own of max_unsent_total_bytes (unless its
  // options give one).
  std::shared_ptr<AnswerMemory> answer_memory;
  // Request line and header fields (HTTP/2: the header list); on HTTP/1.1
  // also each chunk line of a chunked body and its trailer section.
  std::size_t max_header_bytes = std::size_t{64} << 10;
  std::uint32_t max_concurrent_streams = 200;
  // The bytes of request bodies held in memory, across every connection
  // of the listeners that share `body_memory` (body_memory.hpp), while the
  // bodies arrive and while their requests live: past it a body still
  // arriving goes on in a spill file, and a complete one in a file waits
  // for room (up to body_timeout, then 503) before it is read back.
  std::size_t max_buffered_body_bytes = std::size_t{256} << 20;
  // The budget itself, shared by every listener given these limits; null:
  // each listener makes its own of max_buffered_body_bytes.
  std::shared_ptr<BodyMemory> body_memory;
};

struct ListenerOptions {
  std::shared_ptr<const http::Router> router;
  // Peers in these networks may send a PROXY header; empty: nobody may.
  std::vector<IpNetwork> trusted_proxies;
  std::shared_ptr<const TlsConfig> tls;  // null: plain HTTP
  // The loop holds this reference until it ends; connections only watch.
  std::shared_ptr<ShutdownHandle> shutdown;
  EventSink events;
  // Larger request bodies are answered 413 before any handler runs.
  std::size_t body_limit = std::size_t{64} << 20;
  // When set, it decides each request's body limit instead.
  BodyPolicy body_policy;
  // When set, names the caller of an HTTP/2 request whose answer takes
  // room of what all connections hold unsent (AnswerMemory), before the
  // answer is made; without it, or when it names nobody, the client's
  // address stands for the caller.
  CallerNaming name_caller;
  ConnectionLimits limits;
  // What its HTTP/2 connections hold of answers (null: its own).
  std::shared_ptr<AnswerMemory> answers;
};

// Accepts until cancelled (then the listener and the options' references
// are released); connections already accepted keep running. Runs each
// connection on a strand of the listener's executor.
boost::asio::awaitable<void> run_accept_loop(Listener listener, ListenerOptions options);

}  // namespace td::api::server
