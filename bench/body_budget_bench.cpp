// What one caller that holds answers still makes another wait for the
// budget of bodies in memory: on a real listener with a budget of 400 KiB
// (six bodies' texts), one client (127.0.0.2) sends N whole bodies of
// 60 KiB, each on an HTTP/2 connection whose stream window it never opens
// (SETTINGS_INITIAL_WINDOW_SIZE 0), so that their answers are made and
// cannot move until the write time (60 s). Then another client
// (127.0.0.3) sends bodies of 60 KiB over HTTP/1.1, one after another, and
// each is timed to its answer. Reports the other client's mean and worst
// wait, how many of its bodies were refused (503), and what the budget
// still held of the first client's bodies. Goal: nothing refused, the
// other client's wait that of an idle server, nothing held by answered
// requests.
//
//   build/bench/bench_body_budget

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "td-api/server/body_memory.hpp"
#include "td-api/server/listener.hpp"
#include "testing/raw_http.hpp"

namespace {

namespace asio = boost::asio;
namespace server = td::api::server;
namespace http = td::api::http;
namespace openapi = td::api::openapi;
namespace h2 = td::testing::h2;
using td::testing::RawClient;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBudget = 400 << 10;
constexpr std::size_t kBody = 60 << 10;
constexpr int kOtherBodies = 10;

constexpr std::uint32_t loopback(std::uint8_t last) {
  return (std::uint32_t{127} << 24) | std::uint32_t{last};
}

// Whether the connection's first stream was answered (its HEADERS came)
// within `limit`.
bool answered(RawClient& client, std::chrono::milliseconds limit) {
  std::string bytes;
  bool closed = false;
  const auto until = Clock::now() + limit;
  while (!closed && Clock::now() < until) {
    bytes += client.read_for(std::chrono::milliseconds(20), closed);
    for (const auto& f : h2::take_frames(bytes))
      if (f.type == h2::HEADERS && f.stream == 1) return true;
  }
  return false;
}

void BM_AnotherCallerWhileOneHoldsShutStreams(benchmark::State& state) {
  const auto shut_streams = static_cast<int>(state.range(0));
  double wait_sum = 0, wait_worst = 0, refused = 0, held = 0, samples = 0;
  for (auto _ : state) {
    // Spilled bodies go in a folder of the run's own.
    std::string folder = (std::filesystem::temp_directory_path() / "bench-body-budget-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    asio::io_context io(4);
    auto work = asio::make_work_guard(io);
    auto memory = server::BodyMemory::create(kBudget, std::filesystem::path(folder));
    http::Router router;
    http::Operation takes{.id = "takes"};
    takes.request_body = openapi::RequestBody{};
    takes.request_body->content.set("text/plain", openapi::Content{});
    router.route("POST", "/digest", takes, [](http::Request& req) -> asio::awaitable<http::Response> {
      co_return http::text_response(200, fmt::format("body {}", req.body.size()));
    });
    auto listener = server::Listener::bind(io.get_executor(), "127.0.0.1:0");
    if (!listener) {
      state.SkipWithError(listener.error().message.c_str());
      return;
    }
    const auto port = listener->port();
    server::ListenerOptions options;
    options.router = std::make_shared<const http::Router>(std::move(router));
    options.shutdown = server::ShutdownHandle::create();
    options.limits.body_memory = memory;
    options.limits.body_timeout = std::chrono::seconds(10);
    options.limits.write_timeout = std::chrono::seconds(60);
    asio::cancellation_signal stop;
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, server::run_accept_loop(std::move(*listener), std::move(options)),
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

    const std::string body(kBody, 'b');
    std::string shut = h2::preface(0) + h2::request(1, "POST", "/digest", false);
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, body.size() - at);
      shut += h2::frame(h2::DATA, at + n == body.size() ? h2::END_STREAM : 0, 1,
                        std::string_view(body).substr(at, n));
    }
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < shut_streams; ++i) {
      holders.push_back(std::make_unique<RawClient>(port, 0, loopback(2)));
      holders.back()->send(shut);
    }
    // Those the budget takes are answered; the rest wait for room.
    for (auto& holder : holders) answered(*holder, std::chrono::milliseconds(200));
    held += static_cast<double>(memory->held_by("client 127.0.0.2"));

    const std::string ask = fmt::format(
        "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", kBody, body);
    const std::string expected = fmt::format("body {}", kBody);
    for (int i = 0; i < kOtherBodies; ++i) {
      RawClient other(port, 0, loopback(3));
      const auto start = Clock::now();
      other.send(ask);
      const std::string answer = other.read_until(expected);
      const double wait = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      wait_sum += wait;
      wait_worst = std::max(wait_worst, wait);
      samples += 1;
      if (!answer.starts_with("HTTP/1.1 200")) refused += 1;
    }

    holders.clear();
    asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    memory.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["other_wait_mean_ms"] = wait_sum / samples;
  state.counters["other_wait_worst_ms"] = wait_worst;
  state.counters["other_refused"] = refused / runs;
  state.counters["held_by_shut_KiB"] = held / runs / 1024;
}

BENCHMARK(BM_AnotherCallerWhileOneHoldsShutStreams)
    ->Arg(0)
    ->Arg(4)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
