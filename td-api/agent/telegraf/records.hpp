#pragma once
// What Telegraf agents send and receive on the Telegraf endpoints: the
// enroll body and answer, the heartbeat its heartbeat output posts and the
// configuration URL's query. Only these endpoints read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/record/describe.hpp"
#include "td-telegraf/records.hpp"

namespace td::api::agent::telegraf {

// Refuses members it does not know: a misspelt option must not enroll a
// host silently.
struct TelegrafEnrollBody {
  std::string hostname;
  std::optional<std::string> instance_id;  // re-enrolls that instance
  std::optional<std::string> os;
  std::optional<std::string> arch;
  std::optional<std::string> telegraf_version;  // wins over the User-Agent
  std::optional<std::string> tls_cert;          // identity certificate path on the host
  std::optional<std::string> tls_key;           // identity key path on the host

  static constexpr auto describe() {
    using R = TelegrafEnrollBody;
    return core::record<R>(
        "EnrollBody", {.strict = true}, core::field("hostname", &R::hostname),
        core::field("instance_id", &R::instance_id), core::field("os", &R::os),
        core::field("arch", &R::arch), core::field("telegraf_version", &R::telegraf_version),
        core::field("tls_cert", &R::tls_cert), core::field("tls_key", &R::tls_key));
  }
  friend bool operator==(const TelegrafEnrollBody&, const TelegrafEnrollBody&) = default;
};

struct TelegrafEnrollResponse {
  std::string instance_id;
  std::string token;  // shown once
  std::string config_url;
  std::string watch_interval;
  std::string assurance;  // low, high
  bool pending_approval = false;
  std::string env;  // the service's environment file

  static constexpr auto describe() {
    using R = TelegrafEnrollResponse;
    return core::record<R>(
        "TelegrafEnrollResponse", {}, core::field("instance_id", &R::instance_id),
        core::field("token", &R::token), core::field("config_url", &R::config_url),
        core::field("watch_interval", &R::watch_interval), core::field("assurance", &R::assurance),
        core::field("pending_approval", &R::pending_approval), core::field("env", &R::env));
  }
  friend bool operator==(const TelegrafEnrollResponse&, const TelegrafEnrollResponse&) = default;
};

// The heartbeat the heartbeat output posts is read by the Telegraf
// module's own reader.
using td::telegraf::TelegrafHeartbeat;
using td::telegraf::TelegrafLog;
using td::telegraf::TelegrafStatistics;

// Other parameters are ignored.
struct ConfigQuery {
  std::optional<std::string> host;

  static constexpr auto describe() {
    return core::record<ConfigQuery>("ConfigQuery", {}, core::field("host", &ConfigQuery::host));
  }
  friend bool operator==(const ConfigQuery&, const ConfigQuery&) = default;
};

}  // namespace td::api::agent::telegraf
