#pragma once
// The records the Logstash endpoints answer with.

#include <optional>
#include <string>

#include "td-api/agent/logstash/tap.hpp"
#include "td-core/record/describe.hpp"
#include "td-core/record/text_form.hpp"
#include "td-core/types/assurance.hpp"
#include "td-core/uuid.hpp"

namespace td::api::agent::logstash {

struct LogstashEnrollResponse {
  std::string instance_id;
  std::string token;       // shown once; also a segment of config_url
  std::string config_url;  // carries the token
  std::string poll_interval;
  core::Assurance assurance = core::Assurance::low;
  bool pending_approval = false;
  std::string settings_block;  // for /etc/logstash/logstash.yml
  std::string environment;     // for the stock unit's environment file

  static constexpr auto describe() {
    using R = LogstashEnrollResponse;
    using core::field;
    return core::record<R>(
        "LogstashEnrollResponse", {}, field("instance_id", &R::instance_id),
        field("token", &R::token), field("config_url", &R::config_url),
        field("poll_interval", &R::poll_interval), field("assurance", &R::assurance),
        field("pending_approval", &R::pending_approval),
        field("settings_block", &R::settings_block), field("environment", &R::environment));
  }
};

// The tap state answer: the tap's id as etag ("none" without a tap).
struct LogstashTapState {
  std::string etag;
  std::optional<LogstashTap> tap;

  static constexpr auto describe() {
    using R = LogstashTapState;
    return core::record<R>("LogstashTapState", {}, core::field("etag", &R::etag),
                           core::field("tap", &R::tap));
  }
};

// The state endpoint's query; a key given twice is refused.
struct LogstashTapQuery {
  std::optional<std::string> have;
  std::optional<std::uint64_t> wait;

  static constexpr auto describe() {
    using R = LogstashTapQuery;
    return core::record<R>("LogstashTapQuery", {}, core::field("have", &R::have).defaulted(),
                           core::field("wait", &R::wait).defaulted());
  }
};

// A tap's id as a tap record names it: the hyphenated form only.
struct TapId {
  core::Uuid id;
  friend bool operator==(const TapId&, const TapId&) = default;
};

}  // namespace td::api::agent::logstash

template <>
struct td::core::TextForm<td::api::agent::logstash::TapId> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static std::optional<td::api::agent::logstash::TapId> parse(std::string_view text) {
    auto id = Uuid::parse(text);
    if (!id) return std::nullopt;
    return td::api::agent::logstash::TapId{*id};
  }
  static std::string format(const td::api::agent::logstash::TapId& tap) {
    return tap.id.to_string();
  }
};

namespace td::api::agent::logstash {

// One record of a tap events body.
struct LogstashTapRecord {
  TapId tap;
  std::string point;
  boost::json::value event;

  static constexpr auto describe() {
    using R = LogstashTapRecord;
    return core::record<R>("TapRecordIn", {}, core::field("tap", &R::tap),
                           core::field("point", &R::point), core::field("event", &R::event));
  }
};

}  // namespace td::api::agent::logstash
