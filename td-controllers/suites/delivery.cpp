/*
 * Delivers the result of a suite run to one configured target, either as a JSON webhook or as a
 * commit status on GitHub or GitLab. The URL is parsed, its host checked against the denied
 * networks and a client built for the addresses found, before the kinds part ways. A webhook
 * carries the full context and, given a secret, a signature over its body. A commit status carries
 * the short status line and sends the secret itself as a token, so it has stricter conditions on
 * the connection. Problems found on the way come back as a failed or skipped outcome with a text.
 */
#include "td-controllers/suites/delivery.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "td-api/egress/destination.hpp"
#include "td-api/error.hpp"
#include "td-api/outbound.hpp"
#include "td-controllers/suite_status.hpp"
#include "td-core/encoding.hpp"
#include "td-core/hash.hpp"
#include "td-core/http_client.hpp"
#include "td-core/json_write.hpp"
#include "td-core/url.hpp"

namespace td::controllers::suites {

namespace json = boost::json;

namespace {

using Outcome = NotificationDelivery::Outcome;

NotificationDelivery failed(std::string text) { return {Outcome::failed, std::move(text)}; }

json::array texts(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& i : items) out.emplace_back(i);
  return out;
}

// Absent text becomes JSON null, so the key stays in the body.
json::value opt(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

std::string status_description(const SuiteNotificationContext& c) {
  SuiteRunNotification run;
  run.suite = c.suite;
  run.result = c.result;
  // A negative count becomes 0; cast as it is, -1 would turn into 18446744073709551615.
  run.counts.cases = static_cast<std::uint64_t>(c.cases < 0 ? 0 : c.cases);
  run.counts.passed = c.passed;
  run.counts.failed = c.failed;
  run.counts.error = c.error;
  run.counts.cancelled = c.cancelled;
  run.counts.unknown = c.unknown;
  run.counts.flaky = c.flaky;
  run.counts.quarantined = c.quarantined;
  return suite_status_description(run);
}

bool is_loopback(const api::IpAddress& a) {
  if (a.family == api::IpFamily::v4) return a.bytes[0] == 127;
  static const auto one = api::IpAddress::parse("::1");
  return one && a.bytes == one->bytes;
}

std::string answered(std::string_view who, int status) {
  return fmt::format("{} answered {} {}", who, status,
                     api::status_title(static_cast<std::uint16_t>(status)));
}

}  // namespace

// The code covers the exact bytes of the body, so the same string must be signed and sent;
// serializing the JSON again could change it.
std::string sign_webhook_body(std::span<const std::uint8_t> secret, std::string_view body) {
  const auto mac = core::hmac_sha256(secret, body);
  return "sha256=" + core::hex_encode(std::span<const std::uint8_t>(mac.data(), mac.size()));
}

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up give valid table indexes. A slash, 0x2F, becomes
  // "%2F", which keeps "feature/x" a single path segment.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string webhook_body(const SuiteNotificationContext& c) {
  json::object counts;
  counts["cases"] = c.cases;
  counts["passed"] = c.passed;
  counts["failed"] = c.failed;
  counts["error"] = c.error;
  counts["cancelled"] = c.cancelled;
  counts["unknown"] = c.unknown;
  counts["flaky"] = c.flaky;
  counts["quarantined"] = c.quarantined;
  json::object o;
  o["suite"] = c.suite;
  o["run_id"] = c.run_id.to_string();
  o["result"] = c.result;
  o["trigger"] = c.trigger;
  o["environment"] = opt(c.environment);
  o["ref"] = opt(c.ref);
  o["counts"] = std::move(counts);
  // These two counts appear both here and inside counts, so a change to one place needs the other.
  o["quarantined"] = c.quarantined;
  o["flaky"] = c.flaky;
  if (c.compared_with) {
    json::object cmp;
    cmp["run"] = c.compared_with->run.to_string();
    cmp["new_failures"] = texts(c.compared_with->new_failures);
    cmp["fixed"] = texts(c.compared_with->fixed);
    cmp["still_failing"] = texts(c.compared_with->still_failing);
    o["compared_with"] = std::move(cmp);
  } else {
    o["compared_with"] = nullptr;
  }
  return core::to_json_text(o);
}

// The order matters: the destination is checked before the client exists, and the rule for sending
// a token is applied before any token header is built.
NotificationDelivery deliver_suite_notification(
    const std::optional<std::vector<std::uint8_t>>& secret, std::span<const api::IpNetwork> deny,
    const spec::SuiteNotify& entry, const SuiteNotificationContext& context,
    std::chrono::milliseconds timeout, const std::optional<std::filesystem::path>& ca_file) {
  auto parsed = td::core::parse_absolute_uri(entry.url);
  if (!parsed) return failed(parsed.error().message());
  const boost::urls::url url(*parsed);
  const std::string host = api::url_host(url);
  if (host.empty()) return failed("notification URL has no host");
  const std::uint16_t port = api::url_port(url);
  // The addresses returned here are given to the client and tested again below before a token is
  // sent over http.
  auto addresses = api::check_egress_destination(host, port, deny);
  if (!addresses) return failed(addresses.error().message);
  std::string lower_host = host;
  for (auto& ch : lower_host)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  std::optional<std::string> ca_pem;
  if (ca_file) {
    std::ifstream in(*ca_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // A file that cannot be opened leaves the stream failed. An empty one sets the failure on text
    // only, so it goes on as an empty certificate text.
    if (!in) return failed(fmt::format("cannot read {}", ca_file->string()));
    ca_pem = text.str();
  }
  auto client = api::pinned_http_client(lower_host, port, *addresses, timeout, std::move(ca_pem));
  if (!client) return failed(client.error().message);

  // The API paths added below start with a slash, so one left at the end would be doubled.
  std::string base = entry.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string status_context =
      entry.context ? *entry.context : fmt::format("taldrin/{}", context.suite);

  if (entry.kind == spec::SuiteNotifyKind::webhook) {
    const std::string body = webhook_body(context);
    // Declared outside the if so that the string still exists when the headers are sent.
    std::string signature;
    std::vector<core::HttpHeaderRef> headers = {{"Content-Type", "application/json"},
                                                {"User-Agent", "taldrin"}};
    if (secret) {
      signature = sign_webhook_body(*secret, body);
      headers.push_back({WEBHOOK_SIGNATURE_HEADER, signature});
    }
    // The webhook goes to the parsed URL; base serves only the two commit status APIs.
    const std::string target(url.buffer());
    auto answer = client->send({.method = "POST", .url = target, .headers = headers, .body = body});
    if (!answer) return failed(answer.error().message);
    // Only 2xx counts as delivered, so an answer of 302 is a failure too.
    if (answer->status < 200 || answer->status > 299)
      return failed(answered("webhook", answer->status));
    return {Outcome::sent, {}};
  }

  const bool github = entry.kind == spec::SuiteNotifyKind::github;
  // A commit status needs a commit to attach to. Webhooks have returned by now, so they are sent
  // for runs without a ref as well.
  if (!context.ref || context.ref->empty()) return {Outcome::skipped, "suite run has no ref"};
  if (!entry.repo) return failed(github ? "github notify missing repo" : "gitlab notify missing repo");
  // A token travels only over https, or over plain http to this host.
  if (secret && url.scheme() != "https") {
    bool loopback = url.scheme() == "http" && !addresses->empty();
    // Each address has to be loopback: one outside address among several is enough to refuse, and
    // so is an empty list.
    for (const auto& a : *addresses) loopback = loopback && is_loopback(a);
    if (!loopback)
      return failed(fmt::format("{} notify sends its token only over https, or over http to a "
                                "loopback address",
                                github ? "github" : "gitlab"));
  }
  std::string state;
  std::string target;
  json::object body;
  if (github) {
    // GitHub tells a failure from an error, so a result other than passed or failed becomes
    // "error". GitLab has no such state, and there everything but passed becomes "failed".
    state = context.result == "passed" ? "success" : context.result == "failed" ? "failure" : "error";
    // The repo goes in as it is because the slash in "owner/name" separates path segments here;
    // only the ref is encoded.
    target = fmt::format("{}/repos/{}/statuses/{}", base, *entry.repo,
                         percent_encode_path_segment(*context.ref));
    body["state"] = state;
    body["context"] = status_context;
  } else {
    state = context.result == "passed" ? "success" : "failed";
    // GitLab takes the project path as one segment, so "group/app" has to become "group%2Fapp".
    target = fmt::format("{}/api/v4/projects/{}/statuses/{}", base,
                         percent_encode_path_segment(*entry.repo),
                         percent_encode_path_segment(*context.ref));
    body["state"] = state;
    body["name"] = status_context;
  }
  body["description"] = status_description(context);
  const std::string text = core::to_json_text(body);
  std::string token;
  std::vector<core::HttpHeaderRef> headers = {{"Content-Type", "application/json"},
                                              {"User-Agent", "taldrin"}};
  if (github) headers.push_back({"Accept", "application/vnd.github+json"});
  if (secret) {
    token.assign(secret->begin(), secret->end());
    if (github) {
      // The prefix goes in before the header entry is made, since inserting may move the string's
      // bytes.
      token.insert(0, "Bearer ");
      headers.push_back({"Authorization", token});
    } else {
      headers.push_back({"PRIVATE-TOKEN", token});
    }
  }
  auto answer = client->send({.method = "POST", .url = target, .headers = headers, .body = text});
  // Comes right after send, when the headers are no longer needed, and before the returns below,
  // so a failed delivery overwrites the token as well.
  std::fill(token.begin(), token.end(), '\0');
  if (!answer) return failed(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return failed(answered(github ? "github status" : "gitlab status", answer->status));
  return {Outcome::sent, {}};
}

}  // namespace td::controllers::suites
