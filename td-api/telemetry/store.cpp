/*
 * Forwards telemetry batches to a time-series store over HTTP and reads history back from it.
 * enqueue puts a batch on a bounded queue, and a single thread running forward takes batches off
 * and posts them in order; mutex_ guards the queue and the closing flag, and wake_ signals a
 * change to either. Queries and series deletion run on the caller's thread and bypass the queue.
 * query_range and query_instant take a permit before calling query, while last_agent_telemetry_at
 * calls it without one.
 */
#include "td-api/telemetry/store.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "td-api/metrics.hpp"

namespace td::api::telemetry {

namespace {

inline constexpr std::array<std::string_view, 1> REASON_LABEL = {"reason"};
inline constexpr MetricDesc BATCHES_DROPPED{"taldrin_telemetry_batches_dropped_total", "",
                                            REASON_LABEL};

ApiError unavailable() {
  return make_api_error(503, "telemetry.unavailable", "telemetry history is unavailable");
}

ApiError no_permit() { return make_api_error(503, "overloaded", "try again later"); }

// Percent-encodes everything outside the unreserved set, so the braces, quotes, equals signs and
// blanks of a PromQL expression can't be taken for URL or form syntax.
std::string encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void count_dropped(std::string_view reason) {
  metrics_handle().counter(BATCHES_DROPPED).with({reason}).inc();
}

td::Result<std::shared_ptr<TelemetryStore>, std::string> TelemetryStore::open(
    std::string base_url, std::optional<std::string> token) {
  // The shared client follows no redirect and uses no proxy, not one the
  // environment names either: the bearer token goes to the store alone.
  auto client = core::HttpClient::create(
      {.timeout = std::chrono::seconds(5), .proxy = core::HttpProxy::none});
  if (!client) return std::unexpected(client.error().message);
  std::optional<std::string> authorization;
  if (token) {
    // A line feed in the token would end the Authorization header early and start another, so
    // control characters other than tab are refused. The cast matters where char is signed: bytes
    // from 0x80 up would be negative there and fall below 0x20.
    for (char c : *token) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F)
        return std::unexpected(std::string("failed to parse header value"));
    }
    authorization = "Bearer " + *token;
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // The constructor is private, so std::make_shared can't reach it.
  std::shared_ptr<TelemetryStore> store(
      new TelemetryStore(std::move(base_url), std::move(*client), std::move(authorization)));
  // Started only once the store is fully built. The thread holds a raw pointer because a shared
  // one would keep the store alive from its own thread, and the destructor that stops the thread
  // would never run.
  store->forwarder_ = std::thread([raw = store.get()] { raw->forward(); });
  return store;
}

TelemetryStore::TelemetryStore(std::string base_url, core::HttpClient client,
                               std::optional<std::string> authorization)
    : base_url_(std::move(base_url)),
      client_(std::move(client)),
      authorization_(std::move(authorization)) {}

TelemetryStore::~TelemetryStore() {
  {
    // Set under the mutex so that the forwarder can't miss the change between testing its wait
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  // forward uses the client, the queue and the mutex through a raw pointer, so the thread must end
  // before those members are destroyed. A post already under way is waited for.
  if (forwarder_.joinable()) forwarder_.join();
}

std::vector<core::HttpHeaderRef> TelemetryStore::auth_headers() const {
  if (!authorization_) return {};
  return {{"Authorization", *authorization_}};
}

td::Result<void, ApiError> TelemetryStore::enqueue(std::string batch) {
  {
    std::lock_guard lock(mutex_);
    // The batch being posted has already left the queue, so with room for 32 the store can hold 33
    // at once: 32 waiting and one in flight.
    if (!closing_ && queue_.size() < QUEUE_ROOM) {
      queue_.push_back(std::move(batch));
      wake_.notify_one();
      return {};
    }
  }
  // Reached by a full queue and by a closing store alike; both are counted under the same reason.
  count_dropped("queue_full");
  return std::unexpected(make_overloaded_error());
}

void TelemetryStore::forward() {
  const std::string url = base_url_ + "/api/v1/import";
  for (;;) {
    std::string batch;
    {
      std::unique_lock lock(mutex_);
      // The condition is tested before sleeping as well as after each wake, so batches queued
      // during a post are picked up without a new signal.
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      // Batches still queued when the store closes are lost.
      if (closing_) return;
      // Only the removal happens under the lock. The post below runs outside it, so a slow store
      // doesn't hold up enqueue.
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    auto headers = auth_headers();
    headers.push_back({"Content-Type", "application/json"});
    auto answer = client_.send({.method = "POST", .url = url, .headers = headers, .body = batch});
    // A transport failure and a status outside 200 to 299 count alike. Redirects aren't followed,
    // so a 301 also ends here as a lost batch.
    if (!answer || answer->status < 200 || answer->status > 299) count_dropped("backend");
  }
}

td::Result<boost::json::value, ApiError> TelemetryStore::query(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& params) const {
  // `path` comes without a leading slash. Parameters a=1 and b=2 end up as "?a=1&b=2".
  std::string url = base_url_ + "/" + std::string(path);
  char separator = '?';
  for (const auto& [name, value] : params) {
    url += separator;
    url += encode(name) + "=" + encode(value);
    separator = '&';
  }
  const auto headers = auth_headers();
  auto answer = client_.send({.url = url, .headers = headers, .max_body = LARGEST_ANSWER});
  if (!answer || answer->status < 200 || answer->status > 299)
    return std::unexpected(unavailable());
  boost::system::error_code ec;
  boost::json::value document = boost::json::parse(answer->body.view(), ec);
  if (ec) return std::unexpected(unavailable());
  const auto* object = document.if_object();
  const auto* status = object != nullptr ? object->if_contains("status") : nullptr;
  // A good HTTP status isn't enough: the body must be a JSON object whose "status" is the string
  // "success". Other shapes give the same error as an unreachable store.
  if (status == nullptr || !status->is_string() || status->get_string() != "success")
    return std::unexpected(unavailable());
  return document;
}

td::Result<boost::json::value, ApiError> TelemetryStore::query_range(const WorkFlow& flow,
                                                                     std::string_view promql,
                                                                     std::uint32_t minutes,
                                                                     std::uint32_t step_seconds) {
  // The permit lives in this local until the function returns, so it covers the whole request and
  // the parsing of its answer.
  auto permit = query_permits_.try_acquire(flow);
  if (!permit) return std::unexpected(no_permit());
  // Read once, so that start and end lie exactly `minutes` apart: 60 minutes gives a start 3600
  // seconds before the end. The minutes are widened to 64 bits before the multiplication, which
  // keeps large counts from wrapping.
  const std::int64_t now = unix_seconds_now();
  return query("api/v1/query_range",
               {{"query", std::string(promql)},
                {"start", std::to_string(now - 60 * static_cast<std::int64_t>(minutes))},
                {"end", std::to_string(now)},
                {"step", std::to_string(step_seconds)}});
}

td::Result<boost::json::value, ApiError> TelemetryStore::query_instant(const WorkFlow& flow,
                                                                       std::string_view promql) {
  auto permit = query_permits_.try_acquire(flow);
  if (!permit) return std::unexpected(no_permit());
  return query("api/v1/query", {{"query", std::string(promql)}});
}

std::string last_telemetry_query(core::AgentKind kind, const core::Uuid& tenant,
                                 const core::Uuid& agent) {
  // Every kind other than logstash and telegraf reads the "vector" series.
  const std::string_view word = kind == core::AgentKind::logstash   ? "logstash"
                                : kind == core::AgentKind::telegraf ? "telegraf"
                                                                    : "vector";
  // Doubled braces are fmt's escape for single ones. The inner function takes the newest stamp of
  // each series over the last day, and the outer max reduces those to one result.
  return fmt::format(
      "max(max_over_time(taldrin_{}_telemetry_timestamp_seconds{{td_tenant_id=\"{}\",td_agent_id="
      "\"{}\"}}[1d]))",
      word, tenant.to_string(), agent.to_string());
}

std::optional<core::Timestamp> first_sample_time(const boost::json::value& answer) {
  const auto* data = answer.is_object() ? answer.get_object().if_contains("data") : nullptr;
  const auto* result =
      data && data->is_object() ? data->get_object().if_contains("result") : nullptr;
  if (result == nullptr || !result->is_array() || result->get_array().empty()) return std::nullopt;
  const auto& first = result->get_array()[0];
  const auto* value = first.is_object() ? first.get_object().if_contains("value") : nullptr;
  if (value == nullptr || !value->is_array() || value->get_array().size() < 2) return std::nullopt;
  // A sample is a pair of evaluation time and value, with the value as a string. The wanted time
  // is the value at index 1, not the evaluation time at index 0.
  const auto& sample = value->get_array()[1];
  if (!sample.is_string()) return std::nullopt;
  const std::string text(sample.get_string());
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number, so trailing characters are refused. from_chars also accepts
  // "nan" and "inf", hence the check for finiteness.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds))
    return std::nullopt;
  const double ms = seconds * 1000;
  // Converting a double outside the 64-bit range is undefined, so values from 2^63 up or -2^63
  // down are clamped first; the limit check below then turns them into none. In range, "1000.5"
  // seconds becomes 1000500 milliseconds.
  std::int64_t count = 0;
  if (ms >= 9.2233720368547758e18)
    count = std::numeric_limits<std::int64_t>::max();
  else if (ms <= -9.2233720368547758e18)
    count = std::numeric_limits<std::int64_t>::min();
  else
    count = static_cast<std::int64_t>(ms);  // toward zero
  // Times are kept in microseconds: a count beyond their range is none.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (count > limit || count < -limit) return std::nullopt;
  return core::Timestamp(std::chrono::milliseconds(count));
}

td::Result<std::optional<core::Timestamp>, ApiError> TelemetryStore::last_agent_telemetry_at(
    core::AgentKind kind, const core::Uuid& tenant, const core::Uuid& agent) const {
  // A store that answers with no series is a success without a time; only a failed query becomes
  // an error.
  auto answer = query("api/v1/query", {{"query", last_telemetry_query(kind, tenant, agent)}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return first_sample_time(*answer);
}

td::Result<void, std::string> TelemetryStore::delete_tenant_series(const core::Uuid& tenant) const {
  const std::string match = fmt::format("{{td_tenant_id=\"{}\"}}", tenant.to_string());
  // The prefix is "match[]=" with its brackets percent-encoded, as the form body requires. The
  // selector names the tenant label alone, so it covers the series of all the tenant's agents.
  const std::string body = "match%5B%5D=" + encode(match);
  auto headers = auth_headers();
  headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  auto answer = client_.send({.method = "POST",
                              .url = base_url_ + "/api/v1/admin/tsdb/delete_series",
                              .headers = headers,
                              .body = body});
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(
        fmt::format("telemetry store answered {} to the tenant's series deletion",
                    core::http_status_text(answer->status)));
  return {};
}

}  // namespace td::api::telemetry
