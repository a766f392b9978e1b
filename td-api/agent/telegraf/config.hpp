#pragma once
// GET and HEAD /agent/v1/telegraf/config: Telegraf's configuration URL.
// Telegraf polls it with HEAD at its watch interval and fetches it with GET
// when Last-Modified moved; Last-Modified stays put only once the caller
// was served what it should run. Class-token callers get the class
// default or a member's own configuration (class_mode.hpp).
//
// HEAD is the hot path: it never opens a transaction of its own and never
// reads artifact content. Each answered HEAD leaves its Last-Modified in
// this replica's memory, from which a HEAD whose own answer would be a
// server error is answered while the database is unavailable.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "td-api/agent/telegraf/auth.hpp"
#include "td-api/http/router.hpp"
#include "td-core/encoding.hpp"
#include "td-core/time.hpp"

namespace td::api::agent::telegraf {

// Who polls: an instance's id, or a class member key.
using ConfigKey = std::array<std::uint8_t, 16>;

// The host name a class member names itself by: ASCII lower case, kept
// only when it is a valid host name.
std::optional<std::string> normalize_config_host(const std::optional<std::string>& host);

// The first 16 bytes of the SHA-256 of the token id (lower-case hyphenated
// form) followed by "/host/" and the host, else by "/" and the address;
// none without either.
std::optional<ConfigKey> class_member_key(const core::Uuid& token,
                                          const std::optional<std::string>& host,
                                          const std::optional<IpAddress>& address);

ConfigKey instance_config_key(const core::Uuid& instance);

// IMF-fixdate at second resolution: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string last_modified_value(core::Timestamp time);

// The Last-Modified last answered to each key by a HEAD of this replica.
class TelegrafHeadMemory {
 public:
  void remember(const ConfigKey& key, core::Timestamp since);
  std::optional<core::Timestamp> find(const ConfigKey& key) const;

 private:
  struct KeyHash {
    std::size_t operator()(const ConfigKey& key) const noexcept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<ConfigKey, core::Timestamp, KeyHash> entries_;
};

// The HEAD answer from memory: the bearer token's cached ids (never the
// database), verified or not, give the key; 200 with only Last-Modified
// when it is known. A credential the database refused is not cached.
std::optional<http::Response> cached_config_head(const state::AppState& state,
                                                 const TelegrafHeadMemory& memory,
                                                 const http::Headers& headers,
                                                 const std::optional<IpAddress>& address,
                                                 const std::optional<std::string>& host);

// What the caller is to run and since when, what it was last served, and
// where serving is recorded (an address, when present, before an instance).
struct TelegrafConfigResolution {
  std::optional<core::Timestamp> since;
  std::optional<core::Bytes> artifact;
  std::optional<core::Bytes> served;
  ConfigKey key{};
  std::optional<core::Uuid> instance_id;
  std::optional<core::Uuid> token_id;
  std::optional<IpAddress> address;
};

// The "error" text of a status event's detail, when it is a string.
std::optional<std::string> error_member_text(const std::optional<boost::json::value>& detail);
std::string render_error_text_or_default(const std::optional<std::string>& text);

// Blocks: run on the blocking pool.
td::Result<TelegrafConfigResolution, ApiError> resolve_telegraf_config_now(
    state::AppState& state, const TelegrafPrincipal& principal, const http::Headers& headers,
    const std::optional<IpAddress>& address, const std::optional<std::string>& host);

// GET: one handler per route; HEAD keeps its memory in its handler.
http::Handler telegraf_get_config_handler(const std::shared_ptr<state::AppState>& state);
http::Handler telegraf_head_config_handler(const std::shared_ptr<state::AppState>& state);
// The HEAD handler over a given memory (tests look into it).
http::Handler telegraf_config_handler(const std::shared_ptr<state::AppState>& state,
                                      std::shared_ptr<TelegrafHeadMemory> memory);

}  // namespace td::api::agent::telegraf
