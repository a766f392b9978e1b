/*
 * Lists an agent's diagnostics bundles, sends one as a zip and deletes one. The handlers settle
 * whether the caller may see the agent's host before they look up its bundles. Download and delete
 * load the bundle in a first transaction and do their writes in a second, which also carries the
 * audit record. A download commits those writes and then returns a BundleStream, which fetches and
 * opens the stored chunks one by one after the handler has returned. The route table at the end
 * ties each path to its permission, its handler and its API description.
 */
#include "td-api/mgmt/diagnostics/routes.hpp"

#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "td-api/agent/delivery.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/blob/store.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/error_map.hpp"
#include "td-api/http/body_stream.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/secrets/schemas.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"
#include "td-api/mgmt/secrets/views.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/state/fair_work.hpp"
#include "td-api/state/outside_calls.hpp"
#include "td-api/views/actors.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-api/views/diagnostics.hpp"
#include "td-core/api/diagnostics.hpp"
#include "td-core/api/page.hpp"
#include "td-core/log.hpp"
#include "td-core/record/core.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/catalog.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/identity.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::diagnostics {

// Builds the Content-Disposition value, or nothing when the name holds a control character other
// than tab, since a line break would split the header. The bytes are read as unsigned; as plain
// char those above 0x7F could be negative and would pass for control characters.
std::optional<std::string> attachment_disposition(std::string_view file_name) {
  bool ascii = true;
  for (unsigned char c : file_name) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    if (c >= 0x80) ascii = false;
  }
  if (ascii) {
    // An ASCII name goes into a quoted string, where quote and backslash need a backslash before
    // them: a"b.zip becomes filename="a\"b.zip". An empty name gives filename="".
    std::string out = "attachment; filename=\"";
    for (char c : file_name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // A name with other bytes uses the extended form, which percent-encodes each byte outside
  // letters, digits and . - _ ~. In UTF-8 é.zip starts with C3 A9 and becomes %C3%A9.zip; a space
  // becomes %20.
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char c : file_name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == '~';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

namespace {

namespace asio = boost::asio;
using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

// One answer for an unreadable action id, an unknown bundle, a bundle of another agent and a
// server without blob storage, so the reply does not tell the caller which it was.
ApiError diagnostics_not_found() { return make_not_found_error("diagnostics"); }

// The agent of the path when the caller may see its host (every other case
// is the same 404), and when `also` is given, may do that on it too.
td::Result<store::AgentInstance, ApiError> load_agent_for_caller(const TenantAuth& auth,
                                                                 store::Tx& tx,
                                                                 std::string_view id_text,
                                                                 std::optional<Action> also) {
  auto row = views::load_agent_instance_for_caller(auth, tx, id_text);
  if (!row) return std::unexpected(std::move(row.error()));
  // A caller who sees the host but may not do the action gets the authorization error, not the
  // 404; by then the host's existence is no secret to them.
  if (also) {
    if (auto allowed = auth::authorize_or_forbid(auth, *also, views::agent_host_resource(*row));
        !allowed)
      return std::unexpected(std::move(allowed.error()));
  }
  return std::move(row->agent);
}

// The agent is kept with the bundle's row because the download copies its assurance and identity
// subject into the delivery records, and both writers name it in the audit.
struct Bundle {
  store::AgentDiagnostics row;
  store::AgentInstance agent;
};

// The bundle answering the action, under the path of its own agent only;
// read in a transaction of its own.
td::Result<Bundle, ApiError> load_diagnostics_bundle(TenantAuth& auth, std::string_view agent_id,
                                                     std::string_view action_id, Action action) {
  // Parsed before the transaction is opened, so an unreadable id costs no database work.
  auto action_uuid = core::Uuid::parse(action_id);
  if (!action_uuid) return std::unexpected(diagnostics_not_found());
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto agent = load_agent_for_caller(auth, *tx, agent_id, action);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // Two levels of result: an error means the query failed, an empty value means that no bundle
  // answers this action. The second is turned into a 404 only below, after the commit.
  auto row = db(store::select_agent_diagnostics_by_action(*tx, auth.tenant_id(), *action_uuid));
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // The action id alone finds the bundle within the tenant. Without the comparison, a caller
  // allowed on one agent could reach another agent's bundle by putting its action id under the
  // first agent's path.
  if (!*row || (*row)->agent_instance_id != agent->id)
    return std::unexpected(diagnostics_not_found());
  return Bundle{std::move(**row), std::move(*agent)};
}

HandlerAnswer list_agent_diagnostics(TenantAuth& auth, std::string_view agent_id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // No further action is asked for: whoever sees the host may see which bundles exist. Their
  // contents need more, which the download checks for itself.
  auto agent = load_agent_for_caller(auth, *tx, agent_id, std::nullopt);
  if (!agent) return std::unexpected(std::move(agent.error()));
  auto answer = views::list_agent_diagnostics_view(*tx, auth.tenant_id(), agent->id);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*answer);
}

// Chunk 0 of a bundle lies at tenants/<tenant>/diagnostics/<bundle>/0. The key is used both to
// find the object and to open its seal, so changing the format would cut off the chunks already
// stored.
std::string chunk_key(const core::Uuid& tenant, const core::Uuid& bundle, std::int32_t idx) {
  return fmt::format("tenants/{}/diagnostics/{}/{}", tenant.to_string(), bundle.to_string(), idx);
}

const log::Logger& diagnostics_log() {
  static const log::Logger logger("td_api::diagnostics");
  return logger;
}

// The archive as its chunks come out of blob storage, each opened on the
// blocking pool when the answer wants it: one chunk's sealed and open bytes
// at most are held, whatever the archive's size. A chunk that cannot be
// read ends the stream, and with it the answer short of its length.
class BundleStream final : public http::BodyStream {
 public:
  // The stream outlives the handler that made it, so it shares ownership of the state and holds
  // its own copies of the ids and the chunk list. The chunks are sent in the order of that list.
  BundleStream(std::shared_ptr<state::AppState> state, core::Uuid tenant, core::Uuid bundle,
               std::vector<std::int32_t> chunks)
      : state_(std::move(state)), tenant_(tenant), bundle_(bundle), chunks_(std::move(chunks)) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    // All chunks handed out: an empty optional is the regular end of the body.
    if (next_ == chunks_.size()) co_return std::nullopt;
    // The position moves on before the read, so each index is tried once.
    const std::int32_t idx = chunks_[next_++];
    // A chunk is read from object storage: an outside wait.
    const core::WorkFlow flow{tenant_.to_string(), "diagnostics/" + bundle_.to_string()};
    // Set anew for each chunk: the limit bounds the wait for one read and not the whole download,
    // which may take as long as the client needs.
    const auto deadline = core::FairWorkPool::Clock::now() + state::OUTSIDE_CALL_WAIT;
    auto read_chunk = [&](std::size_t) { return read(idx); };
    auto ran = co_await state::run_fair_for(*state_->outside_calls, flow, deadline, read_chunk);
    // A refusal by the pool is turned into the same kind of text error that read() gives, so both
    // end in the one branch below.
    auto piece = ran ? std::move(*ran)
                     : td::Result<std::string, std::string>(std::unexpected(
                           std::string(core::work_refusal_text(ran.error()))));
    if (!piece) {
      // The status and headers have gone out by now, so the failure can no longer be told as an
      // error reply. The log line is where its cause is kept.
      diagnostics_log().warn("diagnostics bundle cut short", {{"tenant", tenant_.to_string()},
                                                              {"bundle", bundle_.to_string()},
                                                              {"error", piece.error()}});
      co_return std::nullopt;
    }
    co_return std::move(*piece);
  }

 private:
  // Fetches one sealed chunk and returns its open bytes, or the text of what failed. It blocks on
  // storage and possibly on the database, which is why next() runs it on the pool.
  td::Result<std::string, std::string> read(std::int32_t idx) {
    const std::string key = chunk_key(tenant_, bundle_, idx);
    auto object = state_->blobs->get_shared(key);
    if (!object) return std::unexpected(object.error().message);
    // Storage can answer without an error and still have no object; that is a failure here, since
    // the chunk is listed in the database.
    if (!*object) return std::unexpected(fmt::format("chunk {} missing", idx));
    const std::span envelope(reinterpret_cast<const std::uint8_t*>((*object)->data()),
                             (*object)->size());
    // The open size is read from the envelope first, so that the output can be allocated once at
    // its final length.
    const auto size = td::secrets::sealed_object_size(envelope);
    if (!size) return std::unexpected(td::secrets::SecretsError::decrypt().text());
    const std::uint64_t count = *size;
    std::optional<store::Tx> tx;
    // The transaction is opened only if the key lookup asks for one. It is held in tx outside the
    // lambda because the caller gets a bare pointer to it, which has to stay valid until the
    // opening is done.
    const td::secrets::TxSource key_tx = [&]() -> store::StoreResult<store::Tx*> {
      auto opened = store::begin_tenant_tx(state_->db, tenant_);
      if (!opened) return std::unexpected(std::move(opened.error()));
      tx.emplace(std::move(*opened));
      return &*tx;
    };
    std::string out;
    td::secrets::SecretsResult<void> opened;
    // Opens straight into the string's own buffer, with no zero fill and no second copy of the
    // chunk. On failure the lambda returns 0, so no partly written bytes remain in the string.
    out.resize_and_overwrite(count, [&](char* data, std::size_t) {
      opened = td::secrets::open_tenant_object_part(
          key_tx, *state_->keys, tenant_, key, envelope, 0,
          std::span(reinterpret_cast<std::uint8_t*>(data), count));
      return opened ? count : 0;
    });
    if (!opened) return std::unexpected(opened.error().text());
    // tx is empty when no key lookup was needed, and then there is nothing to commit.
    if (tx)
      if (auto committed = tx->commit(); !committed)
        return std::unexpected(committed.error().message);
    return out;
  }

  std::shared_ptr<state::AppState> state_;
  core::Uuid tenant_;
  core::Uuid bundle_;
  std::vector<std::int32_t> chunks_;
  std::size_t next_ = 0;
};

HandlerAnswer download_agent_diagnostics(TenantAuth& auth, std::string_view agent_id,
                                         std::string_view action_id) {
  auto bundle = load_diagnostics_bundle(auth, agent_id, action_id, Action::host_diagnostics);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  const store::AgentDiagnostics& row = bundle->row;
  // Any state other than ready is a conflict and not a 404: the bundle exists, and the message
  // names the state it is in.
  if (row.state != store::DIAGNOSTICS_READY)
    return std::unexpected(make_api_error(409, "diagnostics.state", "the bundle is " + row.state));
  // Storage and keys are checked before anything is recorded, so a download that could not start
  // leaves no delivery behind.
  if (!auth.state->blobs) return std::unexpected(diagnostics_not_found());
  if (!auth.state->keys)
    return std::unexpected(
        convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));

  // The chunk list, the delivery records and the audit event share this transaction. If one of
  // them fails, none is kept and no byte is sent.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto chunks = db(store::select_agent_diagnostics_chunks(*tx, auth.tenant_id(), row.id));
  if (!chunks) return std::unexpected(std::move(chunks.error()));

  // Recorded before a byte is sent: however much of the archive leaves,
  // its secrets count as delivered.
  for (const auto& ref : row.secret_refs) {
    auto parsed = agent::parse_secret_ref(ref);
    // A reference that does not parse gets no delivery record, but it still appears in the audit
    // details below, where the references are listed as they were stored.
    if (!parsed) continue;
    store::NewSecretDelivery delivery;
    delivery.secret_name = parsed->first;
    delivery.version = parsed->second;
    delivery.agent_instance_id = bundle->agent.id;
    delivery.channel = "diagnostics";
    delivery.assurance = bundle->agent.assurance;
    delivery.identity_subject = bundle->agent.identity_subject;
    delivery.user_id = auth.principal.id();
    if (auto recorded = db(store::record_secret_delivery(*tx, auth.tenant_id(), delivery));
        !recorded)
      return std::unexpected(std::move(recorded.error()));
  }
  boost::json::object details;
  details["action_id"] = row.action_id.to_string();
  boost::json::array refs;
  for (const auto& ref : row.secret_refs) refs.emplace_back(ref);
  details["secrets"] = std::move(refs);
  // Takes the transaction over and commits it. The row and the chunk list used below were read
  // into memory earlier, so the stream starts with this transaction closed.
  if (auto done =
          common::append_audit_and_commit(std::move(*tx), auth, "agent.diagnostics_download",
                                          "agent", bundle->agent.id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));

  std::vector<std::int32_t> order;
  order.reserve(chunks->size());
  for (const auto& chunk : *chunks) order.push_back(chunk.idx);
  // The whole archive, one download.
  http::Response answer{.status = 200};
  answer.headers.set("content-type", "application/zip");
  // The archive holds secret values, so no cache on the way may keep a copy.
  answer.headers.set("cache-control", "no-store");
  // A name that cannot be put in a header leaves the header out; the download itself goes ahead.
  if (auto disposition = attachment_disposition(row.file_name))
    answer.headers.set("content-disposition", std::move(*disposition));
  // The length is announced ahead of the bytes, which is how a client can tell an archive that was
  // cut short. A negative size is raised to 0 first, as the cast would turn -1 into the largest
  // 64-bit number.
  answer.stream_length = static_cast<std::uint64_t>(std::max<std::int64_t>(row.size, 0));
  answer.stream =
      std::make_shared<BundleStream>(auth.state, auth.tenant_id(), row.id, std::move(order));
  return answer;
}

HandlerAnswer delete_agent_diagnostics(TenantAuth& auth, std::string_view agent_id,
                                       std::string_view action_id) {
  auto bundle = load_diagnostics_bundle(auth, agent_id, action_id, Action::host_operate);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto deleted = db(store::delete_agent_diagnostics(*tx, auth.tenant_id(), bundle->row.id));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // The count is 0 when another request deleted the bundle after it was loaded above; there are
  // then no objects left to queue. The audit event is still written and the answer is still 204.
  if (*deleted > 0) {
    // The objects are not removed here. Their prefix is queued in the same transaction as the
    // row's delete, so a rollback keeps both and a commit leaves no chunks forgotten in storage.
    if (auto queued = db(store::insert_blob_delete(
            *tx, store::diagnostics_blob_prefix(auth.tenant_id(), bundle->row.id)));
        !queued)
      return std::unexpected(std::move(queued.error()));
  }
  boost::json::object details;
  details["action_id"] = bundle->row.action_id.to_string();
  if (auto done = common::append_audit_and_commit(std::move(*tx), auth, "agent.diagnostics_delete",
                                                  "agent", bundle->agent.id, std::move(details));
      !done)
    return std::unexpected(std::move(done.error()));
  // Published only after the commit, so a client that reloads the list on this event no longer
  // finds the bundle.
  common::publish_tenant_event_now(*auth.state, auth.tenant_id(), "agents",
                                   "agent.diagnostics_deleted", bundle->agent.id);
  return http::Response{.status = 204};
}

// Describes an operation with its one success response. Given a schema name the response has a
// JSON body of that schema; without one it has only a description, as for the 204 of the delete.
http::Operation operation(std::string id, std::string summary, std::string_view status,
                          std::string description, std::optional<std::string> schema = {}) {
  http::Operation op{.id = std::move(id), .summary = std::move(summary)};
  op.responses = {{std::string(status),
                   schema ? openapi::response_with(std::move(description), "application/json",
                                                   openapi::schema_ref(*schema))
                          : openapi::Response{.description = std::move(description)}}};
  return op;
}

openapi::Parameter path_uuid(std::string name) {
  return {.name = std::move(name),
          .location = openapi::ParameterLocation::path,
          .required = true,
          .schema = openapi::typed(openapi::Type::string, "uuid")};
}

// The agent, and for one bundle its diagnostics request, by id; either
// unknown (or not visible) answers 404.
http::Operation on_agent(http::Operation op, bool with_action) {
  op.parameters.push_back(path_uuid("id"));
  if (with_action) op.parameters.push_back(path_uuid("action_id"));
  op.responses.insert_or_assign("404", openapi::response_ref(openapi::not_found_response().first));
  return op;
}

// The bundle's bytes, or 409 while it is not ready.
http::Operation download_operation() {
  http::Operation op = on_agent(
      operation("downloadAgentDiagnostics",
                "Download a ready bundle (zip). It holds the agent's policy with secret values: "
                "secret-admins within scope only, and every download is recorded as a delivery "
                "of the policy's secrets.",
                "200", "The bundle."),
      true);
  // The zip's bytes as they are.
  std::get<openapi::Response>(op.responses.at("200"))
      .content.set("application/zip", {openapi::typed(openapi::Type::string, "binary")});
  op.responses.emplace("409", openapi::response_ref(openapi::conflict_response().first));
  return op;
}

}  // namespace

// Each route names its permission for the gate in front of the handler. Download and delete pass
// the same action on when they load the bundle, so it is checked again for that agent's host; the
// two places have to be changed together.
http::Router diagnostics_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route(
      "GET", "/api/v1/agents/{id}/diagnostics",
      on_agent(operation("listAgentDiagnostics",
                         "Diagnostics requests of an Elastic Agent with their bundles, newest "
                         "first.",
                         "200", "Requests and bundles.", "Items_DiagnosticsBundle"),
               false),
      "agents", mgmt::schemas::diagnostics_list,
      tenant_work<PathParam<"id">>(gated_tenant_step(state, Action::host_read),
                                   list_agent_diagnostics));
  // The response schema is left empty here and for the delete, since neither answers with JSON:
  // one sends the zip, the other no body.
  router.route("GET", "/api/v1/agents/{id}/diagnostics/{action_id}/bundle", download_operation(),
               "agents", {},
               tenant_work<PathParam<"id">, PathParam<"action_id">>(
                   gated_tenant_step(state, Action::host_diagnostics), download_agent_diagnostics));
  router.route("DELETE", "/api/v1/agents/{id}/diagnostics/{action_id}",
               on_agent(operation("deleteAgentDiagnostics", "Delete a bundle and its objects.",
                                  "204", "Deleted."),
                        true),
               "agents", {},
               tenant_work<PathParam<"id">, PathParam<"action_id">>(
                   gated_tenant_step(state, Action::host_operate), delete_agent_diagnostics));
  return router;
}

}  // namespace td::api::mgmt::diagnostics
