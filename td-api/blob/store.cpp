#include "td-api/blob/store.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <system_error>

#include "td-api/blob/fs_storage.hpp"
#include "td-api/blob/s3_storage.hpp"
#include "td-api/metrics.hpp"
#include "td-core/file_read.hpp"
#include "td-core/unicode.hpp"

namespace td::api::blob {

Result<void> BlobStore::put_file(std::string_view key, const std::filesystem::path& file) {
  auto bytes = core::read_whole_file(file);
  if (!bytes) return std::unexpected(Error{{}, "reading " + file.string() + ": " + bytes.error().message()});
  return put(key, std::move(*bytes));
}

Result<std::shared_ptr<const std::string>> BlobStore::get_shared(std::string_view key) {
  auto got = get(key);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::shared_ptr<const std::string>();
  return std::make_shared<const std::string>(std::move(**got));
}

namespace {

inline constexpr std::array<std::string_view, 1> OP_LABEL = {"op"};
inline constexpr MetricDesc OBJECT_STORE_ERRORS{"taldrin_object_store_errors_total",
                                                "Failed blob store operations.", OP_LABEL};

Error to_error(ObjectError error) { return Error{{}, std::move(error.message)}; }

// Counts `error` under `op` and hands it back as the store's failure.
std::unexpected<Error> counted(std::string_view op, ObjectError error) {
  return std::unexpected(*count_blob_store_error(op, to_error(std::move(error))));
}

std::string_view trim_slashes(std::string_view text, bool leading) {
  if (leading)
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<Error> count_blob_store_error(std::string_view op, std::optional<Error> error) {
  if (error) metrics_handle().counter(OBJECT_STORE_ERRORS).with({op}).inc();
  return error;
}

std::string strip_blob_prefix(std::string_view prefix, std::string_view location) {
  if (prefix.empty() || !location.starts_with(prefix)) return std::string(location);
  location.remove_prefix(prefix.size());
  while (!location.empty() && location.front() == '/') location.remove_prefix(1);
  return std::string(location);
}

ObjectPath ObjectBlobStore::location(std::string_view key) const {
  if (prefix_.empty()) return ObjectPath::parse(key);
  return ObjectPath::parse(prefix_ + "/" + std::string(key));
}

Result<void> ObjectBlobStore::put(std::string_view key, std::string bytes) {
  auto stored = store_->put(location(key), std::move(bytes));
  if (!stored) return counted("put", std::move(stored.error()));
  return {};
}

Result<void> ObjectBlobStore::put_file(std::string_view key, const std::filesystem::path& file) {
  auto stored = store_->put_file(location(key), file);
  if (!stored) return counted("put", std::move(stored.error()));
  return {};
}

Result<std::optional<std::string>> ObjectBlobStore::get(std::string_view key) {
  auto read = store_->get(location(key));
  if (!read) {
    if (read.error().not_found()) return std::optional<std::string>();
    return counted("get", std::move(read.error()));
  }
  return std::optional<std::string>(std::move(*read));
}

Result<void> ObjectBlobStore::delete_object(std::string_view key) {
  auto removed = store_->remove(location(key));
  if (!removed && !removed.error().not_found())
    return counted("delete", std::move(removed.error()));
  return {};
}

Result<std::vector<BlobEntry>> ObjectBlobStore::list(std::string_view prefix) {
  auto listed = store_->list(location(trim_slashes(prefix, false)));
  if (!listed) return counted("list", std::move(listed.error()));
  std::vector<BlobEntry> out;
  out.reserve(listed->size());
  for (auto& meta : *listed)
    out.push_back({strip_blob_prefix(prefix_, meta.location), meta.modified});
  return out;
}

Result<void> ObjectBlobStore::delete_prefix(std::string_view prefix) {
  auto listed = store_->list(location(trim_slashes(prefix, false)));
  if (!listed) return counted("list", std::move(listed.error()));
  for (const auto& meta : *listed) {
    // Counted and passed over: the rest still goes.
    if (auto removed = store_->remove(ObjectPath::parse(meta.location)); !removed)
      (void)counted("delete", std::move(removed.error()));
  }
  return {};
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<std::shared_ptr<ObjectBlobStore>, SetupError> build_blob_store(const Blobs& blobs,
                                                                      const EnvLookup& env) {
  const auto fail = [](std::string message, std::vector<std::string> causes = {}) {
    return std::unexpected(SetupError{std::move(message), std::move(causes)});
  };
  if (blobs.backend == "fs") {
    std::error_code ec;
    std::filesystem::create_directories(blobs.dir, ec);
    if (!ec && !std::filesystem::is_directory(blobs.dir, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    const std::string dir_failure = "blobs.dir " + blobs.dir.string();
    if (ec) return fail(dir_failure, {ec.message()});
    auto root = std::filesystem::canonical(std::filesystem::absolute(blobs.dir), ec);
    if (ec) return fail(dir_failure, {ec.message()});
    return std::make_shared<ObjectBlobStore>("", std::make_shared<FsObjectStorage>(root));
  }
  if (blobs.backend == "s3") {
    if (!blobs.s3) return fail("blobs.backend = s3 needs [blobs.s3]");
    const S3& s3 = *blobs.s3;
    S3Settings settings;
    // The AWS_ variables first, then the section and our own variables over them.
    if (auto endpoint = env("AWS_ENDPOINT_URL_S3"))
      settings.endpoint = *endpoint;
    else if (auto endpoint = env("AWS_ENDPOINT_URL"))
      settings.endpoint = *endpoint;
    if (auto id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY"); id && secret)
      settings.credentials = SigV4Credentials{*id, *secret, env("AWS_SESSION_TOKEN")};
    settings.bucket = s3.bucket;
    settings.region = s3.region;
    // Plain HTTP only to the configured endpoint; one from the environment
    // is reached over HTTPS.
    if (s3.endpoint) {
      settings.endpoint = *s3.endpoint;
      settings.allow_http = s3.endpoint->starts_with("http://");
    }
    auto id = env("TALDRIN_S3_ACCESS_KEY_ID");
    auto secret = env("TALDRIN_S3_SECRET_ACCESS_KEY");
    if (id && secret && core::is_valid_utf8(*id) && core::is_valid_utf8(*secret))
      settings.credentials = SigV4Credentials{*id, *secret, std::nullopt};
    auto store = S3ObjectStorage::create(std::move(settings));
    if (!store) return fail(std::move(store.error().message));
    return std::make_shared<ObjectBlobStore>(std::string(trim_slashes(s3.prefix, true)),
                                             std::move(*store));
  }
  return fail(fmt::format("unknown blobs.backend {}", blobs.backend));
}

}  // namespace td::api::blob
