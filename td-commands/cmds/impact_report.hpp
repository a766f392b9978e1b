#pragma once
// The one text form of an impact summary: the counts, the table of groups
// (by the given keys, else those of the first group) and the approval
// requirements that apply.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace td::commands {

// Full Unicode upper-casing in the root locale: table headers made of keys
// or names the user or the data chose.
std::string upper_case(std::string_view text);

std::string render_impact_report(const boost::json::value& impact,
                                 const std::vector<std::string>& group_keys);

}  // namespace td::commands
