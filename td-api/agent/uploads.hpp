#pragma once
// Diagnostics bundles that Elastic agents upload after a
// REQUEST_DIAGNOSTICS action: a start request announces the file, one
// request per fixed-size chunk carries its bytes and SHA-256, and a finish
// request carries a hash over every chunk's digest. Chunks are sealed with
// the tenant's data key before they reach object storage.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "td-api/http/router.hpp"
#include "td-core/uuid.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::agent {

// Every chunk but the last is this long.
inline constexpr std::int32_t UPLOAD_CHUNK_SIZE = 4 * 1024 * 1024;
// The largest bundle accepted (this size included).
inline constexpr std::int64_t UPLOAD_MAX_SIZE = std::int64_t{256} * 1024 * 1024;
inline constexpr std::size_t UPLOAD_FILE_NAME_LIMIT = 200;
inline constexpr std::string_view UPLOAD_DEFAULT_FILE_NAME = "elastic-agent-diagnostics.zip";
inline constexpr std::string_view CHUNK_HASH_HEADER = "X-Chunk-Sha2";

// The number of chunks of a bundle, rounded up; 0 for an empty bundle.
std::int64_t upload_chunk_count(std::int64_t size, std::int32_t chunk_size);

// Keeps ASCII letters, digits, '-', '_' and '.', at most `limit` of them;
// everything else is dropped and does not count.
std::string sanitize_file_name(std::string_view name, std::size_t limit);

// "tenants/{tenant}/diagnostics/{upload}/{index}"
std::string diagnostics_chunk_key(const core::Uuid& tenant, const core::Uuid& upload,
                                  std::int32_t index);

// POST /api/fleet/uploads, PUT /api/fleet/uploads/{upload_id}/{chunk},
// POST /api/fleet/uploads/{upload_id}.
http::Handler upload_start_handler(const std::shared_ptr<state::AppState>& state);
http::Handler upload_chunk_handler(const std::shared_ptr<state::AppState>& state);
http::Handler upload_finish_handler(const std::shared_ptr<state::AppState>& state);

// The operations as the route table documents them.
void describe_upload_start(http::Operation& operation);
void describe_upload_chunk(http::Operation& operation);
void describe_upload_finish(http::Operation& operation);

// NewUpload, the start body (refers to UploadFile).
openapi::ObjectSchema describe_new_upload_schema();
// FleetError, the body of the refusals of the Fleet protocol routes other
// than the uploads.
openapi::ObjectSchema describe_fleet_error_schema();

// The component schemas of the start answer and the finish body.
void collect_upload_start_schemas(openapi::NamedSchemas& out);
void collect_upload_chunk_schemas(openapi::NamedSchemas& out);
void collect_upload_finish_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::agent
