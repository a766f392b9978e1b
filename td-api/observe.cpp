/*
 * Gives each request an id and a measured duration. A RequestObservation settles the id and starts
 * a clock when constructed; finish reads the clock, hands the seconds to RouteMetrics and returns
 * the same figures for the log. RouteMetrics holds a plain pointer to a histogram family in the
 * registry, so the registry must outlive it. Unmatched routes and unknown methods are folded into
 * fixed labels, which keeps clients from creating series at will.
 */
#include "td-api/observe.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "td-core/uuid.hpp"

namespace td::api {
namespace {

// Built at compile time and indexed by byte value. Bytes from 0x80 up stay false, so non-ASCII
// text is refused.
constexpr std::array<bool, 256> ID_CHARS = [] {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[c] = true;
  for (int c = '0'; c <= '9'; ++c) ok[c] = true;
  for (char c : std::string_view("+-./:=_")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

}  // namespace

bool is_acceptable_request_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // The cast matters where char is signed: byte 0xC3 would otherwise become a negative index.
    if (!ID_CHARS[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

std::string choose_request_id(std::optional<std::string_view> client_id) {
  if (client_id && is_acceptable_request_id(*client_id)) return std::string(*client_id);
  return core::Uuid::v7().to_string();
}

RouteMetrics::RouteMetrics(MetricsRegistry& registry)
    : family_(&registry.histogram(HTTP_REQUEST_DURATION)) {}

void RouteMetrics::observe(std::string_view route, std::string_view method, std::uint16_t status,
                           double seconds) {
  // Eight characters are enough because a 16-bit status has at most five digits, so the
  // conversion's error code needs no check. No terminator is written, hence the explicit length:
  // 404 gives a view of three characters.
  std::array<char, 8> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), status).ptr;
  const std::string_view status_text(digits.data(), static_cast<std::size_t>(end - digits.data()));
  constexpr std::array<std::string_view, 9> known = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                     "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  // The match is case-sensitive, so "get" is counted as "other".
  const bool standard = std::find(known.begin(), known.end(), method) != known.end();
  family_->with({route.empty() ? UNMATCHED_ROUTE : route, standard ? method : OTHER_METHOD,
                 status_text})
      .observe(seconds);
}

RequestObservation::RequestObservation(std::optional<std::string_view> client_id)
    : id_(choose_request_id(client_id)), start_(std::chrono::steady_clock::now()) {}

RequestObservation::Finished RequestObservation::finish(RouteMetrics& metrics,
                                                        std::string_view method,
                                                        std::string_view route,
                                                        std::uint16_t status) {
  // The steady clock is unaffected by changes to the system time. Nothing is stopped or reset
  // here, so a second call would record the same request again.
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  Finished done;
  done.status = status;
  // Integer division drops the remainder: 1,999,999 ns gives 1 ms, while seconds keeps
  // 0.001999999.
  done.latency_ms = static_cast<std::uint64_t>(nanos / 1'000'000);
  done.seconds = static_cast<double>(nanos) / 1e9;
  metrics.observe(route, method, status, done.seconds);
  return done;
}

}  // namespace td::api
