#pragma once
// Reading the `metadata` table of a spec object: exactly the keys `name`,
// `owner`, `description` and `labels`, the first two required.

#include <string>

#include <boost/json/value.hpp>

#include "td-core/result.hpp"
#include "td-spec/objects/envelope.hpp"

namespace td::spec {

// The Metadata, or the first error as one line of text:
//   "unknown field `k`, expected one of `name`, `owner`, `description`, `labels`"
//   "invalid type: <found>, expected <what>"
//   "missing field `name`", then "missing field `owner`"
// A missing description stays absent; missing labels are empty.
Result<Metadata> read_metadata_table(const boost::json::value& table);

}  // namespace td::spec
