#pragma once
// Delivery of a tenant's audit log to its audit sinks: each run sends
// every sink at most 500 events after its cursor — over syslog (RFC 5424
// messages framed by octet counting, over TLS with certificate checks
// when the sink asks for it) or as one webhook POST — and moves the cursor
// past them only when the whole batch went out. A failed delivery is
// recorded on the sink and the same events go again at the next run.
// A delivery has one time limit (`audit_delivery_timeout`, 20 s): the
// webhook's whole request, or the syslog connection with its TLS
// handshake, writes and close.
// TLS trusts the system's roots and the certificates of the installation's
// `[notifications] ca_file`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-controllers/context.hpp"
#include "td-store/audit.hpp"

namespace td::controllers {

inline constexpr std::int64_t AUDIT_SINK_BATCH = 500;

// "<110>1 {ts} taldrin taldrin - audit - {event json}".
std::string audit_syslog_message(const store::AuditRow& event);
// The message's length in bytes, a space, the message.
std::string octet_counted(std::string_view message);
// {"events":[...]} of the events in their order.
std::string audit_webhook_body(const std::vector<store::AuditRow>& events);

struct SyslogAddress {
  std::string host;
  std::uint16_t port = 0;
};
// "host:port", split at the last colon; the port an unsigned 16-bit
// decimal with an optional leading "+".
Result<SyslogAddress> parse_syslog_address(std::string_view address);

// Blocking. Success, or the first error that ends the run (database, or a
// credential that does not open); delivery failures are stored on their
// sink instead.
Result<void> deliver_audit_sinks_now(ControllerContext& context, const Uuid& tenant);

boost::asio::awaitable<Result<void>> deliver_audit_sinks(ControllerContext& context,
                                                         const Uuid& tenant);

}  // namespace td::controllers
