/*
 * Keeps an S3-style bucket in memory and serves it over HTTP. Each request enters handle(), which
 * offers it to the hook, checks the authorization header and body hash, splits the path into
 * bucket and key, and then lists, runs a multipart step or works on a whole object. Objects,
 * unfinished uploads, page size and hook are guarded by mutex_, which the test's methods take too.
 * Parts stay with their upload and become an object only on completion.
 */
#include "testing/fake_s3.hpp"

#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <cstdio>
#include <ctime>

namespace td::testing {

namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  // Room for two hex digits and the NUL that snprintf adds.
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Quotes stay as they are, which does for element text but would not for attribute values.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Splits off the milliseconds because strftime knows whole seconds only: 1500 ms after the epoch
// gives 1970-01-01T00:00:01.500Z. gmtime_r yields UTC, as the Z states.
std::string iso_time(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
  return out;
}

Answer error(int status, const std::string& code) {
  return {status,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
              code + "</Message></Error>",
          {{"Content-Type", "application/xml"}}};
}

}  // namespace

// bucket_ does not change after this, so handle() compares it before taking the lock.
FakeS3::FakeS3(std::string bucket) : bucket_(std::move(bucket)) {
  server_.set_handler([this](const SeenRequest& request) { return handle(request); });
}

std::size_t FakeS3::open_uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

std::map<std::string, std::string> FakeS3::objects() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [key, object] : objects_) out[key] = object.bytes;
  return out;
}

// Stores directly, past the hook and the header checks, replacing an object that has the same key.
void FakeS3::put_object(const std::string& key, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[key] = {std::move(bytes), std::chrono::system_clock::now()};
}

// Applies from the next listing on. Keep it at 1 or more, since the next page's token is the last
// key of this one.
void FakeS3::set_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  page_size_ = size;
}

void FakeS3::set_hook(std::function<std::optional<Answer>(const SeenRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

Answer FakeS3::handle(const SeenRequest& request) {
  std::function<std::optional<Answer>(const SeenRequest&)> hook;
  {
    // The hook is copied and run without the lock, so it may call methods such as put_object()
    // that take the lock themselves.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) {
    if (auto answer = hook(request)) return *answer;
  }
  auto auth = request.headers.find("authorization");
  if (auth == request.headers.end() || !auth->second.starts_with("AWS4-HMAC-SHA256 Credential="))
    return error(403, "AccessDenied");
  // The header must be the lower-case hex digest of the body, so a placeholder such as
  // UNSIGNED-PAYLOAD is refused.
  auto hash = request.headers.find("x-amz-content-sha256");
  if (hash == request.headers.end() || hash->second != sha256_hex(request.body))
    return error(400, "XAmzContentSHA256Mismatch");

  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return error(400, "InvalidURI");
  // The segments come out percent-decoded, so /bucket/a%2Fb/c yields "a/b" and "c" and the key
  // "a/b/c".
  std::vector<std::string> segments;
  for (auto segment : url->segments()) segments.push_back(segment);
  if (segments.empty() || segments.front() != bucket_) return error(404, "NoSuchBucket");
  std::string key;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (i > 1) key.push_back('/');
    key += segments[i];
  }

  // Held to the end of the function, so each request's change to the store is seen whole or not at
  // all.
  std::lock_guard lock(mutex_);
  // No key means the request is for the bucket itself, which can only be listed.
  if (key.empty()) {
    if (request.method != "GET") return error(405, "MethodNotAllowed");
    std::string prefix;
    std::string token;
    for (auto param : url->params()) {
      if (param.key == "prefix") prefix = param.value;
      if (param.key == "continuation-token") token = param.value;
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" +
                       bucket_ + "</Name><Prefix>" + xml_escape(prefix) + "</Prefix>";
    std::size_t count = 0;
    std::string last;
    bool truncated = false;
    // The continuation token is the last key of the page before.
    for (auto it = token.empty() ? objects_.lower_bound(prefix) : objects_.upper_bound(token);
         it != objects_.end() && it->first.starts_with(prefix); ++it) {
      // Tested before adding, so a page that is exactly full with nothing after it is not marked
      // truncated. With size 2 and keys a, b, c the first page holds a and b, and the token "b"
      // starts the next at c.
      if (count == page_size_) {
        truncated = true;
        break;
      }
      body += "<Contents><Key>" + xml_escape(it->first) + "</Key><LastModified>" +
              iso_time(it->second.modified) + "</LastModified><Size>" +
              std::to_string(it->second.bytes.size()) + "</Size></Contents>";
      last = it->first;
      ++count;
    }
    body += "<KeyCount>" + std::to_string(count) + "</KeyCount>";
    body += truncated ? "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                            xml_escape(last) + "</NextContinuationToken>"
                      : "<IsTruncated>false</IsTruncated>";
    body += "</ListBucketResult>";
    return {200, body, {{"Content-Type", "application/xml"}}};
  }
  // Multipart uploads: started, given parts, completed in part order or
  // aborted.
  std::optional<std::string> upload_id;
  std::optional<int> part_number;
  bool uploads = false;
  for (auto param : url->params()) {
    if (param.key == "uploadId") upload_id = param.value;
    if (param.key == "partNumber") part_number = std::stoi(std::string(param.value));
    if (param.key == "uploads") uploads = true;
  }
  if (uploads && request.method == "POST") {
    // The counter only grows, so an id is not reused after its upload ends.
    const std::string id = "upload-" + std::to_string(++uploads_started_);
    uploads_[id] = {key, {}};
    return {200,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult><Key>" +
                xml_escape(key) + "</Key><UploadId>" + id + "</UploadId>"
                "</InitiateMultipartUploadResult>",
            {{"Content-Type", "application/xml"}}};
  }
  if (upload_id) {
    auto upload = uploads_.find(*upload_id);
    // An upload id is good only for the key it was started with.
    if (upload == uploads_.end() || upload->second.key != key) return error(404, "NoSuchUpload");
    if (request.method == "PUT" && part_number) {
      // Sending a part number again replaces the earlier bytes.
      upload->second.parts[*part_number] = request.body;
      return {200, "", {{"ETag", "\"" + sha256_hex(request.body).substr(0, 32) + "\""}}};
    }
    if (request.method == "POST") {
      std::string whole;
      // The map is ordered by number, so parts join as 1, 2, 3 whatever order they arrived in.
      for (const auto& [number, part] : upload->second.parts) {
        // Recomputed just as the part's PUT derived it; the two must stay the same or completion
        // fails.
        const std::string etag = "<ETag>\"" + sha256_hex(part).substr(0, 32) + "\"</ETag>";
        // Each stored part must appear in the body with its ETag directly after its number and
        // with literal quotes. A mismatch returns before anything has changed, so the upload stays
        // open and can be completed again.
        if (request.body.find("<PartNumber>" + std::to_string(number) + "</PartNumber>" + etag) ==
            std::string::npos)
          return error(400, "InvalidPart");
        whole += part;
      }
      objects_[key] = {std::move(whole), std::chrono::system_clock::now()};
      uploads_.erase(upload);
      return {200, "<CompleteMultipartUploadResult/>", {{"Content-Type", "application/xml"}}};
    }
    if (request.method == "DELETE") {
      uploads_.erase(upload);
      return {204, "", {}};
    }
    return error(405, "MethodNotAllowed");
  }
  if (request.method == "PUT") {
    objects_[key] = {request.body, std::chrono::system_clock::now()};
    return {200, "", {{"ETag", "\"" + sha256_hex(request.body).substr(0, 32) + "\""}}};
  }
  if (request.method == "GET") {
    auto it = objects_.find(key);
    if (it == objects_.end()) return error(404, "NoSuchKey");
    return {200, it->second.bytes, {{"Content-Type", "application/octet-stream"}}};
  }
  if (request.method == "DELETE") {
    // Deleting a key that does not exist also answers 204, as S3 does.
    objects_.erase(key);
    return {204, "", {}};
  }
  return error(405, "MethodNotAllowed");
}

}  // namespace td::testing
