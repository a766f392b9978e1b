/*
 * Builds requests to the server's API, sends them with retries and turns the answers into JSON,
 * raw bytes or command errors. The convenience calls build an ApiRequest and pass it to
 * send_api_request_checked, which sends through send_api_request and converts a status outside 2xx
 * into a CommandError, with a hint for some refused tokens. send_api_request alone decides what is
 * repeated and when to pause, using the transport and sleep function of the ApiCaller. Successful
 * bodies then go through decode_answer, except where the caller wants bytes. Requests are taken by
 * value and moved along, so whatever is needed later is copied out first.
 */
#include "td-commands/api.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/api/request_reading.hpp"
#include "td-core/diagnostic_read.hpp"
#include "td-core/http_client.hpp"
#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"
#include "td-core/unicode.hpp"

namespace td::commands {

namespace json = boost::json;

std::string_view api_method_name(ApiMethod method) {
  switch (method) {
    case ApiMethod::GET: return "GET";
    case ApiMethod::POST: return "POST";
    case ApiMethod::PUT: return "PUT";
    case ApiMethod::PATCH: return "PATCH";
    case ApiMethod::DELETE: return "DELETE";
  }
  // Reached only by a value outside the enumerators, which the switch doesn't cover.
  return "GET";
}

namespace {

// The four-iterator form of std::equal also compares lengths, so a prefix doesn't match. Only
// ASCII letters are folded, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Form encoding: letters, digits and "*-._" stay, a space is "+".
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would index outside hex. Text is encoded byte by
  // byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The generator never fails on a running system; fall back to fixed
    // bits rather than stop, since the key only needs to be unique per run.
    for (unsigned i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  // Sets the version and variant bits of a version 4 UUID while keeping the other random bits:
  // 0xff becomes 0x4f here and 0xbf in the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the usual 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// retry-after as whole seconds (at most 10); 1 s when absent or unreadable.
std::chrono::milliseconds retry_after_pause(const ApiResponse& response) {
  auto value = find_response_header(response, "retry-after");
  std::chrono::milliseconds fallback{1000};
  if (!value) return fallback;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends up here as well.
  if (text.empty()) return fallback;
  std::uint64_t seconds = 0;
  for (char c : text) {
    // The date form of the header is not read and gives the fallback.
    if (c < '0' || c > '9') return fallback;
    // Capping at each digit keeps a long number from overflowing: "120" goes 1, 10, 10 and gives
    // 10 s. The loop still runs to the end, so a stray character after the cap gives the fallback.
    seconds = std::min<std::uint64_t>(seconds * 10 + static_cast<unsigned>(c - '0'), 10);
  }
  return std::chrono::milliseconds(seconds * 1000);
}

// Has a result for any body: text that isn't JSON becomes a JSON string, repaired to valid UTF-8
// first. api_error_from_response relies on this to use a plain-text body as the detail.
json::value body_as_json(std::string_view body) {
  if (auto parsed = core::read_json(body)) return std::move(*parsed);
  return json::string(core::to_valid_utf8(body));
}

}  // namespace

ApiRequest new_api_request(ApiMethod method, std::string path) {
  ApiRequest request;
  request.method = method;
  request.path = std::move(path);
  return request;
}

// Appends without looking for an existing header of that name, so adding one twice leaves both in
// the request.
void add_request_header(ApiRequest& request, std::string name, std::string value) {
  request.headers.emplace_back(std::move(name), std::move(value));
}

// Adds a content-type header on each call, so call it once per request.
void set_request_json_body(ApiRequest& request, const json::value& value) {
  request.body = core::to_json_text(value);
  add_request_header(request, "content-type", "application/json");
}

// Writes a space as "%20" rather than "+", for readers that don't decode the form style.
std::string encode_query_value(std::string_view text) {
  std::string encoded = form_encode(text);
  std::string out;
  for (char c : encoded) {
    // A plus here can only stand for a space, since form_encode turns a literal plus into "%2B".
    // So "a b+c" becomes "a%20b%2Bc".
    if (c == '+') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The path is taken as it is and must not carry a query already, since the pairs are joined to it
// with "?". Names and values are form-encoded, so a space becomes "+" here.
std::string build_path_with_query(
    std::string_view path,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) {
    // A pair without a value is left out, while an empty value is kept as "name=".
    if (!value) continue;
    if (!query.empty()) query.push_back('&');
    query += form_encode(name) + "=" + form_encode(*value);
  }
  if (query.empty()) return std::string(path);
  return fmt::format("{}?{}", path, query);
}

bool response_is_success(const ApiResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// Gives the first match when a header is repeated. The view points into the response and must not
// outlive it.
std::optional<std::string_view> find_response_header(const ApiResponse& response,
                                                     std::string_view name) {
  for (const auto& [n, v] : response.headers)
    if (ascii_iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Builds an error from whatever the body offers. A member that is missing or not a string is
// ignored, so the title falls back to the status, as in "HTTP 502".
ApiError api_error_from_response(const ApiResponse& response) {
  ApiError error;
  error.status = response.status;
  error.body = body_as_json(response.body);
  error.title = fmt::format("HTTP {}", response.status);
  if (const auto* object = error.body.if_object()) {
    if (const auto* v = object->if_contains("code"); v && v->is_string())
      error.code = std::string(v->get_string());
    if (const auto* v = object->if_contains("title"); v && v->is_string())
      error.title = std::string(v->get_string());
    if (const auto* v = object->if_contains("detail"); v && v->is_string())
      error.detail = std::string(v->get_string());
    // Read from the answer's text, where a key given twice shows; a list
    // with a diagnostic that does not read gives none, and says why.
    if (auto diagnostics = core::read_diagnostic_list(response.body, {"diagnostics"}))
      error.diagnostics = std::move(*diagnostics);
    else
      error.diagnostics_unread = std::move(diagnostics.error());
  } else if (const auto* text = error.body.if_string(); text && !text->empty()) {
    // A non-JSON body, such as a proxy's plain text, arrives here as a string and becomes the
    // detail.
    error.detail = std::string(*text);
  }
  return error;
}

// Returns the last answer whatever its status; only a transport failure is an error here. Callers
// that want a failing status reported as an error use send_api_request_checked.
CommandResult<ApiResponse> send_api_request(const ApiCaller& api, ApiRequest request) {
  // Covers transport failures and 503, after which the server may already have acted on the
  // request. GET can be repeated freely; PUT, PATCH and DELETE keep the false set here.
  bool retryable = false;
  switch (request.method) {
    case ApiMethod::GET: retryable = true; break;
    case ApiMethod::POST:
      // Agent requests and the two token paths get no key and stay non-retryable, even when the
      // caller supplied a key.
      if (!request.agent && !request.path.starts_with("/api/v1/tokens") &&
          !request.path.starts_with("/api/v1/enrollment-tokens")) {
        const bool keyed =
            std::any_of(request.headers.begin(), request.headers.end(),
                        [](const auto& h) { return ascii_iequal(h.first, "idempotency-key"); });
        // One key for every attempt, so the server runs the request once. A
        // body larger than the server keys goes once, without a key (a
        // catalog bundle: the server knows a repeated upload by its digest).
        if (keyed) {
          // The caller's own key is kept, and the body size isn't looked at in this case.
          retryable = true;
        } else if (!request.body || request.body->size() <= api::IDEMPOTENT_REQUEST_BODY_LIMIT) {
          retryable = true;
          add_request_header(request, "idempotency-key", random_uuid_v4());
        }
      }
      break;
    default: break;
  }
  // One counter serves all three kinds of retry. After two 429 answers, a transport failure on the
  // third attempt is returned at once.
  for (unsigned attempt = 1;; ++attempt) {
    auto answer = api.transport.send(request);
    if (!answer) {
      if (retryable && attempt < 3) {
        // Pauses 500 ms after the first attempt and 1000 ms after the second; the third failure is
        // returned.
        api.sleep(std::chrono::milliseconds(500 * attempt));
        continue;
      }
      return std::unexpected(std::move(answer.error()));
    }
    if (answer->status == 503 && retryable && attempt < 3) {
      api.sleep(retry_after_pause(*answer));
      continue;
    }
    // Applies to every method, keyed or not. With attempts 1 to 4 repeated, a request is sent at
    // most five times, and the fifth 429 goes back to the caller.
    if (answer->status == 429 && attempt <= 4) {
      api.sleep(retry_after_pause(*answer));
      continue;
    }
    return answer;
  }
}

constexpr std::string_view kPlatformTokenHint =
    "this context's API token is a platform token, for taldctl platform commands only; for "
    "tenant work switch to a tenant's context (taldctl context list shows them, taldctl context "
    "use NAME switches), or log in with a tenant's API token";

// Without a server address the hint stays general. Trailing slashes are removed because the text
// adds its own after the address.
std::string sign_in_again_hint(const std::optional<std::string>& server_url) {
  if (!server_url) return "log in again: make an API token on the server's web page, then taldctl login";
  std::string server = *server_url;
  while (server.ends_with('/')) server.pop_back();
  return fmt::format("log in again: make an API token on {}/, then taldctl login --server {}",
                     server, server);
}

namespace {

// The platform refused the context's token: say which token platform work
// takes and how the client uses one beside the tenant's.
std::string platform_token_hint(const std::optional<std::string>& server_url) {
  // The word SERVER stands in the printed command when no address is known.
  std::string server = server_url.value_or("SERVER");
  while (server.ends_with('/')) server.pop_back();
  return fmt::format(
      "platform work takes a platform token: a platform administrator makes one on {}/ (Platform "
      "tokens), then taldctl login --server {} --name platform, and runs the command with "
      "taldctl --context platform",
      server, server);
}

}  // namespace

CommandResult<ApiResponse> send_api_request_checked(const ApiCaller& api, ApiRequest request) {
  // Read before the request is moved away below. The hints speak of the context's token, so agent
  // requests get none of them.
  const bool management = !request.agent;
  auto answer = send_api_request(api, std::move(request));
  if (!answer) return answer;
  if (!response_is_success(*answer)) {
    // The checks below dereference error.api, so they depend on api_command_error having filled it
    // in.
    CommandError error = api_command_error(api_error_from_response(*answer));
    // The management API no longer takes the context's token.
    if (management && error.api->status == 401 && error.api->code == "auth.unauthenticated")
      error.hint = sign_in_again_hint(api.transport.server_url());
    // A token that is bound to no tenant is a platform token: tenant work
    // needs a tenant's context.
    if (management && error.api->status == 403 && error.api->code == "auth.no_tenant")
      error.hint = std::string(kPlatformTokenHint);
    // The same code can come with other refusals, so the start of the detail text picks out this
    // one. If the server rewords that text, the hint no longer appears.
    if (management && error.api->status == 403 && error.api->code == "authz.denied" &&
        error.api->detail && error.api->detail->starts_with("platform admins only"))
      error.hint = platform_token_hint(api.transport.server_url());
    return std::unexpected(std::move(error));
  }
  return answer;
}

std::string api_request_address(const ApiCaller& api, const ApiRequest& request) {
  // An agent's own URL takes precedence over the transport's. When neither is known, the result is
  // just the path.
  std::optional<std::string> base = request.agent ? request.agent->url : std::nullopt;
  if (!base) base = api.transport.server_url();
  std::string address = base.value_or("");
  while (address.ends_with('/')) address.pop_back();
  return address + request.path;
}

namespace {

// The answer's body as JSON, null when it is empty; `address` is where
// the request went.
CommandResult<json::value> decode_answer(ApiMethod method, std::string_view address,
                                         const ApiResponse& answer) {
  // A success without content, such as a 204, has to be told apart from a body that doesn't parse.
  if (answer.body.empty()) return json::value(nullptr);
  // The body itself decides: JSON sent with another content type is accepted, and the header is
  // used only in the error text.
  if (auto parsed = core::read_json(answer.body)) return std::move(*parsed);
  // A page of another server (a web server's, a proxy's sign-in page) at
  // the address: no answer of the API, however it succeeded.
  const auto content_type = find_response_header(answer, "content-type");
  return command_error(fmt::format(
      "{} {} answered {} with {}, not JSON", api_method_name(method), address,
      core::http_status_text(answer.status),
      content_type && !content_type->empty() ? fmt::format("content type {}", *content_type)
                                             : std::string("no content type")));
}

}  // namespace

// Doesn't look at the status, so a caller with an unchecked answer has to test it first.
CommandResult<json::value> read_answer_json(const ApiCaller& api, const ApiRequest& request,
                                            const ApiResponse& answer) {
  return decode_answer(request.method, api_request_address(api, request), answer);
}

CommandResult<json::value> request_api_json(const ApiCaller& api, ApiRequest request) {
  // The method and address are needed for decode_answer's error text, and the request is moved
  // away by the send.
  const ApiMethod method = request.method;
  const std::string address = api_request_address(api, request);
  auto answer = send_api_request_checked(api, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode_answer(method, address, *answer);
}

// Keeps the body's text beside the parsed value, because read_answer_diagnostics reads the text
// again. The request is named by method and path, without the server's address.
CommandResult<ApiAnswer> request_api_answer(const ApiCaller& api, ApiRequest request) {
  std::string named = fmt::format("{} {}", api_method_name(request.method), request.path);
  const ApiMethod method = request.method;
  const std::string address = api_request_address(api, request);
  auto answer = send_api_request_checked(api, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto value = decode_answer(method, address, *answer);
  if (!value) return std::unexpected(std::move(value.error()));
  // The body may be moved only now, after decode_answer has read it.
  return ApiAnswer{std::move(named), std::move(answer->body), std::move(*value)};
}

// Works on the text rather than on the parsed value, where repeated keys would no longer show. A
// list that can't be read is an error here, unlike in api_error_from_response, which stores the
// reason.
CommandResult<std::vector<core::Diagnostic>> read_answer_diagnostics(
    const ApiAnswer& answer, std::initializer_list<std::string_view> at) {
  auto diagnostics = core::read_diagnostic_list(answer.text, at);
  if (!diagnostics)
    return command_error(
        fmt::format("the answer to {} could not be read: {}", answer.request, diagnostics.error()));
  return std::move(*diagnostics);
}

CommandResult<json::value> api_get_json(const ApiCaller& api, std::string path) {
  return request_api_json(api, new_api_request(ApiMethod::GET, std::move(path)));
}

// Only a 404 counts as absent. An empty successful answer gives a present value holding JSON null,
// so callers can tell the two apart.
CommandResult<std::optional<json::value>> api_get_optional(const ApiCaller& api, std::string path) {
  auto value = api_get_json(api, std::move(path));
  if (value) return std::optional<json::value>(std::move(*value));
  // The api part is tested first because an error may come without one.
  if (value.error().api && value.error().api->status == 404) return std::optional<json::value>();
  return std::unexpected(std::move(value.error()));
}

// Returns the body as received, with no JSON decoding, so any content is accepted once the status
// is a success.
CommandResult<std::string> api_get_bytes(const ApiCaller& api, std::string path) {
  auto answer = send_api_request_checked(api, new_api_request(ApiMethod::GET, std::move(path)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->body);
}

namespace {
// Shared by the POST, PUT and PATCH calls, so the JSON body and its header are set the same way
// for each. Retries still differ by method inside send_api_request.
CommandResult<json::value> send_json(const ApiCaller& api, ApiMethod method, std::string path,
                                     const json::value& body) {
  auto request = new_api_request(method, std::move(path));
  set_request_json_body(request, body);
  return request_api_json(api, std::move(request));
}
}  // namespace

CommandResult<json::value> api_post_json(const ApiCaller& api, std::string path,
                                         const json::value& body) {
  return send_json(api, ApiMethod::POST, std::move(path), body);
}
CommandResult<json::value> api_put_json(const ApiCaller& api, std::string path,
                                        const json::value& body) {
  return send_json(api, ApiMethod::PUT, std::move(path), body);
}
CommandResult<json::value> api_patch_json(const ApiCaller& api, std::string path,
                                          const json::value& body) {
  return send_json(api, ApiMethod::PATCH, std::move(path), body);
}
// Sends no body, and an answer without content gives JSON null.
CommandResult<json::value> api_delete(const ApiCaller& api, std::string path) {
  return request_api_json(api, new_api_request(ApiMethod::DELETE, std::move(path)));
}

// Follows next_cursor until a page has none and joins the items in page order. A failure on a
// later page fails the whole call, and the items gathered so far are dropped.
CommandResult<json::value> api_list_all(const ApiCaller& api, std::string_view path) {
  // A path with a query already, such as "/x?a=1", continues as "/x?a=1&limit=1000". The path
  // should not set limit or cursor itself.
  const std::string_view sep = path.find('?') == std::string_view::npos ? "?" : "&";
  json::array items;
  std::set<std::string> seen;
  auto page = api_get_json(api, fmt::format("{}{}limit=1000", path, sep));
  for (;;) {
    if (!page) return std::unexpected(std::move(page.error()));
    const json::object* object = page->if_object();
    if (object) {
      // A page without an items array adds nothing, but its cursor is still followed.
      if (const auto* got = object->if_contains("items"); got && got->is_array())
        for (const auto& item : got->get_array()) items.push_back(item);
    }
    const json::value* cursor = object ? object->if_contains("next_cursor") : nullptr;
    if (!cursor || !cursor->is_string()) break;
    // Copied because cursor points into page, which is replaced below.
    std::string next(cursor->get_string());
    // A server that hands out a cursor again would otherwise keep the
    // walk going for ever.
    if (!seen.insert(next).second) break;
    page = api_get_json(
        api, fmt::format("{}{}limit=1000&cursor={}", path, sep, encode_query_value(next)));
  }
  // Members other than items and next_cursor come from the last page read. The cursor is set to
  // null because the list is returned in one piece, so pages of 1000 and 3 items come back as one
  // list of 1003.
  json::object result = page->is_object() ? page->get_object() : json::object();
  result["items"] = std::move(items);
  result["next_cursor"] = nullptr;
  return json::value(std::move(result));
}

}  // namespace td::commands
