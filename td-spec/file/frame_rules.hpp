#pragma once
// The rules every spec object must satisfy on its own (name, owner, the
// directory of its file, labels), the dispatch to the rules of each kind,
// and the tap limits that the Settings sections of several agents share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/types/spec_kind.hpp"
#include "td-spec/check/diagnostics.hpp"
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

}  // namespace td::spec
