#pragma once
// The tenant's assistant settings: the spec of the Settings object named
// "assistant", or the defaults when the tree has none (or that object
// holds another section).

#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::assistant {

spec::AssistantSettings read_assistant_settings(const spec::SpecTree& tree);

}  // namespace td::api::mgmt::assistant
