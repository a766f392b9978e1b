/*
 * Turns the config a caller sends for a sink into the form that is stored, or into the first
 * refusal that applies. check_sink_config insists on an object and then picks the checker by kind.
 * Each checker refuses unknown members first, then a wrong shape, and only then looks at the
 * destination, which needs the host resolved. What passes is copied into a new object in a fixed
 * member order, and ordered_sink_config brings that order back for a config read from the
 * database.
 */
#include "td-api/mgmt/audit/sink_config.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "td-api/egress/destination.hpp"
#include "td-api/outbound.hpp"
#include "td-api/mgmt/enrollment/anchor_checks.hpp"

namespace td::api::mgmt::audit {

namespace {

ApiError invalid(std::string detail) {
  return make_validation_error_with_detail("audit_sink.invalid_config", std::move(detail), {});
}

// Only the verdict is kept: what the egress check returns on success is dropped, and its message
// on failure becomes the detail the caller sees.
td::Result<void, ApiError> check_destination(std::string_view host, std::uint16_t port,
                                             std::span<const IpNetwork> deny) {
  auto checked = check_egress_destination(host, port, deny);
  if (!checked)
    return std::unexpected(
        make_validation_error_with_detail("egress.denied", checked.error().message, {}));
  return {};
}

// 0 to 65535, a leading "+" allowed.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed first. A lone "+" is then empty and
  // refused, and in "++514" the second plus stops the parse.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Wider than a port, so that 65536 is read in full and then refused by the range test. Numbers
  // too big even for 32 bits come back as an error.
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

td::Result<boost::json::value, ApiError> check_syslog(const boost::json::object& config,
                                                      std::span<const IpNetwork> deny) {
  for (const auto& member : config)
    if (member.key() != "address" && member.key() != "tls")
      return std::unexpected(invalid("a syslog config has only address and tls"));
  const auto* address = config.if_contains("address");
  if (!address || !address->is_string())
    return std::unexpected(invalid("a syslog config needs address"));
  bool tls = true;
  // Only a missing tls falls back to true; a null is refused like any other value that is not a
  // boolean.
  if (const auto* given = config.if_contains("tls")) {
    if (!given->is_bool()) return std::unexpected(invalid("tls must be a boolean"));
    tls = given->as_bool();
  }
  const std::string_view text = address->as_string();
  // Splitting at the last colon keeps those inside a bracketed IPv6 literal: "[a::b]:514" gives
  // the host "[a::b]" and the port 514.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid("address must be host:port"));
  const auto port = read_port(text.substr(colon + 1));
  if (!port) return std::unexpected(invalid("address must be host:port"));
  std::string_view host = text.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) return std::unexpected(invalid("address must be host:port"));
  if (auto allowed = check_destination(host, *port, deny); !allowed)
    return std::unexpected(std::move(allowed.error()));
  boost::json::object out;
  out["address"] = text;
  out["tls"] = tls;
  return boost::json::value(std::move(out));
}

td::Result<boost::json::value, ApiError> check_webhook(const boost::json::object& config,
                                                       std::span<const IpNetwork> deny) {
  for (const auto& member : config)
    if (member.key() != "url") return std::unexpected(invalid("a webhook config has only url"));
  const auto* url = config.if_contains("url");
  if (!url || !url->is_string()) return std::unexpected(invalid("a webhook config needs url"));
  const std::string_view text = url->as_string();
  // The URL rules are shared with enrollment. Passing the sink's own code makes a malformed URL
  // answer as an invalid sink config, and passing the deny list has the destination checked in the
  // same call.
  if (auto valid = enrollment::validate_crl_url(text, "audit_sink.invalid_config", deny); !valid)
    return std::unexpected(std::move(valid.error()));
  boost::json::object out;
  out["url"] = text;
  return boost::json::value(std::move(out));
}

}  // namespace

td::Result<boost::json::value, ApiError> check_sink_config(std::string_view kind,
                                                           const boost::json::value& config,
                                                           std::span<const IpNetwork> deny) {
  const auto* object = config.if_object();
  if (!object) return std::unexpected(invalid("config must be an object"));
  if (kind == "syslog") return check_syslog(*object, deny);
  if (kind == "webhook") return check_webhook(*object, deny);
  return std::unexpected(make_validation_error_with_detail(
      "audit_sink.invalid_kind", "unknown sink kind " + std::string(kind), {}));
}

// A config without an address, such as a webhook's single url, has nothing to reorder and is
// returned as it is. A stored {"tls":true,"address":"h:1"} comes back with address first.
boost::json::value ordered_sink_config(const boost::json::value& stored) {
  const auto* object = stored.if_object();
  if (!object || !object->contains("address")) return stored;
  boost::json::object out;
  out["address"] = object->at("address");
  for (const auto& member : *object)
    if (member.key() != "address") out[member.key()] = member.value();
  return boost::json::value(std::move(out));
}

}  // namespace td::api::mgmt::audit
