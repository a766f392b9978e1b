#pragma once
// What a route reads its body as: the record and the rules of the family
// it is read in, so that the API description can be held to the reader.
// A route's handler carries it (http::Handler::body) from the handler call
// that reads the body; the router keeps it with the route's description.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "td-api/openapi/model.hpp"
#include "td-core/record/describe.hpp"

namespace td::api::http {

struct BodyReading {
  // The record's own name (its description's).
  std::string_view record;
  core::ReadOptions options;
  // Reads a parsed body as the route's reader does: nothing when it reads,
  // else the refusal's message.
  std::optional<std::string> (*read)(const boost::json::value& body) = nullptr;
  // Where the component schema `name` and the reader differ, the forms
  // the reader takes included; empty when they agree.
  std::vector<std::string> (*departures)(const boost::json::object& schemas,
                                         std::string_view name) = nullptr;
  // Where the number schemas under `name` do not state the range of the
  // unsigned members they describe.
  std::vector<std::string> (*numbers)(const boost::json::object& schemas,
                                      std::string_view name) = nullptr;
  // Declares under `name` (and the components it refers to) the forms the
  // reader takes beside the object: the array form of each record and the
  // one-key object of each enumeration, where the family takes them.
  void (*declare)(openapi::AddedOrder<openapi::Schema>& schemas, std::string_view name) = nullptr;
  // Bodies in the forms a reader may take, written from a
  // value-initialised record: its object, the array of its members' values
  // in order, and the object with its first enumeration (in the record or
  // a record inside it) given as a one-key object, when it holds one.
  std::vector<boost::json::value> (*samples)() = nullptr;
  // The component schema that describes what is read, when it is not the
  // body's own: the part of a form that the reader reads. Empty: the
  // body's schema (that of its items, for a list of records).
  std::string_view schema;
};

}  // namespace td::api::http
