#pragma once
// The one text form of an impact summary: the counts, the table of groups
// (by the given keys, else those of the first group) and the approval
// requirements that apply.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace td::commands {

std::string render_impact_report(const boost::json::value& impact,
                                 const std::vector<std::string>& group_keys);

}  // namespace td::commands
