#pragma once
// What a route is, described: the OpenAPI operation registered with its
// route and kept in memory for the API description.

#include "td-api/openapi/model.hpp"

namespace td::api::http {

using Operation = openapi::Operation;

}  // namespace td::api::http
