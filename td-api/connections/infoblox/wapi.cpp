#include "td-api/connections/infoblox/wapi.hpp"

#include <array>

#include <fmt/format.h>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "td-core/encoding.hpp"

namespace td::api::connections {

namespace {

namespace json = boost::json;

// application/x-www-form-urlencoded, as browsers write a query.
void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
}

// The reason phrase alone: "Unauthorized" for 401, empty when the status
// has none.
std::string reason_phrase(int status) {
  std::string text = core::http_status_text(status);
  const auto blank = text.find(' ');
  return blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

std::string error_detail(const json::value& body, int status) {
  if (const auto* object = body.if_object()) {
    if (const auto* text = object->if_contains("text"); text != nullptr && text->is_string())
      return std::string(text->get_string());
    if (const auto* error = object->if_contains("Error"); error != nullptr && error->is_string())
      return std::string(error->get_string());
  }
  return reason_phrase(status);
}

}  // namespace

std::string wapi_request_url(const boost::urls::url_view& base, std::string_view object,
                             const WapiQuery& query) {
  const std::array<std::string_view, 1> pieces{object};
  boost::urls::url url = outbound_endpoint_url(base, pieces);
  std::string encoded(url.encoded_query());
  for (const auto& [name, value] : query) {
    if (!encoded.empty()) encoded += '&';
    append_form_encoded(encoded, name);
    encoded += '=';
    append_form_encoded(encoded, value);
  }
  if (!encoded.empty()) url.set_encoded_query(encoded);
  return std::string(url.buffer());
}

td::Result<json::value, WapiError> send_wapi_request(const WapiClient& client,
                                                     std::string_view object,
                                                     const WapiQuery& query) {
  const std::string url = wapi_request_url(client.base, object, query);
  // Every copy of the password is zeroed once the request is sent.
  std::string credentials = client.username;
  credentials += ':';
  credentials += client.password.view();
  std::string encoded = core::base64_encode(std::string_view(credentials));
  std::string authorization;
  authorization.reserve(6 + encoded.size());
  authorization += "Basic ";
  authorization += encoded;
  core::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"authorization", authorization});
  auto answer = client.transport->send(request);
  for (std::string* text : {&credentials, &encoded, &authorization})
    core::wipe_memory(text->data(), text->size());
  if (!answer)
    return std::unexpected(WapiError{fmt::format("{}: {}", object, answer.error().message), 0});
  json::value body = parse_wapi_answer(answer->body.view());
  if (answer->status >= 200 && answer->status <= 299) return body;
  return std::unexpected(
      WapiError{fmt::format("{}: {} {}", object, answer->status, error_detail(body, answer->status)),
                static_cast<std::uint16_t>(answer->status)});
}

json::value parse_wapi_answer(std::string_view text) {
  boost::system::error_code ec;
  // A page's values live and go together: one arena for the page spares
  // the allocator the many small blocks of its objects.
  json::value body = json::parse(text, ec, json::make_shared_resource<json::monotonic_resource>());
  if (ec) return nullptr;
  return body;
}

WapiPage read_wapi_page(json::value answer) {
  WapiPage page;
  if (auto* list = answer.if_array()) {
    page.objects.assign(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
    return page;
  }
  if (auto* object = answer.if_object()) {
    if (auto* result = object->if_contains("result"); result != nullptr && result->is_array()) {
      auto& list = result->get_array();
      page.objects.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    if (const auto* next = object->if_contains("next_page_id"); next != nullptr && next->is_string())
      page.next_page_id = std::string(next->get_string());
  }
  return page;
}

td::Result<std::vector<json::value>, WapiError> fetch_wapi_objects(
    const WapiClient& client, std::string_view object, const std::vector<std::string>& return_fields,
    const WapiQuery& query, std::size_t max_objects) {
  std::string fields;
  for (std::size_t i = 0; i < return_fields.size(); ++i) {
    if (i > 0) fields += ',';
    fields += return_fields[i];
  }
  WapiQuery next{{"_return_fields", fields},
                 {"_paging", "1"},
                 {"_return_as_object", "1"},
                 {"_max_results", std::to_string(client.page_size)}};
  next.insert(next.end(), query.begin(), query.end());
  std::vector<json::value> objects;
  while (true) {
    auto answer = send_wapi_request(client, object, next);
    if (!answer) return std::unexpected(std::move(answer.error()));
    WapiPage page = read_wapi_page(std::move(*answer));
    for (auto& o : page.objects) objects.push_back(std::move(o));
    if (objects.size() > max_objects)
      return std::unexpected(
          WapiError{fmt::format("{}: more than {} objects", object, max_objects), 0});
    if (!page.next_page_id) return objects;
    next = WapiQuery{{"_page_id", std::move(*page.next_page_id)}};
  }
}

}  // namespace td::api::connections
