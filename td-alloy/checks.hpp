#pragma once
// The components of a rendered Alloy artifact held against the catalog's
// component schemas: whether the agents load them at all (community
// components, stability level), whether attributes and blocks are written
// in their form, and whether references name an export of a fitting type.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-alloy-syntax/tree.hpp"
#include "td-core/diagnostic.hpp"

namespace td::alloy {

// A component name (prometheus.scrape) to its schema; null when the
// catalog has none.
using AlloySchemaLookup = std::function<const boost::json::value*(std::string_view name)>;

// Component id to component name, over every component block.
using AlloyComponentMap = std::map<std::string, std::string, std::less<>>;

// Every finding; an artifact that does not parse gives none.
std::vector<core::Diagnostic> check_alloy_component_schema(std::string_view artifact,
                                                           std::string_view alloy_version,
                                                           const AlloySchemaLookup& lookup);

void check_alloy_block_schema(const AlloyBlock& block, const boost::json::value& schema,
                              const std::string& path, const AlloyComponentMap& components,
                              const AlloySchemaLookup& lookup, std::vector<core::Diagnostic>& out);

void check_alloy_value_type(const AlloyValue& value, std::string_view expected,
                            std::string_view where, const std::string& path,
                            const AlloyComponentMap& components, const AlloySchemaLookup& lookup,
                            std::vector<core::Diagnostic>& out);

// Whether an export of type `exported` may stand where `expected` is taken.
bool alloy_types_compatible(std::string_view exported, std::string_view expected);

}  // namespace td::alloy
