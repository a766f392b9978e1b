/*
 * Each check receives one parsed object and the spec path to name in findings, and adds what it
 * finds to `out`. There is no return value, so callers tell success by `out` gaining nothing.
 */
#pragma once
// Single-object rules of Layer, Route, Settings and Attachment objects.

#include <string_view>

#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/pipeline.hpp"
#include "td-spec/objects/route.hpp"

namespace td::spec {

void check_layer_object(std::string_view file, const LayerSpec& layer, Diagnostics& out);
void check_route_object(std::string_view file, const RouteSpec& route, Diagnostics& out);
void check_settings_object(std::string_view file, const SettingsSpec& settings, Diagnostics& out);
void check_attachment_object(std::string_view file, const Attachment& attachment, Diagnostics& out);

}  // namespace td::spec
