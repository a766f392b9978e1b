#pragma once
// A small S3-compatible object store for tests, on 127.0.0.1 over plain
// HTTP, addressed by path (/bucket/key): whole-object PUT, GET and DELETE,
// multipart uploads,
// and ListObjectsV2 with prefixes and continuation tokens in pages of
// `page_size`. Requests must carry a SigV4 Authorization header and an
// x-amz-content-sha256 that matches the body. A hook can answer any
// request instead.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http.hpp"

namespace td::testing {

class FakeS3 {
 public:
  explicit FakeS3(std::string bucket = "bucket");

  std::string endpoint() const { return server_.url(); }  // "http://127.0.0.1:{port}"
  const std::string& bucket() const { return bucket_; }

  // Keys as stored (the request path decoded once).
  std::map<std::string, std::string> objects() const;
  void put_object(const std::string& key, std::string bytes);
  void set_page_size(std::size_t size);
  // Multipart uploads started and neither completed nor aborted.
  std::size_t open_uploads() const;
  // Answers before the store does when it returns an answer.
  void set_hook(std::function<std::optional<Answer>(const SeenRequest&)> hook);
  std::vector<SeenRequest> requests() const { return server_.requests(); }

 private:
  Answer handle(const SeenRequest& request);

  std::string bucket_;
  mutable std::mutex mutex_;
  struct Object {
    std::string bytes;
    std::chrono::system_clock::time_point modified;
  };
  std::map<std::string, Object> objects_;
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };
  std::map<std::string, Upload> uploads_;
  std::size_t uploads_started_ = 0;
  std::size_t page_size_ = 1000;
  std::function<std::optional<Answer>(const SeenRequest&)> hook_;
  FakeHttpServer server_;
};

}  // namespace td::testing
