#pragma once
// Value checks that the single-object rules of several kinds share: the
// run parameters of suites and monitors, the telemetry interval of agent
// settings, component instance keys per agent kind, and cookie values.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "td-core/types/agent_kind.hpp"
#include "td-spec/check/rules_common.hpp"
#include "td-spec/objects/settings.hpp"

namespace td::spec {

// Each params entry (in the table's order) whose value is not a string,
// number, boolean or list of them gives "{prefix}.params",
// "params.{name}: a value is a string, number, boolean or list of them" at
// "spec.params.{name}".
void check_spec_params(std::string_view prefix, std::string_view file,
                       const boost::json::object& params, Diagnostics& out);

// The environment of a suite or monitor run ("{prefix}.environment" when it
// is no Environment name), then its params (check_spec_params).
void check_run_environment_and_params(std::string_view prefix, std::string_view file,
                                      const std::optional<std::string>& environment,
                                      const boost::json::object& params, Diagnostics& out);

// An interval that is given must be whole seconds from 15 s to 5 min
// ("settings.telemetry_interval" at "spec.telemetry.interval").
void check_telemetry_interval(Diagnostics& out, const std::optional<AgentTelemetry>& telemetry,
                              std::string_view file);

// The form of a component instance key for the agent kind; the reason text
// when it is refused, beginning "instance key "<key>"".
Result<void> check_instance_key(core::AgentKind kind, std::string_view key);

// At most 4096 bytes, each a cookie octet (no space, double quote, comma,
// semicolon, backslash, control or non-ASCII byte). The empty text is one.
bool is_cookie_value(std::string_view text);

// Whether a format text holds "{}", where a parameter's value goes.
bool contains_value_placeholder(std::string_view text);

}  // namespace td::spec
