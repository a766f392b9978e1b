#pragma once
// Which kinds of event ("logs", "metrics", "traces") Vector components
// accept and send, as the catalog states them, and the check that every
// input connection of a rendered Vector configuration shares a signal.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"

namespace td::render {

using SignalSet = std::set<std::string>;

// From the `x-taldrin-signals` extension of a plugin's option schema.
struct PluginSignals {
  std::optional<SignalSet> in;   // what it accepts from its inputs
  std::optional<SignalSet> out;  // what it sends

  friend bool operator==(const PluginSignals&, const PluginSignals&) = default;
};

// Nothing when the schema has no extension.
std::optional<PluginSignals> plugin_signals_of_schema(const boost::json::value& schema);

struct VectorComponent {
  std::string section;  // "sources", "transforms" or "sinks"
  std::string plugin_type;
  std::vector<std::string> inputs;
};

using VectorComponents = std::map<std::string, VectorComponent, std::less<>>;
using SignalsById = std::map<std::string, PluginSignals, std::less<>>;
using SignalMemo = std::map<std::string, std::optional<SignalSet>, std::less<>>;

// The signals one input reference ("component" or "component.port")
// sends, or nothing when that is not known.
std::optional<SignalSet> resolve_vector_input_signals(std::string_view input,
                                                      const VectorComponents& components,
                                                      const SignalsById& signals, SignalMemo& memo,
                                                      std::size_t depth = 0);

using SignalsLookup =
    std::function<std::optional<PluginSignals>(std::string_view section, std::string_view type)>;

// "vector.signal_mismatch" findings, one per input that sends none of
// what its component accepts. Text that is not TOML gives none.
std::vector<core::Diagnostic> check_vector_signals(std::string_view artifact,
                                                   std::string_view agent_version,
                                                   const SignalsLookup& lookup);

}  // namespace td::render
