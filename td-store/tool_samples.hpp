#pragma once
// JSON forms of small records that request handlers read beside the store:
// the samples of the Telegraf parse tool, the action of a hosts bulk
// request, and the body of an Elastic agent's Fleet check-in. Every reader here ignores members of other names.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/hosts.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::store {

// One sample of input data for the parser module.
struct Sample {
  std::string name;
  std::string data_b64;  // passed on unchecked; the module reports bad base64

  friend bool operator==(const Sample&, const Sample&) = default;

  static constexpr auto describe() {
    return core::record<Sample>("Sample", {}, core::field("name", &Sample::name),
                                core::field("data_b64", &Sample::data_b64));
  }
};

// A sample of a parse request, as the tools API received it.
struct SampleText {
  std::string_view name;
  std::string_view data_b64;
};

// The samples of a parse request as the parser module's input takes them,
// in request order, texts unchanged.
std::vector<Sample> to_parser_samples(std::span<const SampleText> samples);

// What a hosts bulk request does to each listed host.
using HostBulkAction = api::HostBulkAction;

// Reads a JSON text holding the action. Fails with code "invalid_json" (the
// text is no JSON) or "invalid_body" (an unknown variant naming both texts).
Result<HostBulkAction> read_host_bulk_action(std::string_view json_text);

// A text member that may be left out but is never null.
struct PresentText {
  std::optional<std::string> value;
  friend bool operator==(const PresentText&, const PresentText&) = default;
};

}  // namespace td::store

template <>
struct td::core::ValueForm<td::store::PresentText> {
  static td::Result<td::store::PresentText> read(const boost::json::value& v);
  static boost::json::value write(const td::store::PresentText& t);
};

namespace td::store {

// The body of a Fleet check-in. Every member may be absent.
struct CheckinRequest {
  PresentText status;
  std::optional<std::string> message;
  std::optional<std::string> ack_token;
  std::optional<boost::json::value> local_metadata;
  std::optional<std::vector<boost::json::object>> components;  // records: each an object
  std::optional<std::string> agent_policy_id;
  std::optional<std::int64_t> policy_revision_idx;
  std::optional<boost::json::value> upgrade_details;
  std::optional<std::string> poll_timeout;

  static constexpr auto describe() {
    return core::record<CheckinRequest>(
        "CheckinRequest", {}, core::field("status", &CheckinRequest::status).defaulted(),
        core::field("message", &CheckinRequest::message),
        core::field("ack_token", &CheckinRequest::ack_token),
        core::field("local_metadata", &CheckinRequest::local_metadata),
        core::field("components", &CheckinRequest::components),
        core::field("agent_policy_id", &CheckinRequest::agent_policy_id),
        core::field("policy_revision_idx", &CheckinRequest::policy_revision_idx),
        core::field("upgrade_details", &CheckinRequest::upgrade_details),
        core::field("poll_timeout", &CheckinRequest::poll_timeout));
  }
};

// Reads a check-in body. Fails with code "invalid_json" when the bytes are
// no JSON text, and "invalid_body" when a member is given twice or with
// another type than its own (the detail names it).
Result<CheckinRequest> read_checkin_request(std::string_view body);

}  // namespace td::store
