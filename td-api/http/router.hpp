#pragma once
// Routes by method and path template ("/api/v1/tenants/{tenant}/agents").
// A static segment wins over a parameter at the same place. The matched
// template, never the raw path, becomes the request's `route`. A path that
// no route has is 404 (or the fallback); a path whose routes lack the
// method is 405 with `Allow`. HEAD is served by the GET route when the
// path has no HEAD route of its own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/http/body_reading.hpp"
#include "td-api/http/message.hpp"
#include "td-api/http/operation.hpp"
#include "td-core/result.hpp"

namespace td::api::http {

using HandlerFunction = std::function<boost::asio::awaitable<Response>(Request&)>;

// How a handler reads the parameters of its path: not told (it reads them
// itself), every one as text (refused only when a segment is no UTF-8),
// or at least one as a type its text may fail to read as (a UUID, a
// number, one of a set of names).
enum class PathReading : unsigned char { undeclared, text, typed };

// A handler, with what it reads its body as when it reads a record, and
// how it reads its path.
struct Handler : HandlerFunction {
  using HandlerFunction::HandlerFunction;
  Handler() = default;
  Handler(HandlerFunction function) : HandlerFunction(std::move(function)) {}  // NOLINT
  Handler(HandlerFunction function, const BodyReading* reads)
      : HandlerFunction(std::move(function)), body(reads) {}

  const BodyReading* body = nullptr;
  PathReading path = PathReading::undeclared;
};
// Wraps a handler in another: request layers.
using Layer = std::function<Handler(Handler)>;

// Appends a (component name, schema) pair for every component schema an
// operation refers to, each followed by those it refers to in turn.
using SchemaCollector = std::function<void(openapi::NamedSchemas&)>;

struct RouteInfo {
  std::string method;
  std::string path;  // the template
  Operation operation;
  // What the route's schema collector gathered, for the API description.
  openapi::NamedSchemas schemas;
  // What the route reads its body as, when its handler reads a record.
  const BodyReading* body = nullptr;
  // How its handler reads the path's parameters.
  PathReading path_reading = PathReading::undeclared;
};

// The router's own answers (no route, method not allowed, and the
// listener's body too large): status and, for 405, the Allow header; no
// body. They pass the layers of the route the path names (of the router
// when none does), so that a layer can measure them and turn them into
// problem documents.
Response router_error_answer(int status, std::string allow = {});

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Registering a method and template twice, or two parameter names at one
  // place, is a programming error: remembered and reported by check().
  Router& route(std::string_view method, std::string_view path, Operation operation,
                Handler handler);
  // The same, for a route of a family with one tag (appended to the
  // operation's tags) and a collector of the component schemas the
  // operation refers to. Without a collector, the route registers the
  // Problem schemas its error answers refer to.
  Router& route(std::string_view method, std::string_view path, Operation operation,
                std::string_view tag, const SchemaCollector& schemas, Handler handler);
  // Answers paths that no route has. At most one per router.
  Router& fallback(Handler handler);
  // Wraps the routes (and fallback) present now; later routes are not
  // wrapped. The last layer added is the outermost.
  Router& layer(const Layer& layer);
  // Amends the descriptions of the routes present now, as a layer that
  // answers for them describes its answers; later routes are not amended.
  Router& describe(const std::function<void(RouteInfo&)>& amend);
  // Takes in every route of `other` with its own layers. Paths that no
  // route has are then answered as `other` answers them, unless this
  // router has a fallback.
  Router& merge(Router other);

  // The first registration error, for start-up to stop on.
  Result<void> check() const;
  // In registration order, with their operations.
  const std::vector<RouteInfo>& routes() const;

  struct Match {
    int status = 0;  // 0 when a handler was found, else 404 or 405
    const Handler* handler = nullptr;
    std::string route;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for 405
    // What answers the request when it is refused (status 404 or 405, or a
    // refusal the listener made), with the layers of the route the path
    // names, or of the router.
    const Handler* refusal = nullptr;
  };
  Match match(std::string_view method, std::string_view path) const;

  // Matches, fills the request's route and parameters, runs the handler;
  // a refused request (by the listener, or 404/405 here) runs the refusal
  // instead, with `refused` and `allow` set.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace td::api::http
