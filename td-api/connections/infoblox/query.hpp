#pragma once
// The target-set queries of an Infoblox connection: which Targets objects
// a run serves, how one query is asked of the grid within the grants of
// the set's owning team, and how the answers' extensible attributes become
// a target's attributes. Nothing here touches the database.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "td-api/connections/infoblox/wapi.hpp"
#include "td-api/connections/targets/records.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/placement.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::connections {

// The most objects one read collects, and the most addresses one query does.
inline constexpr std::size_t INFOBLOX_MAX_OBJECTS = 40000;

struct InfobloxTargetSet {
  std::string name;   // the Targets object's name
  std::string owner;  // its owning team
  spec::Targets targets;
};

// Copies of the Targets objects, in the tree's order, whose source names
// `connection` byte for byte, has an object kind and selects no hosts.
std::vector<InfobloxTargetSet> select_infoblox_target_sets(const spec::SpecTree& tree,
                                                           std::string_view connection);

// extattrs.<attribute>.value of an object as text: a string as it is, a
// number as the JSON writer prints it (42 gives "42"); nothing otherwise.
std::optional<std::string> read_extattr_text(const boost::json::value& object,
                                             std::string_view attribute);

// Every entry for a host record (only "extattrs.<a>" paths give a value).
std::map<std::string, std::string> map_host_attrs(const boost::json::value& host,
                                                  const std::map<std::string, std::string>& attrs);

// The grid's answers for one set as records, in the order the grid gave
// them, or the failure that the run records for the set.
td::Result<std::vector<TargetRecord>, std::string> evaluate_infoblox_query(
    const WapiClient& client, const boost::json::value& grants, const InfobloxTargetSet& set);

// The records of one answer page of host records, kept by the lower-cased
// name matching the query's pattern and, where given, one of the team's
// granted name patterns (so a grant is never widened by the query's own
// glob).
std::vector<TargetRecord> host_records_from_answer(const std::vector<boost::json::value>& hosts,
                                                   const core::GlobPattern& query,
                                                   const std::vector<core::GlobPattern>& granted,
                                                   const std::map<std::string, std::string>& attrs);

// The records of one network's address answer: addresses only leased or
// in a DHCP range are skipped.
std::vector<TargetRecord> address_records_from_answer(
    const std::vector<boost::json::value>& addresses, const boost::json::value& network,
    const std::map<std::string, std::string>& attrs);

}  // namespace td::api::connections
