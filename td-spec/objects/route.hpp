#pragma once
// Route objects: where one agent kind's data goes. The output table is kept
// untyped; composition interprets it.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/placement.hpp"

namespace td::spec {

struct RouteSpec {
  core::AgentKind agent_kind = core::AgentKind::telegraf;
  UsableBy usable_by;
  boost::json::object output;  // in the order read

  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

Result<RouteSpec> read_route_spec(const boost::json::value& spec);

// `usableBy` of a Route's or Template's spec table: a table with the one key
// `teams`, a list of team names; no teams when absent.
Result<UsableBy> read_usable_by(const boost::json::object& spec);

}  // namespace td::spec
