#pragma once
// One notification of a finished suite run sent to its destination: a
// webhook (the run as a JSON document, signed when the entry has a
// secret), a GitHub or a GitLab commit status. The destination passes the
// egress check and the connection goes only to the addresses it approved;
// one attempt, no redirect followed (a 3xx fails the delivery). GitHub and
// GitLab statuses, which carry a token, go over https, or over http only
// to a loopback address.
//
// Blocking (name lookup, HTTP): run it on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-api/config/ip.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/suite.hpp"

namespace td::controllers::suites {

struct SuiteRunComparison {
  core::Uuid run;
  std::vector<std::string> new_failures;
  std::vector<std::string> fixed;
  std::vector<std::string> still_failing;
};

struct SuiteNotificationContext {
  std::string suite;
  std::string result;
  std::string trigger;
  std::optional<std::string> environment;
  std::optional<std::string> ref;
  std::optional<SuiteRunComparison> compared_with;
  core::Uuid run_id;
  std::int64_t cases = 0;
  std::int32_t passed = 0;
  std::int32_t failed = 0;
  std::int32_t error = 0;
  std::int32_t cancelled = 0;
  std::int32_t unknown = 0;
  std::int32_t flaky = 0;
  std::int32_t quarantined = 0;
};

struct NotificationDelivery {
  enum class Outcome { sent, skipped, failed };
  Outcome outcome = Outcome::sent;
  std::string text;  // the skip reason or the failure
};

inline constexpr std::string_view WEBHOOK_SIGNATURE_HEADER = "X-Taldrin-Signature-256";
inline constexpr std::chrono::seconds NOTIFICATION_TIMEOUT{15};

// "sha256=" and the lower-case hex HMAC-SHA256 of the body.
std::string sign_webhook_body(std::span<const std::uint8_t> secret, std::string_view body);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode_path_segment(std::string_view text);

// The webhook document, compact.
std::string webhook_body(const SuiteNotificationContext& context);

// Sends one entry. `secret` is the plaintext of its secretRef, if any;
// `ca_file`, a PEM file of certificates trusted for https destinations
// besides the system's roots (one that cannot be read fails the delivery).
NotificationDelivery deliver_suite_notification(
    const std::optional<std::vector<std::uint8_t>>& secret, std::span<const api::IpNetwork> deny,
    const spec::SuiteNotify& entry, const SuiteNotificationContext& context,
    std::chrono::milliseconds timeout = NOTIFICATION_TIMEOUT,
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

}  // namespace td::controllers::suites
