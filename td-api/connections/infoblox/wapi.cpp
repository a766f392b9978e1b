#include "td-api/connections/infoblox/wapi.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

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

// A grid page's values live and go together in one arena. The arena's
// first block is lent by the thread: once the page is let go the thread
// keeps the block for its next page, so page after page is parsed into
// memory still in the cache rather than into fresh memory. A block is
// lent to one arena at a time; the parser writes every byte a value
// later reads, so nothing of an earlier page is seen through a later one.
struct PageBlock {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};

// The largest block a thread keeps between pages.
constexpr std::size_t KEPT_BLOCK_MAX = std::size_t{4} << 20;

PageBlock& kept_block() {
  thread_local PageBlock block;
  return block;
}

// A page's values take about four times its text.
std::size_t page_block_size(std::size_t text_size) {
  return std::max<std::size_t>(std::size_t{64} << 10, text_size * 4 + 4096);
}

// A block lent to one page's arena, given back when the arena goes.
class LentBlock {
 public:
  explicit LentBlock(std::size_t wanted) {
    PageBlock& kept = kept_block();
    if (kept.data != nullptr && kept.size >= wanted)
      block_ = std::exchange(kept, PageBlock{});
    else
      block_ = PageBlock{std::make_unique_for_overwrite<unsigned char[]>(wanted), wanted};
  }
  ~LentBlock() {
    PageBlock& kept = kept_block();
    if (block_.size <= KEPT_BLOCK_MAX && block_.size > kept.size) kept = std::move(block_);
  }
  LentBlock(const LentBlock&) = delete;
  LentBlock& operator=(const LentBlock&) = delete;
  unsigned char* data() const { return block_.data.get(); }
  std::size_t size() const { return block_.size; }

 private:
  PageBlock block_;
};

class PageArena final : public json::memory_resource {
 public:
  explicit PageArena(std::size_t wanted) : block_(wanted), arena_(block_.data(), block_.size()) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  LentBlock block_;                 // goes back after the arena is gone
  json::monotonic_resource arena_;  // over block_, and beyond it from the heap
};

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
  json::value body =
      json::parse(text, ec, json::make_shared_resource<PageArena>(page_block_size(text.size())));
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
