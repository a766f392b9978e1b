#pragma once
// Component schemas of what the host agent reports about its runner (its
// browser, desktop, software usage, exploration and run slots), as the
// runner views show it from the agent's facts. Each builder returns a fresh
// schema; each collector appends the schemas its record refers to.

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

ObjectSchema build_runner_browser_schema();         // TaldrinAgentBrowser
ObjectSchema build_runner_desktop_schema();         // TaldrinAgentDesktop
ObjectSchema build_runner_screen_schema();          // TaldrinAgentScreen
ObjectSchema build_runner_desktop_holder_schema();  // TaldrinAgentDesktopHolder
ObjectSchema build_runner_usage_schema();           // TaldrinAgentUsage
ObjectSchema build_runner_explore_schema();         // TaldrinAgentExplore
ObjectSchema build_runner_load_schema();            // TaldrinAgentLoad
ObjectSchema build_runner_slots_schema();           // TaldrinAgentSlots

// BrowserProduct.
void register_runner_browser_schemas(NamedSchemas& out);
// DesktopState, TaldrinAgentScreen, TaldrinAgentDesktopHolder,
// DesktopHolderKind.
void register_runner_desktop_schemas(NamedSchemas& out);
// TaldrinAgentSlots.
void register_runner_load_schemas(NamedSchemas& out);

}  // namespace td::api::openapi
