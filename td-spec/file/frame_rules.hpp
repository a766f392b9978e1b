#pragma once
// The rules every spec object must satisfy on its own (name, owner, the
// directory of its file, labels), the dispatch to the rules of each kind,
// and small helpers that several kinds' rules share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/types.hpp"
#include "td-spec/file/diagnostics.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::spec {

// The directory a file of `kind` must lie under ("layers/", "policies/rollout/").
std::string_view spec_kind_directory(core::SpecKind kind);

// Applies every rule that one object and its file path decide: name,
// owner, directory, labels, then the rules of the object's kind. Appends
// every finding (errors, level "syntax", file = `file`) in rule order.
void check_single_object(std::string_view file, const SpecObject& object, Diagnostics& out);

// Only the name, owner, directory and label rules.
void check_object_frame(std::string_view file, const SpecObject& object, Diagnostics& out);

// The tap limits of a Settings section; `agent` prefixes the codes
// ("telegraf.tap_seconds"). Nothing when `tap` is absent.
void check_tap_limits(std::string_view agent, const std::optional<Tap>& tap, std::string_view file,
                      Diagnostics& out);

// Whether the table has a key other than `plugin` and `options`.
bool has_key_besides_plugin_and_options(const boost::json::object& table);

// Splits at every "."; empty parts are kept ("a..b" gives "a", "", "b").
std::vector<std::string_view> split_dotted(std::string_view text);

// At least two parts, each non-empty and only a-z, 0-9 and "_"
// ("prometheus.remote_write").
bool is_component_type_path(const std::vector<std::string_view>& parts);

}  // namespace td::spec
