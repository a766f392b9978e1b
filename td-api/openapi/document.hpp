#pragma once
// The OpenAPI document assembled from a router's registrations: the
// operations under their paths and methods, the component schemas the
// routes' schema collectors gathered, the twelve shared response
// components and those the operations bring along. The server builds no
// document: the docs test writes it out as docs/openapi.yaml.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/openapi/model.hpp"
#include "td-core/release.hpp"

namespace td::api::http {
struct RouteInfo;
}

namespace td::api::openapi {

// The document's `info`: the API's name and the release it describes.
inline constexpr std::string_view API_TITLE = "Taldrin API";

struct Document {
  std::string title{API_TITLE};
  std::string version{core::kReleaseVersion};
  // Path template to method (lower case, as OpenAPI writes it) to operation,
  // both in the order registered.
  AddedOrder<AddedOrder<Operation>> paths;
  // One schema per name: the first stays, and a name that comes again
  // with other content is listed in `conflicting_schemas`.
  AddedOrder<Schema> schemas;
  std::vector<std::string> conflicting_schemas;
  // Likewise one response component per name.
  AddedOrder<Response> responses;
  // The schemes the operations' security requirements name, by name.
  std::map<std::string, SecurityScheme> security_schemes;

  // Also takes in the response components the operation brings along.
  void add_operation(std::string_view path, std::string_view method, Operation operation);
  void add_schemas(const NamedSchemas& named);
  // The twelve shared response components, each under its name.
  void add_shared_responses();

  // Every scheme name a security requirement uses that
  // `security_schemes` does not declare, sorted, each once.
  std::vector<std::string> undeclared_security_schemes() const;
};

boost::json::value to_json(const Document& document);

// The document of a router's routes, in registration order, with the
// shared response components. A component schema that two routes
// register with different content is a programming error: std::logic_error
// naming it. A JSON body whose record requires no member is not required
// outside the agent API (the management body reader takes an empty body as
// the empty object). Every security scheme the operations name is declared
// from the shared declarations; a name they do not hold is a programming
// error: std::logic_error naming it. The forms each route's body reader
// takes beside an object (the array form of a record, the one-key object
// of an enumeration, where its family reads them) are declared in the
// schemas of its body.
Document build_openapi_document(const std::vector<http::RouteInfo>& routes);

// The component schema of an operation's request body (of its items, for
// a list of records), when it names one.
std::optional<std::string> body_schema_name(const Operation& operation);

// The component schema that describes what a route's body reader reads:
// the one the reading names (a part of a form), else the body's; nothing
// for a route that reads no record.
std::optional<std::string> read_schema_name(const http::RouteInfo& route);

}  // namespace td::api::openapi
