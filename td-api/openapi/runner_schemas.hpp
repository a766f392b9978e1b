#pragma once
// Component schemas of what the host agent reports about its runner (its
// browser, desktop, software usage, exploration and run slots), as the
// runner views show it from the agent's facts: each record in the forms its
// reader takes, its object or its array (td-api/openapi/record_forms.hpp),
// and each enumeration as its text or its one-key object. Each builder
// returns a fresh schema; each collector appends the schemas its record
// refers to.

#include "td-api/openapi/model.hpp"

namespace td::api::openapi {

Schema build_runner_browser_schema();         // TaldrinAgentBrowser
Schema build_runner_desktop_schema();         // TaldrinAgentDesktop
Schema build_runner_screen_schema();          // TaldrinAgentScreen
Schema build_runner_desktop_holder_schema();  // TaldrinAgentDesktopHolder
Schema build_runner_usage_schema();           // TaldrinAgentUsage
Schema build_runner_explore_schema();         // TaldrinAgentExplore
Schema build_runner_load_schema();            // TaldrinAgentLoad
Schema build_runner_slots_schema();           // TaldrinAgentSlots

// BrowserProduct.
void register_runner_browser_schemas(NamedSchemas& out);
// DesktopState, TaldrinAgentScreen, TaldrinAgentDesktopHolder,
// DesktopHolderKind.
void register_runner_desktop_schemas(NamedSchemas& out);
// TaldrinAgentSlots.
void register_runner_load_schemas(NamedSchemas& out);

}  // namespace td::api::openapi
