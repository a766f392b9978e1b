#pragma once
// API calls of the command library: building requests, sending them with
// the retry policy, turning failed answers into ApiError and decoding
// JSON. Commands call the verb functions and never touch HTTP.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-commands/context.hpp"
#include "td-commands/error.hpp"
#include "td-commands/transport.hpp"
#include "td-core/diagnostic.hpp"

namespace td::commands {

// The transport and the pause used between attempts.
struct ApiCaller {
  ApiTransport& transport;
  Sleeper sleep;

  ApiCaller(ApiTransport& t, Sleeper s) : transport(t), sleep(std::move(s)) {}
  ApiCaller(CommandContext& ctx) : transport(*ctx.transport), sleep(ctx.sleep) {}  // NOLINT
};

ApiRequest new_api_request(ApiMethod method, std::string path);
void add_request_header(ApiRequest& request, std::string name, std::string value);
// The value's compact JSON as body, and a JSON content-type header appended.
void set_request_json_body(ApiRequest& request, const boost::json::value& value);

// Percent-encoding for a path segment or a query value ("a b" is "a%20b").
std::string encode_query_value(std::string_view text);
// The path with the pairs that have a value as its query ("?a=1&b=x+y").
std::string build_path_with_query(
    std::string_view path,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

bool response_is_success(const ApiResponse& response);
std::optional<std::string_view> find_response_header(const ApiResponse& response,
                                                     std::string_view name);
ApiError api_error_from_response(const ApiResponse& response);

// The answer after the retry policy (transport errors and 503 retried for
// GET and keyed POST, 429 for all methods).
CommandResult<ApiResponse> send_api_request(const ApiCaller& api, ApiRequest request);
// As above; a status outside 200-299 is an ApiError.
CommandResult<ApiResponse> send_api_request_checked(const ApiCaller& api, ApiRequest request);
// The checked answer's body as JSON: null when empty. A body that is not
// JSON fails: "{METHOD} {address} answered {status} with content type {type}
// (or: with no content type), not JSON".
CommandResult<boost::json::value> request_api_json(const ApiCaller& api, ApiRequest request);
// The same for an answer in hand, to the request it answers.
CommandResult<boost::json::value> read_answer_json(const ApiCaller& api, const ApiRequest& request,
                                                   const ApiResponse& answer);
// The base URL the request goes to (its agent target's, else the
// transport's server, without a trailing "/") and its path.
std::string api_request_address(const ApiCaller& api, const ApiRequest& request);

// A checked answer read as request_api_json reads it, with the text it came
// in (records that refuse a key given twice are read from the text) and
// the request it answers ("POST /api/v1/preview/render").
struct ApiAnswer {
  std::string request;
  std::string text;
  boost::json::value value;
};
CommandResult<ApiAnswer> request_api_answer(const ApiCaller& api, ApiRequest request);
// The diagnostics of the list under the member keys `at` of the answer,
// each read as the record reads it (none when there is no list); one that
// does not read fails the command with "the answer to {request} could not
// be read: {reason}".
CommandResult<std::vector<core::Diagnostic>> read_answer_diagnostics(
    const ApiAnswer& answer, std::initializer_list<std::string_view> at);

CommandResult<boost::json::value> api_get_json(const ApiCaller& api, std::string path);
// Nothing for a 404 answer.
CommandResult<std::optional<boost::json::value>> api_get_optional(const ApiCaller& api,
                                                                  std::string path);
CommandResult<std::string> api_get_bytes(const ApiCaller& api, std::string path);
CommandResult<boost::json::value> api_post_json(const ApiCaller& api, std::string path,
                                                const boost::json::value& body);
CommandResult<boost::json::value> api_put_json(const ApiCaller& api, std::string path,
                                               const boost::json::value& body);
CommandResult<boost::json::value> api_patch_json(const ApiCaller& api, std::string path,
                                                 const boost::json::value& body);
CommandResult<boost::json::value> api_delete(const ApiCaller& api, std::string path);
// Every page of a list route as one object: all "items", "next_cursor"
// null, the other members of the last page.
CommandResult<boost::json::value> api_list_all(const ApiCaller& api, std::string_view path);

}  // namespace td::commands
