/*
 * Decides which media types each evidence kind may carry, and instantiates the result and receipt
 * records.
 */
#include "td-core/api/runner_results.hpp"

#include "td-core/record/core.hpp"

namespace td::api {

bool evidence_takes(EvidenceKind kind, MediaType media_type) {
  switch (kind) {
    case EvidenceKind::screenshot:
      return media_type == MediaType::image_png || media_type == MediaType::image_jpeg;
    case EvidenceKind::snapshot:
    case EvidenceKind::console:
    case EvidenceKind::network:
    case EvidenceKind::trace: return media_type == MediaType::application_json;
    case EvidenceKind::frame: return media_type == MediaType::image_jpeg;
  }
  // Reached only by a value outside the enum; without a default case, compilers can warn about an
  // unhandled kind.
  return false;
}

}  // namespace td::api

TD_RECORD_INSTANTIATE(td::api::RunResult)
TD_RECORD_INSTANTIATE(td::api::Receipt)
