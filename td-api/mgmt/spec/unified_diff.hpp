#pragma once
// The one unified diff lives in td-core so that the client shows the same.

#include "td-core/unified_diff.hpp"

namespace td::api::mgmt::spec {

using core::render_unified_diff;

}  // namespace td::api::mgmt::spec
