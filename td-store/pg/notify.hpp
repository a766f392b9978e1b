#pragma once
// Notifications between the tasks and replicas of the server.
//
// Writers call pg_notify on one of six channels inside the transaction that
// made the change; PostgreSQL delivers it to every listening session when
// that transaction commits. Each replica runs one listener on a dedicated
// session that forwards every notification into the process's
// NotificationHub, where each interested component holds a Subscription to
// one channel.
//
// The hub never blocks its sender: each channel keeps the last 4096
// payloads that not every subscriber has read, and a subscriber that falls
// further behind loses the oldest ones and is told by how many on its next
// receive.
//
// Subscribers wait by arming a one-shot waker that the sender calls when a
// payload arrives (for event loops; td-store/pg/notify_asio.hpp builds an Asio
// awaitable on it). Asio stays out of this header.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

struct pg_conn;

namespace td::store {

// The channels every listener LISTENs on, in this order.
inline constexpr std::array<std::string_view, 6> NOTIFY_CHANNELS = {
    "agent_actions", "operations", "operation_done", "td_events", "td_cache", "td_live",
};

// Payload the listener hands to every channel after a lost listening
// session: notifications may have been missed, so look again at everything
// you wait for. Publishers never send it.
inline constexpr std::string_view notify_everything_payload = "*";

// Payloads a channel keeps for subscribers that have not read them yet.
inline constexpr std::size_t notify_channel_capacity = 4096;

// ---------------------------------------------------------------- publishing

// The statement that publishes: $1 the channel, $2 the payload. Sent inside
// a transaction it is delivered only when that transaction commits.
inline constexpr std::string_view publish_notification_sql = "SELECT pg_notify($1, $2)";

// Publishes through anything that runs a statement with bound parameters
// (a transaction, a pooled connection): returns what its execute() returns.
template <class Executor>
requires requires(Executor& ex, std::string_view s) { ex.execute(s, s, s); }
auto publish_notification(Executor& executor, std::string_view channel, std::string_view payload) {
  return executor.execute(publish_notification_sql, channel, payload);
}

// The same on a bare libpq session. The error carries PostgreSQL's SQLSTATE
// as code and its primary message (e.g. a payload that is too long).
Result<void> publish_notification(pg_conn* conn, std::string_view channel,
                                  std::string_view payload);

// ----------------------------------------------------------------------- hub

namespace detail {
struct HubState;
struct Broadcast;
}  // namespace detail

class NotificationHub;

// Outcome of one receive.
enum class RecvStatus {
  payload,  // `payload` holds the next payload
  lagged,   // `missed` payloads were lost; the next receive continues with
            // the oldest payload still kept
  empty,    // nothing arrived (before the deadline)
};

struct Received {
  RecvStatus status = RecvStatus::empty;
  std::string payload;
  std::uint64_t missed = 0;

  friend bool operator==(const Received&, const Received&) = default;
};

// One subscriber's receiving end of one channel. Sees only payloads sent
// after it subscribed; dropping it unsubscribes. One user at a time (it is
// not shared between threads); any number of subscriptions may wait on one
// channel at once. A moved-from subscription must not be used.
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  const std::string& channel() const { return channel_; }

  // The next receipt without waiting (empty when nothing is there).
  Received try_receive();

  // One-shot wake-up for event loops. Returns false, storing nothing, when
  // a receive would already return something. Otherwise stores `wake`, which
  // is called once, on the sending thread and outside the hub's locks, when
  // the next payload is sent; it must only hand over (post, signal), never
  // block or call back into the hub. Arming again replaces a stored waker.
  bool arm_waker(std::function<void()> wake);
  // Drops a stored waker that has not been called; returns whether there
  // was one. A waker already taken by a sender may still be running.
  bool disarm_waker();

 private:
  friend Subscription subscribe_notifications(const NotificationHub&, std::string_view);
  Subscription(std::shared_ptr<detail::Broadcast> channel, std::string name);
  void release();

  std::shared_ptr<detail::Broadcast> broadcast_;
  std::string channel_;
  std::uint64_t next_ = 0;  // sequence number of the next payload to read
  std::uint64_t id_ = 0;    // identifies this subscriber's waker
};

// The in-process fan-out of notifications: channel name to broadcast.
// Copies share one state. Channels appear on first subscription and stay.
class NotificationHub {
 public:
  NotificationHub();

 private:
  friend Subscription subscribe_notifications(const NotificationHub&, std::string_view);
  friend void dispatch_notification(const NotificationHub&, std::string_view, std::string_view);
  std::shared_ptr<detail::HubState> state_;
};

NotificationHub new_notification_hub();

// A new subscription to `channel` (creating the channel on first use).
Subscription subscribe_notifications(const NotificationHub& hub, std::string_view channel);

// Hands a copy of `payload` to every current subscriber of `channel`;
// never blocks. A channel nobody ever subscribed to drops it.
void dispatch_notification(const NotificationHub& hub, std::string_view channel,
                           std::string_view payload);

// ------------------------------------------------------------------ listener

// Logged (as a warning, target notify_log_target, with the error as field
// `error`) each time a listening session ends by failure.
inline constexpr std::string_view notify_listener_failed_message =
    "notification listener failed; reconnecting";
inline constexpr std::string_view notify_log_target = "td_store::notify";

struct ListenerOptions {
  // libpq connection keywords and values of the dedicated session (the
  // direct connection settings of the store).
  std::vector<std::pair<std::string, std::string>> connect_params;
  // Longest wait for the session to open.
  std::chrono::milliseconds connect_timeout{30'000};
  // Pause between a failed session and the next attempt.
  std::chrono::milliseconds retry_pause{1'000};
  // Called with the error each time a session ends by failure; the server
  // logs notify_listener_failed_message with it. Empty: written to stderr.
  std::function<void(std::string_view error)> on_failure;
  // Called each time LISTEN is in place on a new session.
  std::function<void()> on_listening;
  // Both hooks run on the listener's thread and must not block for long.
};

// The listening loop: opens a session, LISTENs on NOTIFY_CHANNELS and
// dispatches every notification into the hub. When a session ends by any
// failure (cannot connect, LISTEN refused, connection lost) it reports it,
// hands notify_everything_payload to every channel in order, pauses and
// starts a new session. Returns only when `stop` is requested, promptly,
// whatever it is waiting for.
void run_notification_listener(const NotificationHub& hub, const ListenerOptions& options,
                               std::stop_token stop);

// Runs run_notification_listener on its own thread until stop() or
// destruction.
class NotificationListener {
 public:
  NotificationListener(NotificationHub hub, ListenerOptions options);
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;
  ~NotificationListener() { stop(); }

  // Asks the loop to end and waits for it; the session is closed.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace td::store
