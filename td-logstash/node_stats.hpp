#pragma once
// Logstash's node statistics as the module-owned heartbeat posts them:
// the parts the server reads, and whether a pipeline's last configuration
// reload failed. Keys the records do not name are ignored. An optional
// member may be left out; only texts and `last_error` may also be null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/record/describe.hpp"
#include "td-core/result.hpp"

namespace td::logstash {

struct LastError {
  std::optional<std::string> message;

  friend bool operator==(const LastError&, const LastError&) = default;
  static constexpr auto describe() {
    return core::record<LastError>("LastError", {},
                                   core::field("message", &LastError::message).defaulted());
  }
};

struct Reloads {
  std::uint64_t successes = 0;
  std::uint64_t failures = 0;
  std::optional<LastError> last_error;
  std::optional<std::string> last_success_timestamp;
  std::optional<std::string> last_failure_timestamp;

  friend bool operator==(const Reloads&, const Reloads&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Reloads>(
        "Reloads", {}, field("successes", &Reloads::successes).defaulted(),
        field("failures", &Reloads::failures).defaulted(),
        field("last_error", &Reloads::last_error).defaulted(),
        field("last_success_timestamp", &Reloads::last_success_timestamp).defaulted(),
        field("last_failure_timestamp", &Reloads::last_failure_timestamp).defaulted());
  }
};

// A count missing from the events it belongs to is 0.
struct Events {
  std::uint64_t in = 0;
  std::uint64_t out = 0;

  friend bool operator==(const Events&, const Events&) = default;
  static constexpr auto describe() {
    return core::record<Events>("Events", {}, core::field("in", &Events::in).defaulted(),
                                core::field("out", &Events::out).defaulted());
  }
};

struct RawPlugin {
  std::string id;
  std::optional<std::string> name;
  std::optional<Events> events;

  friend bool operator==(const RawPlugin&, const RawPlugin&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<RawPlugin>("RawPlugin", {}, field("id", &RawPlugin::id),
                                   field("name", &RawPlugin::name).defaulted(),
                                   field("events", &RawPlugin::events).defaulted().not_null());
  }
};

struct RawPipeline {
  std::optional<std::string> hash;
  std::optional<std::string> ephemeral_id;
  std::optional<Reloads> reloads;
  // Plugin group ("inputs", "filters", "outputs", ...) to its plugins.
  std::map<std::string, std::vector<RawPlugin>> plugins;

  friend bool operator==(const RawPipeline&, const RawPipeline&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<RawPipeline>("RawPipeline", {},
                                     field("hash", &RawPipeline::hash).defaulted(),
                                     field("ephemeral_id", &RawPipeline::ephemeral_id).defaulted(),
                                     field("reloads", &RawPipeline::reloads).defaulted().not_null(),
                                     field("plugins", &RawPipeline::plugins).defaulted());
  }
};

struct Raw {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> ephemeral_id;
  std::optional<std::string> version;
  std::optional<std::string> status;
  std::map<std::string, RawPipeline> pipelines;

  friend bool operator==(const Raw&, const Raw&) = default;
  static constexpr auto describe() {
    using core::field;
    return core::record<Raw>(
        "Raw", {}, field("id", &Raw::id).defaulted(), field("name", &Raw::name).defaulted(),
        field("ephemeral_id", &Raw::ephemeral_id).defaulted(),
        field("version", &Raw::version).defaulted(), field("status", &Raw::status).defaulted(),
        field("pipelines", &Raw::pipelines).defaulted());
  }
};

// How the document is read: JSON objects at every level, as Logstash
// writes them.
inline constexpr core::ReadOptions STATS_READING{.object_only = true};

// Fails with the reader's message: a syntax error, "duplicate field `k`"
// for a key given twice in one object, or a field of the wrong type.
td::Result<Raw, std::string> read_logstash_stats(std::string_view text);

// The message of a pipeline's failed last reload; nothing when the last
// reload succeeded or none failed.
std::optional<std::string> logstash_reload_error(const std::optional<Reloads>& reloads);

}  // namespace td::logstash
