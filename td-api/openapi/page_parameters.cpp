/*
 * Builds the `limit` and `cursor` parameters afresh on each call and moves them onto the end of
 * the caller's list. Earlier entries are not checked, so appending twice lists both twice.
 */
#include "td-api/openapi/page_parameters.hpp"

#include <utility>

#include "td-api/openapi/helpers.hpp"

namespace td::api::openapi {

std::vector<Parameter> page_query_parameters() {
  return {query_parameter(
              "limit", typed(Type::integer, "int64"),
              "Rows per page: default 100, at most 1000, unless the operation names other bounds."),
          query_parameter("cursor", typed(Type::string), "The `next_cursor` of the previous page.")};
}

void add_page_query_parameters(std::vector<Parameter>& parameters) {
  for (auto& parameter : page_query_parameters()) parameters.push_back(std::move(parameter));
}

}  // namespace td::api::openapi
