#pragma once
// Monitors (a Test run on an interval), environments (the parameter values
// and secrets of one deployment) and the alerts that templates declare.

#include <map>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-core/record/selector_form.hpp"
#include "td-core/result.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/test_values.hpp"

namespace td::spec {

struct Monitor {
  std::string test;
  std::string interval;  // duration text
  core::Selector selector;
  std::optional<std::string> timeout;  // duration text; absent: the Test's own
  std::optional<std::string> environment;
  boost::json::object params;  // keeps the order read (byte order from a file)

  static constexpr auto describe() {
    using core::field;
    return core::record<Monitor>(
        "Monitor", {.strict = true}, field("test", &Monitor::test),
        field("interval", &Monitor::interval), field("selector", &Monitor::selector),
        field("timeout", &Monitor::timeout).defaulted().omit_absent(),
        field("environment", &Monitor::environment).defaulted().omit_absent(),
        field("params", &Monitor::params).defaulted().omit_empty());
  }
};

struct Environment {
  std::optional<core::Selector> selector;  // runners that reach this deployment
  // Parameter name to a plain value or a { secretRef = "..." } table.
  std::map<std::string, boost::json::value> values;

  static constexpr auto describe() {
    using core::field;
    return core::record<Environment>(
        "Environment", {.strict = true},
        field("selector", &Environment::selector).defaulted().omit_absent(),
        field("values", &Environment::values).defaulted().omit_empty());
  }
};

// One alert rule of a template; exactly one of expr and absent is meant to
// be given (the template rules check it).
struct Alert {
  std::optional<std::string> expr;
  std::optional<std::string> absent;
  std::string window;  // duration text
  std::string for_;    // duration text
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;

  static constexpr auto describe() {
    using core::field;
    return core::record<Alert>(
        "Alert", {.strict = true}, field("expr", &Alert::expr).defaulted().omit_absent(),
        field("absent", &Alert::absent).defaulted().omit_absent(), field("window", &Alert::window),
        field("for", &Alert::for_), field("summary", &Alert::summary).defaulted().omit_absent(),
        field("description", &Alert::description).defaulted().omit_absent(),
        field("labels", &Alert::labels).defaulted().omit_empty());
  }
};

// Compiled once, in monitor_read.cpp.
extern template Result<Monitor> read_record_with_path<Monitor>(const boost::json::value&);
extern template Result<Environment> read_record_with_path<Environment>(const boost::json::value&);

}  // namespace td::spec
