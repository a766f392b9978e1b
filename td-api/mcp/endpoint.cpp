/*
 * Answers POST /mcp in two stages. handle_mcp_message runs on the blocking pool and checks
 * headers, caller, tenant settings and body size before it parses the message; it answers each
 * method itself except tools/call, for which it hands back a ToolCall. run_tool_call then goes on
 * as a coroutine: it reserves a place in the ToolCallPool that all requests of the route share,
 * runs the tool over an in-process transport to the management router and wraps the outcome as
 * JSON-RPC. The router must already be in the request's extensions. The count of waiting calls is
 * one atomic for the whole process.
 */
#include "td-api/mcp/endpoint.hpp"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "td-api/auth/checks.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/mcp/call.hpp"
#include "td-api/mcp/inproc.hpp"
#include "td-api/mcp/inproc_calls.hpp"
#include "td-api/mcp/jsonrpc.hpp"
#include "td-api/mcp/oauth.hpp"
#include "td-api/mcp/prompts.hpp"
#include "td-api/mcp/tools.hpp"
#include "td-api/mcp/url.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/json_write.hpp"

namespace td::api::mcp {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using core::Uuid;

// Sent to the client in the initialize result, with the tenant's addendum after it when there is
// one. Tool names and commands are written out by hand here, so renaming a tool means editing this
// text too.
constexpr std::string_view INSTRUCTIONS =
    "Taldrin manages the configuration of Telegraf, Elastic Agent, Vector, Logstash and Alloy "
    "fleets as a spec: TOML files of layers, templates, routes and policies, merged by precedence "
    "per host and delivered to each agent.\n"
    "\n"
    "- You act as the signed-in user, with that user's roles in the user's tenant. A 403 answer "
    "means a role is missing: say so, do not work around it.\n"
    "- Read with `taldrin_read`, for example `hosts`, `agents`, `agent show HOST`, "
    "`render HOST`, `explain HOST KEY`, `changeset list`.\n"
    "- Change the spec only through a draft change set: `spec_read`/`spec_list`, then "
    "`spec_write` (it returns the change set number), then `taldrin_read` with `change_set` for "
    "`validate`, `diff`, `render HOST` and `impact`, and `taldrin_stage` with "
    "`changeset submit -m MSG` to submit it for review. Review, merge, rollouts, pins, secrets "
    "and agent changes are done by people in Taldrin; never claim to have done them.\n"
    "- The prompts carry guidance per topic (layering, Elastic Agent, Logstash, Telegraf, Vector, "
    "change sets, tests, troubleshooting); in them `td CMD` is a command of these tools.\n"
    "- Verify before claiming: run the command and read its output.";

// Text as a header value may carry it: tab and 0x20 to 0x7E.
bool header_text(std::string_view value) {
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative; as unsigned it is 195 and fails
    // the upper bound.
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

http::Response problem(const ApiError& error, const http::Request& request) {
  return server::api_error_response(error, request);
}

// The answer for a missing bearer token and for a 401 from the tenant context alike. The header
// tells an MCP client where to find the metadata from which it can start its sign-in.
http::Response unauthorized_mcp_response(const state::AppState& state,
                                         const http::Request& request) {
  http::Response response = problem(auth::unauthenticated_error(), request);
  const std::string value = "Bearer resource_metadata=\"" +
                            public_base_url(state.config.server.public_url) +
                            "/.well-known/oauth-protected-resource/mcp\"";
  // The value holds the configured public URL. A control character in it, such as a line break,
  // would break the header, so the 401 then goes out without the header instead of failing. Bytes
  // from 0x80 up pass here, while header_text refuses them.
  bool valid = true;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) valid = false;
  }
  if (valid) response.headers.set("www-authenticate", value);
  return response;
}

// The status speaks for the HTTP exchange, not for the call: a JSON-RPC error for a message that
// could be read still goes out with 200, and 400 is kept for a body that was no message.
http::Response json_answer(int status, const json::value& value) {
  return http::json_response(status, core::to_json_text(value));
}

// The result of a ping has to be an object; a default json::value would be written as null.
json::value empty_object() { return json::object(); }

// The management router that the route's layer put into the request.
const InprocRouter* management_router(const http::Request& request) {
  const auto* inproc = request.extensions.get<InprocRouter>();
  // Null both when the extension is absent and when it holds no router, so callers need one check.
  // The pointer leads into the request and is good no longer than the request's extension.
  return inproc != nullptr && inproc->router ? inproc : nullptr;
}

// A tools/call that passed the checks: run off the blocking pool.
struct ToolCall {
  json::value id;
  std::string name;
  json::value arguments;
  // Stays the default Uuid when the caller's context names neither an MCP call nor an assistant
  // chat.
  Uuid mcp_call;
  // Whose call it is: the calls that may run at once are shared out by
  // tenant and caller.
  WorkFlow flow;
};

using McpOutcome = std::variant<http::Response, ToolCall>;

// Both state parameters are the same object: the reference is for reading, the shared pointer for
// build_tenant_context. The order of the checks matters: each one returns at once, so a refused
// caller gets the refusal and never an answer about the message.
McpOutcome handle_mcp_message(state::AppState& state, const std::shared_ptr<state::AppState>& shared,
                              http::Request& request) {
  if (auto origin = request.headers.get("origin"); origin && header_text(*origin)) {
    if (!origin_matches_public_url(*origin, state.config.server.public_url))
      return problem(make_api_error(403, "authz.denied", "Origin is not this server"), request);
  }
  if (auto version = request.headers.get("mcp-protocol-version");
      version && header_text(*version)) {
    // The comparison is exact, with no notion of newer or older: a version that is not in the list
    // gets 400. A request without the header goes on, as a client has nothing negotiated yet when
    // it sends initialize.
    bool known = false;
    for (auto supported : MCP_PROTOCOL_VERSIONS) known = known || *version == supported;
    if (!known)
      return problem(make_api_error_with_detail(
                         400, "mcp.protocol_version",
                         "unsupported MCP-Protocol-Version " + std::string(*version)),
                     request);
  }
  // Comes before the tenant context is built, so a request that carries some other kind of
  // credential is refused here.
  if (!auth::read_bearer_token(request.headers)) return unauthorized_mcp_response(state, request);
  auto auth = auth::build_tenant_context(request, shared, true);
  if (!auth) {
    // A 401 needs the header that tells the client how to sign in; other errors keep their own
    // status as plain problem documents.
    if (auth.error().status == 401) return unauthorized_mcp_response(state, request);
    return problem(auth.error(), request);
  }
  auto allowed = auth::check_authz_allowed(*auth, auth::Action::tenant_read,
                                           authz::AuthzResource::tenant_data());
  // Two separate outcomes: the outer one is that the check itself failed, the inner one that it
  // ran and the answer is no.
  if (!allowed) return problem(allowed.error(), request);
  if (!*allowed) return problem(make_api_error(403, "authz.denied", "no role in this tenant"), request);
  auto settings = tenant_assistant_settings(state, auth->tenant_id());
  if (!settings) return problem(settings.error(), request);
  if (!settings->mcp)
    return problem(make_api_error(403, "mcp.disabled",
                                  "MCP clients are off in this tenant (the assistant Settings' mcp)"),
                   request);
  if (!management_router(request))
    return problem(make_internal_error("MCP endpoint without the management router"), request);
  // A body of exactly 4194304 bytes passes and one byte more is refused, before the JSON reader
  // sees it.
  if (request.body.size() > MCP_BODY_LIMIT)
    return problem(make_api_error(400, "invalid_body", "body too large"), request);

  const RpcMessage message = read_rpc_message(request.body);
  // No id could be taken from such a body, and JSON-RPC wants a null id in that case.
  if (const auto* refusal = std::get_if<RpcRefusal>(&message))
    return json_answer(400, jsonrpc_error_response(nullptr, refusal->code, refusal->message));
  // A notification has no id to answer to, so it gets an empty 202. Its method is not looked at: a
  // notification changes nothing here.
  if (std::holds_alternative<RpcNotification>(message)) {
    http::Response accepted;
    accepted.status = 202;
    return accepted;
  }
  // Throws if the message is of another kind, so the two branches above must return. A new
  // alternative in RpcMessage needs its own branch before this line.
  const auto& call = std::get<RpcCall>(message);
  // Gives an empty string when params is no object, or the name is missing or not a string. The
  // lookup of the tool or prompt then deals with it like a name it does not know.
  const auto name_param = [&]() -> std::string {
    if (const auto* params = call.params.if_object())
      if (const auto* name = params->if_contains("name"); name && name->is_string())
        return std::string(name->get_string());
    return "";
  };
  if (call.method == "ping") return json_answer(200, jsonrpc_result(call.id, empty_object()));
  if (call.method == "initialize")
    return json_answer(200, jsonrpc_result(call.id, build_mcp_initialize_result(
                                                        call.params, state.version,
                                                        state.config.server.public_url,
                                                        settings->prompt_addendum)));
  if (call.method == "tools/list")
    return json_answer(200, jsonrpc_result(call.id, describe_mcp_tools()));
  if (call.method == "tools/call") {
    // Filled by position, so the order of ToolCall's members counts. Arguments start as an empty
    // object: params of {"name": "x"} run the tool with {}, while arguments given as null or as an
    // array are passed on as they are.
    ToolCall tool{call.id, name_param(), json::object(), Uuid{},
                  {auth->tenant_id().to_string(), auth->principal.id().to_string()}};
    if (const auto* params = call.params.if_object())
      if (const auto* arguments = params->if_contains("arguments")) tool.arguments = *arguments;
    // An MCP call takes precedence over an assistant chat when the context has both.
    if (auth->mcp_call) {
      tool.mcp_call = auth->mcp_call->id;
    } else if (auth->assistant_chat) {
      tool.mcp_call = *auth->assistant_chat;
    }
    // Returned without being run, so this blocking thread is free again while the call waits for
    // its place.
    return tool;
  }
  if (call.method == "prompts/list")
    return json_answer(200, jsonrpc_result(call.id, list_mcp_prompts()));
  if (call.method == "prompts/get") {
    auto prompt = get_mcp_prompt(name_param());
    if (!prompt)
      return json_answer(200, jsonrpc_error_response(call.id, INVALID_PARAMS, "unknown prompt"));
    return json_answer(200, jsonrpc_result(call.id, std::move(*prompt)));
  }
  return json_answer(200, jsonrpc_error_response(call.id, METHOD_NOT_FOUND,
                                                 "method not found: " + call.method));
}

// Of the codes JSON-RPC leaves to servers: too much is running now.
constexpr std::int64_t SERVER_BUSY = -32000;

// The longest wait of a tool call for one of the calls that may run.
constexpr std::chrono::seconds TOOL_CALL_WAIT{10};

// Tool calls of this process waiting for one of the calls that may run.
std::atomic<std::size_t> calls_waiting{0};

// Counts in a destructor so that the number also falls when the wait throws or its coroutine is
// destroyed. A copy would subtract twice for one addition, hence no copying.
struct CountedWait {
  CountedWait() { ++calls_waiting; }
  ~CountedWait() { --calls_waiting; }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
};

// A call that found none of the tool calls that may run at once free
// within its wait.
json::value busy_answer(const json::value& id, std::size_t limit) {
  return jsonrpc_error_response(
      id, SERVER_BUSY,
      fmt::format("busy: this server runs at most {} tool calls at once, shared out among "
                  "tenants and their callers, and none is free for this call; try again shortly",
                  limit));
}

// The call is taken by reference: GCC 12 destroys by-value coroutine
// arguments of a co_await expression twice.
asio::awaitable<http::Response> run_tool_call(const std::shared_ptr<state::AppState>& state,
                                              ToolCallPool& calls, http::Request& request,
                                              ToolCall& call) {
  // Looked up again because the ToolCall does not carry the router. The coroutine holds references
  // to its arguments, so the caller must keep request and call alive until it has finished.
  const InprocRouter* inproc = management_router(request);
  if (inproc == nullptr)
    co_return problem(make_internal_error("MCP endpoint without the management router"), request);
  // A call that finds every slot taken waits in turn for the next one
  // given back: of the tenant that runs fewest, then its caller that runs
  // fewest.
  std::optional<Permits::Permit> slot;
  {
    // The inner block ends the count as soon as the wait is over, with a place or without, so
    // calls that are running are not counted as waiting.
    const CountedWait counted;
    slot = co_await calls.reserve(call.flow, TOOL_CALL_WAIT);
  }
  if (!slot) co_return json_answer(200, busy_answer(call.id, calls.limit()));
  // Kept out of the argument list: GCC 12 mishandles temporaries of a
  // co_await there.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The tool's own API requests go through this transport to the management router, with the
  // headers picked from this request, so they meet that router's checks. It is shared because both
  // the work and the pool hold it.
  auto transport = std::make_shared<McpInprocTransport>(
      executor, inproc->router,
      public_base_url(state->config.server.public_url), copy_forwarded_headers(request.headers),
      call.mcp_call, request.peer);
  std::optional<json::value> result;
  // Refers to result and call in this coroutine's frame, so the pool's run must not resume this
  // coroutine while the work may still be running.
  auto work = [&result, transport, &call] {
    result = call_mcp_tool(transport, call.name, call.arguments);
  };
  // The place is moved into the run and belongs to it from here on; slot must not be used
  // afterwards.
  co_await calls.run(std::move(*slot), transport, std::move(work));
  // Still empty means that no tool has this name. A tool that ran and failed has a result, and
  // goes out below as a success of the JSON-RPC call.
  if (!result)
    co_return json_answer(200, jsonrpc_error_response(call.id, INVALID_PARAMS, "unknown tool " + call.name));
  co_return json_answer(200, jsonrpc_result(call.id, std::move(*result)));
}

}  // namespace

// A snapshot: calls may join or leave before the caller uses the number.
std::size_t mcp_tool_calls_waiting() { return calls_waiting.load(); }

bool origin_matches_public_url(std::string_view origin, std::string_view public_url) {
  return same_origin(origin, public_url);
}

json::value build_mcp_initialize_result(const json::value& params, std::string_view version,
                                        std::string_view public_url,
                                        const std::optional<std::string>& addendum) {
  // Starts at the newest version and changes only when the client asks for one in the list. Params
  // that are no object, a version that is no string and an unknown version all leave the newest,
  // and the client decides whether it can go on with that.
  std::string negotiated(MCP_PROTOCOL_VERSIONS[0]);
  if (const auto* object = params.if_object())
    if (const auto* asked = object->if_contains("protocolVersion"); asked && asked->is_string())
      for (auto supported : MCP_PROTOCOL_VERSIONS)
        if (asked->get_string() == supported) negotiated = std::string(supported);
  json::object listless;
  // Tells clients not to expect notices of changed lists; the endpoint gives one answer per
  // request and has no channel to send them on.
  listless["listChanged"] = false;
  json::object capabilities;
  capabilities["tools"] = listless;
  capabilities["prompts"] = listless;
  json::object info;
  info["name"] = "taldrin";
  info["title"] = "Taldrin";
  info["version"] = version;
  info["websiteUrl"] = public_url;
  std::string instructions(INSTRUCTIONS);
  if (addendum) instructions += "\n\n" + *addendum;
  json::object out;
  out["protocolVersion"] = negotiated;
  out["capabilities"] = std::move(capabilities);
  out["serverInfo"] = std::move(info);
  out["instructions"] = std::move(instructions);
  return out;
}

// The limit on tool calls belongs to the router made here: the handler keeps the pool alive and
// all its requests share it. A second router would have a limit of its own, and both together
// could ask for more than the database pool has.
http::Router mcp_endpoint_routes(std::shared_ptr<state::AppState> state) {
  using namespace openapi;
  http::Router router;
  // As many tool calls at once as the database pool has connections: each
  // one's in-process requests need them.
  auto calls = std::make_shared<ToolCallPool>(state->db.pool.settings().max_size);
  // A body that is no JSON-RPC message is refused with a JSON-RPC error
  // object; the header and size refusals are problem documents.
  Response refused = problem_response(
      "Not one JSON-RPC message, or an unsupported `MCP-Protocol-Version`.\nNot one JSON-RPC "
      "message: a JSON-RPC error object;\n`mcp.protocol_version`: an unsupported "
      "`MCP-Protocol-Version`;\n`invalid_body`: a body larger than the endpoint takes.");
  refused.content.set("application/json", Content{schema_ref("AnyObject")});
  RequestBody message = json_body("AnyObject");
  message.description = "A JSON-RPC request or notification.";
  router.route(
      "POST", "/mcp",
      {.id = "mcpMessage",
       .summary = "The MCP endpoint (Streamable HTTP, docs/mcp.md): one JSON-RPC message per "
                  "request.",
       .request_body = std::move(message),
       .responses = {{"200", response_with("The JSON-RPC response.", "application/json",
                                           schema_ref("AnyObject"))},
                     {"202", bare_response("A notification or response was accepted.")},
                     {"400", std::move(refused)},
                     {"401", response_ref(unauthorized_response().first)},
                     {"403", response_ref(forbidden_response().first)}},
       // The bearer credential is the only one taken here: an MCP client's
       // access token, or an API token.
       .security = std::vector<SecurityRequirement>{SecurityRequirement{{"mcpAccessBearer", {}}},
                                                    SecurityRequirement{{"apiTokenBearer", {}}}}},
      "mcp",
      [](NamedSchemas& out) {
        // The name must match the schema_ref("AnyObject") uses above, which point to this entry.
        out.emplace_back("AnyObject", typed(Type::object));
        add_problem_schemas(out);
      },
      [state, calls](http::Request& request) -> asio::awaitable<http::Response> {
        // Capturing by reference holds because this coroutine stays suspended, with its frame and
        // the request intact, until the blocking work has returned.
        McpOutcome outcome = co_await state::run_blocking(
            *state->blocking, [&] { return handle_mcp_message(*state, state, request); });
        // Points into outcome, which therefore has to stay in this frame, unmoved, until
        // run_tool_call has finished.
        if (auto* call = std::get_if<ToolCall>(&outcome)) {
          http::Response answer = co_await run_tool_call(state, *calls, request, *call);
          co_return answer;
        }
        co_return std::move(std::get<http::Response>(outcome));
      });
  return router;
}

}  // namespace td::api::mcp
