#pragma once
// Finishing data-key rotations: a tenant with more than one live data key
// has its blob objects (test evidence, diagnostics chunks) that are sealed
// under an older live key re-sealed under its newest key, a bounded number
// per run; once none is left, the older keys are retired. Every object stays
// readable throughout: it is replaced whole by a copy under the new key,
// and the old key stays loadable after retirement.

#include <cstdint>
#include <string_view>

#include "td-controllers/context.hpp"

namespace td::controllers {

inline constexpr std::string_view DATA_KEY_ROTATION_FINISHED_MESSAGE = "data key rotation finished";

// Blocking. Re-seals at most `limit` objects over all tenants; returns how
// many, or the first failure (work done before it stays done).
Result<std::int64_t> rotate_data_keys(ControllerContext& context, std::int64_t limit);

}  // namespace td::controllers
