#pragma once
// The page parameters of every list read by cursor, declared once so that
// each list documents them alike.

#include <vector>

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

// The query parameters that a paged list declares after its own, in this
// order: `limit` (a signed 64-bit integer) and `cursor`.
std::vector<Parameter> page_query_parameters();
// Appends them to the parameters.
void add_page_query_parameters(std::vector<Parameter>& parameters);

}  // namespace td::api::openapi
