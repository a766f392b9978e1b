// The frame's request layers on a router driven in process: problem
// documents for plain refusals, request ids and route durations, report
// shedding, and that the router's and the listener's refusals pass the
// layers of the route their path names.

#include "td-api/server/layers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <vector>

#include "td-api/app/assembly.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/server/request_task.hpp"
#include "td-api/state/app_state.hpp"
#include "testing/log_capture.hpp"

namespace td::api::app {
using namespace server;
namespace {

namespace asio = boost::asio;

// Runs one request to its end on the calling thread. The io_context belongs to this call, so run()
// returns when nothing is left to do on it, including work a handler started there and did not
// wait for. The request is a parameter and so outlives the run, which lets the coroutine hold it
// by reference. An exception out of the router reaches the caller through get().
http::Response call(const http::Router& router, http::Request request) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<http::Response> { co_return co_await router.handle(request); },
      asio::use_future);
  io.run();
  return done.get();
}

// The target copies the path before the path is moved from; the other way round the target would
// be empty. The request id, the refusal and the headers keep their defaults, so a test sets those
// it needs.
http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  return r;
}

// The captured response is const inside the lambda, so each call returns a fresh copy and one
// handler can answer many requests. The capture lives in the handler object and not in the
// coroutine's frame, so the router holding the handler must outlive the call.
http::Handler answer(http::Response response) {
  return [response](http::Request&) -> asio::awaitable<http::Response> { co_return response; };
}

// The tests tell routes apart by method and path, so one operation serves all of them.
const http::Operation kOp{.id = "test", .tags = {"test"}};

// ------------------------------------------------------------ plain errors

TEST(ProblemForPlainErrors, ConvertsPlainErrorAnswersAndLeavesTheRestAlone) {
  // One inner answer and the body expected after the layer. An empty content_type means that the
  // header is absent, which is not the same as an empty value.
  struct Case {
    std::string name;
    int status;
    std::optional<std::string> content_type;
    std::string body;
    std::string expected;  // the body after the layer; "=" when unchanged
  };
  // Bodies are compared as strings, so the order of the members is checked along with their
  // values.
  const std::string prefix = R"({"type":"about:blank",)";
  // The detail is the plain body with the space around it trimmed, or the status text when there
  // is no body. 409 has no code of its own and gets "error", while 502 gets "internal". 70'000
  // bytes are more than 64 KiB (65'536), so that body is dropped and the detail is "Bad Request".
  // The stray 0xff byte becomes U+FFFD, written ef bf bd, which keeps the JSON valid UTF-8. A 302
  // without a content type stays as it is because it is no error.
  const std::vector<Case> cases = {
      {"404 without body", 404, std::nullopt, "",
       prefix +
           R"("title":"Not Found","status":404,"code":"not_found","detail":"Not Found","request_id":"rid"})"},
      {"plain text trimmed", 422, "text/plain; charset=utf-8", "  Failed to parse  \n",
       prefix +
           R"("title":"Unprocessable Entity","status":422,"code":"invalid_body","detail":"Failed to parse","request_id":"rid"})"},
      {"other 4xx", 409, "text/plain", "already there",
       prefix +
           R"("title":"Conflict","status":409,"code":"error","detail":"already there","request_id":"rid"})"},
      {"5xx", 502, "text/plain", "upstream",
       prefix +
           R"("title":"Bad Gateway","status":502,"code":"internal","detail":"upstream","request_id":"rid"})"},
      {"413", 413, std::nullopt, "",
       prefix +
           R"("title":"Payload Too Large","status":413,"code":"too_large","detail":"Payload Too Large","request_id":"rid"})"},
      {"unregistered status", 499, std::nullopt, "",
       prefix +
           R"("title":"Error","status":499,"code":"error","detail":"error","request_id":"rid"})"},
      {"over 64 KiB", 400, "text/plain", std::string(70'000, 'x'),
       prefix +
           R"("title":"Bad Request","status":400,"code":"invalid_request","detail":"Bad Request","request_id":"rid"})"},
      {"invalid UTF-8", 400, "text/plain", "bad \xff byte",
       prefix +
           "\"title\":\"Bad Request\",\"status\":400,\"code\":\"invalid_request\",\"detail\":\"bad \xef\xbf\xbd byte\",\"request_id\":\"rid\"}"},
      {"problem already", 404, "application/problem+json", "{}", "="},
      {"json", 404, "application/json", "{}", "="},
      {"TEXT/PLAIN is not plain text", 400, "TEXT/PLAIN", "no", "="},
      {"success", 200, "text/plain", "fine", "="},
      {"redirect", 302, std::nullopt, "", "="},
  };
  for (const auto& c : cases) {
    http::Response inner;
    inner.status = c.status;
    if (c.content_type) inner.headers.add("content-type", *c.content_type);
    inner.body = c.body;
    http::Request req = request("GET", "/x");
    // Set by hand, as no observing layer runs before the conversion here.
    req.request_id = "rid";
    http::Response out = problem_from_plain_error(inner, req);
    EXPECT_EQ(out.status, c.status) << c.name;
    // For an unchanged answer the content type is compared as an optional, so a header that was
    // absent must still be absent.
    if (c.expected == "=") {
      EXPECT_EQ(out.body, c.body) << c.name;
      EXPECT_EQ(out.headers.get("content-type"), c.content_type) << c.name;
    } else {
      EXPECT_EQ(out.body, c.expected) << c.name;
      EXPECT_EQ(out.headers.get("content-type"), "application/problem+json") << c.name;
    }
  }
}

TEST(ProblemForPlainErrors, KeepsOnlyAllowRetryAfterAndWwwAuthenticate) {
  // The headers go in as retry-after, allow, www-authenticate but are expected as allow,
  // retry-after, www-authenticate: the order out is the layer's own.
  http::Response inner;
  inner.status = 503;
  inner.headers.add("retry-after", "7");
  inner.headers.add("allow", "GET");
  inner.headers.add("www-authenticate", "Bearer");
  inner.headers.add("x-other", "dropped");
  // Describes the old, empty body; carried over to the problem document it would give the wrong
  // length.
  inner.headers.add("content-length", "0");
  // This request has no id, so the expected body has no request_id member at all, not an empty
  // one.
  http::Response out = problem_from_plain_error(inner, request("GET", "/x"));
  EXPECT_EQ(
      out.body,
      R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"internal","detail":"Service Unavailable"})");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& f : out.headers.fields()) headers.emplace_back(f.name, f.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/problem+json"},
      {"allow", "GET"},
      {"retry-after", "7"},
      {"www-authenticate", "Bearer"}};
  EXPECT_EQ(headers, expected);
}

// The listener's 503 refuses a body for load (every reading place held,
// no room in memory for it): `overloaded`, with its reason and a time to
// try again; a handler's own plain 503 stays as it was.
TEST(ProblemForPlainErrors, AListenersRefusalForLoadIsOverloadedWithRetryAfter) {
  http::Request refused = request("POST", "/x");
  // The mark alone tells the two cases apart: the same inner answer is converted a second time
  // below for a request without it, and then the code is "internal" and no Retry-After is added.
  refused.refused = 503;
  http::Response inner = http::text_response(503, "too many request bodies are held in memory");
  http::Response out = problem_from_plain_error(inner, refused);
  EXPECT_EQ(
      out.body,
      R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"overloaded","detail":"too many request bodies are held in memory"})");
  EXPECT_EQ(out.headers.get("retry-after"), "1");
  http::Response own = problem_from_plain_error(inner, request("POST", "/x"));
  EXPECT_NE(own.body.find(R"("code":"internal")"), std::string::npos) << own.body;
  EXPECT_FALSE(own.headers.get("retry-after"));
}

// ------------------------------------------------------------ request ids

TEST(ObserveRequest, KeepsAnAcceptableClientIdElseMakesOneAndAlwaysEchoesIt) {
  MetricsRegistry registry;
  http::Router router;
  // Answers with the id from the request's field and from its header, so the body shows that the
  // layer set both alike. The handler's own x-request-id must not reach the client, and a second
  // value beside the layer's would show up in get_all().
  router.route("GET", "/things/{id}", kOp, [](http::Request& r) -> asio::awaitable<http::Response> {
    http::Response out =
        http::text_response(200, r.request_id + " " + std::string(*r.headers.get("x-request-id")));
    out.headers.add("x-request-id", "the handler's own");
    co_return out;
  });
  // Added after the route, and it still sees the 404 and 405 answers that no handler gives, as the
  // counts below show.
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));

  const std::string longest(128, 'a');
  // The first id holds every kind of character the test expects to be kept, the second has the
  // greatest accepted length.
  for (std::string id : {std::string("abc-DEF_1.2/3:4=5+6"), longest}) {
    http::Request req = request("GET", "/things/1");
    req.headers.add("X-Request-Id", id);
    http::Response r = call(router, req);
    EXPECT_EQ(r.body, id + " " + id);
    EXPECT_EQ(r.headers.get_all("x-request-id"), std::vector<std::string_view>{id});
  }
  // One character too long, a space, a comma, a letter outside ASCII, and an empty value. Each is
  // replaced, not refused: the request is still handled under a made id of 36 characters, the
  // length of a UUID in text form.
  for (std::string id : {std::string(129, 'a'), std::string("a b"), std::string("a,b"),
                         std::string("\xc3\xa9"), std::string()}) {
    http::Request req = request("GET", "/things/2");
    req.headers.add("x-request-id", id);
    http::Response r = call(router, req);
    const std::string made(*r.headers.get("x-request-id"));
    EXPECT_EQ(made.size(), 36u) << id;
    EXPECT_EQ(r.body, made + " " + made) << id;
  }
  // Ids made one after the other sort in that order as text. Each is copied into a string within
  // the statement, because the response that holds the header is a temporary.
  const std::string first(*call(router, request("GET", "/things/3")).headers.get("x-request-id"));
  const std::string second(*call(router, request("GET", "/things/3")).headers.get("x-request-id"));
  EXPECT_LT(first, second);

  // Durations go under the template, whatever the id; a method the
  // template has not is measured under it too, a path no route has under
  // "unmatched".
  EXPECT_EQ(call(router, request("GET", "/nothing")).status, 404);
  EXPECT_EQ(call(router, request("PUT", "/things/4")).status, 405);
  // Made-up methods make no series of their own.
  for (const char* made_up : {"BREW", "X-1", "brew"})
    EXPECT_EQ(call(router, request(made_up, "/things/4")).status, 405) << made_up;
  const std::string text = registry.render();
  // Nine GETs reached the template: two with accepted ids, five with replaced ones and two without
  // any. The three made-up methods share one series as "other", so clients cannot grow the number
  // of series by inventing methods.
  for (
      const char* line :
      {R"(taldrin_http_request_duration_seconds_count{route="/things/{id}",method="GET",status="200"} 9)",
       R"(taldrin_http_request_duration_seconds_count{route="unmatched",method="GET",status="404"} 1)",
       R"(taldrin_http_request_duration_seconds_count{route="/things/{id}",method="PUT",status="405"} 1)",
       R"(taldrin_http_request_duration_seconds_count{route="/things/{id}",method="other",status="405"} 3)"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("BREW"), std::string::npos) << text;
}

TEST(ObserveRequest, LogsTheResponseInTheRequestSpanWithTheCallerOnceKnown) {
  // The response line is logged at debug level, so a capture at Info would hold none of the lines
  // looked for.
  testing::LogCapture log(log::Level::Debug, /*show_spans=*/true);
  MetricsRegistry registry;
  http::Router router;
  const core::Uuid tenant = *core::Uuid::parse("0190a4c2-0000-7000-8000-000000000001");
  const core::Uuid principal = *core::Uuid::parse("0190a4c2-0000-7000-8000-000000000002");
  router.route("GET", "/tenant/{id}", kOp, [&](http::Request& r) -> asio::awaitable<http::Response> {
    auth::record_principal_on_span(r, tenant, principal);
    co_return http::text_response(201, "");
  });
  router.route("GET", "/platform", kOp, [&](http::Request& r) -> asio::awaitable<http::Response> {
    // A caller without a tenant: the span shows an empty tenant beside the principal.
    auth::record_principal_on_span(r, std::nullopt, principal);
    co_return http::text_response(200, "");
  });
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));

  for (const auto& [method, path] : {std::pair{"GET", "/tenant/7"}, {"GET", "/platform"},
                                     {"GET", "/nothing"}, {"DELETE", "/platform"}}) {
    http::Request req = request(method, path);
    // path + 1 skips the leading slash, so "/tenant/7" is sent with the id "id-tenant/7".
    req.headers.add("x-request-id", std::string("id-") + (path + 1));
    call(router, req);
  }
  const auto logged = log.lines_starting("debug response");
  // An ASSERT, since the loop below indexes logged by position.
  ASSERT_EQ(logged.size(), 4u);
  // For the last two requests no handler runs, so nobody names a caller and both fields stay
  // empty. The 405 still shows the template its path matched, the 404 shows "unmatched".
  const std::vector<std::string> spans = {
      "[request request_id=id-tenant/7 method=GET route=/tenant/{id} tenant=" +
          tenant.to_string() + " principal=" + principal.to_string() + " status=201]",
      "[request request_id=id-platform method=GET route=/platform tenant= principal=" +
          principal.to_string() + " status=200]",
      "[request request_id=id-nothing method=GET route=unmatched tenant= principal= "
      "status=404]",
      "[request request_id=id-platform method=DELETE route=/platform tenant= principal= "
      "status=405]"};
  // The latency differs from run to run, so the line is checked by its start, by the presence of
  // the field and by its end, not as a whole.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_TRUE(logged[i].starts_with("debug response status=")) << logged[i];
    EXPECT_NE(logged[i].find(" latency_ms="), std::string::npos) << logged[i];
    EXPECT_TRUE(logged[i].ends_with(spans[i])) << logged[i];
  }
}

// Each request hops between the threads of the pool (timers, posts), runs
// blocking work on the blocking pool and a task of its own, and logs in all
// of them; one leaves work behind that logs after the request. Requests
// come two after another on one task, as on a kept connection, or each
// from a task without a request slot, as from an in-process caller.
TEST(ObserveRequest, WhatIsLoggedWhileARequestIsHandledCarriesItsIdOnEveryThread) {
  for (const bool on_request_tasks : {true, false}) {
    SCOPED_TRACE(on_request_tasks ? "on request tasks" : "from tasks without a slot");
    testing::LogCapture log(log::Level::Info, /*show_spans=*/true);
    MetricsRegistry registry;
    asio::io_context io;
    state::BlockingPool blocking(2);
    // Made anew in each round and set by one request of it, as a promise can be set just once.
    std::promise<void> background_ran;
    http::Router router;
    router.route("GET", "/fail/{id}", kOp,
                 [&](http::Request& r) -> asio::awaitable<http::Response> {
                   auto executor = co_await asio::this_coro::executor;
                   // After each of these waits the handler may go on with another of the four
                   // threads. A span kept merely as a thread's own variable would be lost here, or
                   // taken over by another request that runs on that thread.
                   for (int i = 0; i < 3; ++i) {
                     asio::steady_timer timer(executor, std::chrono::milliseconds(1));
                     co_await timer.async_wait(asio::use_awaitable);
                     co_await asio::post(executor, asio::use_awaitable);
                   }
                   // The lambdas of this call and of the nested task below may refer to r because
                   // the handler awaits both before it goes on.
                   co_await state::run_blocking(blocking, [&] {
                     log::Logger("td_api").info("blocking work", {{"path", r.path}});
                   });
                   co_await asio::co_spawn(
                       executor,
                       [&]() -> asio::awaitable<void> {
                         co_await asio::post(co_await asio::this_coro::executor,
                                             asio::use_awaitable);
                         log::Logger("td_api").info("nested task", {{"path", r.path}});
                       },
                       asio::use_awaitable);
                   // One id is enough, and a second one would set the promise twice. The task
                   // takes its executor by value and does not touch r, which may be gone when the
                   // timer fires after 50 ms.
                   if (r.path == "/fail/1") {
                     // Work that outlives the request does not speak for it.
                     asio::co_spawn(
                         executor,
                         [executor, &background_ran]() -> asio::awaitable<void> {
                           asio::steady_timer timer(executor, std::chrono::milliseconds(50));
                           co_await timer.async_wait(asio::use_awaitable);
                           log::Logger("td_api").info("background work");
                           background_ran.set_value();
                         },
                         asio::detached);
                   }
                   // The path in the message lets the log check below tell which request the
                   // "internal error" line belongs to; the body carries the request id, which the
                   // answers are checked for.
                   co_return api_error_response(make_internal_error("boom " + r.path), r);
                 });
    router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));

    // The threads start before any request is spawned; without the guard their run() could find
    // nothing to do and return at once.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    // The coroutine reaches the router through the lambda's capture, so the lambda has to stay
    // alive while its coroutines run. It does: the answers are collected before the round ends.
    const auto handle = [&router](int i) -> asio::awaitable<std::string> {
      http::Request req = request("GET", "/fail/" + std::to_string(i));
      req.headers.add("x-request-id", "rid-" + std::to_string(i));
      http::Response response = co_await router.handle(req);
      // The caller's own work after the answer is outside the request.
      log::Logger("td_api").info("after the answer");
      co_return response.body;
    };
    std::vector<std::future<std::vector<std::string>>> answers;
    // Task t handles the ids t and t + 4, which makes eight requests numbered 0 to 7. Each number
    // has one digit, and the log check below relies on that.
    for (int task = 0; task < 4; ++task) {
      auto two = [&handle, task]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> bodies;
        bodies.push_back(co_await handle(task));
        bodies.push_back(co_await handle(task + 4));
        co_return bodies;
      };
      // The strand keeps the steps of one task from running at the same time, while each step may
      // still run on a different thread. The other branch spawns on the bare context, so the layer
      // finds no slot on the task to keep its span in.
      if (on_request_tasks)
        answers.push_back(asio::co_spawn(request_task_executor(asio::make_strand(io)), two,
                                         asio::use_future));
      else
        answers.push_back(asio::co_spawn(io, two, asio::use_future));
    }
    for (int task = 0; task < 4; ++task) {
      const auto bodies = answers[task].get();
      for (int k = 0; k < 2; ++k) {
        // The first body of task 2 must name "rid-2" and the second "rid-6".
        const std::string id = "rid-" + std::to_string(task + 4 * k);
        EXPECT_NE(bodies[k].find("\"request_id\":\"" + id + "\""), std::string::npos)
            << bodies[k];
      }
    }
    // Waits for the background line, then releases the guard so that run() can return. After the
    // joins no thread writes to the log or uses the round's locals, and the lines can be read.
    background_ran.get_future().wait();
    work.reset();
    for (auto& t : threads) t.join();

    // Each line names its path; the span must be that path's request.
    for (const char* inside : {"error internal error error=boom ", "info blocking work path=",
                               "info nested task path="}) {
      const auto lines = log.lines_starting(inside);
      // Four tasks with two requests each. A smaller number would mean that lines were lost, which
      // the loop over the lines alone would not notice.
      ASSERT_EQ(lines.size(), 8u) << inside;
      for (const std::string& line : lines) {
        // Skips the six characters of "/fail/" to the digit: a line with "/fail/5" must end in the
        // span of "rid-5".
        const std::size_t at = line.find("/fail/") + 6;
        const std::string id = "rid-" + line.substr(at, 1);
        EXPECT_TRUE(line.ends_with(" [request request_id=" + id + " method=GET route=/fail/{id}]"))
            << line;
      }
    }
    // The check is that no span is printed at all, so neither a leftover of the finished request
    // nor one of another request passes.
    for (const char* outside : {"info after the answer", "info background work"}) {
      const auto lines = log.lines_starting(outside);
      ASSERT_FALSE(lines.empty()) << outside;
      for (const std::string& line : lines)
        EXPECT_EQ(line.find("[request"), std::string::npos) << line;
    }
  }
}

// A handler that sends a request of its own through the router (as an
// in-process caller does) on its own task: the inner request logs in its
// span, and the outer one is back in its own afterwards.
TEST(ObserveRequest, ARequestMadeWhileAnotherIsHandledLogsInItsOwnSpan) {
  // At Info the debug line that the layer writes for each response stays out, so the log can be
  // compared as a whole.
  testing::LogCapture log(log::Level::Info, /*show_spans=*/true);
  MetricsRegistry registry;
  asio::io_context io;
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/inner", kOp, [](http::Request&) -> asio::awaitable<http::Response> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log::Logger("td_api").info("inner");
    co_return http::text_response(200, "");
  });
  // The handler is owned by the router it calls. A strong pointer in the capture would make a
  // cycle, and neither would ever be freed.
  router->route("GET", "/outer", kOp,
                [weak = std::weak_ptr<http::Router>(router)](
                    http::Request&) -> asio::awaitable<http::Response> {
                  log::Logger("td_api").info("outer before");
                  http::Request inner = request("GET", "/inner");
                  inner.headers.add("x-request-id", "rid-inner");
                  // The pointer from lock() is a temporary that lasts until the whole statement is
                  // done, the wait included, so the router stays alive during the inner request.
                  co_await weak.lock()->handle(inner);
                  // Gives up the thread once more after the inner request, so "outer after" shows
                  // that the outer span also comes back when the task is resumed and not just on
                  // the direct return.
                  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                  log::Logger("td_api").info("outer after");
                  co_return http::text_response(200, "");
                });
  router->layer(observe_request(std::make_shared<RouteMetrics>(registry)));
  auto done = asio::co_spawn(
      request_task_executor(asio::make_strand(io)),
      [&]() -> asio::awaitable<void> {
        http::Request outer = request("GET", "/outer");
        outer.headers.add("x-request-id", "rid-outer");
        co_await router->handle(outer);
        // Same task, but after handle() has returned: the line must have no span.
        log::Logger("td_api").info("between requests");
      },
      asio::use_future);
  // One thread runs everything, which makes the order of the lines fixed and lets the test compare
  // them as a list.
  io.run();
  done.get();
  const std::vector<std::string> expected = {
      "info outer before [request request_id=rid-outer method=GET route=/outer]",
      "info inner [request request_id=rid-inner method=GET route=/inner]",
      "info outer after [request request_id=rid-outer method=GET route=/outer]",
      "info between requests"};
  EXPECT_EQ(log.lines(), expected);
}

// Authentication names the caller in the span that is current for the
// rest of the handling, on whichever thread it resumes.
TEST(ObserveRequest, TheCallerOnceKnownIsNamedInTheCurrentSpan) {
  testing::LogCapture log(log::Level::Info, /*show_spans=*/true);
  MetricsRegistry registry;
  asio::io_context io;
  state::BlockingPool blocking(1);
  const core::Uuid tenant = core::Uuid::v7();
  const core::Uuid principal = core::Uuid::v7();
  http::Router router;
  router.route("GET", "/who", kOp, [&](http::Request& r) -> asio::awaitable<http::Response> {
    log::Logger("td_api").info("before");
    // Authentication runs on the blocking pool.
    co_await blocking.run([&] { auth::record_principal_on_span(r, tenant, principal); });
    // Resumes the task after the caller was named on the blocking pool's thread, so the next line
    // shows that the name reached the request's span and not just that thread.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    log::Logger("td_api").info("after");
    // The second call names another principal and no tenant, and it must change nothing: "again"
    // is expected with the same span as "after".
    auth::record_principal_on_span(r, std::nullopt, core::Uuid::v7());  // named once
    log::Logger("td_api").info("again");
    co_return http::text_response(200, "");
  });
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));
  auto done = asio::co_spawn(
      request_task_executor(asio::make_strand(io)),
      [&]() -> asio::awaitable<void> {
        http::Request req = request("GET", "/who");
        req.headers.add("x-request-id", "rid-who");
        co_await router.handle(req);
      },
      asio::use_future);
  io.run();
  done.get();
  const std::string named = " [request request_id=rid-who method=GET route=/who tenant=" +
                            tenant.to_string() + " principal=" + principal.to_string() + "]";
  const std::vector<std::string> expected = {
      "info before [request request_id=rid-who method=GET route=/who]", "info after" + named,
      "info again" + named};
  EXPECT_EQ(log.lines(), expected);
}

// The blocking work of a request runs in the turn of whose request it is:
// before authentication, of the caller its credential was last found to
// be (of the unidentified requests at first); once authentication names
// the caller, of that caller; between requests, of the server's own work.
TEST(ObserveRequest, BlockingWorkRunsInTheTurnOfTheRequestsCaller) {
  MetricsRegistry registry;
  asio::io_context io;
  state::BlockingPool blocking(1);
  const core::Uuid tenant = core::Uuid::v7();
  const core::Uuid principal = core::Uuid::v7();
  // Filled in by the blocking pool without a lock. Each run() is awaited before the next one
  // starts, so there are never two writers at once.
  std::vector<std::string> flows;
  // Notes the flow as "tenant/caller". "none" would mean that the work ran without any flow, which
  // is not expected at any step.
  const std::function<void()> note = [&] {
    const core::WorkFlow* flow = core::current_work_flow();
    flows.push_back(flow ? flow->tenant + "/" + flow->caller : "none");
  };
  http::Router router;
  router.route("GET", "/who", kOp, [&](http::Request& r) -> asio::awaitable<http::Response> {
    co_await blocking.run(note);
    // Authentication runs on the blocking pool.
    co_await blocking.run([&] {
      // Noted before the caller is recorded, so it still shows the flow under which this piece of
      // work was started.
      note();
      auth::record_principal_on_span(r, tenant, principal);
    });
    co_await blocking.run(note);
    co_return http::text_response(200, "");
  });
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));
  // The random part makes the credential new to the process, so no earlier request can have tied
  // it to a caller and the first request starts out unidentified.
  const std::string credential = "Bearer tdk_flow-" + core::Uuid::v7().to_string();
  auto done = asio::co_spawn(
      request_task_executor(asio::make_strand(io)),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          http::Request req = request("GET", "/who");
          req.headers.add("authorization", credential);
          co_await router.handle(req);
        }
        // Runs on the same task but outside of any request, so the caller of the last request must
        // no longer apply.
        co_await blocking.run(note);
      },
      asio::use_future);
  io.run();
  done.get();
  const std::string caller = tenant.to_string() + "/" + principal.to_string();
  // Three notes for each request, then one for the server. The first request is unidentified
  // before and during authentication and has its caller from then on. The second sends the same
  // credential and so runs as that caller from its first note. "/server" has an empty tenant.
  const std::vector<std::string> expected = {"(unidentified)/", "(unidentified)/", caller,
                                             caller,            caller,            caller,
                                             "/server"};
  EXPECT_EQ(flows, expected);
}

// ------------------------------------------------------------ shedding

TEST(AgentRequestLayer, RefusesHeartbeatsInsideTheObservationAndCountsCheckIns) {
  MetricsRegistry registry;
  auto shedder = std::make_shared<ReportShedder>(registry, 1);
  // The layer gets a function and asks it anew for each request, so changing this variable between
  // calls is enough to turn shedding on.
  std::size_t pending = 0;
  int checkin_status = 200;
  http::Router router;
  router.route("POST", "/agent/v1/vector/heartbeat", kOp, answer(http::Response{}));
  router.route("POST", CHECKIN_PATH, kOp, [&](http::Request&) -> asio::awaitable<http::Response> {
    http::Response r;
    r.status = checkin_status;
    co_return r;
  });
  // The layer added later wraps the one added earlier. With observation outside, a shed heartbeat
  // still gets its request id and its duration series; swapped, the refusal would pass neither.
  router.layer(agent_request_layer(shedder, [&] { return pending; }));
  router.layer(observe_request(std::make_shared<RouteMetrics>(registry)));

  // One below the limit: 49'999 pending reports let the heartbeat through, and 50'000 below refuse
  // it, so the limit itself already sheds.
  pending = 49'999;
  http::Response passed = call(router, request("POST", "/agent/v1/vector/heartbeat"));
  EXPECT_EQ(passed.status, 200);
  EXPECT_TRUE(passed.headers.contains("x-request-id"));
  // Its one permit went back with the answer: the next heartbeat passes.
  EXPECT_EQ(call(router, request("POST", "/agent/v1/vector/heartbeat")).status, 200);

  pending = 50'000;
  http::Response shed = call(router, request("POST", "/agent/v1/vector/heartbeat"));
  EXPECT_EQ(shed.status, 503);
  // The id was made by the observing layer, and the body of the refusal has to carry the same one,
  // so the expected body is built from the header.
  const auto id = shed.headers.get("x-request-id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(shed.body,
            R"({"type":"about:blank","title":"Service Unavailable","status":503,"code":"overloaded","detail":"try again later","request_id":")" +
                std::string(*id) + R"("})");
  // Five seconds here, while a refusal by the listener asks for one.
  EXPECT_EQ(shed.headers.get("retry-after"), "5");
  // A path that is no heartbeat, even one byte longer, is never shed.
  EXPECT_EQ(call(router, request("POST", "/agent/v1/vector/heartbeat/")).status, 404);

  // Just the check-in answered with 200 is counted, so three calls leave the total at 1. The
  // pending number is still 50'000 at this point, and the counted check-in shows that the limit
  // for heartbeats does not hold it back.
  for (int status : {401, 500, 200}) {
    checkin_status = status;
    call(router, request("POST", std::string(CHECKIN_PATH)));
  }
  const std::string text = registry.render();
  EXPECT_NE(text.find(R"(taldrin_agent_reports_shed_total{kind="vector"} 1)"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(taldrin_agent_reports_total{kind="taldrin-agent"} 1)"), std::string::npos)
      << text;
  // A shed heartbeat is measured like any other answer.
  EXPECT_NE(text.find(R"(status="503")"), std::string::npos) << text;
}

// ------------------------------------------------------------ refusals

TEST(RouterRefusals, PassTheLayersOfTheRouteOrOfTheRouter) {
  http::Router router;
  router.route("POST", "/items/{id}", kOp, answer(http::text_response(200, "handled")));
  // Marks what passed it: refusals included, with what the router set.
  router.layer([](http::Handler next) -> http::Handler {
    // Runs the inner handler first and marks the answer afterwards. An answer without x-seen would
    // therefore be one that went around the layers.
    return [next](http::Request& r) -> asio::awaitable<http::Response> {
      http::Response out = co_await next(r);
      // Three fields parted by single spaces. Empty ones leave their spaces behind, which is why
      // the expected "404  " ends in two.
      out.headers.add("x-seen", std::to_string(r.refused) + " " + r.route + " " + r.allow);
      co_return out;
    };
  });
  // refused_by_listener is 0 for a request that the listener let through; status and seen are what
  // the client gets.
  struct Case {
    std::string method;
    std::string path;
    int refused_by_listener;
    int status;
    std::string seen;
  };
  // The allowed methods are set for the 405 alone. A refusal by the listener keeps its 413 even
  // where no route matches and a 404 would otherwise follow, and where a route does match, its
  // template is still filled in.
  const Case cases[] = {
      {"POST", "/items/1", 0, 200, "0 /items/{id} "},
      {"GET", "/items/1", 0, 405, "405 /items/{id} POST"},
      {"GET", "/nothing", 0, 404, "404  "},
      {"POST", "/items/1", 413, 413, "413 /items/{id} "},
      {"POST", "/nothing", 413, 413, "413  "},
  };
  for (const auto& c : cases) {
    http::Request req = request(c.method, c.path);
    req.refused = c.refused_by_listener;
    http::Response r = call(router, req);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.get("x-seen"), c.seen) << c.method << " " << c.path;
    // An empty body shows that the handler did not run, which matters for the POST to "/items/1"
    // with 413: its route exists and would have answered "handled".
    EXPECT_EQ(r.body, c.status == 200 ? "handled" : "") << c.method << " " << c.path;
  }
}

TEST(RouterRefusals, AMergedRouterAnswersUnmatchedPathsAsTheOneMergedIn) {
  // Makes a router with a single GET route named after the tag and a layer that signs each answer
  // passing it, so x-by tells whose layers an answer went through.
  auto tagged = [](std::string tag) {
    http::Router r;
    r.route("GET", "/" + tag, kOp, answer(http::Response{}));
    r.layer([tag](http::Handler next) -> http::Handler {
      return [next, tag](http::Request& req) -> asio::awaitable<http::Response> {
        http::Response out = co_await next(req);
        out.headers.add("x-by", tag);
        co_return out;
      };
    });
    return r;
  };
  http::Router merged = merge_apps(tagged("agent"), tagged("management"));
  // No route matches, so the choice is the merge's own: the layers of the second argument apply.
  // The two POSTs below hit paths that have just a GET route, and those refusals go through the
  // layers of the router that brought the path.
  EXPECT_EQ(call(merged, request("GET", "/nothing")).headers.get("x-by"), "management");
  EXPECT_EQ(call(merged, request("POST", "/agent")).headers.get("x-by"), "agent");
  EXPECT_EQ(call(merged, request("POST", "/management")).headers.get("x-by"), "management");

  // A router's own fallback answers its unmatched paths whatever is merged in.
  http::Router with_fallback;
  // Set before the merge, so the last check shows that merging does not replace it with the
  // unmatched answer of the router that comes in.
  with_fallback.fallback(answer(http::text_response(200, "fallback")));
  with_fallback.merge(tagged("other"));
  EXPECT_EQ(call(with_fallback, request("GET", "/nothing")).body, "fallback");
}

}  // namespace
}  // namespace td::api::app
