#pragma once
// The monitors artifact a runner fetches: the rendered monitors of its
// desired artifact, each with its Test, as stored, with `abi`, `revision`
// and the delivered `secrets` set by the server. TaldrinAgentTest is also
// the Test of a claimed suite case.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "td-core/record/describe.hpp"

namespace td::api {

// The layout version of the served artifact.
inline constexpr std::int64_t RUNNER_CONFIG_ABI = 1;

// A Test as a runner runs it.
struct TaldrinAgentTest {
  std::string name;
  std::string timeout;                     // as written in its spec
  std::optional<boost::json::object> browser;  // a browser Test's resolved target
  std::optional<boost::json::object> desktop;  // a desktop Test's target
  std::map<std::string, std::string> secrets;  // script name to Secret
  std::optional<std::string> evidence;         // off, failure, trace, always
  std::string script;
  std::string script_hash;  // lower-case hexadecimal
  std::optional<boost::json::object> params;
  std::optional<std::string> environment;
  std::optional<boost::json::object> files;

  static constexpr auto describe() {
    using R = TaldrinAgentTest;
    return core::record<R>(
        "TaldrinAgentTest", {.omit_absent = true}, core::field("name", &R::name),
        core::field("timeout", &R::timeout), core::field("browser", &R::browser),
        core::field("desktop", &R::desktop),
        core::field("secrets", &R::secrets).defaulted().omit_empty(),
        core::field("evidence", &R::evidence), core::field("script", &R::script),
        core::field("script_hash", &R::script_hash), core::field("params", &R::params),
        core::field("environment", &R::environment), core::field("files", &R::files));
  }
  friend bool operator==(const TaldrinAgentTest&, const TaldrinAgentTest&) = default;
};

// One monitor of the rendered artifact, with its Test.
struct TaldrinAgentMonitor {
  std::string name;
  std::string interval;
  std::string timeout;  // the Monitor's, else the Test's
  TaldrinAgentTest test;

  static constexpr auto describe() {
    using R = TaldrinAgentMonitor;
    return core::record<R>("TaldrinAgentMonitor", {}, core::field("name", &R::name),
                           core::field("interval", &R::interval),
                           core::field("timeout", &R::timeout), core::field("test", &R::test));
  }
  friend bool operator==(const TaldrinAgentMonitor&, const TaldrinAgentMonitor&) = default;
};

// The served artifact. The server passes the stored document on and sets
// only abi, revision and secrets; this record names what a runner reads.
struct TaldrinAgentConfig {
  std::int64_t abi = RUNNER_CONFIG_ABI;
  std::int64_t revision = 0;
  std::vector<TaldrinAgentMonitor> monitors;
  std::optional<boost::json::object> usage;
  std::map<std::string, std::string> secrets;

  static constexpr auto describe() {
    using R = TaldrinAgentConfig;
    return core::record<R>("TaldrinAgentConfig", {}, core::field("abi", &R::abi),
                           core::field("revision", &R::revision),
                           core::field("monitors", &R::monitors),
                           core::field("usage", &R::usage).omit_absent(),
                           core::field("secrets", &R::secrets).defaulted().omit_empty());
  }
  friend bool operator==(const TaldrinAgentConfig&, const TaldrinAgentConfig&) = default;
};

}  // namespace td::api
