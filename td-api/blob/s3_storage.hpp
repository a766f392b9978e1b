#pragma once
// Objects in an S3-compatible bucket over the shared HTTP client, signed
// with Signature Version 4. With an endpoint the bucket is addressed by
// path (endpoint/bucket/key), as S3-compatible servers expect; without one
// the bucket's virtual host in its region. Transient failures (transport
// errors, 429 and 5xx answers) are tried again, up to `attempts` times.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "td-api/blob/object_storage.hpp"
#include "td-api/blob/sigv4.hpp"
#include "td-core/http_client.hpp"

namespace td::api::blob {

struct S3Settings {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;
  // Plain HTTP to the endpoint; otherwise only HTTPS is used.
  bool allow_http = false;
  // None: requests go unsigned (a public bucket).
  std::optional<SigV4Credentials> credentials;
  std::chrono::milliseconds timeout{60'000};
  // A file larger than this is put as a multipart upload of parts this
  // large (S3 takes parts of 5 MiB and more, but for the last).
  std::size_t part_size = std::size_t{16} << 20;
  int attempts = 3;
  std::chrono::milliseconds first_retry_delay{100};
};

class S3ObjectStorage final : public ObjectStorage {
 public:
  // Fails on an empty bucket or region, an endpoint that is no http(s) URL,
  // or a plain-HTTP endpoint without allow_http.
  static Result<std::shared_ptr<S3ObjectStorage>> create(S3Settings settings);

  ObjectResult<void> put(const ObjectPath& path, std::string bytes) override;
  // One part in memory at a time: a multipart upload for a file larger
  // than a part, aborted when a part or the completion fails.
  ObjectResult<void> put_file(const ObjectPath& path, const std::filesystem::path& file) override;
  ObjectResult<std::string> get(const ObjectPath& path) override;
  ObjectResult<void> remove(const ObjectPath& path) override;
  ObjectResult<std::vector<ObjectMeta>> list(const ObjectPath& prefix) override;

  const S3Settings& settings() const { return settings_; }

 private:
  struct Call;
  S3ObjectStorage(S3Settings settings, core::HttpClient client, std::string base_url,
                  std::string host, std::string base_path)
      : settings_(std::move(settings)),
        client_(std::move(client)),
        base_url_(std::move(base_url)),
        host_(std::move(host)),
        base_path_(std::move(base_path)) {}

  Result<core::HttpResponse> send(std::string_view method, const std::string& key,
                                  const std::vector<std::pair<std::string, std::string>>& query,
                                  std::string_view body) const;

  S3Settings settings_;
  core::HttpClient client_;
  std::string base_url_;   // scheme and authority
  std::string host_;       // the Host header
  std::string base_path_;  // "/bucket" (path style) or "" (virtual host)
};

// The text of every `<name>…</name>` element in `xml`, entities decoded.
std::vector<std::string> xml_elements(std::string_view xml, std::string_view name);

}  // namespace td::api::blob
