/*
 * Drives real requests through a router and compares the answers with strings that spell out which
 * handler ran, with which route and parameters. The handlers echo what they were given, so one
 * body comparison covers matching, decoding and the template at once. The three tests cover
 * matching, registration errors, and how layers behave across later routes and a merge.
 */
#include "td-api/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace td::api::http {
namespace {

namespace asio = boost::asio;

// The body is text|route|params, as in "list|/api/v1/tenants/{tenant}/agents|tenant=acme;".
// Parameters keep the order of the path, so a wrong order fails the comparison too.
Handler answer(std::string text) {
  return [text](Request& r) -> asio::awaitable<Response> {
    std::string params;
    for (const auto& [n, v] : r.path_params) params += n + "=" + v + ";";
    co_return text_response(200, text + "|" + r.route + "|" + params);
  };
}

Operation op(std::string id) {
  return {.id = std::move(id),
          .tags = {"test"},
          .responses = {{"200", openapi::Response{.description = "ok"}}}};
}

// The coroutine holds a reference to the local request, so io.run() must finish it before this
// function returns. get() then has its result ready and rethrows anything the handler threw.
Response run(const Router& router, std::string method, std::string path) {
  asio::io_context io;
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  auto f = asio::co_spawn(io, router.handle(request), asio::use_future);
  io.run();
  return f.get();
}

// The routes overlap on purpose: "summary" competes with {id}, and "current" with {tenant}. Since
// "current" has no logs route, a request for its logs has to back out of the static branch.
Router sample() {
  Router r;
  r.route("GET", "/api/v1/tenants/{tenant}/agents", op("listAgents"), answer("list"));
  r.route("POST", "/api/v1/tenants/{tenant}/agents", op("createAgent"), answer("create"));
  r.route("DELETE", "/api/v1/tenants/{tenant}/agents/{id}", op("deleteAgent"), answer("delete"));
  r.route("GET", "/api/v1/tenants/{tenant}/agents/summary", op("agentSummary"), answer("summary"));
  r.route("GET", "/api/v1/tenants/{tenant}/agents/{id}/logs", op("agentLogs"), answer("logs"));
  r.route("GET", "/api/v1/tenants/current/agents/{id}", op("currentAgent"), answer("current"));
  r.route("GET", "/", op("root"), answer("root"));
  return r;
}

TEST(Router, MatchesTemplatesAndReportsTheTemplateAsRoute) {
  Router r = sample();
  ASSERT_TRUE(r.check());
  // The last field is the expected body for status 200 and the expected Allow header for 405; a
  // 404 leaves it empty and it is not compared.
  struct Case {
    std::string method, path;
    int status;
    std::string body_or_allow;
  };
  std::vector<Case> cases = {
      {"GET", "/api/v1/tenants/acme/agents", 200,
       "list|/api/v1/tenants/{tenant}/agents|tenant=acme;"},
      {"POST", "/api/v1/tenants/acme/agents", 200,
       "create|/api/v1/tenants/{tenant}/agents|tenant=acme;"},
      // a static segment wins over a parameter at the same place
      {"GET", "/api/v1/tenants/acme/agents/summary", 200,
       "summary|/api/v1/tenants/{tenant}/agents/summary|tenant=acme;"},
      // ... but the parameter route is still found where the static one ends
      {"GET", "/api/v1/tenants/current/agents/7/logs", 200,
       "logs|/api/v1/tenants/{tenant}/agents/{id}/logs|tenant=current;id=7;"},
      {"GET", "/api/v1/tenants/current/agents/7", 200,
       "current|/api/v1/tenants/current/agents/{id}|id=7;"},
      // parameters are percent-decoded; a stray % stays
      {"DELETE", "/api/v1/tenants/a%20b/agents/x%2Fy%", 200,
       "delete|/api/v1/tenants/{tenant}/agents/{id}|tenant=a b;id=x/y%;"},
      {"GET", "/", 200, "root|/|"},
      // HEAD is served by GET
      {"HEAD", "/api/v1/tenants/acme/agents", 200,
       "list|/api/v1/tenants/{tenant}/agents|tenant=acme;"},
      {"GET", "/api/v1/tenants//agents", 404, ""},  // a parameter never matches an empty segment
      {"GET", "/api/v1/tenants/acme/agents/", 404, ""},  // nor does a trailing slash
      {"GET", "/api/v1/nothing", 404, ""},
      {"PUT", "/api/v1/tenants/acme/agents", 405, "GET,HEAD,POST"},
      {"GET", "/api/v1/tenants/acme/agents/7", 405, "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response res = run(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body_or_allow);
    }
    if (c.status == 405) {
      EXPECT_EQ(res.headers.get("allow").value_or(""), c.body_or_allow);
    }
    // No layer is added here, so the bare refusal shows: an empty body and no content type, which
    // leaves a layer free to write its own.
    if (c.status != 200) {
      EXPECT_EQ(res.body, "");
      EXPECT_FALSE(res.headers.contains("content-type"));
    }
  }
}

TEST(Router, RegistrationConflictsAreReported) {
  struct Case {
    std::string first, second, error;
  };
  // Both paths are registered for GET. The second pair clashes although its paths differ in
  // length, because {id} and {name} stand at the same place in the tree.
  std::vector<Case> cases = {
      {"/a/{id}", "/a/{id}", "route GET /a/{id} is registered twice"},
      {"/a/{id}", "/a/{name}/b",
       "route GET /a/{name}/b: parameter {name} where another route has {id}"},
      {"/a", "b", "route GET b: the path must begin with /"},
  };
  for (const auto& c : cases) {
    Router r;
    r.route("GET", c.first, op("one"), answer("1")).route("GET", c.second, op("two"), answer("2"));
    auto checked = r.check();
    ASSERT_FALSE(checked) << c.second;
    EXPECT_EQ(checked.error().message, c.error);
  }
  // Each router is valid alone; the clash appears only when merge() inserts b's route into a's
  // tree.
  Router a, b;
  a.route("GET", "/x", op("x"), answer("a"));
  b.route("GET", "/x", op("x2"), answer("b"));
  a.merge(std::move(b));
  EXPECT_FALSE(a.check());

  // merge() hands the second fallback to fallback(), which records the error because one is
  // already set.
  Router f1, f2;
  f1.fallback(answer("f1"));
  f2.fallback(answer("f2"));
  f1.merge(std::move(f2));
  EXPECT_FALSE(f1.check());
}

TEST(Router, LayersWrapOnlyTheRoutesPresentAndMergeKeepsEachStack) {
  auto tag = [](std::string mark) -> Layer {
    return [mark](Handler inner) -> Handler {
      // The mark is added after the inner handler returns, so the outermost layer's mark encloses
      // the others. The coroutine reads mark and inner from its closure, which the router's stored
      // handler keeps alive during the call.
      return [mark, inner](Request& r) -> asio::awaitable<Response> {
        Response res = co_await inner(r);
        res.body = mark + "(" + res.body + ")";
        co_return res;
      };
    };
  };
  Router api;
  api.route("GET", "/api/a", op("a"), answer("a"));
  api.layer(tag("inner")).layer(tag("outer"));
  // Registered after both layers, so its body must come back without marks; the index route merged
  // in below must stay unmarked as well.
  api.route("GET", "/api/late", op("late"), answer("late"));
  Router web;
  web.route("GET", "/index.html", op("index"), answer("index"));
  web.fallback(answer("fallback"));
  api.merge(std::move(web));
  ASSERT_TRUE(api.check());

  EXPECT_EQ(run(api, "GET", "/api/a").body, "outer(inner(a|/api/a|))");
  EXPECT_EQ(run(api, "GET", "/api/late").body, "late|/api/late|");
  EXPECT_EQ(run(api, "GET", "/index.html").body, "index|/index.html|");
  // A fallback answers with no template and no parameters, hence the two empty fields.
  EXPECT_EQ(run(api, "GET", "/some/page").body, "fallback||");
  // a known path with another method is still 405, fallback or not
  EXPECT_EQ(run(api, "POST", "/api/a").status, 405);

  std::vector<std::string> ids;
  for (const auto& info : api.routes())
    ids.push_back(info.method + " " + info.path + " " + *info.operation.id);
  // Merged routes follow the router's own in the order they were registered, and layers leave the
  // list unchanged.
  EXPECT_EQ(ids, (std::vector<std::string>{"GET /api/a a", "GET /api/late late",
                                           "GET /index.html index"}));
}

}  // namespace
}  // namespace td::api::http
