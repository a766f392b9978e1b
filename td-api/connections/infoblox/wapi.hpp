#pragma once
// The small client of an Infoblox grid's web API: one authenticated GET
// of an object type with query pairs, and the paged read that follows the
// grid's page identifiers. It knows nothing of target sets or grants.
//
// Blocking (HTTP): call it on the blocking pool, never inside a
// transaction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/url/url.hpp>

#include "td-api/outbound.hpp"
#include "td-core/result.hpp"
#include "td-core/http_client.hpp"

namespace td::api::connections {

struct WapiClient {
  boost::urls::url base;  // https://<grid master>/wapi/v<version>
  std::string username;
  core::WipedText password;
  const OutboundClient* transport = nullptr;
  std::uint32_t page_size = 1000;
};

// A failed read: the message begins with the object's name and ": ";
// status is the grid's answer status, 0 when there was none.
struct WapiError {
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const WapiError&, const WapiError&) = default;
};

using WapiQuery = std::vector<std::pair<std::string, std::string>>;

// The URL of one read: the base with `object`'s "/"-separated pieces
// appended as path segments and the query pairs in order.
std::string wapi_request_url(const boost::urls::url_view& base, std::string_view object,
                             const WapiQuery& query);

// One GET: the parsed answer of a 2xx (null when its body is empty or not
// JSON); otherwise "{object}: {status} {detail}", the detail being the
// body's "text", else its "Error", else the status's reason phrase.
td::Result<boost::json::value, WapiError> send_wapi_request(const WapiClient& client,
                                                            std::string_view object,
                                                            const WapiQuery& query);

// Every object of a paged read, in the order received. The first page
// asks `_return_fields`, `_paging`, `_return_as_object`, `_max_results`
// and then the caller's pairs; every further page only `_page_id`. More
// than `max_objects` fails with "{object}: more than {max} objects".
td::Result<std::vector<boost::json::value>, WapiError> fetch_wapi_objects(
    const WapiClient& client, std::string_view object, const std::vector<std::string>& return_fields,
    const WapiQuery& query, std::size_t max_objects);

// What one answer page holds: the elements of an array, or of an object's
// array "result"; nothing for anything else. The next page's identifier
// when the answer is an object with a string "next_page_id".
struct WapiPage {
  std::vector<boost::json::value> objects;
  std::optional<std::string> next_page_id;
};
WapiPage read_wapi_page(boost::json::value answer);

// An answer body as JSON; null when it is empty or not JSON. Its values
// live in one arena whose first block (up to 4 MiB) the thread keeps, once
// they are gone, for the next answer it parses.
boost::json::value parse_wapi_answer(std::string_view text);

}  // namespace td::api::connections
