/*
 * Exercises notifications in three layers: the hub alone, the listener thread against PostgreSQL
 * or a mute TCP peer, and publishing on a plain libpq session. In the database tests a payload
 * goes from a separate connection through the listener's session into the hub, and a subscription
 * hands it out. The listener's hooks run on its own thread and record into ListenerEvents, which
 * the tests wait on. Tests that publish first wait for a session, because PostgreSQL does not
 * deliver a notification to a session that was not yet listening when it was committed.
 */
#include "td-store/pg/notify.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "td-store/pg/notify_asio.hpp"
#include "testing/pg_fixture.hpp"

namespace td::store {
namespace {

using namespace std::chrono_literals;

// These build whole receipts, so a comparison checks status, payload and missed count together: a
// payload reports no loss, and a lag report carries no text.
Received payload(std::string p) { return {RecvStatus::payload, std::move(p), 0}; }
Received lagged(std::uint64_t n) { return {RecvStatus::lagged, {}, n}; }
const Received nothing{};

// The next receipt as the servers' loops wait for it.
Received receive_for(Subscription& sub, std::chrono::steady_clock::duration timeout) {
  // A private io_context per call turns the coroutine wait into a blocking one: run() returns only
  // when the coroutine has ended, so capturing the locals by reference is sound.
  boost::asio::io_context io;
  Received got;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { got = co_await async_receive_for(sub, timeout); },
      boost::asio::detached);
  io.run();
  return got;
}

// ------------------------------------------------------------------- the hub

TEST(NotificationHub, SubscribersOfAChannelGetEachPayloadInOrder) {
  auto hub = new_notification_hub();
  auto a = subscribe_notifications(hub, "agent_actions");
  auto b = subscribe_notifications(hub, "agent_actions");
  auto other = subscribe_notifications(hub, "operations");
  for (auto p : {"1", "2", "3"}) dispatch_notification(hub, "agent_actions", p);

  // Each subscription has its own read position, so draining one leaves the payloads of the other
  // in place.
  for (auto* sub : {&a, &b}) {
    EXPECT_EQ(sub->try_receive(), payload("1"));
    EXPECT_EQ(sub->try_receive(), payload("2"));
    EXPECT_EQ(sub->try_receive(), payload("3"));
    EXPECT_EQ(sub->try_receive(), nothing);
  }
  EXPECT_EQ(other.try_receive(), nothing);
  EXPECT_EQ(a.channel(), "agent_actions");
}

TEST(NotificationHub, SeesOnlyPayloadsSentAfterSubscribing) {
  auto hub = new_notification_hub();
  // No entry yet: dropped, and not an error.
  dispatch_notification(hub, "td_live", "before any subscriber");
  auto first = subscribe_notifications(hub, "td_live");
  dispatch_notification(hub, "td_live", "x");
  auto second = subscribe_notifications(hub, "td_live");
  dispatch_notification(hub, "td_live", "y");

  EXPECT_EQ(first.try_receive(), payload("x"));
  EXPECT_EQ(first.try_receive(), payload("y"));
  EXPECT_EQ(second.try_receive(), payload("y"));
  EXPECT_EQ(second.try_receive(), nothing);
}

TEST(NotificationHub, ALaggingSubscriberLosesTheOldestAndIsToldHowMany) {
  struct Case {
    int sent;
    int read_first;  // payloads read before the rest are sent
    std::uint64_t missed;
  };
  // A channel holds the newest 4096 payloads for a reader. 10000 unread lose 10000 - 4096 = 5904.
  // With 10 read first, 4200 sent leave 4190 unread and lose 94, while 4100 leave 4090 and lose
  // none.
  for (auto c : {Case{4096, 0, 0}, Case{4097, 0, 1}, Case{10'000, 0, 5904}, Case{4100, 10, 0},
                 Case{4200, 10, 94}}) {
    SCOPED_TRACE(c.sent);
    auto hub = new_notification_hub();
    auto slow = subscribe_notifications(hub, "td_events");
    auto keen = subscribe_notifications(hub, "td_events");
    int next_keen = 1;
    // A failed ASSERT leaves only this lambda, not the test; the loops go on, but the test still
    // counts as failed.
    auto send = [&](int i) {
      dispatch_notification(hub, "td_events", std::to_string(i));
      // Reading along keeps this one from ever lagging.
      ASSERT_EQ(keen.try_receive(), payload(std::to_string(next_keen++)));
    };
    for (int i = 1; i <= c.read_first; ++i) send(i);
    for (int i = 1; i <= c.read_first; ++i)
      ASSERT_EQ(slow.try_receive(), payload(std::to_string(i)));
    for (int i = c.read_first + 1; i <= c.sent; ++i) send(i);

    // For 4200 sent, 10 read and 94 missed this is 10 + 1 + 94 = 105, and 105 to 4200 are exactly
    // the 4096 payloads kept.
    auto first_kept = c.read_first + 1 + static_cast<int>(c.missed);
    if (c.missed > 0) {
      // The loss is reported once, ahead of the payloads; the next receipt is the oldest one kept.
      EXPECT_EQ(slow.try_receive(), lagged(c.missed));
    }
    for (int i = first_kept; i <= c.sent; ++i) {
      ASSERT_EQ(slow.try_receive(), payload(std::to_string(i)));
    }
    EXPECT_EQ(slow.try_receive(), nothing);
    EXPECT_EQ(keen.try_receive(), nothing);
  }
}

TEST(NotificationHub, SubscribersComingAndGoingDoNotDisturbOthers) {
  auto hub = new_notification_hub();
  auto a = subscribe_notifications(hub, "td_cache");
  dispatch_notification(hub, "td_cache", "1");
  // Held by pointer so that it can be destroyed in the middle of the test.
  auto b = std::make_unique<Subscription>(subscribe_notifications(hub, "td_cache"));
  dispatch_notification(hub, "td_cache", "2");
  EXPECT_EQ(b->try_receive(), payload("2"));
  dispatch_notification(hub, "td_cache", "3");
  b.reset();  // leaves with "3" unread
  auto c = subscribe_notifications(hub, "td_cache");
  dispatch_notification(hub, "td_cache", "4");
  // Moved: the new owner continues where the old one stood.
  Subscription moved = std::move(c);
  dispatch_notification(hub, "td_cache", "5");

  for (auto p : {"1", "2", "3", "4", "5"}) EXPECT_EQ(a.try_receive(), payload(p));
  EXPECT_EQ(moved.try_receive(), payload("4"));
  EXPECT_EQ(moved.try_receive(), payload("5"));
  EXPECT_EQ(moved.try_receive(), nothing);

  // Payloads everyone has read are gone: a full channel's worth later, a
  // subscriber that kept up has not lagged.
  for (int i = 0; i < 4096; ++i) dispatch_notification(hub, "td_cache", "z");
  // Both readers now have exactly 4096 unread, which is still within the limit. If payloads
  // already read took up room, a lag report would come first.
  EXPECT_EQ(a.try_receive(), payload("z"));
  EXPECT_EQ(moved.try_receive(), payload("z"));
}

TEST(NotificationHub, ABlockedReceiverWakesWhenAPayloadArrives) {
  auto hub = new_notification_hub();
  auto sub = subscribe_notifications(hub, "operations");
  // A wait that timed out must leave the subscription usable, as the second wait on it shows.
  EXPECT_EQ(receive_for(sub, 20ms), nothing);

  Received got;
  std::thread waiter([&] { got = receive_for(sub, 60s); });
  // Nothing makes this wait for the other thread to suspend. If it comes first, the payload is
  // queued and the waiter finds it without sleeping.
  dispatch_notification(hub, "operations", "tenant.delete");
  // Joining orders the write of `got` on the other thread before the read below.
  waiter.join();
  EXPECT_EQ(got, payload("tenant.delete"));
}

TEST(NotificationHub, AWakerIsCalledOnceForTheNextPayload) {
  auto hub = new_notification_hub();
  auto sub = subscribe_notifications(hub, "td_live");
  int calls = 0;
  ASSERT_TRUE(sub.arm_waker([&] { ++calls; }));
  // "a" uses up the waker, so "b" is queued without a call and the count stays at 1.
  dispatch_notification(hub, "td_live", "a");
  dispatch_notification(hub, "td_live", "b");
  EXPECT_EQ(calls, 1);

  // Something is already there: not stored.
  EXPECT_FALSE(sub.arm_waker([&] { calls += 100; }));
  EXPECT_EQ(sub.try_receive(), payload("a"));
  EXPECT_EQ(sub.try_receive(), payload("b"));

  // Accepted again only because both payloads have been read. The amounts added differ (1, 10,
  // 100), so a wrong total would show which waker ran.
  ASSERT_TRUE(sub.arm_waker([&] { calls += 10; }));
  // True means a stored waker was removed, false that there was none left to remove.
  EXPECT_TRUE(sub.disarm_waker());
  EXPECT_FALSE(sub.disarm_waker());
  dispatch_notification(hub, "td_live", "c");
  EXPECT_EQ(calls, 1);
}

// -------------------------------------------------------- against PostgreSQL

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;

// What the listener reported, for tests to wait on.
struct ListenerEvents {
  // Guards both the count and the list, which the listener's thread writes while the test reads.
  std::mutex mutex;
  std::condition_variable changed;
  // Sessions whose LISTEN succeeded, not attempts to connect: the listener calls on_listening only
  // after every LISTEN was accepted.
  int sessions = 0;
  std::vector<std::string> failures;

  // The hooks keep a pointer to this object, so it must stay in place and outlive the listener.
  // Setting on_failure also replaces the listener's report to stderr.
  void hook(ListenerOptions& o) {
    o.on_listening = [this] {
      std::lock_guard lock(mutex);
      ++sessions;
      changed.notify_all();
    };
    o.on_failure = [this](std::string_view error) {
      std::lock_guard lock(mutex);
      // Copied into a string, because the view points into the error text of a session result that
      // the listener discards before its next attempt.
      failures.emplace_back(error);
      changed.notify_all();
    };
  }

  bool wait_sessions(int n) {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so an event that has already happened is not
    // missed. False means 60 seconds went by without it.
    return changed.wait_for(lock, 60s, [&] { return sessions >= n; });
  }
  bool wait_failures(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return failures.size() >= n; });
  }
};

std::vector<std::pair<std::string, std::string>> params_of(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  // A string that does not parse gives null: the expectation records it, the loop below is skipped
  // and the list comes back empty.
  EXPECT_NE(opts, nullptr) << (err ? err : "");
  std::vector<std::pair<std::string, std::string>> out;
  // The array ends at an entry with a null keyword. Options that are unset or empty are left out,
  // so libpq applies its own defaults to them.
  for (auto* o = opts; o && o->keyword; ++o) {
    if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

// GoogleTest builds a new fixture object for each test, so the counts in `events_` start from
// zero. A listener declared in a test body is destroyed before these members, which its hooks rely
// on.
class NotifyWithDatabase : public ::testing::Test {
 protected:
  void SetUp() override { db_ = td::testing::fresh_database(); }

  // The application name marks the listener's session in pg_stat_activity, where tests count it or
  // pick it out to terminate it.
  ListenerOptions options(const std::string& application_name) {
    ListenerOptions o;
    o.connect_params = params_of(db_.app_conninfo);
    o.connect_params.emplace_back("application_name", application_name);
    events_.hook(o);
    return o;
  }

  Conn connect() {
    Conn c(PQconnectdb(db_.app_conninfo.c_str()));
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    return c;
  }

  // Accepts both commands and queries, as BEGIN gives PGRES_COMMAND_OK and a SELECT gives
  // PGRES_TUPLES_OK.
  static void exec(PGconn* c, const char* sql) {
    PGresult* r = PQexec(c, sql);
    auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }

  static void publish(PGconn* c, std::string_view channel, std::string_view payload) {
    auto r = publish_notification(c, channel, payload);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }

  // Sessions of the test database under that application name.
  int sessions_named(PGconn* c, const std::string& application_name) {
    const char* values[] = {application_name.c_str()};
    PGresult* r =
        PQexecParams(c, "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", 1,
                     nullptr, values, nullptr, nullptr, 0);
    // A failed query gives -1, which matches neither the 0 nor the 1 that callers expect.
    int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }

  td::testing::TestDatabase db_;
  ListenerEvents events_;
};

TEST_F(NotifyWithDatabase, CommittedNotificationsReachTheSubscribersOfTheirChannelOnly) {
  auto hub = new_notification_hub();
  std::vector<Subscription> subs;
  // Subscribed in the order of NOTIFY_CHANNELS, so subs[i] belongs to NOTIFY_CHANNELS[i]; the
  // loops below depend on it.
  for (auto channel : NOTIFY_CHANNELS) subs.push_back(subscribe_notifications(hub, channel));
  NotificationListener listener(hub, options("td-notify-channels"));
  ASSERT_TRUE(events_.wait_sessions(1));

  auto conn = connect();
  // PostgreSQL delivers notifications at commit only. If the rolled back one got through, it would
  // come first on td_cache and fail the comparison below.
  exec(conn.get(), "BEGIN");
  publish(conn.get(), "td_cache", "rolled back");
  exec(conn.get(), "ROLLBACK");
  exec(conn.get(), "BEGIN");
  for (auto channel : NOTIFY_CHANNELS) publish(conn.get(), channel, "to " + std::string(channel));
  exec(conn.get(), "COMMIT");
  publish(conn.get(), "td_cache", "credential:0190a2c4-5b6e-7f00-8000-000000000001");

  for (std::size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(NOTIFY_CHANNELS[i]);
    EXPECT_EQ(receive_for(subs[i], 60s), payload("to " + std::string(NOTIFY_CHANNELS[i])));
  }
  // Index 4 has to be td_cache in NOTIFY_CHANNELS; reordering that list breaks this line.
  EXPECT_EQ(receive_for(subs[4], 60s), payload("credential:0190a2c4-5b6e-7f00-8000-000000000001"));
  // No wait is needed: the payload just received was committed last and a session gets
  // notifications in commit order, so anything sent earlier has already been dispatched.
  for (auto& sub : subs) EXPECT_EQ(sub.try_receive(), nothing);
  std::lock_guard lock(events_.mutex);
  EXPECT_TRUE(events_.failures.empty());
}

TEST_F(NotifyWithDatabase, ReconnectsAfterItsSessionIsKilledAndTellsEveryoneToLookAgain) {
  auto hub = new_notification_hub();
  std::vector<Subscription> subs;
  for (auto channel : NOTIFY_CHANNELS) subs.push_back(subscribe_notifications(hub, channel));
  NotificationListener listener(hub, options("td-notify-reconnect"));
  ASSERT_TRUE(events_.wait_sessions(1));

  // Ends the listener's backend from the server side, so the session is lost without a stop having
  // been requested.
  td::testing::admin_exec(db_.name,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = 'td-notify-reconnect'");
  for (std::size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(NOTIFY_CHANNELS[i]);
    EXPECT_EQ(receive_for(subs[i], 60s), payload("*"));
  }
  // The listener reports a failure before it dispatches "*", so this is already true once the loop
  // above has finished.
  ASSERT_TRUE(events_.wait_failures(1));
  {
    std::lock_guard lock(events_.mutex);
    // This is the server's own FATAL message, caught by the notice receiver; libpq's general text
    // about a closed connection would not match.
    EXPECT_EQ(events_.failures[0], "terminating connection due to administrator command");
  }

  // on_listening runs after the second round of "*" has been dispatched, so those can be read
  // below without waiting.
  ASSERT_TRUE(events_.wait_sessions(2));
  // Once listening again, "*" once more: whatever was committed before the
  // new LISTEN took effect is looked at again.
  for (auto& sub : subs) EXPECT_EQ(sub.try_receive(), payload("*"));
  auto conn = connect();
  publish(conn.get(), "agent_actions", "0190a2c4-5b6e-7f00-8000-00000000000a");
  EXPECT_EQ(receive_for(subs[0], 60s), payload("0190a2c4-5b6e-7f00-8000-00000000000a"));
  for (auto& sub : subs) EXPECT_EQ(sub.try_receive(), nothing);
}

TEST_F(NotifyWithDatabase, ASubscriberThatNeverReadsDoesNotHoldUpTheOthers) {
  auto hub = new_notification_hub();
  auto stalled = subscribe_notifications(hub, "td_events");
  auto live = subscribe_notifications(hub, "td_events");
  NotificationListener listener(hub, options("td-notify-stalled"));
  ASSERT_TRUE(events_.wait_sessions(1));

  auto conn = connect();
  // One statement, so all 5000 arrive with a single commit. The payloads differ, which matters
  // because PostgreSQL folds identical ones within a transaction into one.
  exec(conn.get(), "SELECT pg_notify('td_events', g::text) FROM generate_series(1, 5000) g");

  // Whatever its pace, the live reader gets to the last payload; anything
  // it did not see it was told about.
  std::uint64_t seen = 0;
  std::string last;
  while (last != "5000") {
    auto r = receive_for(live, 60s);
    ASSERT_NE(r.status, RecvStatus::empty);
    if (r.status == RecvStatus::lagged) {
      // A lag report stands for that many payloads and a payload for one, so the sum must reach
      // 5000 however often the reader fell behind.
      seen += r.missed;
    } else {
      ++seen;
      last = r.payload;
    }
  }
  EXPECT_EQ(seen, 5000u);

  // 5000 - 4096 = 904 were dropped, so reading resumes at "905".
  EXPECT_EQ(stalled.try_receive(), lagged(5000 - 4096));
  for (int i = 5000 - 4096 + 1; i <= 5000; ++i) {
    ASSERT_EQ(stalled.try_receive(), payload(std::to_string(i)));
  }
  EXPECT_EQ(stalled.try_receive(), nothing);
}

TEST_F(NotifyWithDatabase, StoppingClosesTheSession) {
  auto hub = new_notification_hub();
  NotificationListener listener(hub, options("td-notify-stop"));
  ASSERT_TRUE(events_.wait_sessions(1));
  auto conn = connect();
  // Shows that the name finds the session at all; otherwise the zero expected after the stop would
  // prove nothing.
  EXPECT_EQ(sessions_named(conn.get(), "td-notify-stop"), 1);

  listener.stop();
  listener.stop();  // a second stop is harmless

  // The server ends the backend shortly after the client's goodbye.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (sessions_named(conn.get(), "td-notify-stop") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sessions_named(conn.get(), "td-notify-stop"), 0);
  std::lock_guard lock(events_.mutex);
  // A requested stop is not a failure: the listener leaves its loop before it gets to on_failure.
  EXPECT_TRUE(events_.failures.empty());
}

TEST_F(NotifyWithDatabase, KeepsRetryingWhileTheDatabaseRefuses) {
  auto hub = new_notification_hub();
  auto sub = subscribe_notifications(hub, "operations");
  auto o = options("td-notify-refused");
  for (auto& [k, v] : o.connect_params) {
    if (k == "dbname") v = "no_such_database";
  }
  // A short pause lets three attempts fail quickly.
  o.retry_pause = 10ms;
  NotificationListener listener(hub, o);
  ASSERT_TRUE(events_.wait_failures(3));
  // Stopping joins the thread, so neither the failures nor the queued "*" can change while they
  // are compared. Each reported failure has its "*" by then, since the listener looks at the stop
  // only after dispatching it.
  listener.stop();

  std::lock_guard lock(events_.mutex);
  EXPECT_EQ(events_.sessions, 0);
  EXPECT_NE(events_.failures[0].find("database \"no_such_database\" does not exist"),
            std::string::npos)
      << events_.failures[0];
  // One "*" per failed session.
  for (std::size_t i = 0; i < events_.failures.size(); ++i) {
    EXPECT_EQ(sub.try_receive(), payload("*"));
  }
  EXPECT_EQ(sub.try_receive(), nothing);
}

TEST(NotificationListener, StopsPromptlyWhilePausingBetweenSessions) {
  ListenerEvents events;
  ListenerOptions o;
  o.connect_params = {{"host", td::testing::cluster_dir() + "/sock"},
                      {"dbname", "no_such_database"},
                      {"user", "td_app"}};
  // Far longer than any wait in the test, so a prompt return can only come from the stop
  // interrupting the pause.
  o.retry_pause = std::chrono::hours(1);
  events.hook(o);
  NotificationListener listener(new_notification_hub(), o);
  // The failure is reported just before the pause begins, so the stop may arrive shortly before it
  // or during it; both must end the listener.
  ASSERT_TRUE(events.wait_failures(1));
  listener.stop();  // would take an hour if the pause ignored it
}

// A TCP peer that accepts connections (through the kernel's backlog) and
// never answers, like a hung server.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only, and the port stays zero so that the kernel picks a free one; getsockname
    // below reads back which.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The kernel completes handshakes for queued clients without an accept, so a connect succeeds
    // and the client is then left waiting for an answer.
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() {
    if (client_ >= 0) ::close(client_);
    ::close(fd_);
  }

  // Waits for a client to connect and keeps its connection unanswered.
  bool take_client() {
    // Bounds the wait to a minute, where a bare accept would block for good if no client came.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    client_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  std::vector<std::pair<std::string, std::string>> params() const {
    // A numeric host needs no name lookup. With SSL and GSS encryption off, the client goes
    // straight to its startup message and waits for the reply that never comes.
    return {{"host", "127.0.0.1"}, {"port", std::to_string(port_)}, {"dbname", "x"},
            {"user", "td_app"},    {"sslmode", "disable"},          {"gssencmode", "disable"}};
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  int port_ = 0;
};

TEST(NotificationListener, GivesUpOnAServerThatDoesNotAnswer) {
  SilentPeer peer;
  ListenerEvents events;
  ListenerOptions o;
  o.connect_params = peer.params();
  o.connect_timeout = 100ms;
  // Keeps a second attempt from starting, so there is one failure to look at.
  o.retry_pause = std::chrono::hours(1);
  events.hook(o);
  NotificationListener listener(new_notification_hub(), o);
  ASSERT_TRUE(events.wait_failures(1));
  listener.stop();
  // Read without the lock, which is fine once stop() has joined the thread that writes it.
  EXPECT_EQ(events.failures[0], "timed out opening the listening connection after 100 ms");
}

TEST(NotificationListener, StopsPromptlyWhileConnecting) {
  SilentPeer peer;
  ListenerEvents events;
  ListenerOptions o;
  o.connect_params = peer.params();
  // Rules out the timeout as what ends the connect, leaving only the stop.
  o.connect_timeout = std::chrono::hours(1);
  events.hook(o);
  {
    NotificationListener listener(new_notification_hub(), o);
    // Makes sure the connection is under way before the listener is destroyed; otherwise the stop
    // might come before the connect had begun.
    ASSERT_TRUE(peer.take_client());
  }  // destruction stops it: would take an hour if the connect ignored it
  EXPECT_TRUE(events.failures.empty());
}

// ------------------------------------------------------------------ publishing

TEST_F(NotifyWithDatabase, PublishingReportsWhatTheServerRefuses) {
  struct Case {
    std::string payload;
    std::string sqlstate;
    std::string message;
  };
  auto conn = connect();
  // PostgreSQL requires a payload shorter than 8000 bytes, so 8000 is the first length refused.
  // The explicit length 3 keeps the bytes from the NUL onwards, which a plain literal would cut
  // off.
  for (const auto& c : {Case{std::string(8000, 'x'), "22023", "payload string too long"},
                        Case{std::string("a\0b", 3), "22021",
                             "invalid byte sequence for encoding \"UTF8\": 0x00"}}) {
    // No transaction is open, so a refused statement leaves the session usable and one connection
    // serves every case.
    auto r = publish_notification(conn.get(), "td_events", c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.sqlstate);
    EXPECT_EQ(r.error().message, c.message);
  }
  // An empty payload is valid and must not be mistaken for a missing one.
  EXPECT_TRUE(publish_notification(conn.get(), "td_events", "").has_value());
}

}  // namespace
}  // namespace td::store
