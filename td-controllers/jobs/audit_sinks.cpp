#include "td-controllers/jobs/audit_sinks.hpp"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "td-api/egress/destination.hpp"
#include "td-api/outbound.hpp"
#include "td-core/http_client.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-core/web_url.hpp"
#include "td-secrets/sealed.hpp"

namespace td::controllers {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string config_text(const boost::json::value& config, std::string_view key) {
  if (const auto* object = config.if_object())
    if (const auto* member = object->if_contains(key))
      if (const auto* text = member->if_string()) return std::string(*text);
  return {};
}

bool config_flag(const boost::json::value& config, std::string_view key) {
  if (const auto* object = config.if_object())
    if (const auto* member = object->if_contains(key))
      if (const auto* flag = member->if_bool()) return *flag;
  return false;
}

// The certificates trusted besides the system's roots for a sink reached
// over TLS: the installation's `[notifications] ca_file`, read at each
// delivery so that a renewed file is picked up without a restart.
Result<std::optional<std::string>> extra_ca_pem(const ControllerContext& context) {
  if (!context.notification_ca_file) return std::optional<std::string>();
  std::ifstream in(*context.notification_ca_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return fail(fmt::format("cannot read {}", context.notification_ca_file->string()));
  return std::optional<std::string>(text.str());
}

std::string event_json(const store::AuditRow& event) {
  std::string out;
  store::write_audit_row_json(out, event);
  return out;
}

Result<void> deliver_webhook(const ControllerContext& context, const boost::json::value& config,
                             const std::optional<std::string>& authorization,
                             const std::vector<store::AuditRow>& events) {
  auto url = td::core::parse_web_url(config_text(config, "url"));
  if (!url) return fail(url.error().message);
  const std::string host = url->hostname();
  if (host.empty()) return fail("webhook URL without host");
  const std::uint16_t port = url->port_or_default().value_or(443);
  auto addresses = api::check_egress_destination(host, port, context.egress_deny);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  std::optional<std::string> ca_pem;
  if (url->scheme == "https") {
    auto extra = extra_ca_pem(context);
    if (!extra) return std::unexpected(extra.error());
    ca_pem = std::move(*extra);
  }
  // The client reaches only the addresses that passed the check and
  // follows no redirect: a redirect is an answer like any other, and
  // following one would send the log somewhere the sink never named.
  auto client = api::pinned_http_client(host, port, *addresses, context.audit_delivery_timeout,
                                        std::move(ca_pem));
  if (!client) return std::unexpected(client.error());
  const std::string body = audit_webhook_body(events);
  std::vector<core::HttpHeaderRef> headers = {{"Content-Type", "application/json"}};
  if (authorization) headers.push_back({"Authorization", *authorization});
  core::HttpRequest request;
  request.method = "POST";
  const std::string target = url->request_form();
  request.url = target;
  request.headers = std::move(headers);
  request.body = body;
  // Only the status matters: the answer's body is never read.
  request.on_head = [](int) { return false; };
  auto answer = client->send(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 200 && answer->status <= 299) return {};
  std::string status = core::http_status_text(answer->status);
  if (status == std::to_string(answer->status)) status += " <unknown status code>";
  return fail("webhook answered " + status);
}

// The one time limit of a syslog delivery. Each step runs on the
// delivery's own io_context until it completes or the limit passes; when
// it passes, the socket is closed, so that a collector which accepts the
// connection and then never answers or never reads cannot hold the job.
class SyslogDeadline {
 public:
  SyslogDeadline(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds limit)
      : io_(io), socket_(socket), limit_(limit), end_(std::chrono::steady_clock::now() + limit) {}

  // Starts an asynchronous operation with the handler given to `start` and
  // waits for it: its error code, or a failure once the limit has passed
  // while `step` was under way.
  template <class Start>
  Result<boost::system::error_code> wait(std::string_view step, Start&& start) {
    std::optional<boost::system::error_code> outcome;
    start([&outcome](boost::system::error_code ec, auto&&...) { outcome = ec; });
    for (;;) {
      if (outcome) return *outcome;
      const auto now = std::chrono::steady_clock::now();
      if (now >= end_) break;
      io_.restart();
      io_.run_one_for(end_ - now);
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    io_.restart();
    io_.run();  // the abandoned operation ends with the closed socket
    return fail(fmt::format("syslog delivery timed out after {} ({})", limit_text(), step));
  }

 private:
  std::string limit_text() const {
    if (limit_.count() % 1000 == 0) return fmt::format("{} s", limit_.count() / 1000);
    return fmt::format("{} ms", limit_.count());
  }

  asio::io_context& io_;
  tcp::socket& socket_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point end_;
};

template <class Stream>
Result<void> write_frames(Stream& stream, SyslogDeadline& deadline,
                          const std::vector<store::AuditRow>& events) {
  for (const auto& event : events) {
    const std::string frame = octet_counted(audit_syslog_message(event));
    auto written = deadline.wait("write", [&](auto handler) {
      asio::async_write(stream, asio::buffer(frame), std::move(handler));
    });
    if (!written) return std::unexpected(written.error());
    if (*written) return fail(written->message());
  }
  return {};
}

Result<void> deliver_syslog(const ControllerContext& context, const boost::json::value& config,
                            const std::vector<store::AuditRow>& events) {
  auto address = parse_syslog_address(config_text(config, "address"));
  if (!address) return std::unexpected(address.error());
  auto addresses = api::check_egress_destination(address->host, address->port, context.egress_deny);
  if (!addresses) return std::unexpected(addresses.error());
  const bool with_tls = config_flag(config, "tls");
  Result<std::optional<std::string>> ca_pem = std::optional<std::string>();
  if (with_tls) ca_pem = extra_ca_pem(context);
  if (!ca_pem) return std::unexpected(ca_pem.error());

  asio::io_context io;
  tcp::socket socket(io);
  SyslogDeadline deadline(io, socket, context.audit_delivery_timeout);
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& ip : *addresses) {
    boost::system::error_code parse_ec;
    const auto target = asio::ip::make_address(ip.to_string(), parse_ec);
    if (parse_ec) continue;
    boost::system::error_code ignored;
    if (socket.is_open()) socket.close(ignored);
    auto connected = deadline.wait("connect", [&](auto handler) {
      socket.async_connect(tcp::endpoint(target, address->port), std::move(handler));
    });
    if (!connected) return std::unexpected(connected.error());
    ec = *connected;
    if (!ec) break;
  }
  if (ec) return fail(ec.message());

  if (!with_tls) {
    auto written = write_frames(socket, deadline, events);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    return written;
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths(ec);
  if (ec) return fail(ec.message());
  if (*ca_pem) {
    tls.add_certificate_authority(asio::buffer(**ca_pem), ec);
    if (ec) return fail(fmt::format("{}: {}", context.notification_ca_file->string(), ec.message()));
  }
  asio::ssl::stream<tcp::socket&> stream(socket, tls);
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(address->host));
  if (!api::IpAddress::parse(address->host))
    SSL_set_tlsext_host_name(stream.native_handle(), address->host.c_str());
  auto handshake = deadline.wait("TLS handshake", [&](auto handler) {
    stream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
  });
  if (!handshake) return std::unexpected(handshake.error());
  if (*handshake) return fail(handshake->message());
  auto written = write_frames(stream, deadline, events);
  if (!written) return written;
  // Once every frame went out the delivery is done: the close is sent and
  // waited for at most the time left, and a collector that never answers
  // it does not make the batch go out again.
  (void)deadline.wait("TLS shutdown",
                      [&](auto handler) { stream.async_shutdown(std::move(handler)); });
  return {};
}

// The credential's text, for the Authorization header.
Result<std::optional<std::string>> sink_authorization(ControllerContext& context, store::Tx& tx,
                                                      const Uuid& tenant,
                                                      const store::AuditSinkRow& sink) {
  if (!sink.credential_id) return std::optional<std::string>();
  if (!context.keys) return fail(std::string(secrets::WRONG_KEY_TEXT));
  auto plain = secrets::open_tenant_value(tx, *context.keys, tenant, *sink.credential_id,
                                          "audit_sink/" + sink.id.to_string());
  if (!plain) return fail(plain.error().text());
  std::string text(plain->begin(), plain->end());
  if (!core::is_valid_utf8(text)) return fail("the sink's credential is not UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

// One sink in its own transaction; a sink locked elsewhere or with nothing
// due is left as it is.
Result<void> serve_sink(ControllerContext& context, const Uuid& tenant, const Uuid& sink_id) {
  auto tx = store::begin_tenant_tx(context.db, tenant);
  if (!tx) return fail(tx.error().message);
  auto sink = store::claim_audit_sink(*tx, tenant, sink_id);
  if (!sink) return fail(sink.error().message);
  if (!*sink) return {};
  auto events = store::read_audit_export_batch(*tx, tenant, (*sink)->cursor_seq, AUDIT_SINK_BATCH);
  if (!events) return fail(events.error().message);
  if (events->empty()) return {};
  auto authorization = sink_authorization(context, *tx, tenant, **sink);
  if (!authorization) return std::unexpected(authorization.error());

  Result<void> delivered;
  if ((*sink)->kind == "webhook")
    delivered = deliver_webhook(context, (*sink)->config, *authorization, *events);
  else if ((*sink)->kind == "syslog")
    delivered = deliver_syslog(context, (*sink)->config, *events);
  else
    delivered = fail("unknown sink kind " + (*sink)->kind);
  if (*authorization) std::fill((*authorization)->begin(), (*authorization)->end(), '\0');

  auto advanced =
      delivered
          ? store::advance_audit_sink_cursor(*tx, tenant, sink_id, events->back().seq, std::nullopt)
          : store::advance_audit_sink_cursor(*tx, tenant, sink_id, (*sink)->cursor_seq,
                                             delivered.error().message);
  if (!advanced) return fail(advanced.error().message);
  if (auto committed = tx->commit(); !committed) return fail(committed.error().message);
  return {};
}

}  // namespace

std::string audit_syslog_message(const store::AuditRow& event) {
  return "<110>1 " + core::format_rfc3339(event.ts) + " taldrin taldrin - audit - " +
         event_json(event);
}

std::string octet_counted(std::string_view message) {
  return fmt::format("{} {}", message.size(), message);
}

std::string audit_webhook_body(const std::vector<store::AuditRow>& events) {
  std::string out = R"({"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    store::write_audit_row_json(out, events[i]);
  }
  out += "]}";
  return out;
}

Result<SyslogAddress> parse_syslog_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("syslog address must be host:port");
  std::string_view port = address.substr(colon + 1);
  if (port.empty()) return fail("cannot parse integer from empty string");
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("invalid digit found in string");
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != port.data() + port.size())
    return fail("invalid digit found in string");
  // A bracketed IPv6 literal stands for the bare address, as the sink's
  // creation checked it; every later use takes the host from here.
  std::string_view host = address.substr(0, colon);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return SyslogAddress{std::string(host), value};
}

Result<void> deliver_audit_sinks_now(ControllerContext& context, const Uuid& tenant) {
  auto sinks = store::transact(context.db, store::TxScope::tenant(tenant),
                               [&](store::Tx& tx) { return store::list_audit_sinks(tx, tenant); });
  if (!sinks) return fail(sinks.error().message);
  for (const auto& sink : *sinks)
    if (auto served = serve_sink(context, tenant, sink.id); !served) return served;
  return {};
}

boost::asio::awaitable<Result<void>> deliver_audit_sinks(ControllerContext& context,
                                                         const Uuid& tenant) {
  // Deliveries wait on the sinks: on an outside-call thread.
  const std::string flow_tenant = tenant.to_string();
  auto ran = co_await run_outside_work(context, flow_tenant,
                                       [&] { return deliver_audit_sinks_now(context, tenant); });
  if (!ran) co_return fail("audit deliveries were not run: the outside calls are busy or the server is stopping");
  co_return std::move(*ran);
}

}  // namespace td::controllers
