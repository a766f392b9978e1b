// The handler call: the context step first, then the head extractors in
// declaration order, the body last; the first refusal answers and nothing
// after it runs. Driven through a router with the plain-error layer, as
// the management routes are.

#include "td-api/common/handler_call.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/server/layers.hpp"
#include "td-core/api/page.hpp"
#include "td-core/json_read.hpp"
#include "testing/unit_app_state.hpp"

namespace td::api::common {
namespace {

namespace asio = boost::asio;

// What ran, in order.
std::vector<std::string> trace;

// Stands in for the tenant context: "Bearer good" passes.
struct Caller {
  std::string name;
};
asio::awaitable<td::Result<Caller, ApiError>> caller_step(http::Request& request) {
  // Recorded before the credentials are looked at, so a refused caller still leaves "context" in
  // the trace.
  trace.push_back("context");
  if (request.headers.get("authorization") != "Bearer good")
    co_return std::unexpected(
        make_api_error(401, "auth.unauthenticated", "missing or invalid credentials"));
  co_return Caller{"alice"};
}

// An extractor that records that it ran and may refuse.
template <FixedName Name, bool Body = false>
struct Spy {
  // Only declares the spy as a body reader for the order check at compile time; extract does not
  // touch the body.
  static constexpr bool reads_body = Body;
  std::string value;

  static td::Result<Spy, ApiError> extract(const http::Request& request) {
    // Recorded before the refusal below, so a spy that refuses is itself the last entry of the
    // trace.
    trace.emplace_back(Name.view());
    // The request chooses which spy refuses by naming it in x-refuse; without that header they all
    // pass.
    if (request.headers.get("x-refuse") == Name.view())
      return std::unexpected(make_api_error(400, "spy", std::string(Name.view()) + " refused"));
    return Spy{std::string(Name.view())};
  }
};

struct Note {
  std::string text;
  // `text` is a required member, which is why an empty body is answered with "missing field
  // `text`".
  static constexpr auto describe() {
    return core::record<Note>("Note", {.strict = true}, core::field("text", &Note::text));
  }
};

const http::Operation kOp{.id = "test", .tags = {"test"}};

// Runs one request to its end on the calling thread. co_spawn only queues the coroutine and
// io.run() executes it, so get() must come after run(): before it, the call would wait for work
// that nobody drives. The coroutine refers to `request` and `router`, and both outlive it because
// the function returns only after the answer is there. An exception from the router comes out of
// get().
http::Response call(const http::Router& router, http::Request request) {
  asio::io_context io;
  auto done = asio::co_spawn(
      io, [&]() -> asio::awaitable<http::Response> { co_return co_await router.handle(request); },
      asio::use_future);
  io.run();
  return done.get();
}

http::Request request(std::string method, std::string target, std::string body = {},
                      bool authenticated = true) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // Splits the target the way a parsed request has it: "/pages?limit=x" gives the path "/pages"
  // and the query "limit=x". Without a question mark, q is npos and substr takes the whole target
  // as the path.
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  // A fixed id, so that the problem document in the last router test can be compared in full.
  r.request_id = "rid";
  if (authenticated) r.headers.add("authorization", "Bearer good");
  return r;
}

// The problem's code and detail, or the status and body of any other answer.
std::string summary(const http::Response& response) {
  if (response.headers.get("content-type") == "application/problem+json") {
    auto problem = core::read_json(response.body);
    EXPECT_TRUE(problem.has_value());
    const auto& o = problem->as_object();
    return std::to_string(response.status) + " " + std::string(o.at("code").as_string()) + " " +
           std::string(o.at("detail").as_string());
  }
  return std::to_string(response.status) + " " + response.body;
}

using Id = PathParam<"id", core::Uuid>;
using First = Spy<"first">;
using Second = Spy<"second">;
using BodySpy = Spy<"body", true>;

// The three routes differ in their last extractor: a JSON body, a spy declared as a body reader,
// and a query record. Together they cover what may stand at the end of a handler's parameters.
http::Router routes() {
  http::Router router;
  router.route(
      "POST", "/things/{id}/notes", kOp,
      handler_call<Id, First, Second, JsonBody<Note>>(
          caller_step,
          [](Caller caller, Id id, First, Second,
             JsonBody<Note> note) -> asio::awaitable<HandlerAnswer> {
            trace.push_back("handler");
            // Gives a test a way to reach the handler and still get an error, which handler_call
            // answers as a problem document just like a refused step.
            if (note.value.text == "fail")
              co_return std::unexpected(make_api_error(409, "conflict", "the handler refused"));
            co_return http::text_response(
                201, caller.name + " " + id.value.to_string() + " " + note.value.text);
          }));
  router.route("PUT", "/spied/{id}", kOp,
               handler_call<Id, First, BodySpy>(
                   caller_step, [](Caller, Id, First, BodySpy) -> asio::awaitable<HandlerAnswer> {
                     trace.push_back("handler");
                     co_return http::text_response(200, "ok");
                   }));
  router.route("GET", "/pages", kOp,
               handler_call<First, QueryParams<core::api::PageQuery>>(
                   caller_step,
                   [](Caller, First,
                      QueryParams<core::api::PageQuery> page) -> asio::awaitable<HandlerAnswer> {
                     trace.push_back("handler");
                     // Answers with the page size computed from the record, not with the raw
                     // parameter: limit=5000 comes back as 1000. The unknown parameter other=1 in
                     // the same request is not refused.
                     co_return http::text_response(
                         200, std::to_string(core::api::page_size(page.value)));
                   }));
  router.layer(server::problem_for_plain_errors());
  return router;
}

constexpr std::string_view kId = "0190a5b2-7c3d-7e4f-8a1b-2c3d4e5f6a7b";

TEST(HandlerCall, RunsTheStepsInOrderAndStopsAtTheFirstRefusal) {
  // 20 << 20 is 20,971,520 blanks. Both cases that send it are refused before the body step, so
  // their answers mention neither its size nor its content.
  const std::string oversized(20 << 20, ' ');
  const std::string path = "/spied/" + std::string(kId);
  struct Case {
    std::string name;
    http::Request request;
    std::string answer;
    std::vector<std::string> ran;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"all pass", request("PUT", path, "{}"), "200 ok", {"context", "first", "body", "handler"}});
  cases.push_back({"no credentials and a huge body: the context answers",
                   request("PUT", path, oversized, false),
                   "401 auth.unauthenticated missing or invalid credentials",
                   {"context"}});
  // Id is the first extractor and leaves no entry in the trace. Its refusal keeps both spies from
  // running, so "context" stands alone although the caller was accepted.
  cases.push_back({"a path that does not read: the framework's rejection, no body read",
                   request("PUT", "/spied/not-a-uuid", oversized),
                   "400 invalid_request Invalid URL: cannot read `id`: invalid value: string "
                   "\"not-a-uuid\", expected a formatted UUID string",
                   {"context"}});
  Case refused{"a head extractor refuses",
               request("PUT", path, "{}"),
               "400 spy first refused",
               {"context", "first"}};
  // The header is added after the request is built, which is why this case is a named object. The
  // first spy refuses, and the body spy is skipped because a refusal is already held.
  refused.request.headers.add("x-refuse", "first");
  cases.push_back(refused);
  Case body{"the body refuses",
            request("PUT", path, "{}"),
            "400 spy body refused",
            {"context", "first", "body"}};
  // The body spy is the last step, so everything before the handler appears in the trace and only
  // the handler is missing.
  body.request.headers.add("x-refuse", "body");
  cases.push_back(body);

  const http::Router router = routes();
  for (auto& c : cases) {
    // The trace is shared by the whole program, so entries of the case before would otherwise be
    // counted here.
    trace.clear();
    http::Response answer = call(router, c.request);
    EXPECT_EQ(summary(answer), c.answer) << c.name;
    EXPECT_EQ(trace, c.ran) << c.name;
  }
}

TEST(HandlerCall, GivesTheHandlerWhatTheStepsRead) {
  const http::Router router = routes();
  const std::string path = "/things/" + std::string(kId) + "/notes";
  struct Case {
    std::string name;
    http::Request request;
    std::string answer;
  };
  // The requests are authenticated by default, so these answers come from the steps after the
  // context. A body of BODY_LIMIT + 1 blanks is one byte too long and is not JSON either; the 413
  // shows that the size is judged before the content.
  const std::vector<Case> cases = {
      {"read", request("POST", path, R"({"text":"hello"})"),
       "201 alice " + std::string(kId) + " hello"},
      {"the handler's own error", request("POST", path, R"({"text":"fail"})"),
       "409 conflict the handler refused"},
      {"a body of the wrong shape", request("POST", path, R"({"text":1})"),
       "400 invalid_body text: invalid type: integer `1`, expected a string"},
      {"a body over the limit once authenticated",
       request("POST", path, std::string(BODY_LIMIT + 1, ' ')), "413 too_large body too large"},
      {"an empty body for a record with a required member", request("POST", path, ""),
       "400 invalid_body missing field `text`"},
      {"a query record last", request("GET", "/pages?limit=5000&other=1"), "200 1000"},
      {"a query record that does not read", request("GET", "/pages?limit=x"),
       "400 invalid_query Failed to deserialize query string: limit: invalid digit found in "
       "string"},
  };
  for (const auto& c : cases) {
    http::Response answer = call(router, c.request);
    EXPECT_EQ(summary(answer), c.answer) << c.name;
  }
}

TEST(HandlerCall, RefusalsAreProblemDocumentsWithTheRequestId) {
  const http::Router router = routes();
  http::Response answer =
      call(router, request("POST", "/things/" + std::string(kId) + "/notes", "{", true));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.headers.get("content-type"), "application/problem+json");
  // Compared as text, so the order of the members is fixed as well. The body "{" ends inside an
  // object after one character, hence column 1, and "rid" is the id that request() set.
  EXPECT_EQ(answer.body,
            R"({"type":"about:blank","title":"Bad Request","status":400,"code":"invalid_json",)"
            R"("detail":"EOF while parsing an object at line 1 column 1","request_id":"rid"})");
}

// The last extractor is not examined, so an empty list and a lone body reader both pass. The
// failing orders are checked on the function itself, because handler_call would not compile with
// them.
static_assert(handler_detail::body_read_last<>());
static_assert(handler_detail::body_read_last<First, Second, BodySpy>());
static_assert(handler_detail::body_read_last<BodySpy>());
static_assert(!handler_detail::body_read_last<BodySpy, First>());
// Two body readers fail as well: the first one is not in last place, whatever follows it.
static_assert(!handler_detail::body_read_last<JsonBody<Note>, RawJsonBody>());

// A context the layer already resolved is the one the handler gets.
TEST(CachedContext, IsTheContextStepOfAHandlerCall) {
  boost::asio::io_context io;
  const auto state = td::testing::unit_test_state();
  // Without extractors the handler gets the context alone, so the answer depends on nothing but
  // the context step.
  http::Handler handler =
      handler_call<>(auth::tenant_context_step(state),
                     [](auth::TenantAuth auth) -> boost::asio::awaitable<HandlerAnswer> {
                       co_return http::json_response(200, "\"" + auth.request_id + "\"");
                     });
  http::Request r;
  auth::TenantAuth stored;
  stored.state = state;
  stored.request_id = "from-the-layer";
  // The request carries no credentials, so the id in the answer shows that the step took this
  // stored context. It has to be in the extensions before the handler is called.
  r.extensions.insert(stored);
  // The coroutine keeps using `r` and the state inside `handler` while it runs, so both must stay
  // alive until io.run() returns.
  auto answer = boost::asio::co_spawn(io, handler(r), boost::asio::use_future);
  io.run();
  EXPECT_EQ(answer.get().body, "\"from-the-layer\"");
}

}  // namespace
}  // namespace td::api::common
