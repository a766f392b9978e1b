// What HTTP/2 connections that take nothing make the server hold: N
// connections (1 and 20) on a real listener, each with its windows shut
// (SETTINGS_INITIAL_WINDOW_SIZE 0), ask for a large answer (474,576 bytes,
// the size of a busy replica's metrics) on 200 streams at once, under the
// default bound of 1 MiB a connection. Once no more answers are made,
// reports the answer bytes the listener holds unsent (its own count) per
// connection, the answers made per connection, and the growth of the
// resident set. The route's size is unknown to the listener at the start
// of each run (a fresh one each time), so the first answers count as half
// the bound. Goal: held per connection about the bound (1 MiB), not
// sixteen answers (7.6 MB).
//
//
// BM_ManyConnectionsThatTakeNothing: 200 connections, each with its windows
// shut, ask for one answer of 3,000,000 bytes (a large replica's metrics),
// one connection after another, under the bound of what all connections
// hold unsent (max_unsent_total_bytes; the argument, in MiB). Reports the
// answer bytes held in all, the answers made and refused, and the growth
// of the resident set. Goal: held in all within the bound, not one answer
// a connection (600 MB).
//
// BM_AnotherTenantBesideConnectionsThatTakeNothing: one tenant's caller
// holds 200 connections that take nothing, each asking for one answer of
// 3,000,000 bytes, one after another, under the default bound of all
// connections (256 MiB); then another tenant's caller asks for 20 answers
// of the same route, each on a connection of its own. Reports what the
// first tenant holds, and how many of the other tenant's requests were
// answered 200 and refused. Goal: the first tenant holds no more than
// half the bound, and none of the other's is refused.
//
// To drive the same load at a real server: HTTP/2 connections (prior
// knowledge on a plain listener) whose SETTINGS give an initial window of
// 0, each sending one GET with the heavy tenant's `authorization` for a
// route whose answer is large (a change set with a title of megabytes),
// and never a WINDOW_UPDATE.
//
//   build/bench/bench_unsent_answers

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "td-api/server/answer_memory.hpp"
#include "td-api/server/listener.hpp"
#include "testing/raw_http.hpp"

namespace {

namespace asio = boost::asio;
namespace server = td::api::server;
namespace http = td::api::http;
namespace h2 = td::testing::h2;

constexpr std::size_t kAnswer = 474576;
constexpr std::uint32_t kStreams = 200;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A real listener whose one route, `/metrics`, answers `answer_bytes`
// bytes, with `unsent_total` as the bound of what all its connections hold
// unsent; stopped when it goes.
struct MetricsServer {
  MetricsServer(std::size_t answer_bytes, std::size_t unsent_total, bool named = false)
      : answers(std::make_shared<server::AnswerMemory>(unsent_total)) {
    http::Router router;
    router.route("GET", "/metrics", http::Operation{.id = "metrics"},
                 [made = made, answer_bytes](http::Request&) -> asio::awaitable<http::Response> {
                   co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                   ++*made;
                   co_return http::text_response(200, std::string(answer_bytes, 'm'));
                 });
    auto listener = server::Listener::bind(io.get_executor(), "127.0.0.1:0");
    if (!listener) {
      error = listener.error().message;
      return;
    }
    port = listener->port();
    server::ListenerOptions options;
    options.router = std::make_shared<const http::Router>(std::move(router));
    options.shutdown = server::ShutdownHandle::create();
    options.limits.write_timeout = std::chrono::seconds(120);
    options.answers = answers;
    // Callers named by their head's x-caller and x-tenant fields.
    if (named)
      options.name_caller = [](http::Request& head) -> asio::awaitable<void> {
        if (const auto caller = head.headers.get("x-caller"))
          head.extensions.insert(server::BodyCaller{
              std::string(*caller), std::string(head.headers.get("x-tenant").value_or(""))});
        co_return;
      };
    asio::co_spawn(strand, server::run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer() {
    asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  bool started() const { return error.empty(); }

  asio::io_context io{4};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  asio::cancellation_signal stop;
  std::shared_ptr<std::atomic<std::size_t>> made = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<server::AnswerMemory> answers;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::string error;
};

void BM_ConnectionsThatTakeNothing(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  double held_per_connection = 0, made_per_connection = 0, resident_growth = 0;
  for (auto _ : state) {
    MetricsServer metrics(kAnswer, server::DEFAULT_UNSENT_TOTAL_BYTES);
    if (!metrics.started()) {
      state.SkipWithError(metrics.error.c_str());
      return;
    }
    const auto port = metrics.port;
    const auto& made = metrics.made;
    const auto& answers = metrics.answers;

    const std::size_t before = resident_bytes();
    std::string ask = h2::preface(0);
    for (std::uint32_t id = 1; id < 2 * kStreams; id += 2)
      ask += h2::request(id, "GET", "/metrics", true);
    std::vector<std::unique_ptr<td::testing::RawClient>> clients;
    for (std::size_t i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<td::testing::RawClient>(port));
      clients.back()->send(ask);
    }
    // Until no answer has been made for half a second.
    std::size_t seen = 0;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (const std::size_t now = made->load(); now != seen) {
        seen = now;
        still_since = std::chrono::steady_clock::now();
      }
    }
    const std::size_t after = resident_bytes();
    held_per_connection += static_cast<double>(answers->unsent()) / static_cast<double>(connections);
    made_per_connection += static_cast<double>(seen) / static_cast<double>(connections);
    resident_growth += static_cast<double>(after > before ? after - before : 0);

    clients.clear();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["held_bytes_per_connection"] = held_per_connection / runs;
  state.counters["answers_made_per_connection"] = made_per_connection / runs;
  state.counters["resident_growth_MiB"] = resident_growth / runs / (1 << 20);
}

BENCHMARK(BM_ConnectionsThatTakeNothing)
    ->Arg(1)
    ->Arg(20)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ManyConnectionsThatTakeNothing(benchmark::State& state) {
  constexpr std::size_t kLarge = 3000000;
  constexpr std::size_t kConnections = 200;
  const auto total = static_cast<std::size_t>(state.range(0)) << 20;
  double held = 0, made_answers = 0, refused = 0, resident_growth = 0;
  for (auto _ : state) {
    MetricsServer metrics(kLarge, total);
    if (!metrics.started()) {
      state.SkipWithError(metrics.error.c_str());
      return;
    }
    const auto port = metrics.port;
    const auto& made = metrics.made;
    const auto& answers = metrics.answers;

    const std::size_t before = resident_bytes();
    const std::string ask = h2::preface(0) + h2::request(1, "GET", "/metrics", true);
    std::vector<std::unique_ptr<td::testing::RawClient>> clients;
    std::size_t answered = 0;
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto& client = *clients.emplace_back(std::make_unique<td::testing::RawClient>(port));
      client.send(ask);
      // Until its answer's head comes.
      std::string bytes;
      bool closed = false, head = false;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!head && !closed && std::chrono::steady_clock::now() < until) {
        bytes += client.read_for(std::chrono::milliseconds(20), closed);
        for (const auto& f : h2::take_frames(bytes)) head = head || f.type == h2::HEADERS;
      }
      answered += head ? 1 : 0;
    }
    const std::size_t after = resident_bytes();
    held += static_cast<double>(answers->unsent());
    made_answers += static_cast<double>(made->load());
    refused += static_cast<double>(answered - std::min(answered, made->load()));
    resident_growth += static_cast<double>(after > before ? after - before : 0);

    clients.clear();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["held_MB"] = held / runs / 1e6;
  state.counters["answers_made"] = made_answers / runs;
  state.counters["answers_refused"] = refused / runs;
  state.counters["resident_growth_MB"] = resident_growth / runs / 1e6;
}

// The status of the answer to the request just sent on `client` (200, or
// 0 for an unindexed one: 503), once its head comes; -1 when none came.
int answer_status(td::testing::RawClient& client) {
  std::string bytes;
  bool closed = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!closed && std::chrono::steady_clock::now() < until) {
    bytes += client.read_for(std::chrono::milliseconds(20), closed);
    for (const auto& f : h2::take_frames(bytes))
      if (f.type == h2::HEADERS) return h2::indexed_status(f.payload);
  }
  return -1;
}

void BM_AnotherTenantBesideConnectionsThatTakeNothing(benchmark::State& state) {
  constexpr std::size_t kLarge = 3000000;
  constexpr std::size_t kConnections = 200;
  constexpr std::size_t kOthers = 20;
  double heavy_held = 0, other_answered = 0, other_refused = 0;
  for (auto _ : state) {
    MetricsServer metrics(kLarge, server::DEFAULT_UNSENT_TOTAL_BYTES, true);
    if (!metrics.started()) {
      state.SkipWithError(metrics.error.c_str());
      return;
    }
    const auto ask = [&](std::string_view caller, std::string_view tenant) {
      return h2::preface(0) +
             h2::request(1, "GET", "/metrics", true,
                         {{"x-caller", std::string(caller)}, {"x-tenant", std::string(tenant)}});
    };
    std::vector<std::unique_ptr<td::testing::RawClient>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto& client =
          *clients.emplace_back(std::make_unique<td::testing::RawClient>(metrics.port));
      client.send(ask("viewer", "heavy"));
      answer_status(client);
    }
    heavy_held += static_cast<double>(metrics.answers->held_by_tenant("heavy"));
    for (std::size_t i = 0; i < kOthers; ++i) {
      td::testing::RawClient other(metrics.port);
      other.send(ask("admin", "other"));
      (answer_status(other) == 200 ? other_answered : other_refused) += 1;
    }
    clients.clear();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["heavy_tenant_held_MB"] = heavy_held / runs / 1e6;
  state.counters["other_tenant_answered"] = other_answered / runs;
  state.counters["other_tenant_refused"] = other_refused / runs;
}

BENCHMARK(BM_AnotherTenantBesideConnectionsThatTakeNothing)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_ManyConnectionsThatTakeNothing)
    ->Arg(256)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
