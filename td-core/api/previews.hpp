#pragma once
// The body of the preview routes (render, impact, validate, explain).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/api/change_sets.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/uuid.hpp"

namespace td::api {

enum class PreviewLevel { syntax, spec, schema };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::PreviewLevel> {
  static constexpr std::string_view name = "PreviewLevel";
  static constexpr std::string_view schema = "PreviewLevel";
  static constexpr std::array<std::string_view, 3> texts = {"syntax", "spec", "schema"};
};

namespace td::api {

// The one agent a single rendering is made for (RenderTarget in the API
// description).
struct TargetReq {
  std::optional<core::Uuid> agent_id;
  std::optional<std::string> host;
  std::optional<core::AgentKind> agent_kind;
  std::optional<std::string> agent_version;
  static constexpr auto describe() {
    return record<TargetReq>("TargetReq", {}, field("agent_id", &TargetReq::agent_id),
                             field("host", &TargetReq::host),
                             field("agent_kind", &TargetReq::agent_kind),
                             field("agent_version", &TargetReq::agent_version));
  }
};

struct PreviewReq {
  std::optional<std::string> change_set_id;
  std::optional<std::int64_t> base_revision;
  std::vector<FileChange> changes;  // laid over the base revision; null is refused
  std::optional<TargetReq> target;
  // An instance key, optionally followed by an option path; empty for all
  // instances.
  std::optional<std::string> path;
  std::optional<std::string> group_by;
  std::optional<std::vector<PreviewLevel>> levels;
  static constexpr auto describe() {
    return record<PreviewReq>(
        "PreviewReq", {}, field("change_set_id", &PreviewReq::change_set_id),
        field("base_revision", &PreviewReq::base_revision),
        field("changes", &PreviewReq::changes).defaulted(), field("target", &PreviewReq::target),
        field("path", &PreviewReq::path), field("group_by", &PreviewReq::group_by),
        field("levels", &PreviewReq::levels));
  }
};

}  // namespace td::api
