#include "taldrin/entry.hpp"

#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "taldrin/failure.hpp"
#include "taldrin/run_main.hpp"
#include "taldrin/shim.hpp"
#include "td-runner/check/worker.hpp"

namespace td::taldrin {

namespace {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the asynchronous main on a multi-threaded io_context; the calling
// thread only waits. Tasks still pending when the main ends are dropped.
MainResult run_on_runtime(std::vector<std::string> args) {
  std::size_t threads = runtime_worker_count();
  boost::asio::io_context io(static_cast<int>(threads));
  auto work = boost::asio::make_work_guard(io);
  std::optional<MainResult> result;

  boost::asio::co_spawn(io, run_main(std::move(args)),
                        [&](std::exception_ptr error, MainResult outcome) {
                          if (error) internal_error(exception_text(error));
                          result = std::move(outcome);
                          work.reset();
                          io.stop();
                        });

  std::vector<std::thread> workers;
  try {
    for (std::size_t i = 0; i < threads; ++i)
      workers.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    io.stop();
    for (auto& worker : workers) worker.join();
    return std::unexpected(Failure("building the runtime", {e.code().message()}));
  }
  for (auto& worker : workers) worker.join();
  if (!result) internal_error("the runtime stopped before the main finished");
  return std::move(*result);
}

}  // namespace

std::size_t runtime_worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  unsigned hint = std::thread::hardware_concurrency();
  return hint > 0 ? hint : 1;
}

int process_entry(int argc, char** argv) {
  // The server's script checks run in copies of this program started so
  // (serve_script_checks); nothing else of the program runs there.
  if (argc == 2 && std::string_view(argv[1]) == runner::SCRIPT_CHECK_WORKER_ARGUMENT)
    return runner::serve_script_checks(runner::WORKER_CHANNEL_FD);

  // First, while this is the only thread: it changes the environment.
  prepare_user_database_shim();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  MainResult result = run_on_runtime(std::move(args));
  if (!result) {
    std::string report = error_report(result.error());
    std::fflush(stdout);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return *result;
}

}  // namespace td::taldrin
