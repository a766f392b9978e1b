/*
 * Scans the configured list in order and stops at the first equal entry.
 */
#include "td-api/audiences.hpp"

namespace td::api {

bool TrustedAudiences::is_trusted_audience(std::string_view audience) const {
  for (const auto& entry : configured_) {
    if (entry.text == audience) return true;
  }
  return false;
}

}  // namespace td::api
