/*
 * Looks up one settings object in the spec tree and narrows it in two variant steps, falling back
 * to a default-constructed value at the first step that fails.
 */
#include "td-api/mgmt/assistant/settings.hpp"

namespace td::api::mgmt::assistant {

spec::AssistantSettings read_assistant_settings(const spec::SpecTree& tree) {
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Settings, "assistant");
  if (file == nullptr) return {};
  const auto* settings = std::get_if<spec::SettingsSpec>(&file->object.spec);
  if (settings == nullptr) return {};
  const auto* assistant = std::get_if<spec::AssistantSettings>(settings);
  return assistant != nullptr ? *assistant : spec::AssistantSettings{};
}

}  // namespace td::api::mgmt::assistant
