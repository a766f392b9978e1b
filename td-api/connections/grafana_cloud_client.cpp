/*
 * Sends requests to Grafana Cloud's management API and turns what comes back into a JSON value,
 * nothing, or one text for people. An operation starts by opening a CloudClient, which carries the
 * outbound client, the origin and the token; the get, post and delete helpers hand it to
 * cloud_request, which judges the status, reads the body and translates error answers. The IAM
 * checks build on the get helper and, for a list of stacks, share one client between threads. The
 * permit pool stands apart: no request takes a permit itself, so callers that want the bound must
 * hold one while they work.
 */
#include "td-api/connections/grafana_cloud_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "td-core/encoding.hpp"
#include "td-core/file_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/url.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

constexpr std::string_view EGRESS_DENIED = "Cloud management endpoint denied by egress policy";
constexpr std::string_view REQUEST_FAILED = "Cloud management request failed; retry to resume";
constexpr std::string_view INTERRUPTED = "Cloud response interrupted; retry to resume";
constexpr std::string_view EXCEEDED = "Cloud response exceeded limit";
constexpr std::string_view INVALID_ANSWER = "Invalid Cloud management response";
constexpr std::string_view SCOPE_PHRASE = "missing required scope [";
constexpr std::size_t SCOPE_TEXT_MAX = 200;
constexpr std::size_t CONCURRENT_STACK_CHECKS = 4;

// Built on the first call and shared by the whole process from then on; the language makes that
// first construction thread-safe.
Permits& cloud_permits() {
  static Permits permits(CLOUD_PERMITS);
  return permits;
}

// Guards text from the remote answer before it is quoted to a person. Lowercase letters, space,
// comma, hyphen and colon pass, so "metrics:write" is accepted, while "metrics2" fails on its
// digit and the caller falls back to the plain status text.
bool is_scope_text(std::string_view text) {
  if (text.empty() || text.size() > SCOPE_TEXT_MAX) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == ' ' || c == ',' || c == '-' || c == ':';
  });
}

std::string not_access_policy_token() {
  return fmt::format("This is not a Grafana Cloud access policy token; those start with {}.",
                     CLOUD_ACCESS_POLICY_TOKEN_PREFIX);
}

}  // namespace

// Checks run from cheap to costly: URL shape, CA file, then the egress check inside the client's
// creation. The token arrives by value, so this function owns it and has to wipe it on each early
// return; a new failure path needs the same wipe.
td::Result<CloudClient> open_cloud_client(std::span<const IpNetwork> deny,
                                          const GrafanaCloud& settings, core::WipedText token) {
  auto parsed = td::core::parse_absolute_uri(settings.api_url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || parsed->host().empty()) {
    token.wipe();
    return td::fail("grafana.api_url", "the Grafana Cloud API URL must be an HTTPS URL");
  }
  OutboundOptions options;
  options.timeout = CLOUD_REQUEST_TIMEOUT;
  // A 3xx therefore comes back as an ordinary answer, and cloud_request reports it as an error, so
  // the Authorization header does not travel on to the redirect's target.
  options.follow_redirects = false;
  if (settings.ca_file) {
    auto text = core::read_whole_file(*settings.ca_file);
    if (!text) {
      token.wipe();
      return td::fail("http.ca_pem",
                      fmt::format("cannot read {}", settings.ca_file->string()));
    }
    options.ca_pem = std::move(*text);
  }
  boost::urls::url base(*parsed);
  auto client = OutboundClient::create(base, deny, std::move(options));
  if (!client) {
    token.wipe();
    // The egress check's own refusal is not passed on; a client that
    // cannot be built says why.
    if (client.error().code.starts_with("egress."))
      return td::fail("grafana.egress", std::string(EGRESS_DENIED));
    return std::unexpected(std::move(client.error()));
  }
  // Scheme, host and port only: request paths are appended to it.
  std::string origin = fmt::format("https://{}", std::string_view(base.encoded_host_and_port()));
  return CloudClient(std::move(*client), std::move(origin), std::move(token));
}

// The first match wins: a rejected token, then a missing scope, then the bare status. A body with
// both the InvalidCredentials code and a scope message gets the token text, since adding a scope
// would not help a token that was not accepted.
std::string cloud_error_text(int status, std::string_view body) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  // An unparsable body, such as an HTML error page, or JSON that is not an object leaves this null
  // and leads to the status text.
  const json::object* object = ec ? nullptr : parsed.if_object();
  if (object != nullptr) {
    if (auto code = object->find("code");
        code != object->end() && code->value().is_string() &&
        code->value().get_string() == "InvalidCredentials")
      return "Grafana Cloud did not accept the token: it is mistyped, expired or deleted. Create "
             "a new token for the access policy.";
    if (auto message = object->find("message");
        message != object->end() && message->value().is_string()) {
      const std::string_view text = message->value().get_string();
      // For "denied: missing required scope [metrics:write] for this" the scope is what stands
      // between the phrase's own bracket and the next "]". Without a closing bracket nothing is
      // quoted.
      if (auto at = text.find(SCOPE_PHRASE); at != std::string_view::npos) {
        const std::string_view rest = text.substr(at + SCOPE_PHRASE.size());
        if (auto close = rest.find(']'); close != std::string_view::npos) {
          const std::string_view scope = rest.substr(0, close);
          if (is_scope_text(scope))
            return fmt::format(
                "The token's access policy lacks {}. Add it to the policy's scopes in Grafana "
                "Cloud; the change can take a few minutes to apply.",
                scope);
        }
      }
    }
  }
  return fmt::format(
      "Cloud management API returned HTTP {}; check management permissions, expiry and account",
      status);
}

// The parser takes whitespace after the value but no further text, so {"a":1} followed by a
// newline is read and {"a":1} x is refused. The error code overload reports this without throwing.
td::Result<json::value> read_cloud_answer(std::string_view body) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return td::fail(std::string(INVALID_ANSWER));
  return value;
}

td::Result<std::optional<json::value>> cloud_request(const CloudClient& client,
                                                     std::string_view method, std::string_view path,
                                                     const QueryPairs& query,
                                                     const std::optional<CloudTarget>& target,
                                                     const std::optional<json::value>& body) {
  auto url = td::core::parse_absolute_uri(client.base_url());
  if (!url) return td::fail(std::string(REQUEST_FAILED));
  boost::urls::url target_url(*url);
  // The path is taken as plain text and percent-encoded, so a "?" in it would become part of the
  // path. Query values have to come through the pairs.
  target_url.set_path(path);
  {
    auto params = target_url.params();
    for (const auto& [name, value] : query) params.append({name, value});
    if (target) {
      params.append({"region", target->region});
      params.append({"orgId", target->org_id});
    }
  }
  // The header value contains the token, so it is built in a WipedText like the client's own copy,
  // not in a plain string.
  core::WipedText authorization("Bearer ");
  authorization.append(client.token());
  const std::string text_body = body ? core::to_json_text(*body) : std::string();
  core::HttpRequest request;
  request.method = method;
  request.url = target_url.buffer();
  request.headers.push_back({"Authorization", authorization.view()});
  request.headers.push_back({"Accept", "application/json"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = text_body;
  }
  // The status decides first: an answer that means nothing is taken
  // without reading its body, whatever it holds.
  const bool reads = method == "GET" || method == "DELETE";
  // A 404 to GET or DELETE and a 204 to DELETE count as nothing; a 404 to POST does not and
  // becomes an error. The head callback and the check after sending both use this one rule, so a
  // body that was skipped is never parsed.
  const auto means_nothing = [&](int status) {
    return (status == 404 && reads) || (method == "DELETE" && status >= 200 && status < 300);
  };
  // Tells a failure before the status line arrived from one after it: the first gives the "request
  // failed" text, the second "interrupted".
  bool head_in = false;
  request.on_head = [&](int status) {
    head_in = true;
    return !means_nothing(status);
  };
  request.max_body = CLOUD_RESPONSE_LIMIT;
  auto answer = client.http().send(request);
  if (!answer) {
    // Tested before head_in, because an oversized body is also found after the head and would
    // otherwise be reported as an interruption.
    if (answer.error().code == "http.body_too_large") return td::fail(std::string(EXCEEDED));
    return td::fail(std::string(head_in ? INTERRUPTED : REQUEST_FAILED));
  }
  const int status = answer->status;
  if (means_nothing(status)) return std::optional<json::value>();
  if (status < 200 || status >= 300)
    return td::fail(cloud_error_text(status, answer->body.view()));
  auto value = read_cloud_answer(answer->body.view());
  if (!value) return std::unexpected(std::move(value.error()));
  // An engaged optional even when the body is the JSON value null, so callers can tell that from
  // an absent resource.
  return std::optional<json::value>(std::move(*value));
}

td::Result<std::optional<json::value>> cloud_get(const CloudClient& client, std::string_view path,
                                                 const std::optional<CloudTarget>& target,
                                                 const QueryPairs& query) {
  return cloud_request(client, "GET", path, query, target, std::nullopt);
}

td::Result<json::value> cloud_post(const CloudClient& client, std::string_view path,
                                   const std::optional<CloudTarget>& target,
                                   const json::value& body) {
  auto answer = cloud_request(client, "POST", path, {}, target, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Absence is a result for GET and DELETE alone, so a 404 to POST has already returned above as
  // an error; this check guards the double dereference below.
  if (!*answer) return td::fail("Empty Cloud response");
  return std::move(**answer);
}

// A 404 counts as success, so deleting something already gone, or repeating a delete after an
// interruption, does not fail.
td::Result<void> cloud_delete(const CloudClient& client, std::string_view path,
                              const std::optional<CloudTarget>& target) {
  auto answer = cloud_request(client, "DELETE", path, {}, target, std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// Proves read access by listing the stack's policies. One entry per page is enough, because the
// presence of the items array is what counts: an empty array passes, while a 404 or an object
// without items fails.
td::Result<void> verify_cloud_iam(const CloudClient& client, const CloudTarget& target) {
  auto answer = cloud_get(client, "/api/v1/accesspolicies", target,
                          {{"realmType", "stack"},
                           {"realmIdentifier", target.stack_id},
                           {"pageSize", "1"}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer)
    if (const auto* object = (*answer)->if_object())
      if (auto items = object->find("items"); items != object->end() && items->value().is_array())
        return {};
  return td::fail("Cloud IAM verification failed");
}

CloudDiscovery check_target_iam(const CloudClient& client, CloudDiscovery stack) {
  auto checked = verify_cloud_iam(client, stack.target);
  if (checked)
    stack.access_problem.reset();
  else
    stack.access_problem = checked.error().message;
  return stack;
}

// Workers draw indexes from one shared counter, so a slow stack holds up one worker and not the
// rest. Each index is handed out once and its result goes back into the same slot, which keeps the
// order and needs no lock on the vector.
std::vector<CloudDiscovery> check_stacks_iam(const CloudClient& client,
                                             std::vector<CloudDiscovery> stacks) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < stacks.size(); i = next++)
      stacks[i] = check_target_iam(client, std::move(stacks[i]));
  };
  const std::size_t helpers = std::min(stacks.size(), CONCURRENT_STACK_CHECKS);
  std::vector<std::thread> threads;
  // Counts from 1 because the calling thread is a worker too: ten stacks give three extra threads,
  // one stack gives none, and with no stacks the caller's own loop ends at once.
  for (std::size_t i = 1; i < helpers; ++i) threads.emplace_back(work);
  work();
  // The workers refer to the local vector and counter, so they must end before the vector is
  // returned.
  for (auto& thread : threads) thread.join();
  return stacks;
}

// Pagination is looked at before the items, so a partial first page is refused and never passed
// off as the full list.
td::Result<std::vector<json::value>> cloud_response_items(const json::value& answer) {
  boost::system::error_code ec;
  // A missing pointer path yields a null result and sets the error code, which is ignored because
  // a list without pagination data is normal. A nextPage that is present and not null means more
  // pages.
  if (const auto* next = answer.find_pointer("/metadata/pagination/nextPage", ec);
      next != nullptr && !next->is_null())
    return td::fail("Cloud result requires unexpected pagination; operation left unchanged");
  if (const auto* object = answer.if_object())
    if (auto items = object->find("items"); items != object->end() && items->value().is_array()) {
      const auto& array = items->value().get_array();
      return std::vector<json::value>(array.begin(), array.end());
    }
  return td::fail("Cloud response missing items");
}

// Returns the permit itself on success, despite the name; the operation lasts as long as the
// caller keeps it. The wait is turned into a fixed deadline, so a wait of zero takes a free permit
// or fails at once.
td::Result<Permits::Permit> cloud_busy_error(const WorkFlow& flow,
                                             std::chrono::steady_clock::duration wait) {
  auto waiter = cloud_permits().wait(flow);
  auto permit = waiter.take_within(std::chrono::steady_clock::now() + wait);
  if (!permit) return td::fail("grafana.busy", std::string(CLOUD_BUSY_TEXT));
  return std::move(*permit);
}

std::size_t cloud_permits_waiting() { return cloud_permits().waiting(); }

// Integers keep their exact digits, with the unsigned case covering values above the signed 64-bit
// range. A number written as 1e3 is held as a double and gives "1000".
std::optional<std::string> cloud_number_text(const json::value& value) {
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  if (!value.is_double()) return std::nullopt;
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value.get_double());
  // to_chars writes no terminating zero, so the end pointer sets the length. The shortest form of
  // a double fits well within 64 characters.
  return std::string(text, written.ptr);
}

// Looks at the token's shape and contents locally; it does not show that the Cloud accepts the
// token. Service account tokens are caught first so that their holder gets the more specific
// advice.
td::Result<std::string> cloud_token_org_id(std::string_view token) {
  if (token.size() > 4 && token.starts_with(STACK_SERVICE_ACCOUNT_TOKEN_PREFIX))
    return td::fail(fmt::format(
        "This is a service account token of a Grafana stack. Create an access policy token in "
        "the Grafana Cloud portal instead; those start with {}.",
        CLOUD_ACCESS_POLICY_TOKEN_PREFIX));
  if (!token.starts_with(CLOUD_ACCESS_POLICY_TOKEN_PREFIX)) return td::fail(not_access_policy_token());
  const std::string_view rest = token.substr(CLOUD_ACCESS_POLICY_TOKEN_PREFIX.size());
  std::optional<core::Bytes> decoded;
  // Tries the standard and URL alphabets, each with and without padding, and keeps the first that
  // decodes, so a token is read in whichever of the four forms it was pasted.
  for (auto alphabet : {core::Base64Alphabet::standard, core::Base64Alphabet::url})
    for (auto padding : {core::Base64Padding::required, core::Base64Padding::forbidden}) {
      if (decoded) break;
      if (auto bytes = core::base64_decode(rest, alphabet, padding)) decoded = std::move(*bytes);
    }
  if (!decoded) return td::fail(not_access_policy_token());
  core::WipedText payload(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  // Must follow the copy into payload, which would otherwise hold wiped bytes. It clears the
  // second copy of the token's contents.
  core::wipe_memory(decoded->data(), decoded->size());
  boost::system::error_code ec;
  const json::value value = json::parse(payload.view(), ec);
  const json::object* object = ec ? nullptr : value.if_object();
  if (object == nullptr) return td::fail(not_access_policy_token());
  auto o = object->find("o");
  if (o == object->end()) return td::fail(not_access_policy_token());
  // Stays empty for a value that is neither string nor number, and the check below then refuses
  // it.
  std::string id;
  if (o->value().is_string())
    id = std::string(o->value().get_string());
  else if (o->value().is_int64() || o->value().is_uint64() || o->value().is_double())
    id = core::to_json_text(o->value());
  // Accepts 1 to 32 digits. A string "007" keeps its zeros, while the numbers -1 and 1.5 are
  // refused for their sign and point.
  if (id.empty() || id.size() > 32 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return td::fail(not_access_policy_token());
  return id;
}

}  // namespace td::api::connections
