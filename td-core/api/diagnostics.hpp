#pragma once
// The diagnostics requests of an Elastic Agent with the bundles it
// uploaded for them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/api/actor_ref.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/instances.hpp"
#include "td-core/time.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

// "requested" while no bundle exists; then the bundle's own state.
enum class DiagnosticsState { requested, uploading, ready, failed };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::DiagnosticsState> {
  static constexpr std::string_view name = "DiagnosticsState";
  static constexpr std::string_view schema = "DiagnosticsState";
  static constexpr std::array<std::string_view, 4> texts = {"requested", "uploading", "ready",
                                                            "failed"};
};

namespace td::api {

struct DiagnosticsBundle {
  core::Uuid action_id;
  DiagnosticsState state = DiagnosticsState::requested;
  std::optional<ActorRef> requested_by;
  core::Timestamp requested_at;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> size;
  std::optional<core::Timestamp> completed_at;
  std::optional<std::string> error;  // why the collection or upload failed

  static constexpr auto describe() {
    using R = DiagnosticsBundle;
    return core::record<R>(
        "DiagnosticsBundle", {}, core::field("action_id", &R::action_id),
        core::field("state", &R::state), core::field("requested_by", &R::requested_by),
        core::field("requested_at", &R::requested_at), core::field("file_name", &R::file_name),
        core::field("size", &R::size), core::field("completed_at", &R::completed_at),
        core::field("error", &R::error));
  }
};

}  // namespace td::api

TD_RECORD_EXTERN(td::api::DiagnosticsBundle)
