#pragma once
// Moving a change set's overlay onto a later revision: per file, the base
// at the old and the new revision and the change set's content are
// compared three ways; a file both sides changed differently becomes one
// conflict text holding both versions whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-api/auth/tenant_context.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-core/api/change_sets.hpp"

namespace td::api::mgmt::change_sets {

// What becomes of one overlay file when its base moves from `old_base` to
// `new_base` (none: no file there); `ours` is the change set's content
// (none: it deletes the file).
struct RebasedFile {
  enum class Kind {
    keep,      // the base did not move: ours stays, on the new base
    landed,    // the new base holds ours, or ours is the old base: it leaves
    conflict,  // both moved differently: `content` is the conflict text
  };
  Kind kind = Kind::keep;
  std::string content;
  friend bool operator==(const RebasedFile&, const RebasedFile&) = default;
};

RebasedFile rebase_overlay_file(const std::optional<std::string>& old_base,
                                const std::optional<std::string>& new_base,
                                const std::optional<std::string>& ours,
                                std::int64_t change_set_number, std::int64_t onto);

// 200 with the change set (back in draft, new digest) and the conflicting
// paths in byte order.
common::HandlerAnswer rebase_change_set(auth::TenantAuth& auth, std::string_view ref,
                                        const RebaseBody& body);

}  // namespace td::api::mgmt::change_sets
