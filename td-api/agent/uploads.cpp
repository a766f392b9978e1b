/*
 * Takes diagnostics bundles from Elastic agents in three steps and describes those routes for the
 * OpenAPI document. Start ties an upload to a delivered action and fixes its size and chunk size
 * in a database row. Each chunk is then checked, sealed and put in object storage, with its length
 * and digest kept in a row. Finish compares the stored digests with the agent's transit hash and
 * marks the bundle ready or failed. The handlers authenticate first and run the blocking work on a
 * pool, and the later steps look the upload up again through find_open_upload.
 */
#include "td-api/agent/uploads.hpp"

#include <fmt/format.h>

#include "td-api/agent/auth.hpp"
#include "td-api/agent/body.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/error_map.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/model.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/api/uploads.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/tenant.hpp"

namespace td::api::agent {

namespace asio = boost::asio;
using core::Uuid;
using td::api::FinishUpload;
using td::api::NewUpload;
using td::api::NewUploadResponse;

namespace {

template <class T>
using Answer = td::Result<T, ApiError>;

// The common answer for a request the upload cannot accept: status 400 with code "upload", where
// the detail text alone tells the cases apart.
ApiError upload_error(std::string detail) {
  return make_api_error_with_detail(400, "upload", std::move(detail));
}

ApiError upload_not_found() { return make_not_found_error("upload"); }

// Folds only A to Z and ignores the locale, which is enough for hex digests: "AB12" equals "ab12".
// Bytes outside that range must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A header value that is not visible ASCII (or tab) counts as absent.
std::string_view visible_header(const http::Headers& headers, std::string_view name) {
  // The returned view points into the headers, so it is valid only while the request is. Callers
  // cannot tell an absent header from a rejected one, as both come back empty.
  auto value = headers.get(name);
  if (!value) return {};
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
  }
  return *value;
}

// Creates the upload row, or returns the one the action already has. No chunk is touched here. An
// early return without a commit leaves nothing behind, since the insert is the only write and
// comes last.
Answer<NewUploadResponse> start_upload(state::AppState& state, const AgentAuth& auth,
                                       const NewUpload& body) {
  const auto& agent = auth.agent;
  // The body names the agent by its external id, which must agree with the credential. A mismatch
  // is answered as a failed authentication, not as an upload error.
  if (body.agent_id != agent.external_id) return std::unexpected(auth::unauthenticated_error());
  auto action_id = Uuid::parse(body.action_id);
  if (!action_id) return std::unexpected(upload_error("unknown action"));

  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto action = store::find_agent_action(*tx, agent.tenant_id, *action_id);
  if (!action) return std::unexpected(convert_db_error_to_api_error(action.error()));
  // A missing action, another agent's, one of another type and one not yet delivered all get the
  // same answer, so the agent learns nothing about actions that are not its own.
  if (!*action || (*action)->agent_instance_id != agent.id ||
      (*action)->type != "REQUEST_DIAGNOSTICS" || !(*action)->delivered_at)
    return std::unexpected(upload_error("unknown action"));

  auto existing = store::select_agent_diagnostics_by_action(*tx, agent.tenant_id, *action_id);
  if (!existing) return std::unexpected(convert_db_error_to_api_error(existing.error()));
  // Makes start repeatable: an agent that lost the first answer gets the same id and chunk size
  // again. This comes before the size and limit checks, so a repeat is not refused for a quota
  // that has filled up since, and the size it declares is not looked at.
  if (*existing) {
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(convert_db_error_to_api_error(committed.error()));
    return NewUploadResponse{(*existing)->id.to_string(), (*existing)->chunk_size};
  }

  const std::int64_t size = body.file.size;
  // A negative size has to be turned away before the quota test, where subtracting it would raise
  // the limit instead of lowering it.
  if (size < 0) return std::unexpected(upload_error("negative size"));
  if (size > UPLOAD_MAX_SIZE)
    return std::unexpected(make_api_error_with_detail(
        413, "upload_too_large",
        fmt::format("bundles are limited to {} MiB", UPLOAD_MAX_SIZE / (1024 * 1024))));
  if (auto limit = tenant_limit(state, auth.tenant, "object_bytes")) {
    auto usage = store::read_tenant_usage(*tx, agent.tenant_id);
    if (!usage) return std::unexpected(convert_db_error_to_api_error(usage.error()));
    // The declared sizes of other open uploads do not count: only stored
    // chunks and evidence do.
    const std::int64_t used = usage->evidence_bytes + usage->diagnostics_bytes;
    // Written as a subtraction so that used + size cannot overflow; size is already between 0 and
    // UPLOAD_MAX_SIZE. With a limit of 100 and 70 used, a size of 30 passes (70 > 70 is false) and
    // 31 is refused (70 > 69).
    if (used > *limit - size)
      return std::unexpected(
          make_api_error(413, "upload_too_large", "the tenant's object_bytes limit is reached"));
  }

  std::string file_name = sanitize_file_name(body.file.name, UPLOAD_FILE_NAME_LIMIT);
  // A name made up solely of dropped characters, such as "***", comes back empty and takes the
  // default.
  if (file_name.empty()) file_name = UPLOAD_DEFAULT_FILE_NAME;
  // The chunk size is saved with the upload, and the later steps read it from the row. Changing
  // UPLOAD_CHUNK_SIZE therefore does not disturb uploads that are already open.
  store::NewAgentDiagnostics bundle{.id = Uuid::v7(),
                                    .agent_instance_id = agent.id,
                                    .action_id = *action_id,
                                    .file_name = std::move(file_name),
                                    .size = size,
                                    .chunk_size = UPLOAD_CHUNK_SIZE};
  auto row = store::insert_agent_diagnostics(*tx, agent.tenant_id, bundle);
  if (!row) return std::unexpected(convert_db_error_to_api_error(row.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return NewUploadResponse{row->id.to_string(), row->chunk_size};
}

// The caller's own upload, still open; read in a transaction of its own.
Answer<store::AgentDiagnostics> find_open_upload(state::AppState& state, const AgentAuth& auth,
                                                 std::string_view upload_id) {
  // An id that is not a UUID cannot name an upload, so it gets the same not-found answer as an
  // unknown one.
  auto id = Uuid::parse(upload_id);
  if (!id) return std::unexpected(upload_not_found());
  const auto& agent = auth.agent;
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto row = store::select_agent_diagnostics(*tx, agent.tenant_id, *id);
  if (!row) return std::unexpected(convert_db_error_to_api_error(row.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  // Another agent's upload reads exactly as a missing one.
  if (!*row || (*row)->agent_instance_id != agent.id) return std::unexpected(upload_not_found());
  // Ownership was settled above, so the owner may be told the actual state. This is also what
  // stops further chunks or a second finish once an upload is complete or failed.
  if ((*row)->state != store::DIAGNOSTICS_UPLOADING)
    return std::unexpected(upload_error("the upload is " + (*row)->state));
  return std::move(**row);
}

// Checks run from cheap to costly: index, length, digest, then the presence of storage and key,
// and only after those the write transaction. A refused chunk therefore writes neither an object
// nor a row.
Answer<void> store_chunk(state::AppState& state, const AgentAuth& auth, std::string_view upload_id,
                         std::int32_t index, const http::Request& request) {
  auto upload = find_open_upload(state, auth, upload_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  const std::int64_t count = upload_chunk_count(upload->size, upload->chunk_size);
  if (index < 0 || index >= count)
    return std::unexpected(upload_error(fmt::format("chunk {} is outside 0..{}", index, count)));
  // Every chunk but the last is full, and the last takes the remainder. A size of 10 with chunks
  // of 4 gives a count of 3 and lengths 4, 4 and 10 - 2 * 4 = 2. The multiplication is done in 64
  // bits.
  const std::int64_t expected = index < count - 1
                                    ? std::int64_t{upload->chunk_size}
                                    : upload->size - (count - 1) * std::int64_t{upload->chunk_size};
  const std::string& bytes = request.body;
  if (static_cast<std::int64_t>(bytes.size()) != expected)
    return std::unexpected(
        upload_error(fmt::format("chunk {} has {} bytes, not {}", index, bytes.size(), expected)));
  const auto digest = core::sha256(bytes);
  // A missing or unreadable header arrives as an empty view, which cannot equal a 64-digit hash,
  // so it is refused as a mismatch without a check of its own.
  if (!ascii_iequal(visible_header(request.headers, CHUNK_HASH_HEADER), core::hex_encode(digest)))
    return std::unexpected(
        upload_error(fmt::format("chunk {} does not match {}", index, CHUNK_HASH_HEADER)));
  if (!state.blobs) return std::unexpected(make_internal_error("no object storage"));
  // A replica that serves without its secret key cannot seal the chunk.
  if (!state.keys)
    return std::unexpected(convert_secrets_error_to_api_error(secrets::SecretsError::wrong_key()));

  const auto& tenant = auth.agent.tenant_id;
  const std::string key = diagnostics_chunk_key(tenant, upload->id, index);
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  // What goes to object storage is the sealed form. The row written below keeps the length and
  // digest of the plain bytes, because those are what the agent knows and what finish_upload
  // compares.
  auto sealed = secrets::seal_tenant_object(
      *tx, *state.keys, tenant, key,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
  // The object goes first: a row never names a chunk that is not stored.
  // A row that then fails leaves the object, which a retry overwrites.
  if (auto put = state.blobs->put(key, std::string(sealed->begin(), sealed->end())); !put)
    return std::unexpected(make_internal_error(put.error()));
  // An upsert, so sending the same chunk again replaces its row instead of failing or adding a
  // second one. That keeps the number of rows usable as the count of stored chunks.
  if (auto row = store::upsert_agent_diagnostics_chunk(*tx, tenant, upload->id, index,
                                                       static_cast<std::int32_t>(bytes.size()),
                                                       store::Bytes(digest.begin(), digest.end()));
      !row)
    return std::unexpected(convert_db_error_to_api_error(row.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return {};
}

// Ok(true): ready, publish; an error: the answer.
Answer<void> finish_upload(state::AppState& state, const AgentAuth& auth,
                           std::string_view upload_id, const FinishUpload& body) {
  // Works from the chunk rows alone and does not read the objects back. It ends in one of three
  // ways: chunks missing and the upload still open, hash mismatch and the upload failed, or ready.
  auto upload = find_open_upload(state, auth, upload_id);
  if (!upload) return std::unexpected(std::move(upload.error()));
  const auto& agent = auth.agent;
  auto tx = store::begin_tenant_tx(state.db, agent.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto chunks = store::select_agent_diagnostics_chunks(*tx, agent.tenant_id, upload->id);
  if (!chunks) return std::unexpected(convert_db_error_to_api_error(chunks.error()));
  const std::int64_t count = upload_chunk_count(upload->size, upload->chunk_size);
  // Comparing counts is enough, because store_chunk admits only indexes from 0 to count - 1 and
  // keeps one row for each. A bundle of size 0 has a count of 0 and can be finished without any
  // chunk.
  if (static_cast<std::int64_t>(chunks->size()) != count) {
    // Nothing was written: the upload stays open for the missing chunks.
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(convert_db_error_to_api_error(committed.error()));
    return std::unexpected(
        upload_error(fmt::format("{} of {} chunks stored", chunks->size(), count)));
  }
  // The transit hash is a hash of hashes: the raw 32-byte digests are joined, not their hex text,
  // and then hashed again. Order matters, so the rows must come in chunk order. An empty bundle
  // gives the SHA-256 of no bytes.
  std::string digests;
  digests.reserve(chunks->size() * 32);
  for (const auto& chunk : *chunks) digests.append(chunk.sha256.begin(), chunk.sha256.end());
  if (!ascii_iequal(body.transithash.sha256, core::sha256_hex(digests))) {
    // This failure is written down, unlike missing chunks. The commit has to happen before the
    // error is returned, or the mark would be lost with the transaction and the upload would stay
    // open.
    if (auto failed = store::fail_agent_diagnostics(
            *tx, agent.tenant_id, upload->id, "the transit hash does not match the stored chunks");
        !failed)
      return std::unexpected(convert_db_error_to_api_error(failed.error()));
    if (auto committed = tx->commit(); !committed)
      return std::unexpected(convert_db_error_to_api_error(committed.error()));
    return std::unexpected(upload_error("transit hash mismatch"));
  }
  // The secret references of the artifact the agent is serving are saved with the bundle as it
  // becomes ready. An agent with no served artifact, or one whose artifact is not found, gets an
  // empty list.
  std::vector<std::string> secret_refs;
  if (agent.served_artifact) {
    auto artifact = store::fetch_artifact(*tx, agent.tenant_id, *agent.served_artifact);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    if (*artifact) secret_refs = (*artifact)->secret_refs;
  }
  if (auto ready = store::complete_agent_diagnostics(*tx, agent.tenant_id, upload->id, secret_refs);
      !ready)
    return std::unexpected(convert_db_error_to_api_error(ready.error()));
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  return {};
}

// Named coroutines rather than lambdas with captures across suspension:
// GCC 12 may destroy temporaries of a co_await's arguments twice.
[[gnu::noinline]] asio::awaitable<Answer<NewUploadResponse>> start_upload_async(
    std::shared_ptr<state::AppState> state, const AgentAuth& auth, const NewUpload& body) {
  // The lambda captures by reference, and that holds because the coroutine waits for it: the
  // caller's auth and body stay alive in the handler's frame until the pool is done.
  co_return co_await state::run_blocking(*state->blocking,
                                         [&] { return start_upload(*state, auth, body); });
}

// upload_id is taken by value so that it lives in this coroutine's frame, as the handler moves its
// own copy in. The request is only referenced and must outlive the call, which avoids copying the
// chunk's bytes.
[[gnu::noinline]] asio::awaitable<Answer<void>> store_chunk_async(
    std::shared_ptr<state::AppState> state, const AgentAuth& auth, std::string upload_id,
    std::int32_t index, const http::Request& request) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return store_chunk(*state, auth, upload_id, index, request); });
}

[[gnu::noinline]] asio::awaitable<Answer<void>> finish_upload_async(
    std::shared_ptr<state::AppState> state, const AgentAuth& auth, std::string upload_id,
    const FinishUpload& body) {
  co_return co_await state::run_blocking(
      *state->blocking, [&] { return finish_upload(*state, auth, upload_id, body); });
}

http::Response empty_ok() {
  http::Response response;
  response.status = 200;
  return response;
}

}  // namespace

// Division rounded up: 8 bytes in chunks of 4 give 11 / 4 = 2, and 9 bytes give 12 / 4 = 3. A size
// of 0 gives 0. chunk_size must be positive.
std::int64_t upload_chunk_count(std::int64_t size, std::int32_t chunk_size) {
  return (size + chunk_size - 1) / chunk_size;
}

// Unwanted characters are dropped, not replaced: "my report.zip" becomes "myreport.zip", and
// "../a" becomes "..a" because slashes go but dots stay. The limit counts kept characters and cuts
// at the end, so a long name can lose its extension. The result may be empty.
std::string sanitize_file_name(std::string_view name, std::size_t limit) {
  std::string kept;
  for (char c : name) {
    if (kept.size() == limit) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (keep) kept.push_back(c);
  }
  return kept;
}

// The key depends on nothing but these three values, so a chunk that is sent again lands on the
// same object. The tenant id in the path keeps tenants apart.
std::string diagnostics_chunk_key(const Uuid& tenant, const Uuid& upload, std::int32_t index) {
  return fmt::format("tenants/{}/diagnostics/{}/{}", tenant.to_string(), upload.to_string(), index);
}

// GCC 12 mistakes the coroutine frame's sized delete for a mismatched one
// in these handlers (a known false positive of its inliner).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Handler upload_start_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<NewUpload>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // The body is read before the caller is known, as every agent body is.
    auto body = parse_agent_json_body<NewUpload>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::elastic_agent);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    auto answer = co_await start_upload_async(state, *auth, *body);
    if (!answer) co_return server::api_error_response(answer.error(), request);
    co_return http::json_response(200, core::to_json(*answer));
  });
}

http::Handler upload_chunk_handler(const std::shared_ptr<state::AppState>& state) {
  return [state](http::Request& request) -> asio::awaitable<http::Response> {
    // A failed extraction already carries a finished response, so it is returned as it is, unlike
    // the ApiError values below that go through api_error_response.
    auto index = common::PathParam<"chunk", std::int32_t>::extract(request);
    if (!index) co_return std::move(index.error());
    // Copied into a string of its own because the value is needed after the handler has been
    // suspended for authentication.
    std::string upload_id(request.path_param("upload_id").value_or(""));
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::elastic_agent);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    auto stored =
        co_await store_chunk_async(state, *auth, std::move(upload_id), index->value, request);
    // The answer is sent after store_chunk has committed, so a 200 means both the object and its
    // row are in place. An agent that gets no answer can simply send the chunk again.
    if (!stored) co_return server::api_error_response(stored.error(), request);
    co_return empty_ok();
  };
}

http::Handler upload_finish_handler(const std::shared_ptr<state::AppState>& state) {
  return reading_body<FinishUpload>([state](http::Request& request) -> asio::awaitable<http::Response> {
    // As in the start handler, a malformed body is refused before the caller is authenticated, so
    // it gets the body's error even with a bad credential.
    auto body = parse_agent_json_body<FinishUpload>(request);
    if (!body) co_return server::api_error_response(body.error(), request);
    std::string upload_id(request.path_param("upload_id").value_or(""));
    auto auth = co_await authenticate_agent_request(state, request, core::AgentKind::elastic_agent);
    if (!auth) co_return server::api_error_response(auth.error(), request);
    const Uuid tenant = auth->agent.tenant_id;
    const Uuid agent = auth->agent.id;
    auto finished = co_await finish_upload_async(state, *auth, std::move(upload_id), *body);
    if (!finished) co_return server::api_error_response(finished.error(), request);
    // After the commit; its outcome does not change the answer.
    co_await common::publish_tenant_event(*state, tenant, "agents", "agent.diagnostics_ready",
                                          agent);
    co_return empty_ok();
  });
}

#pragma GCC diagnostic pop

namespace {

// The body is marked required explicitly, and the schema is filed under the given content type,
// which lets JSON and raw bytes share this helper.
openapi::RequestBody required_body(std::string content_type, openapi::Schema schema) {
  openapi::RequestBody body;
  body.content.set(std::move(content_type), openapi::Content{std::move(schema)});
  body.required = true;
  return body;
}

openapi::Response bodiless(std::string description) {
  openapi::Response response;
  response.description = std::move(description);
  return response;
}

// Shared by the chunk and finish routes, so both describe the path parameter alike. Its name must
// match the one the handlers pass to path_param.
openapi::Parameter upload_id_parameter() {
  return {.name = "upload_id",
          .location = openapi::ParameterLocation::path,
          .required = true,
          .schema = openapi::typed(openapi::Type::string, "uuid")};
}

// The refusals of the upload routes, which answer problem documents as
// every other agent failure does.
void upload_refusals(http::Operation& operation, std::initializer_list<const char*> statuses) {
  // Adds a response for each listed status it knows and silently ignores the others. A new status
  // needs a branch here; 413 is not among them and is set by describe_upload_start itself.
  for (std::string_view status : statuses) {
    if (status == "400")
      operation.responses["400"] = openapi::problem_response(
          "`upload`: the upload refuses the request (an unknown action, a negative size, a chunk "
          "outside the upload or of another size or hash, an upload not open, chunks missing, a "
          "transit hash that does not match); `detail` says which.");
    else if (status == "401")
      operation.responses["401"] = openapi::unauthorized_ref();
    else if (status == "404")
      operation.responses["404"] = openapi::problem_response("No such upload of the agent.");
    else if (status == "503")
      operation.responses["503"] =
          openapi::problem_response("The secret key is not loaded (`secrets.unavailable`).");
  }
}

}  // namespace

void describe_upload_start(http::Operation& operation) {
  operation.description =
      "Starts the upload of a diagnostics bundle for a delivered REQUEST_DIAGNOSTICS action of "
      "the agent; a repeated start for the action returns the same upload.";
  // The schemas are referred to by name only, so the compiler does not notice a mismatch. The
  // names must be those that collect_upload_start_schemas adds.
  operation.request_body = required_body("application/json", openapi::schema_ref("NewUpload"));
  operation.responses["200"] =
      openapi::response_with("The upload id and the chunk size to use.", "application/json",
                             openapi::schema_ref("NewUploadResponse"));
  upload_refusals(operation, {"400", "401"});
  // The 256 MiB is literal text here, while start_upload derives the figure in its message from
  // UPLOAD_MAX_SIZE. Whoever changes the constant must change this text too.
  operation.responses["413"] =
      openapi::problem_response("Larger than 256 MiB or the tenant's object_bytes limit.\n`upload_too_large`: the "
          "upload is larger than 256 MiB, or the tenant's `object_bytes` limit is reached.");
}

void describe_upload_chunk(http::Operation& operation) {
  operation.description =
      "One chunk: every chunk but the last has the chunk size. `X-Chunk-Sha2` is the chunk's "
      "SHA-256 (hex), checked before it is stored.";
  openapi::Parameter chunk{.name = "chunk",
                           .location = openapi::ParameterLocation::path,
                           .required = true,
                           .description = "From 0.",
                           .schema = openapi::typed(openapi::Type::integer, "int32")};
  // The header's name comes from the constant store_chunk reads, so the description follows if it
  // is renamed. It is required because a chunk without it is refused.
  openapi::Parameter hash{.name = std::string(CHUNK_HASH_HEADER),
                          .location = openapi::ParameterLocation::header,
                          .required = true,
                          .schema = openapi::typed(openapi::Type::string)};
  operation.parameters = {upload_id_parameter(), std::move(chunk), std::move(hash)};
  // The raw body is described as an array of integers with a minimum of 0, one for each byte. This
  // shapes the description only; the handler reads the body as plain bytes.
  openapi::ObjectSchema byte = openapi::typed(openapi::Type::integer, "int32");
  byte.minimum = 0;
  operation.request_body = required_body("application/octet-stream",
                                         openapi::ArraySchema{std::move(byte), std::nullopt});
  operation.responses["200"] = bodiless("Stored.");
  upload_refusals(operation, {"400", "401", "404", "503"});
}

// The 503 of the chunk route is not listed, since finishing works on digests and does not need the
// secret key.
void describe_upload_finish(http::Operation& operation) {
  operation.description =
      "Completes the upload when every chunk is stored and the transit hash matches; a mismatch "
      "fails the upload.";
  operation.parameters = {upload_id_parameter()};
  operation.request_body = required_body("application/json", openapi::schema_ref("FinishUpload"));
  operation.responses["200"] = bodiless("The bundle is ready.");
  upload_refusals(operation, {"400", "401", "404"});
}

openapi::ObjectSchema describe_new_upload_schema() {
  using openapi::Type;
  using openapi::typed;
  return openapi::object_of(
      {{"action_id",
        openapi::with_text(typed(Type::string), "The REQUEST_DIAGNOSTICS action the bundle answers.")},
       {"agent_id", typed(Type::string)},
       {"src", openapi::with_text(typed(Type::string), "`agent`."), false},
       {"file", openapi::schema_ref("UploadFile")}});
}

// Kept in one place because all three collectors add FleetError, and the definitions under that
// name have to agree.
openapi::ObjectSchema describe_fleet_error_schema() {
  return openapi::with_text(openapi::fleet_error_schema(), "Fleet Server's error body.");
}

void collect_upload_start_schemas(openapi::NamedSchemas& out) {
  using openapi::Type;
  using openapi::typed;
  // NewUpload refers to UploadFile by name, so the two have to be added together.
  out.emplace_back("NewUpload", describe_new_upload_schema());
  openapi::ObjectSchema file;
  file.properties.set("name", typed(Type::string));
  file.properties.set("mime_type", typed(Type::string));
  file.properties.set("size", typed(Type::integer, "int64"));
  file.properties.set("ext", typed(Type::string));
  // mime_type and ext stay optional. start_upload uses just the name, after cleaning it, and the
  // size.
  file.required = {"name", "size"};
  out.emplace_back("UploadFile", std::move(file));
  out.emplace_back("FleetError", describe_fleet_error_schema());
  openapi::ObjectSchema schema;
  schema.properties.set("upload_id", openapi::typed(openapi::Type::string));
  schema.properties.set("chunk_size", openapi::typed(openapi::Type::integer, "int32"));
  schema.required = {"upload_id", "chunk_size"};
  out.emplace_back("NewUploadResponse", std::move(schema));
}

void collect_upload_chunk_schemas(openapi::NamedSchemas& out) {
  out.emplace_back("FleetError", describe_fleet_error_schema());
}

void collect_upload_finish_schemas(openapi::NamedSchemas& out) {
  openapi::ObjectSchema transit;
  openapi::ObjectSchema sha = openapi::typed(openapi::Type::string);
  // This states the rule finish_upload applies. The digests that are joined are the raw bytes, and
  // hex is the form of the final value alone, in either letter case.
  sha.description = "SHA-256 over the chunks' SHA-256 digests in order, hex.";
  transit.properties.set("sha256", std::move(sha));
  transit.required = {"sha256"};
  openapi::ObjectSchema finish;
  // FinishUpload points to TransitHash by name, so both are added below; leaving one out would
  // leave the reference without a target.
  finish.properties.set("transithash", openapi::schema_ref("TransitHash"));
  finish.required = {"transithash"};
  out.emplace_back("FinishUpload", std::move(finish));
  out.emplace_back("TransitHash", std::move(transit));
  out.emplace_back("FleetError", describe_fleet_error_schema());
}

}  // namespace td::api::agent
