#pragma once
// The target of an audit sink, checked and normalised for its kind before
// anything is stored: a syslog receiver ({"address": "host:port", "tls":
// true unless false}) or a webhook ({"url": http or https, no user
// information}). The destination must resolve outside the egress deny
// list; the export sends to the addresses checked again at send time.

#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-core/result.hpp"

namespace td::api::mgmt::audit {

// Refusals are 422 with an empty diagnostics list: "audit_sink.invalid_config"
// with the rule's text, "egress.denied" with the egress check's message, or
// "audit_sink.invalid_kind" "unknown sink kind <kind>". Resolves the host
// (blocks: run it on the blocking pool, outside any transaction).
td::Result<boost::json::value, ApiError> check_sink_config(std::string_view kind,
                                                           const boost::json::value& config,
                                                           std::span<const IpNetwork> deny);

// A stored config with its members back in their order (the database keeps
// JSON objects in an order of its own): address before tls.
boost::json::value ordered_sink_config(const boost::json::value& stored);

}  // namespace td::api::mgmt::audit
