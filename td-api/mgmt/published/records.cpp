/*
 * Copies a stored target-set version into the record that is sent out; the digest alone changes
 * form, from bytes to text.
 */
#include "td-api/mgmt/published/records.hpp"

#include <utility>

#include "td-core/encoding.hpp"

namespace td::api::mgmt::published {

TargetSetVersionSummary summarize_target_set_version(store::TargetSetVersion row) {
  TargetSetVersionSummary out;
  out.digest = core::hex_encode(row.digest);
  out.version = row.version;
  out.count = row.count;
  out.run_id = row.run_id;
  out.created_at = row.created_at;
  return out;
}

}  // namespace td::api::mgmt::published
