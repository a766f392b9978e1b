#pragma once
// For end-to-end tests of the served program: every answer a test client
// receives from the program's listeners is checked against the API document
// that `serve` builds (docs/openapi.yaml, which the docs test keeps equal to
// it). The request's method and path pick the operation by the document's
// path templates (a static segment wins over a parameter at the same place;
// HEAD takes the GET operation when the path has no HEAD one). The answer
// must be one the operation describes: its status listed, its content type
// one that response lists (and no body where it lists none), and a JSON body
// valid by the response's schema, as the project's JSON Schema checker reads
// it. A body sent to an operation that describes none is a finding too.
// Every finding fails the running test.
//
// Paths that no operation of the listener has (the web interface's pages,
// the router's own 404) and methods that a path lacks (the router's 405)
// are not the document's to describe and pass unchecked.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::testing {

// Which applications a listener serves: the agent application's operations
// carry a tag that starts with "agent-".
enum class ServedListener { management, agent, both };

// From now on the answers from port `port` of the loopback interface are
// checked against the operations that listener serves.
void check_answers_from(std::uint16_t port, ServedListener listener);

struct ServedExchange {
  std::string_view method;  // "GET", …
  std::string_view target;  // path and query
  std::optional<std::string_view> request_body;
  long status = 0;
  std::string_view content_type;      // as the header gave it; empty when absent
  std::string_view content_encoding;  // likewise
  std::string_view body;
};

// The document as docs/openapi.yaml holds it; null when it does not read.
const boost::json::value& served_api_document();

// What the document says against one exchange on that listener: empty when
// it describes the answer, or the path is not the document's.
std::vector<std::string> served_document_findings(ServedListener listener,
                                                  const ServedExchange& exchange);

}  // namespace td::testing
