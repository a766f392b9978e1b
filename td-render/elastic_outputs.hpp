#pragma once
// Which output types an Elastic Agent input can send to, as the catalog
// states it, checked against a rendered policy.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"

namespace td::render {

// The `x-taldrin-outputs` extension of an input's option schema: nothing
// unless it is an array of strings only.
std::optional<std::vector<std::string>> output_types_of_schema(const boost::json::value& schema);

// Answers the output types an input type may send to, or nothing when the
// catalog says nothing about it.
using OutputTypesLookup =
    std::function<std::optional<std::vector<std::string>>(std::string_view input_type)>;

// "elastic.output_type" findings in input order; a policy that is not JSON
// or has no inputs array gives none.
std::vector<core::Diagnostic> check_elastic_output_types(std::string_view policy,
                                                         std::string_view agent_version,
                                                         const OutputTypesLookup& lookup);

}  // namespace td::render
