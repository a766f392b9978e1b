/*
 * Converts the table with core::from_json and keeps only the message when that fails.
 */
#include "td-spec/file/metadata.hpp"

#include "td-core/record/core.hpp"

namespace td::spec {

Result<Metadata> read_metadata_table(const boost::json::value& table) {
  auto metadata = core::from_json<Metadata>(table);
  if (!metadata) return fail(metadata.error().message);
  return std::move(*metadata);
}

}  // namespace td::spec
