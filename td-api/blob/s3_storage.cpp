/*
 * Carries out the blob store's object operations as signed HTTP requests to one S3 bucket.
 * create() checks the settings once and fixes the base URL, the Host value and the base path;
 * after that the operations turn an ObjectPath into a key and hand it to send(), which signs and
 * retries. send() gives back the last answer whatever its status, so the callers sort it
 * themselves: missing_key() first where a missing object matters, then answer_error(). XML answers
 * are read by searching for literal tags, not with a parser. Progress of an upload or a listing
 * lives in local variables, never in the object.
 */
#include "td-api/blob/s3_storage.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "td-core/hash.hpp"
#include "td-core/time.hpp"
#include "td-core/url.hpp"

namespace td::api::blob {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Works in one pass and never looks again at what it has written, so "&amp;lt;" becomes "&lt;" and
// not "<". What it does not recognise is copied through unchanged rather than dropped.
std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    auto semi = text.find(';', i);
    // An ampersand with no semicolon after it cannot start an entity, so the rest of the text is
    // taken as it stands.
    if (semi == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp")
      out.push_back('&');
    else if (entity == "lt")
      out.push_back('<');
    else if (entity == "gt")
      out.push_back('>');
    else if (entity == "quot")
      out.push_back('"');
    else if (entity == "apos")
      out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      // The size test above makes entity[1] readable; a bare "&#;" falls to the last branch and
      // stays as text.
      unsigned long code = 0;
      try {
        code = entity[1] == 'x' || entity[1] == 'X'
                   ? std::stoul(std::string(entity.substr(2)), nullptr, 16)
                   : std::stoul(std::string(entity.substr(1)), nullptr, 10);
      } catch (...) {
        // std::stoul throws when there are no digits ("&#x;") or the number does not fit; the
        // entity is then kept as written.
        out.append(text.substr(i, semi - i + 1));
        i = semi;
        continue;
      }
      // UTF-8 of the code point.
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        // Two bytes: 233 is 0xE9, so the first is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 =
        // 0xA9.
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else if (code < 0x10000) {
        // Three bytes: 0x20AC gives 0xE2, 0x82, 0xAC, which are its top 4, middle 6 and low 6
        // bits.
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        // Four bytes: 0x1F600 gives 0xF0, 0x9F, 0x98, 0x80.
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    // Leaves i on the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

// None means that the element is absent, while an element with no text gives an empty string.
// Callers such as put_file() test for both.
std::optional<std::string> first_element(std::string_view xml, std::string_view name) {
  auto all = xml_elements(xml, name);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// The statuses send() tries again. Other 4xx answers are final, since the same request would be
// refused again.
bool transient(int status) { return status == 429 || (status >= 500 && status <= 599); }

// "S3 GET a/b: 403 Forbidden: AccessDenied: Access Denied"
ObjectError answer_error(std::string_view method, std::string_view key,
                         const core::HttpResponse& response) {
  // The kind is always other, so a caller that must report a missing object has to ask
  // missing_key() before coming here. An empty key is shown as "/", as when the whole bucket is
  // listed.
  std::string message = fmt::format("S3 {} {}: {}", method, key.empty() ? "/" : key,
                                    core::http_status_text(response.status));
  const std::string_view body = response.body.view();
  // Message is looked for only when there is a Code; a body without one, such as an empty 500,
  // leaves the message ending at the status text.
  if (auto code = first_element(body, "Code")) {
    message += ": " + *code;
    if (auto text = first_element(body, "Message"); text && !text->empty()) message += ": " + *text;
  }
  return {ObjectError::Kind::other, std::move(message)};
}

// A 404 for a missing key; one that names the bucket (or anything else)
// is a failure of the store, not a missing object.
bool missing_key(const core::HttpResponse& response) {
  if (response.status != 404) return false;
  auto code = first_element(response.body.view(), "Code");
  // A 404 without a Code element counts as a missing key too; NoSuchBucket does not.
  return !code || *code == "NoSuchKey";
}

// The cast is explicit because the system clock's duration may be coarser than the timestamp's,
// and a conversion that loses precision is not implicit.
std::chrono::system_clock::time_point to_system(core::Timestamp t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

}  // namespace

// Matches the exact opening tag, so an element written with attributes is not found. Each search
// resumes after the closing tag just used, which keeps the results in document order and without
// overlap. An element that is never closed ends the scan, keeping those found before it.
std::vector<std::string> xml_elements(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t start = at + open.size();
    const std::size_t end = xml.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(decode_entities(xml.substr(start, end - start)));
    at = end + close.size();
  }
  return out;
}

Result<std::shared_ptr<S3ObjectStorage>> S3ObjectStorage::create(S3Settings settings) {
  if (settings.bucket.empty()) return fail("the S3 bucket name is empty");
  // In path style the bucket becomes one segment of the URL path, and in virtual-host style a
  // label of the host name; a slash fits neither.
  if (settings.bucket.find('/') != std::string::npos)
    return fail(fmt::format("S3 bucket name {} holds a \"/\"", settings.bucket));
  if (settings.region.empty()) return fail("the S3 region is empty");
  std::string base_url;
  std::string host;
  std::string base_path;
  if (settings.endpoint) {
    auto url = td::core::parse_absolute_uri(*settings.endpoint);
    // Query, fragment and user info are refused because only the host, port and path of the
    // endpoint are carried into the requests.
    if (!url || !url->has_authority() || url->encoded_host().empty() || url->has_query() ||
        url->has_fragment() || url->has_userinfo())
      return fail(
          fmt::format("S3 endpoint {} is not an http(s) URL of a host", *settings.endpoint));
    // Tells the two accepted schemes apart in any letter case; another scheme, such as ftp, fails
    // the next check.
    const bool http = iequal_prefix(*settings.endpoint, "http://");
    if (!http && !iequal_prefix(*settings.endpoint, "https://"))
      return fail(
          fmt::format("S3 endpoint {} is not an http(s) URL of a host", *settings.endpoint));
    if (http && !settings.allow_http)
      return fail(fmt::format(
          "S3 endpoint {}: plain HTTP is allowed only to a blobs.s3.endpoint written with http://",
          *settings.endpoint));
    // Keeps the port, because the same text is sent as the Host header and covered by the
    // signature.
    host = std::string(url->encoded_host_and_port());
    base_url = std::string(http ? "http://" : "https://") + host;
    std::string path(url->encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    base_path = path + "/" + sigv4_encode(settings.bucket, false);
  } else if (settings.bucket.find('.') == std::string::npos) {
    // Bucket "blobs" in us-east-1 gives blobs.s3.us-east-1.amazonaws.com. The host already names
    // the bucket, so base_path stays empty.
    host = fmt::format("{}.s3.{}.amazonaws.com", settings.bucket, settings.region);
    base_url = "https://" + host;
  } else {
    // Dotted names do not fit the wildcard certificate of virtual hosts.
    host = fmt::format("s3.{}.amazonaws.com", settings.region);
    base_url = "https://" + host;
    base_path = "/" + sigv4_encode(settings.bucket, false);
  }
  // The environment's proxy, when it names one (as the AWS_ variables
  // are the environment's too).
  auto client = core::HttpClient::create(
      {.timeout = settings.timeout, .proxy = core::HttpProxy::environment});
  if (!client) return std::unexpected(std::move(client.error()));
  return std::shared_ptr<S3ObjectStorage>(
      new S3ObjectStorage(std::move(settings), std::move(*client), std::move(base_url),
                          std::move(host), std::move(base_path)));
}

Result<core::HttpResponse> S3ObjectStorage::send(std::string_view method, const std::string& key,
                                                 const Query& query, std::string_view body) const {
  // Object paths end in the key; the bucket listing is the bucket itself.
  std::string path = base_path_;
  // With base path "/b", key "x/y" gives "/b/x/y" and an empty key gives "/b". With an empty base
  // path an empty key gives "/", as a request path may not be empty.
  if (!key.empty() || path.empty()) path += "/" + sigv4_encode(key, true);
  // The URL and the signature are built from the same path and the same query pairs. If one
  // changed without the other, the server would compute a different signature and refuse the
  // request.
  const std::string query_text = sigv4_query_string(query);
  const std::string url = base_url_ + path + (query_text.empty() ? "" : "?" + query_text);
  // The body is the same for each attempt, so its digest is taken once; the timestamp and the
  // signature are made anew inside the loop.
  const std::string payload_hash = core::sha256_hex(body);

  // With the default settings the waits are 100 ms and then 200 ms, and the third attempt's
  // outcome is returned without a wait.
  auto delay = settings_.first_retry_delay;
  Result<core::HttpResponse> last = fail("no attempt made");
  // Runs at least once even when attempts is zero or negative, so the placeholder error above is
  // always replaced.
  for (int attempt = 1; attempt <= std::max(1, settings_.attempts); ++attempt) {
    const std::string timestamp = sigv4_timestamp(std::chrono::system_clock::now());
    // The names are in lower case and in alphabetical order, the form Signature Version 4 gives to
    // signed headers. The session token is added last and still keeps that order.
    std::vector<std::pair<std::string, std::string>> signed_headers = {
        {"host", host_}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", timestamp}};
    if (settings_.credentials && settings_.credentials->session_token)
      signed_headers.emplace_back("x-amz-security-token", *settings_.credentials->session_token);
    std::string authorization;
    // Without credentials the authorization header is left out, while the x-amz headers are sent
    // all the same.
    if (settings_.credentials) {
      SigV4Request to_sign{method, path, query, signed_headers, payload_hash};
      authorization =
          sigv4_authorization(*settings_.credentials, to_sign, timestamp, settings_.region, "s3");
    }
    core::HttpRequest request{.method = method, .url = url, .body = body};
    // Sends exactly the values that were signed. The authorization and content-type headers are
    // added afterwards and are not part of the signature.
    for (const auto& [name, value] : signed_headers) request.headers.push_back({name, value});
    if (!authorization.empty()) request.headers.push_back({"authorization", authorization});
    if (method == "PUT") request.headers.push_back({"content-type", "application/octet-stream"});

    last = client_.send(request);
    const bool retry = !last || transient(last->status);
    // When the attempts run out on a 503, the caller gets that answer as a successful Result and
    // has to check its status.
    if (!retry || attempt >= settings_.attempts) break;
    // Blocks the calling thread for the wait.
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
  return last;
}

// Sends the whole object in one request. A 404 here is reported as other, since a write has no
// missing object to speak of.
ObjectResult<void> S3ObjectStorage::put(const ObjectPath& path, std::string bytes) {
  const std::string key = path.to_string();
  if (key.empty())
    return std::unexpected(ObjectError{ObjectError::Kind::other, "empty object key"});
  auto response = send("PUT", key, {}, bytes);
  if (!response)
    return std::unexpected(ObjectError{
        ObjectError::Kind::other, fmt::format("S3 PUT {}: {}", key, response.error().message)});
  if (response->status < 200 || response->status > 299)
    return std::unexpected(answer_error("PUT", key, *response));
  return {};
}

ObjectResult<void> S3ObjectStorage::put_file(const ObjectPath& path,
                                             const std::filesystem::path& file) {
  const std::string key = path.to_string();
  if (key.empty())
    return std::unexpected(ObjectError{ObjectError::Kind::other, "empty object key"});
  const auto failed = [&](std::string what) {
    return std::unexpected(ObjectError{ObjectError::Kind::other, std::move(what)});
  };
  std::ifstream in(file, std::ios::binary);
  std::error_code size_error;
  const std::uintmax_t size = std::filesystem::file_size(file, size_error);
  // The size decides between one PUT and a multipart upload, so a file that cannot be opened or
  // measured fails before a request is made.
  if (!in || size_error)
    return failed(fmt::format("reading {}: {}", file.string(), std::strerror(errno)));
  // A part size of 0 would make each read come back empty, which the loop below takes for the end
  // of the file.
  const std::size_t part_size = std::max<std::size_t>(settings_.part_size, 1);
  const auto read_part = [&]() -> std::optional<std::string> {
    std::string part(part_size, '\0');
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    // A short read at the end of the file sets the fail and end flags but not the bad flag, so
    // only a real I/O error gives none. With parts of 8, a file of 20 bytes reads as 8, 8, 4 and
    // then 0 bytes.
    if (in.bad()) return std::nullopt;
    part.resize(static_cast<std::size_t>(in.gcount()));
    return part;
  };
  // A file of exactly one part goes up in a single PUT, and so does an empty file, which therefore
  // never starts a multipart upload with no parts.
  if (size <= part_size) {
    auto whole = read_part();
    if (!whole) return failed(fmt::format("reading {}: {}", file.string(), std::strerror(errno)));
    return put(path, std::move(*whole));
  }

  auto started = send("POST", key, {{"uploads", ""}}, {});
  if (!started) return failed(fmt::format("S3 POST {}: {}", key, started.error().message));
  // These failures return directly and not through aborted(), because there is no upload id yet to
  // abort with.
  if (started->status != 200) return std::unexpected(answer_error("POST", key, *started));
  const auto upload = first_element(started->body.view(), "UploadId");
  if (!upload || upload->empty()) return failed(fmt::format("S3 POST {}: no UploadId", key));
  // Whatever fails from here on leaves no parts behind.
  const auto aborted = [&](ObjectError error) {
    (void)send("DELETE", key, {{"uploadId", *upload}}, {});
    // The caller gets the error that ended the upload; the outcome of the DELETE is ignored so
    // that it cannot hide that error.
    return std::unexpected(std::move(error));
  };
  std::string completion = "<CompleteMultipartUpload>";
  // S3 numbers parts from 1 and wants them listed in ascending order when the upload is completed,
  // which this counter provides.
  for (std::size_t number = 1;; ++number) {
    auto part = read_part();
    if (!part)
      return aborted({ObjectError::Kind::other,
                      fmt::format("reading {}: {}", file.string(), std::strerror(errno))});
    if (part->empty()) break;
    auto sent = send("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *upload}},
                     *part);
    if (!sent)
      return aborted(
          {ObjectError::Kind::other, fmt::format("S3 PUT {}: {}", key, sent.error().message)});
    if (sent->status < 200 || sent->status > 299) return aborted(answer_error("PUT", key, *sent));
    // S3 returns an ETag for each part, and the completion must name it beside the part number, so
    // a part without one cannot be completed.
    const auto etag = sent->header("etag");
    if (!etag) return aborted({ObjectError::Kind::other, fmt::format("S3 PUT {}: no ETag", key)});
    completion += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                              *etag);
  }
  completion += "</CompleteMultipartUpload>";
  auto done = send("POST", key, {{"uploadId", *upload}}, completion);
  if (!done) return aborted({ObjectError::Kind::other,
                             fmt::format("S3 POST {}: {}", key, done.error().message)});
  // A failed completion may still answer 200, with an error in its body.
  if (done->status != 200 || first_element(done->body.view(), "Code"))
    return aborted(answer_error("POST", key, *done));
  return {};
}

ObjectResult<std::string> S3ObjectStorage::get(const ObjectPath& path) {
  const std::string key = path.to_string();
  if (key.empty())
    return std::unexpected(ObjectError{ObjectError::Kind::not_found, "empty object key"});
  auto response = send("GET", key, {}, {});
  if (!response)
    return std::unexpected(ObjectError{
        ObjectError::Kind::other, fmt::format("S3 GET {}: {}", key, response.error().message)});
  // Has to come before the status check, because answer_error() would turn the missing key into an
  // ordinary failure.
  if (missing_key(*response))
    return std::unexpected(
        ObjectError{ObjectError::Kind::not_found, fmt::format("S3 GET {}: no such key", key)});
  if (response->status != 200) return std::unexpected(answer_error("GET", key, *response));
  return std::string(response->body.view());
}

ObjectResult<void> S3ObjectStorage::remove(const ObjectPath& path) {
  const std::string key = path.to_string();
  // An empty key names no object, so get() and remove() call it not found, whereas put() treats it
  // as a failure.
  if (key.empty())
    return std::unexpected(ObjectError{ObjectError::Kind::not_found, "empty object key"});
  auto response = send("DELETE", key, {}, {});
  if (!response)
    return std::unexpected(ObjectError{
        ObjectError::Kind::other, fmt::format("S3 DELETE {}: {}", key, response.error().message)});
  if (missing_key(*response))
    return std::unexpected(
        ObjectError{ObjectError::Kind::not_found, fmt::format("S3 DELETE {}: no such key", key)});
  // S3 answers 204 to a delete, also when the key did not exist, so success does not prove that an
  // object was there. The check above serves servers that answer 404 instead.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(answer_error("DELETE", key, *response));
  return {};
}

ObjectResult<std::vector<ObjectMeta>> S3ObjectStorage::list(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  // The closing slash makes the prefix match whole segments: "tenants/a/" takes in "tenants/a/0"
  // but not "tenants/ab/other".
  const std::string wanted = prefix.empty() ? std::string() : prefix.to_string() + "/";
  std::optional<std::string> token;
  // Holds the tokens already followed, so that a server that repeats one cannot keep the loop
  // going for ever.
  std::set<std::string> seen_tokens;
  for (;;) {
    // Asks for version 2 of the listing, the one that pages with continuation tokens.
    Query query = {{"list-type", "2"}};
    if (!wanted.empty()) query.emplace_back("prefix", wanted);
    if (token) query.emplace_back("continuation-token", *token);
    auto response = send("GET", "", query, {});
    if (!response)
      return std::unexpected(
          ObjectError{ObjectError::Kind::other,
                      fmt::format("S3 list {}: {}", wanted, response.error().message)});
    // A 404 is a failure here as well: a missing bucket must not look like an empty listing.
    if (response->status != 200) return std::unexpected(answer_error("list", wanted, *response));
    const std::string_view xml = response->body.view();
    for (const auto& contents : xml_elements(xml, "Contents")) {
      auto key = first_element(contents, "Key");
      // Checks the prefix again on this side, so an object outside it is not returned even if the
      // server sends one.
      if (!key || !key->starts_with(wanted)) continue;
      // Keys written by other tools that are no path of ours are left out.
      auto location = unescape_path(*key);
      if (!location || location->empty()) continue;
      auto modified = first_element(contents, "LastModified");
      auto when = modified ? core::parse_rfc3339(*modified) : std::nullopt;
      // One unreadable date fails the whole listing rather than silently leaving the object out.
      if (!when)
        return std::unexpected(ObjectError{
            ObjectError::Kind::other,
            fmt::format("S3 list {}: object {} has no readable LastModified", wanted, *key)});
      out.push_back({std::move(*location), to_system(*when)});
    }
    // An answer without IsTruncated counts as the last page.
    if (first_element(xml, "IsTruncated").value_or("false") != "true") break;
    token = first_element(xml, "NextContinuationToken");
    // insert().second is false for a token seen before. Returning the pages read so far would pass
    // off a partial listing as complete.
    if (!token || token->empty() || !seen_tokens.insert(*token).second)
      return std::unexpected(ObjectError{
          ObjectError::Kind::other,
          fmt::format("S3 list {}: a truncated listing without a new continuation token", wanted)});
  }
  return out;
}

}  // namespace td::api::blob
