#pragma once
// One plugin instance read back out of a rendered artifact, as the catalog
// schema checks take it: where its option schema is kept (section and
// plugin type), where it sits in the artifact, how findings name it, and
// its options. Every renderer's reader builds these.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace td::spec {

struct RenderInstance {
  std::string section;
  std::string plugin_type;
  std::string address;
  std::string label;
  // Reported when the catalog has no schema for (section, plugin_type);
  // absent: such an instance is passed over.
  std::optional<std::string> unknown_message;
  std::optional<boost::json::value> options;  // absent: nothing to validate
};

inline RenderInstance new_render_instance(std::string_view section, std::string_view plugin_type,
                                          std::string address,
                                          std::optional<boost::json::value> options,
                                          std::string label,
                                          std::optional<std::string> unknown_message) {
  return RenderInstance{std::string(section), std::string(plugin_type),   std::move(address),
                        std::move(label),     std::move(unknown_message), std::move(options)};
}

// Only asks whether the catalog knows (section, plugin_type).
inline RenderInstance new_render_pair_record(std::string_view section, std::string_view plugin_type,
                                             std::string address,
                                             std::optional<std::string> unknown_message) {
  return RenderInstance{std::string(section), std::string(plugin_type),   std::move(address),
                        std::string(),        std::move(unknown_message), std::nullopt};
}

// A fixed instance of the renderer's own; a missing schema is never reported.
inline RenderInstance new_static_render_instance(std::string_view section,
                                                 std::string_view plugin_type,
                                                 std::string_view address,
                                                 boost::json::value options,
                                                 std::string_view label) {
  return RenderInstance{std::string(section), std::string(plugin_type),
                        std::string(address), std::string(label),
                        std::nullopt,         std::move(options)};
}

}  // namespace td::spec
