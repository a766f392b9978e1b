/*
 * Finds the handler for a method and path in a tree with one node per path segment, then runs it
 * or a refusal. Registration appends an entry and puts its index into the tree; layers later
 * rewrap the stored handlers in place, which leaves those indexes valid. A lookup walks the path
 * first and considers the method only at the node it reached. Registration errors are collected
 * and wait for check(). A Match points into the router, which must not change while a request
 * runs.
 */
#include "td-api/http/router.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-api/http/refusal.hpp"
#include "td-api/openapi/components.hpp"

namespace td::api::http {

Response router_error_answer(int status, std::string allow) {
  Response r;
  r.status = status;
  if (!allow.empty()) r.headers.add("allow", std::move(allow));
  return r;
}

namespace {

// The segments are views into `path`, which must outlive them. Empty ones are kept: "/a/" gives
// "a" and "", so a trailing slash makes a different path. "/" gives one empty segment, so its
// route sits on a static child named "", not on the root node.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A segment is a parameter only when braces enclose all of it with a name between; "{}" and
// "v{id}" are static text.
std::optional<std::string_view> param_name(std::string_view segment) {
  if (segment.size() >= 3 && segment.front() == '{' && segment.back() == '}')
    return segment.substr(1, segment.size() - 2);
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a '%' that starts no escape stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the '%', so one at the end is copied: "x%2Fy%" becomes "x/y%",
    // with 2 * 16 + 15 = 47 for the slash.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Allow lists the methods in this order, then any others as registered.
constexpr std::array<std::string_view, 7> kMethodOrder = {"GET",   "HEAD",   "POST",   "PUT",
                                                          "PATCH", "DELETE", "OPTIONS"};

// One place in the tree, owning its children. It has at most one parameter child, so routes
// through it must agree on that name. A node without methods only leads to longer paths and
// matches nothing. Methods hold indexes because the entries vector moves its elements as it grows.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::string path;                                          // template, on nodes that end one
  std::vector<std::pair<std::string, std::size_t>> methods;  // method -> entry index
};

Handler plain_refusal() {
  return [](Request& request) -> boost::asio::awaitable<Response> {
    if (const auto* detail = request.extensions.get<RefusalDetail>())
      co_return text_response(request.refused, detail->text);
    co_return router_error_answer(request.refused, request.allow);
  };
}

}  // namespace

// Index i means the same route in entries and in infos, and the tree's indexes point into entries,
// so code that adds a route must push to both.
struct Router::Impl {
  struct Entry {
    RouteInfo info;
    Handler handler;
    // Refusals of requests to this route's path, under the route's layers.
    Handler refusal = plain_refusal();
  };
  std::vector<Entry> entries;
  std::vector<RouteInfo> infos;
  std::optional<Handler> fallback;
  // Refusals of requests that no route's path takes.
  Handler unmatched = plain_refusal();
  std::vector<std::string> errors;
  Node root;

  void insert(std::size_t index) {
    const RouteInfo& info = entries[index].info;
    if (info.path.empty() || info.path.front() != '/') {
      errors.push_back(
          fmt::format("route {} {}: the path must begin with /", info.method, info.path));
      return;
    }
    Node* node = &root;
    for (std::string_view segment : split_path(info.path)) {
      if (auto name = param_name(segment)) {
        if (!node->param) {
          node->param = std::make_unique<Node>();
          node->param->param_name = std::string(*name);
        } else if (node->param->param_name != *name) {
          // A clash arises only at a node that existed before, and so did all nodes above it; the
          // refused route therefore leaves the tree as it was.
          errors.push_back(
              fmt::format("route {} {}: parameter {{{}}} where another route has {{{}}}",
                          info.method, info.path, *name, node->param->param_name));
          return;
        }
        node = node->param.get();
      } else {
        auto it = node->statics.find(segment);
        if (it == node->statics.end())
          it = node->statics.emplace(std::string(segment), std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
    for (const auto& [m, i] : node->methods) {
      if (m == info.method) {
        errors.push_back(fmt::format("route {} {} is registered twice", info.method, info.path));
        return;
      }
    }
    node->path = info.path;
    node->methods.emplace_back(info.method, index);
  }

  // Depth-first with backtracking; a failed call leaves params as it found them. In the test's
  // sample routes, tenants/current/agents/7/logs first follows the static "current" and adds id=7,
  // finds no "logs" there, drops id, and then succeeds through the parameter with tenant=current
  // and id=7.
  const Node* find(const Node* node, const std::vector<std::string_view>& segments, std::size_t at,
                   std::vector<std::pair<std::string, std::string>>& params) const {
    if (at == segments.size()) return node->methods.empty() ? nullptr : node;
    std::string_view segment = segments[at];
    if (auto it = node->statics.find(segment); it != node->statics.end()) {
      if (const Node* found = find(it->second.get(), segments, at + 1, params)) return found;
    }
    if (node->param && !segment.empty()) {
      // Decoding comes after the split, so an escaped slash stays inside its value. Static
      // segments are compared undecoded.
      params.emplace_back(node->param->param_name, percent_decode(segment));
      if (const Node* found = find(node->param.get(), segments, at + 1, params)) return found;
      params.pop_back();
    }
    return nullptr;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl. A moved-from router has none and
// must be assigned again before use.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view method, std::string_view path, Operation operation,
                      Handler handler) {
  return route(method, path, std::move(operation), {}, {}, std::move(handler));
}

Router& Router::route(std::string_view method, std::string_view path, Operation operation,
                      std::string_view tag, const SchemaCollector& schemas, Handler handler) {
  if (!tag.empty()) operation.tags.emplace_back(tag);
  // The readings are copied before the handler is moved away. A layer may return a Handler without
  // them, so later readers must take them from infos.
  RouteInfo info{std::string(method), std::string(path), std::move(operation), {}, handler.body,
                 handler.path};
  // This copy is made before the schemas are gathered, so only the one in infos carries them.
  impl_->entries.push_back({info, std::move(handler)});
  if (schemas) {
    schemas(info.schemas);
  } else {
    openapi::add_problem_schemas_for(info.operation, info.schemas);
  }
  impl_->infos.push_back(std::move(info));
  impl_->insert(impl_->entries.size() - 1);
  return *this;
}

Router& Router::fallback(Handler handler) {
  if (impl_->fallback) impl_->errors.push_back("a router has two fallbacks");
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(const Layer& layer) {
  for (auto& e : impl_->entries) {
    e.handler = layer(std::move(e.handler));
    e.refusal = layer(std::move(e.refusal));
  }
  if (impl_->fallback) impl_->fallback = layer(std::move(*impl_->fallback));
  impl_->unmatched = layer(std::move(impl_->unmatched));
  return *this;
}

Router& Router::describe(const std::function<void(RouteInfo&)>& amend) {
  for (std::size_t i = 0; i < impl_->infos.size(); ++i) {
    amend(impl_->infos[i]);
    impl_->entries[i].info.operation = impl_->infos[i].operation;
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (std::size_t i = 0; i < other.impl_->entries.size(); ++i) {
    auto& e = other.impl_->entries[i];
    impl_->infos.push_back(std::move(other.impl_->infos[i]));
    impl_->entries.push_back(std::move(e));
    // The other tree's indexes count within its own entries, so each route is inserted afresh,
    // which also finds clashes between the two routers.
    impl_->insert(impl_->entries.size() - 1);
  }
  for (auto& err : other.impl_->errors) impl_->errors.push_back(std::move(err));
  // Must come before fallback() below, which sets impl_->fallback and would keep the other
  // router's unmatched refusal from being taken.
  if (!impl_->fallback) impl_->unmatched = std::move(other.impl_->unmatched);
  if (other.impl_->fallback) fallback(std::move(*other.impl_->fallback));
  return *this;
}

Result<void> Router::check() const {
  if (!impl_->errors.empty()) return fail(impl_->errors.front());
  return {};
}

const std::vector<RouteInfo>& Router::routes() const { return impl_->infos; }

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  auto segments = split_path(path);
  const Node* node = impl_->find(&impl_->root, segments, 0, m.params);
  if (node == nullptr) {
    m.params.clear();
    m.refusal = &impl_->unmatched;
    if (impl_->fallback) {
      m.handler = &*impl_->fallback;
      return m;
    }
    m.status = 404;
    return m;
  }
  m.route = node->path;
  // find() returns only nodes with a method, so front() exists. The first route registered on the
  // path lends the refusal its layers, whatever method was asked for.
  m.refusal = &impl_->entries[node->methods.front().second].refusal;
  auto pick = [&](std::string_view want) -> const Handler* {
    for (const auto& [name, index] : node->methods)
      if (name == want) return &impl_->entries[index].handler;
    return nullptr;
  };
  m.handler = pick(method);
  if (m.handler == nullptr && method == "HEAD") m.handler = pick("GET");
  if (m.handler != nullptr) return m;

  std::vector<std::string_view> allowed;
  for (std::string_view known : kMethodOrder) {
    bool has = pick(known) != nullptr || (known == "HEAD" && pick("GET") != nullptr);
    if (has) allowed.push_back(known);
  }
  for (const auto& [name, index] : node->methods)
    if (std::find(kMethodOrder.begin(), kMethodOrder.end(), name) == kMethodOrder.end())
      allowed.push_back(name);
  m.status = 405;
  m.allow = fmt::format("{}", fmt::join(allowed, ","));
  m.params.clear();
  return m;
}

boost::asio::awaitable<Response> Router::handle(Request& request) const {
  Match m = match(request.method, request.path);
  if (m.status != 0) {
    // A 404 names no route; a 405 keeps the template its path matched. A
    // refusal the listener made already stands.
    if (request.refused == 0) {
      request.refused = m.status;
      request.allow = std::move(m.allow);
    }
  }
  request.route = std::move(m.route);
  request.path_params = std::move(m.params);
  // A status from match() has set `refused` unless an earlier refusal stands, so the handler below
  // is reached only when one was found. The coroutine borrows the request and the router; both
  // must outlive it.
  if (request.refused != 0) co_return co_await (*m.refusal)(request);
  co_return co_await (*m.handler)(request);
}

}  // namespace td::api::http
