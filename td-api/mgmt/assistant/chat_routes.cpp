/*
 * Ties the assistant's chat endpoints to their handlers and describes each one for the API
 * document. A registration gives the router a method and path, the operation's description, a
 * callback that appends named schemas, and a handler wrapped by tenant_work. On a request, the
 * step built by tenant_step finds the tenant context, and the typed path, query and body
 * parameters are what the chat handler works from. Operations refer to schemas by name only, so a
 * name used in a route has to be one that the route's own callback appends.
 */
#include "td-api/mgmt/assistant/chat_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/mgmt/assistant/chat_handlers.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-core/api/page.hpp"

namespace td::api::mgmt::assistant {

namespace {

using namespace openapi;

using ChatId = PathParam<"id", core::Uuid>;
using Page = QueryParams<core::api::PageQuery>;

std::vector<Parameter> page_parameters() { return page_query_parameters(); }

// Takes and returns the schema by value, so it can wrap a typed(...) call right inside
// properties.set.
ObjectSchema described(ObjectSchema schema, std::string text) {
  schema.description = std::move(text);
  return schema;
}

// The empty type list leaves the value's JSON type open. A payload may then be an object, an
// array, a number, a string or null, and the tests store each of these.
ObjectSchema any_value(std::string text) {
  ObjectSchema schema;
  schema.types = {};
  schema.description = std::move(text);
  return schema;
}

// Shared by ChatRow and ChatRowWrite, so the payload reads the same in the log as in a commit.
constexpr const char* PAYLOAD_TEXT = "One Pi Durable storage write (JSON); opaque to the server.";

// Ends by adding the problem schemas. A callback that finishes with this one, as page_schemas and
// open_schemas do, must not add them a second time.
void summary_schemas(NamedSchemas& out) {
  ObjectSchema summary;
  summary.properties.set("id", typed(Type::string, "uuid"));
  summary.properties.set("title", typed(Type::string));
  summary.properties.set("created_at", typed(Type::string, "date-time"));
  summary.properties.set("updated_at", typed(Type::string, "date-time"));
  summary.properties.set("stored_bytes", typed(Type::integer, "int64"));
  summary.required = {"id", "title", "created_at", "updated_at", "stored_bytes"};
  out.emplace_back("ChatSummary", std::move(summary));
  add_problem_schemas(out);
}

// page_of knows its items only by the name "ChatSummary", so the summary schema has to be added in
// the same callback.
void page_schemas(NamedSchemas& out) {
  out.emplace_back("ChatPage", page_of("ChatSummary"));
  summary_schemas(out);
}

void rename_schemas(NamedSchemas& out) {
  ObjectSchema rename;
  rename.properties.set("title", typed(Type::string));
  rename.required = {"title"};
  // A closed schema allows no members beyond those listed. This matches the handler side, where a
  // body such as {"title":"x","other":1} is answered with 400 invalid_body.
  rename.closed = true;
  out.emplace_back("Rename", std::move(rename));
  summary_schemas(out);
}

// Nothing in OpenIn is required: `{}` opens the chat, and creates it if the id is new. OpenedChat
// embeds a ChatSummary, which is why this callback ends with summary_schemas.
void open_schemas(NamedSchemas& out) {
  ObjectSchema in;
  in.properties.set("create", or_null(Type::boolean));
  in.properties.set("title", or_null(Type::string, std::nullopt,
                                     "Title of a chat this call creates."));
  in.closed = true;
  out.emplace_back("OpenIn", std::move(in));
  ObjectSchema opened;
  opened.properties.set("chat", schema_ref("ChatSummary"));
  opened.properties.set("epoch", typed(Type::integer, "int64"));
  opened.properties.set("last_seq", typed(Type::integer, "int64"));
  // Null until the chat has its first commit. After that it lets a client that lost an answer see
  // whether its last commit was stored, by comparing digests.
  opened.properties.set("last_digest", or_null(Type::string));
  opened.required = {"chat", "epoch", "last_seq"};
  out.emplace_back("OpenedChat", std::move(opened));
  summary_schemas(out);
}

// ChatLog refers to ChatRow by name, so both are added here. `key` is left out of the row's
// required list because rows may be written without one.
void log_schemas(NamedSchemas& out) {
  ObjectSchema log;
  log.properties.set("last_seq", typed(Type::integer, "int64"));
  log.properties.set("items", ArraySchema{schema_ref("ChatRow"), std::nullopt});
  log.properties.set("next_cursor", or_null(Type::string));
  log.required = {"last_seq", "items"};
  out.emplace_back("ChatLog", std::move(log));
  ObjectSchema row;
  row.description = "One row of a chat's log; `payload` is the client's JSON.";
  row.properties.set("key", typed(Type::string));
  row.properties.set("replace", described(typed(Type::boolean), "Requires `key`."));
  row.properties.set("payload", any_value(PAYLOAD_TEXT));
  row.properties.set("seq", typed(Type::integer, "int64"));
  // 32 bits, unlike seq. The log's cursor holds the same range: a pos of 2147483648 is refused as
  // an invalid cursor.
  row.properties.set("pos", typed(Type::integer, "int32"));
  row.required = {"replace", "payload", "seq", "pos"};
  out.emplace_back("ChatRow", std::move(row));
  add_problem_schemas(out);
}

// Describes both directions of a commit: CommitIn with its ChatRowWrite rows going in, and
// Committed coming back. The row schema here is separate from ChatRow, because a client sends no
// seq or pos; a row's pos is its index in the commit's `rows`.
void commit_schemas(NamedSchemas& out) {
  ObjectSchema in;
  in.properties.set("epoch", typed(Type::integer, "int64"));
  in.properties.set("seq", described(typed(Type::integer, "int64"),
                                     "Must be last_seq + 1; a retry with the same seq and digest "
                                     "is accepted again without effect."));
  in.properties.set("digest", typed(Type::string));
  in.properties.set("rows", ArraySchema{schema_ref("ChatRowWrite"), std::nullopt});
  in.properties.set("title", or_null(Type::string, std::nullopt, "Sets the chat's title."));
  in.required = {"epoch", "seq", "digest", "rows"};
  in.closed = true;
  out.emplace_back("CommitIn", std::move(in));
  ObjectSchema row;
  row.properties.set("key", or_null(Type::string));
  row.properties.set("replace", described(typed(Type::boolean), "Requires `key`."));
  row.properties.set("payload", any_value(PAYLOAD_TEXT));
  // Only the payload must be sent. A row without `replace` is appended and reads back with
  // `replace` false.
  row.required = {"payload"};
  row.closed = true;
  out.emplace_back("ChatRowWrite", std::move(row));
  ObjectSchema committed;
  committed.properties.set("seq", typed(Type::integer, "int64"));
  committed.properties.set("updated_at", typed(Type::string, "date-time"));
  committed.required = {"seq", "updated_at"};
  out.emplace_back("Committed", std::move(committed));
  add_problem_schemas(out);
}

Response json_answer(std::string text, std::string_view component) {
  return response_with(std::move(text), "application/json", schema_ref(component));
}

// Pairs the status with a reference to the shared 404 response by its component name, so the
// routes need not repeat its text.
std::pair<std::string, ResponseOrRef> not_found() {
  return {"404", response_ref(not_found_response().first)};
}
// Kept apart from 404 so that owners can tell a chat they deleted from an id that never existed.
// Other users get 404 for the same chat.
std::pair<std::string, ResponseOrRef> deleted() {
  return {"410", response_ref(chat_deleted_response().first)};
}

// Chat routes require no action of their own: any caller the tenant
// admits may use them, on their own chats only.
auto tenant_step(std::shared_ptr<state::AppState> state) {
  // The closure holds its own shared_ptr, so the state lives at least as long as the route that
  // uses it.
  return [state = std::move(state)](http::Request& request) {
    return auth::extract_tenant_context_cached(request, state);
  };
}

}  // namespace

// The template arguments of tenant_work name what is read from the request: ChatId from the path,
// Page from the query and JsonBody from the body. When a route gains a new body or answer type,
// the operation, the schema callback and these arguments have to change together.
void add_chat_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  // There is no id in the path, so neither 404 nor 410 applies. A caller without chats gets an
  // empty page.
  router.route(
      "GET", "/api/v1/assistant/chats",
      {.id = "listChats",
       .parameters = page_parameters(),
       .responses = {{"200", json_answer("The caller's chats (metadata only).", "ChatPage")}}},
      "assistant", page_schemas, tenant_work<Page>(tenant_step(state), list_chats));

  router.route("GET", "/api/v1/assistant/chats/{id}",
               {.id = "getChat",
                .parameters = {id_parameter()},
                .responses = {{"200", json_answer("Chat metadata.", "ChatSummary")},
                              not_found(),
                              deleted()}},
               "assistant", summary_schemas, tenant_work<ChatId>(tenant_step(state), get_chat));

  router.route("PATCH", "/api/v1/assistant/chats/{id}",
               {.id = "renameChat",
                .parameters = {id_parameter()},
                .request_body = json_body("Rename"),
                .responses = {{"200", json_answer("Updated.", "ChatSummary")},
                              not_found(),
                              deleted()}},
               "assistant", rename_schemas,
               tenant_work<ChatId, JsonBody<Rename>>(tenant_step(state), rename_chat));

  // Deleting twice answers 204 both times, so no 410 is listed. The answer has no body and
  // therefore no schema callback.
  router.route(
      "DELETE", "/api/v1/assistant/chats/{id}",
      {.id = "deleteChat",
       .parameters = {id_parameter()},
       .responses = {{"204", bare_response("Deleted. The log is removed; a tombstone keeps views "
                                           "that still hold the chat from storing it again.")}}},
      "assistant", nullptr, tenant_work<ChatId>(tenant_step(state), delete_chat));

  // A POST because each call changes the chat, even when it exists already: the epoch goes up by
  // one, say from 1 to 2, and a view still holding epoch 1 can no longer commit.
  router.route(
      "POST", "/api/v1/assistant/chats/{id}/open",
      {.id = "openChat",
       .summary = "Become the chat's only writer (new epoch); earlier writers' commits are "
                  "refused. Creates the chat unless `create` is false.",
       .parameters = {id_parameter()},
       .request_body = json_body("OpenIn"),
       .responses = {{"200", json_answer("Writer epoch and log position.", "OpenedChat")},
                     not_found(),
                     deleted()}},
      "assistant", open_schemas,
      tenant_work<ChatId, JsonBody<OpenIn>>(tenant_step(state), open_chat));

  // Built before the call because it joins the path's id with the paging parameters.
  // page_parameters() returns a fresh vector that lives until the loop ends, so its elements can
  // be moved out. The joined list is then moved into the route and must not be read afterwards.
  std::vector<Parameter> log_parameters = {id_parameter()};
  for (auto& p : page_parameters()) log_parameters.push_back(std::move(p));
  router.route("GET", "/api/v1/assistant/chats/{id}/log",
               {.id = "getChatLog",
                .parameters = std::move(log_parameters),
                .responses = {{"200", json_answer("Commit log rows in order (seq, pos), for replay "
                                                  "(`limit` default 5000, at most 20000).",
                                                  "ChatLog")},
                              not_found(),
                              deleted()}},
               "assistant", log_schemas,
               tenant_work<ChatId, Page>(tenant_step(state), get_chat_log));

  // The 400 cases depend on the body alone and are found before the chat is looked up, so they
  // come back even for an unknown id. The 409 cases depend on the chat's stored epoch and
  // sequence. Their two codes call for different reactions: after `chat.writer_lost` the client
  // has to open the chat again before it can write.
  router.route(
      "POST", "/api/v1/assistant/chats/{id}/commits",
      {.id = "commitChat",
       .summary = "Exactly-once commits: the current epoch, seq = last_seq + 1; a retry of\nthe "
                  "last commit (same seq and digest) is accepted without effect.",
       .description = "Row semantics (`key`, `replace`) in schema.md (`chat_row`).",
       .parameters = {id_parameter()},
       .request_body = json_body("CommitIn"),
       .responses = {{"200", json_answer("Stored.", "Committed")},
                     {"400", problem_response("`chat.digest`: `digest` is longer than 512 bytes;\n"
                                              "`chat.row`: a row with `replace` has no `key`, or "
                                              "its `key` is longer than 512 bytes.")},
                     {"409", problem_response("Refused: `chat.writer_lost` (another view opened "
                                              "the chat) or `chat.sequence` (seq is not "
                                              "last_seq + 1).")},
                     not_found(),
                     deleted()}},
      "assistant", commit_schemas,
      tenant_work<ChatId, JsonBody<CommitIn>>(tenant_step(state), commit_chat));
}

}  // namespace td::api::mgmt::assistant
