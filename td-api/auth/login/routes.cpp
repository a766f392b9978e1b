/*
 * Builds the router for the sign-in, logout and session-choice endpoints, pairing each route's
 * OpenAPI description with a coroutine that serves it. A handler first reads the query or body
 * where it has one and answers a failure there at once, then runs the matching function of the
 * shared login service on other threads and turns its result into a response. Local database work
 * goes to the blocking pool, while sign-ins that may wait on an identity provider or a directory
 * use the outside-call threads. The directory sign-in is split in two stages with a timed wait
 * between them.
 */
#include "td-api/auth/login/routes.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/auth/login/directory.hpp"
#include "td-api/auth/login/oidc_login.hpp"
#include "td-api/auth/login/service.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/run_outside.hpp"
#include "td-core/record/core.hpp"

namespace td::api::auth::login {

namespace {

namespace asio = boost::asio;
using namespace openapi;
using Service = std::shared_ptr<LoginService>;

// One empty requirement in the list means, in OpenAPI, that a call without credentials is
// accepted.
std::vector<SecurityRequirement> no_credentials() { return {SecurityRequirement{}}; }

// Describes an answer without a body; the redirects use it as well as the 204 answers.
Response no_content(std::string description) {
  return Response{.description = std::move(description)};
}

ObjectSchema boolean_with(std::string description) {
  ObjectSchema schema = typed(Type::boolean);
  schema.description = std::move(description);
  return schema;
}

// The name given here is the one schema_ref("TenantRef") looks for, so renaming either side alone
// leaves a dangling reference. The same goes for the other named schemas in these functions.
void tenant_ref_schema(NamedSchemas& out) {
  ObjectSchema tenant;
  tenant.properties.set("id", typed(Type::string, "uuid"));
  tenant.properties.set("slug", typed(Type::string));
  tenant.properties.set("display_name", typed(Type::string));
  tenant.required = {"id", "slug", "display_name"};
  out.emplace_back("TenantRef", std::move(tenant));
}

// The properties repeat by hand what core::to_json writes for the providers. The compiler does not
// connect the two, so a member added to the answer has to be added here as well.
void providers_schemas(NamedSchemas& out) {
  ObjectSchema providers;
  providers.description = "The login methods of this installation.";
  providers.properties.set("oidc", typed(Type::boolean));
  providers.properties.set("local", typed(Type::boolean));
  providers.properties.set(
      "directory", boolean_with("Self-hosted: directory accounts sign in (a directory connection\n"
                                "offers sign-in)."));
  providers.required = {"oidc", "local", "directory"};
  out.emplace_back("AuthProviders", std::move(providers));
}

// Local and directory sign-in take the same body and share this schema, so a change here changes
// the description of both.
void local_login_schemas(NamedSchemas& out) {
  ObjectSchema login;
  login.properties.set("username", typed(Type::string));
  login.properties.set("password", typed(Type::string));
  login.required = {"username", "password"};
  out.emplace_back("LocalLogin", std::move(login));
}

// A sign-in's body and the problem documents of its refusals.
void sign_in_schemas(NamedSchemas& out) {
  local_login_schemas(out);
  add_problem_schemas(out);
}

// Adds the answer of listSessionChoices together with the schemas it refers to, directly or
// through another: TenantChoice, CurrentBinding, TenantRef and ChoiceState.
void choices_schemas(NamedSchemas& out) {
  ObjectSchema choices;
  choices.properties.set(
      "items", ArraySchema{schema_ref("TenantChoice"),
                           "Tenants the caller is an enabled member of, except tenants being "
                           "deleted."});
  choices.properties.set("platform", boolean_with("A platform session is offered."));
  // The allOf around a single reference gives the property a description of its own beside the
  // reference.
  choices.properties.set("current",
                         AllOfSchema{{schema_ref("CurrentBinding")},
                                     "What the session is bound to; empty when nothing."});
  choices.required = {"items", "platform", "current"};
  out.emplace_back("TenantChoices", std::move(choices));

  ObjectSchema state;
  ObjectSchema state_member;
  state_member.properties.set("state", schema_ref("ChoiceState"));
  state_member.required = {"state"};
  // Joins two schemas instead of repeating the tenant's members: a choice must have id, slug and
  // display_name from TenantRef and state from the second part.
  out.emplace_back("TenantChoice", AllOfSchema{{schema_ref("TenantRef"), std::move(state_member)}});

  // Has no required list on purpose of its meaning: a session bound to nothing is described by an
  // empty object, which must stay valid.
  ObjectSchema current;
  current.description = "What the session is bound to now; empty when bound to nothing.";
  current.properties.set("tenant", typed(Type::string, "uuid"));
  current.properties.set("platform", typed(Type::boolean));
  out.emplace_back("CurrentBinding", std::move(current));
  tenant_ref_schema(out);

  // Two values are enough, because tenants being deleted are left out of the items.
  ObjectSchema choice_state = typed(Type::string);
  for (const char* text : {"active", "suspended"}) choice_state.enumeration.emplace_back(text);
  out.emplace_back("ChoiceState", std::move(choice_state));
}

void choose_schemas(NamedSchemas& out) {
  // Neither member is marked as required. That exactly one of them must be asked for is told by
  // the 400 answer of chooseSession and does not follow from this schema.
  ObjectSchema choice;
  ObjectSchema tenant = typed(Type::string, "uuid");
  // Accepts null beside a UUID, so a client may send the member without naming a tenant, for
  // example {"tenant": null, "platform": true}.
  tenant.types.push_back(Type::null);
  choice.properties.set("tenant", std::move(tenant));
  // Read as a boolean that defaults to false: `false` beside a tenant
  // binds the tenant.
  choice.properties.set("platform",
                        with_text(typed(Type::boolean), "`true` asks for a platform session."));
  choice.closed = true;
  out.emplace_back("SessionChoice", std::move(choice));
  add_problem_schemas(out);
}

// For routes whose description refers to no named schema that they would have to add themselves.
void no_schemas(NamedSchemas&) {}
// For a route that takes no body but can answer with a problem document, such as the start of the
// OIDC login.
void problem_schemas(NamedSchemas& out) { add_problem_schemas(out); }

// The common end of the handlers: an error becomes an error response, which is built with the
// request, and a finished response, redirects included, passes through as it is.
http::Response answer(const LoginAnswer& result, const http::Request& request) {
  if (!result) return server::api_error_response(result.error(), request);
  return *result;
}

// Runs work on the blocking pool and answers with its result. The callers' lambdas refer to locals
// of the handler, such as the parsed body, so a handler must await this call and never detach it:
// its frame has to stay alive until the work is done.
template <class F>
asio::awaitable<http::Response> blocking(const Service& service, http::Request& request, F work) {
  // The coroutine is suspended here, so the thread that serves connections is free while the work
  // blocks.
  auto result = co_await state::run_blocking(*service->state->blocking, std::move(work));
  co_return answer(result, request);
}

// Sign-ins that ask an identity provider or a directory wait on the
// outside-call threads; their callers are known only by their address.
core::WorkFlow sign_in_flow(const http::Request& request) {
  // Requests from one address share a flow. When the peer is unknown the address is an empty text,
  // so all such requests fall into one flow together.
  return {"(sign-in)", request.peer ? request.peer->ip.to_string() : std::string()};
}

// The counterpart of blocking() for work that may wait on another server. The flow and the work
// are locals of this frame, which lasts until the await is over; the handler must await it for the
// same reason as there.
template <class F>
asio::awaitable<http::Response> outside(const Service& service, http::Request& request, F work) {
  const core::WorkFlow flow = sign_in_flow(request);
  auto result = co_await state::run_outside(*service->state, flow, work);
  co_return answer(result, request);
}

// A directory sign-in: the attempt, then the same least time for every
// outcome that reached the directories, then its end. GCC 12 warns falsely
// that this coroutine's frame is freed by a mismatched delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Takes the service by value, so the coroutine's frame owns a share of it and does not depend on
// the handler that made the call. The request stays a reference and must outlive the whole
// sign-in, including the wait in the middle.
asio::awaitable<http::Response> directory_login(Service service, http::Request& request) {
  // An unreadable body does not go straight to the error response but through refused_sign_in
  // first, as in the local login, so both password sign-ins treat it alike.
  auto body = common::extract_json_body<LocalLogin>(request);
  if (!body)
    co_return server::api_error_response(refused_sign_in(*service, request, body.error()), request);
  // Handed to start_directory_login by reference and read again for the floor. Its initial value
  // is the clock's epoch: if it were left so, the floor would lie in the past and there would be
  // no wait at all.
  std::chrono::steady_clock::time_point started;
  const core::WorkFlow flow = sign_in_flow(request);
  // A fixed point in time taken before queueing, so the time spent waiting for a thread counts
  // against it.
  const auto deadline = core::FairWorkPool::Clock::now() + state::OUTSIDE_CALL_WAIT;
  // The pool passes a number that this work has no use for. The lambda refers to locals of this
  // coroutine, which stay in place because the call below is awaited.
  auto attempt_start = [&](std::size_t) {
    return start_directory_login(*service, request, *body, started);
  };
  // Calls the pool directly and not through outside(), because this stage yields a DirectoryStart,
  // which is not yet an answer: the coroutine has to look at it before it can go on.
  auto ran = co_await state::run_fair_for(*service->state->outside_calls, flow, deadline,
                                          attempt_start);
  // The pool itself turned the work away, so the directory stage gave no result and there is
  // nothing to even out in time.
  if (!ran) co_return server::api_error_response(state::outside_call_refused(ran.error()), request);
  DirectoryStart start = std::move(*ran);
  // A refusal that comes back as an ApiError is answered without the wait. An outcome whose timing
  // must not show therefore has to be returned as a DirectoryAttempt, even when the sign-in has
  // already failed.
  if (auto* refused = std::get_if<ApiError>(&start))
    co_return server::api_error_response(*refused, request);
  // Every outcome that reached the directories takes the same least
  // time, so that timing tells nothing about the account.
  asio::steady_timer floor(co_await asio::this_coro::executor, started + DIRECTORY_LOGIN_FLOOR);
  // The floor counts from started and not from now, so time already spent is included, and an
  // attempt that took longer passes at once. Waiting on a timer holds no outside-call thread, so
  // slow answers do not use up the pool.
  co_await floor.async_wait(asio::use_awaitable);
  // The ApiError case has returned above, so the variant holds an attempt here; otherwise std::get
  // would throw.
  auto attempt = std::move(std::get<DirectoryAttempt>(start));
  // Queues a second time, in the flow of the same address, since the thread of the first stage was
  // given back before the wait. The lambda moves the attempt out and so can run just once.
  co_return co_await outside(service, request, [&] {
    return finish_directory_login(*service, request, *body, std::move(attempt));
  });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// The handlers share one service through copies of the pointer, which keeps it alive as long as
// they exist. A capture lives in the handler and not in the frame of the coroutine it starts, so
// the router must outlive the requests it is serving.
http::Router login_routes(std::shared_ptr<state::AppState> state) {
  Service service = make_login_service(std::move(state));
  http::Router router;

  router.route("GET", "/api/v1/auth/providers",
               {.id = "listAuthProviders",
                .responses = {{"200", response_with("Configured login methods.", "application/json",
                                                    schema_ref("AuthProviders"))}},
                .security = no_credentials()},
               "auth", providers_schemas,
               [service](http::Request&) -> asio::awaitable<http::Response> {
                 // Does not use blocking(), because the result is a plain value to be written as
                 // JSON and not a LoginAnswer with an error to translate.
                 auto providers = co_await state::run_blocking(
                     *service->state->blocking, [&] { return list_auth_providers(*service); });
                 co_return http::json_response(200, core::to_json(providers));
               });

  // The return_to text promises that an unusable path falls back to the root, so a bad value is no
  // error. Giving the parameter twice is one: the query is then refused with 400.
  router.route(
      "GET", "/api/v1/auth/oidc/login",
      {.id = "oidcLogin",
       .summary = "Start the OIDC login. The redirect URI is "
                  "`<server.public_url>/api/v1/auth/oidc/callback`.",
       .parameters = {{.name = "return_to",
                       .description =
                           "Where `oidcCallback` sends the caller after signing in: a path on "
                           "this server (starting with `/`, not `//`, without backslashes or "
                           "control characters); anything else returns to `/`.",
                       .schema = typed(Type::string)}},
       .responses = {{"302", no_content("Redirect to the identity provider.")},
                     {"404", response_with("`auth.oidc_disabled`: OIDC is not configured.",
                                           "application/problem+json", schema_ref("Problem"))}},
       .security = no_credentials()},
      "auth", problem_schemas,
      [service](http::Request& request) -> asio::awaitable<http::Response> {
        // Read before any thread is asked for, so a malformed query costs no place on the
        // outside-call threads.
        auto query = common::extract_query_params<OidcLoginQuery>(request);
        if (!query) co_return server::api_error_response(query.error(), request);
        // Starting a login may have to fetch the provider's discovery document and keys, so it can
        // wait on the network although it merely answers with a redirect.
        co_return co_await outside(service, request,
                                   [&] { return start_oidc_login(*service, *query); });
      });

  // The caller is a browser coming back from the provider, so refusals are redirects to a page and
  // not problem documents. The codes in the table are what that page receives, and they have to
  // match those that finish_oidc_login sends.
  router.route(
      "GET", "/api/v1/auth/oidc/callback",
      {.id = "oidcCallback",
       .summary = "Every refused callback lands on `/login` with its reason; other errors\n"
                  "(database) stay errors.",
       .parameters = {{.name = "code", .schema = typed(Type::string)},
                      {.name = "state", .schema = typed(Type::string)},
                      {.name = "error",
                       .description =
                           "Set by the identity provider instead of `code` when it refused or\n"
                           "failed; only its presence is used, never its text.",
                       .schema = typed(Type::string)}},
       .responses = {{"302",
                      no_content(
                          "Session established (bound as for `localLogin`); redirect to "
                          "`return_to`, or to `/choose` when the session is bound to nothing "
                          "yet. Without `email_verified: true` in the ID token when a verified "
                          "address is required (service mode, `auth.require_verified_email`): "
                          "no session, redirect to `/verify-email`.\n\n"
                          "Any other refused login opens no session and redirects to "
                          "`/login?error=<code>`; the state is spent either way:\n\n"
                          "|Code|Reason|\n|---|---|\n"
                          "|`oidc_expired`|Unknown or expired `state` (10 min): the sign-in took "
                          "too long or was started in another browser.|\n"
                          "|`oidc_refused`|The identity provider answered with `error` (e.g. "
                          "`access_denied`).|\n"
                          "|`oidc_failed`|No `code`, the code exchange or the ID token's "
                          "validation failed, or OIDC is not configured.|\n"
                          "|`account_disabled`|The user or their membership is disabled, or "
                          "(self-hosted) the user is neither a member of an active installation "
                          "tenant nor a platform admin.|")}},
       .security = no_credentials()},
      "auth", no_schemas, [service](http::Request& request) -> asio::awaitable<http::Response> {
        // A missing code or state passes this step, and finish_oidc_login turns it into a
        // redirect: a good state without a code leads to /login?error=oidc_failed. Just a query
        // that cannot be read ends here as a problem document.
        auto query = common::extract_query_params<OidcCallbackQuery>(request);
        if (!query) co_return server::api_error_response(query.error(), request);
        // Passes the whole request along with the query, because the state has to be compared with
        // the cookie of the browser that sends it.
        co_return co_await outside(service, request,
                                   [&] { return finish_oidc_login(*service, request, *query); });
      });

  // Success is a 204 with a cookie, so a client learns what the session is bound to by asking
  // listSessionChoices.
  router.route(
      "POST", "/api/v1/auth/local/login",
      {.id = "localLogin",
       .request_body = json_body("LocalLogin"),
       .responses = {{"204", no_content("Session cookie set. The session is bound (how-it-works.md "
                                        "§14)\nself-hosted to the installation's tenant for its "
                                        "members, else to\nthe platform for a platform admin; in "
                                        "service mode to the user's\nonly active tenant, "
                                        "otherwise to nothing until\n`POST "
                                        "/api/v1/auth/session`.")},
                     {"401", response_ref(unauthorized_response().first)},
                     {"404", response_with("`auth.local_disabled`: local users are disabled.",
                                           "application/problem+json", schema_ref("Problem"))},
                     {"429", response_ref(login_throttled_response().first)}},
       .security = no_credentials()},
      "auth", sign_in_schemas,
      common::reading_json_body<LocalLogin>(
          [service](http::Request& request) -> asio::awaitable<http::Response> {
            auto body = common::extract_json_body<LocalLogin>(request);
            // The parse error is passed through refused_sign_in, which sees the request as well,
            // before it becomes a response; chooseSession, which is no sign-in, answers such an
            // error directly.
            if (!body)
              co_return server::api_error_response(
                  refused_sign_in(*service, request, body.error()), request);
            // Local accounts need no other server, so this runs on the blocking pool and does not
            // compete with sign-ins that wait on a provider or a directory.
            co_return co_await blocking(service, request,
                                        [&] { return local_login(*service, request, *body); });
          }));

  // The handler is a plain lambda that returns the coroutine of directory_login, which receives
  // its own copy of the service pointer. Body and schemas are those of the local login, so a
  // client can use one form for both.
  router.route(
      "POST", "/api/v1/auth/directory/login",
      {.id = "directoryLogin",
       .summary = "Sign in with a directory account (self-hosted): searched with the "
                  "connection's service account, checked by binding as the user.",
       .request_body = json_body("LocalLogin"),
       .responses = {{"204", no_content("Session cookie set, bound to the installation's tenant; "
                                        "the user's synced teams follow the directory groups.")},
                     {"401", response_ref(unauthorized_response().first)},
                     {"404", response_with("No directory connection offers sign-in.\n"
                                           "`auth.directory_disabled`: no directory offers "
                                           "sign-in.",
                                           "application/problem+json", schema_ref("Problem"))},
                     {"429", response_ref(login_throttled_response().first)}},
       .security = no_credentials()},
      "auth", sign_in_schemas,
      common::reading_json_body<LocalLogin>(
          [service](http::Request& request) { return directory_login(service, request); }));

  router.route("POST", "/api/v1/auth/logout",
               {.id = "logout",
                .responses = {{"204", no_content("Session ended.")}},
                // The cookie names the session to end; without one the
                // answer is the same.
                .security = std::vector<SecurityRequirement>{
                    SecurityRequirement{{"session", {}}}, SecurityRequirement{}}},
               "auth",
               no_schemas, [service](http::Request& request) -> asio::awaitable<http::Response> {
                 // Passes the request itself, since the session to end is named by its cookie and
                 // there is no body or query to read.
                 co_return co_await blocking(service, request,
                                             [&] { return logout(*service, request); });
               });

  // Shows what chooseSession can be asked for. A suspended tenant is listed with its state,
  // although choosing it is refused with tenant.suspended. The method given to session_security
  // has to be the route's own: GET here, POST for chooseSession.
  router.route(
      "GET", "/api/v1/auth/tenants",
      {.id = "listSessionChoices",
       .summary = "The tenants the caller's session can be bound to, and whether a platform "
                  "session is offered.",
       .responses = {{"200",
                      response_with("Choices.", "application/json", schema_ref("TenantChoices"))},
                     {"401", response_ref(unauthorized_response().first)}},
       .security = session_security("GET")},
      "auth", choices_schemas,
      [service](http::Request& request) -> asio::awaitable<http::Response> {
        co_return co_await blocking(service, request,
                                    [&] { return list_session_choices(*service, request); });
      });

  // Replaces the session instead of changing it: the answer carries a new cookie and the old one
  // stops working, so a client must not go on using the previous value.
  router.route(
      "POST", "/api/v1/auth/session",
      {.id = "chooseSession",
       .summary = "Replace the caller's session by a new one bound to a tenant or to the "
                  "platform.",
       .request_body = json_body("SessionChoice"),
       .responses = {{"204", no_content("New session cookie set; the previous session ended.")},
                     {"400", response_with("`invalid_body`: neither or both of `tenant` and "
                                           "`platform`.",
                                           "application/problem+json", schema_ref("Problem"))},
                     {"403", response_with("`tenant.suspended`; `authz.denied`: a platform "
                                           "session asked for by someone who is no platform "
                                           "admin, or in a self-hosted installation.",
                                           "application/problem+json", schema_ref("Problem"))},
                     {"404", response_ref(not_found_response().first)}},
       .security = session_security("POST")},
      "auth", choose_schemas,
      common::reading_json_body<SessionChoice>(
          [service](http::Request& request) -> asio::awaitable<http::Response> {
            auto body = common::extract_json_body<SessionChoice>(request);
            // A body that cannot be read is answered before the service is called, so the caller's
            // present session stays as it was.
            if (!body) co_return server::api_error_response(body.error(), request);
            co_return co_await blocking(service, request,
                                        [&] { return choose_session(*service, request, *body); });
          }));
  return router;
}

}  // namespace td::api::auth::login
