// The listening session on its own libpq connection, and publishing on a
// bare libpq session.

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "td-store/pg/notify.hpp"

namespace td::store {
namespace {

using Clock = std::chrono::steady_clock;

// The type oid of `text`.
constexpr Oid text_oid = 25;

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string result_field(const PGresult* r, int field) {
  const char* v = PQresultErrorField(r, field);
  return v ? v : "";
}

// Wakes the listener's polls when a stop is requested.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise() const {
    std::uint64_t one = 1;
    if (fd_ >= 0) [[maybe_unused]]
      auto n = ::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

enum class Ready { socket, stopped, timed_out };

// Waits until `sock` (when >= 0) reports any of `events` or an error, the
// stop is requested, or the deadline passes.
Ready wait_for(int sock, short events, const std::stop_token& stop, const StopSignal& signal,
               std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (stop.stop_requested()) return Ready::stopped;
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return Ready::timed_out;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    // Without an eventfd (descriptors exhausted) look at the stop token often.
    if (signal.fd() < 0 && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
    pollfd fds[2];
    nfds_t n = 0;
    if (signal.fd() >= 0) fds[n++] = {signal.fd(), POLLIN, 0};
    const nfds_t sock_index = n;
    if (sock >= 0) fds[n++] = {sock, events, 0};
    int rc = ::poll(fds, n, timeout_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Hand the socket to libpq, which reports what is wrong with it.
      if (sock >= 0) return Ready::socket;
      continue;
    }
    if (stop.stop_requested()) return Ready::stopped;
    if (sock >= 0 && fds[sock_index].revents != 0) return Ready::socket;
  }
}

struct SessionEnd {
  bool stopped = false;
  std::string error;
};

SessionEnd stopped_end() { return {true, {}}; }
SessionEnd failed(std::string error) { return {false, std::move(error)}; }

// What the server last said before closing the session on us (a FATAL
// message arrives while no query runs, so libpq passes it to the notice
// receiver); a better reason than "server closed the connection".
struct ServerFarewell {
  std::string message;
};

void capture_notice(void* arg, const PGresult* r) {
  auto* farewell = static_cast<ServerFarewell*>(arg);
  auto severity = result_field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == "FATAL" || severity == "PANIC" || severity == "ERROR") {
    farewell->message = result_field(r, PG_DIAG_MESSAGE_PRIMARY);
  }
}

std::string session_error(PGconn* conn, const ServerFarewell& farewell) {
  if (!farewell.message.empty()) return farewell.message;
  auto text = trimmed(PQerrorMessage(conn));
  return text.empty() ? "the listening connection was lost" : text;
}

void dispatch_received(PGconn* conn, const NotificationHub& hub) {
  while (PGnotify* n = PQnotifies(conn)) {
    dispatch_notification(hub, n->relname, n->extra ? n->extra : "");
    PQfreemem(n);
  }
}

SessionEnd run_session(const NotificationHub& hub, const ListenerOptions& options,
                       const std::stop_token& stop, const StopSignal& signal, bool resumed) {
  // 1. Open the session without blocking, so that a stop is seen at once.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options.connect_params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  ConnPtr conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return failed("out of memory opening the listening connection");
  ServerFarewell farewell;
  PQsetNoticeReceiver(conn.get(), capture_notice, &farewell);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return failed(session_error(conn.get(), farewell));

  const auto connect_deadline = Clock::now() + options.connect_timeout;
  for (auto state = PGRES_POLLING_WRITING; state != PGRES_POLLING_OK;) {
    if (state == PGRES_POLLING_FAILED) return failed(session_error(conn.get(), farewell));
    auto ready = wait_for(PQsocket(conn.get()), state == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                          stop, signal, connect_deadline);
    if (ready == Ready::stopped) return stopped_end();
    if (ready == Ready::timed_out) {
      return failed("timed out opening the listening connection after " +
                    std::to_string(options.connect_timeout.count()) + " ms");
    }
    state = PQconnectPoll(conn.get());
  }
  farewell.message.clear();

  // 2. LISTEN on every channel in one request.
  std::string listen;
  for (auto channel : NOTIFY_CHANNELS) {
    char* quoted = PQescapeIdentifier(conn.get(), channel.data(), channel.size());
    if (!quoted) return failed(session_error(conn.get(), farewell));
    listen += "LISTEN ";
    listen += quoted;
    listen += ";";
    PQfreemem(quoted);
  }
  if (!PQsendQuery(conn.get(), listen.c_str())) return failed(session_error(conn.get(), farewell));
  std::string refused;
  for (;;) {
    while (PQisBusy(conn.get())) {
      if (wait_for(PQsocket(conn.get()), POLLIN, stop, signal, std::nullopt) == Ready::stopped) {
        return stopped_end();
      }
      if (!PQconsumeInput(conn.get())) return failed(session_error(conn.get(), farewell));
    }
    ResultPtr r(PQgetResult(conn.get()));
    if (!r) break;
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && refused.empty()) {
      refused = result_field(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      if (refused.empty()) refused = trimmed(PQresultErrorMessage(r.get()));
      if (refused.empty()) refused = "LISTEN failed";
    }
  }
  if (!refused.empty()) return failed(std::move(refused));
  // The "*" sent when the last session was lost can be acted on before this
  // LISTEN is in place, missing what was committed in between: now that
  // nothing can be missed any more, tell everyone to look once again.
  if (resumed) {
    for (auto channel : NOTIFY_CHANNELS) {
      dispatch_notification(hub, channel, notify_everything_payload);
    }
  }
  if (options.on_listening) options.on_listening();

  // 3. Forward notifications until the session is lost.
  for (;;) {
    dispatch_received(conn.get(), hub);
    if (PQstatus(conn.get()) == CONNECTION_BAD) return failed(session_error(conn.get(), farewell));
    if (wait_for(PQsocket(conn.get()), POLLIN, stop, signal, std::nullopt) == Ready::stopped) {
      return stopped_end();
    }
    if (!PQconsumeInput(conn.get())) {
      dispatch_received(conn.get(), hub);
      return failed(session_error(conn.get(), farewell));
    }
    // Nothing else is asked on this session; drop any stray result.
    while (!PQisBusy(conn.get())) {
      ResultPtr r(PQgetResult(conn.get()));
      if (!r) break;
    }
  }
}

void report_to_stderr(std::string_view error) {
  std::fprintf(stderr, "WARN %.*s: %.*s error=%.*s\n", static_cast<int>(notify_log_target.size()),
               notify_log_target.data(), static_cast<int>(notify_listener_failed_message.size()),
               notify_listener_failed_message.data(), static_cast<int>(error.size()), error.data());
}

}  // namespace

Result<void> publish_notification(pg_conn* conn, std::string_view channel,
                                  std::string_view payload) {
  // Binary text values: the server checks them whole (a NUL byte is refused
  // instead of cutting the payload short).
  const Oid types[2] = {text_oid, text_oid};
  // A null pointer would bind SQL NULL.
  const char* values[2] = {channel.data() ? channel.data() : "",
                           payload.data() ? payload.data() : ""};
  const int lengths[2] = {static_cast<int>(channel.size()), static_cast<int>(payload.size())};
  const int formats[2] = {1, 1};
  const std::string sql(publish_notification_sql);
  ResultPtr r(PQexecParams(conn, sql.c_str(), 2, types, values, lengths, formats, 0));
  if (PQresultStatus(r.get()) == PGRES_TUPLES_OK) return {};
  std::string message = r ? result_field(r.get(), PG_DIAG_MESSAGE_PRIMARY) : "";
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  return fail(r ? result_field(r.get(), PG_DIAG_SQLSTATE) : "", std::move(message));
}

void run_notification_listener(const NotificationHub& hub, const ListenerOptions& options,
                               std::stop_token stop) {
  StopSignal signal;
  std::stop_callback wake_on_stop(stop, [&signal] { signal.raise(); });
  for (bool resumed = false; !stop.stop_requested(); resumed = true) {
    auto end = run_session(hub, options, stop, signal, resumed);
    if (end.stopped || stop.stop_requested()) break;
    if (options.on_failure) {
      options.on_failure(end.error);
    } else {
      report_to_stderr(end.error);
    }
    // Whatever was sent while no session listened is lost: tell everyone
    // to look again.
    for (auto channel : NOTIFY_CHANNELS) {
      dispatch_notification(hub, channel, notify_everything_payload);
    }
    if (wait_for(-1, 0, stop, signal, Clock::now() + options.retry_pause) == Ready::stopped) break;
  }
}

NotificationListener::NotificationListener(NotificationHub hub, ListenerOptions options)
    : thread_([hub = std::move(hub), options = std::move(options)](std::stop_token stop) {
        run_notification_listener(hub, options, std::move(stop));
      }) {}

void NotificationListener::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace td::store
