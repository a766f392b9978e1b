#include "td-api/state/app_state.hpp"

#include "td-api/state/blocking_executor.hpp"
#include "td-api/state/outside_calls.hpp"
#include "td-core/file_read.hpp"
#include "td-api/server/request_task.hpp"
#include "td-core/log_current.hpp"
#include "td-core/text.hpp"
#include "td-core/unicode.hpp"
#include "td-core/url.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

namespace td::api::state {

void ReadinessRegistry::set(std::string component, Entry entry) {
  std::lock_guard lock(mutex_);
  entries_[std::move(component)] = std::move(entry);
}

std::map<std::string, ReadinessRegistry::Entry> ReadinessRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t tool_permit_count(unsigned hardware_threads, std::size_t blocking_threads) {
  const std::size_t by_machine = hardware_threads == 0 ? 4 : std::size_t{2} * hardware_threads;
  return std::min(by_machine, std::max<std::size_t>(1, blocking_threads / 2));
}

namespace {

// Blocking work waits as long as it takes, however much of it waits: the
// turns decide only the order.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

core::WorkFlow blocking_work_flow() {
  if (auto flow = server::current_request_flow()) return std::move(*flow);
  if (const core::WorkFlow* flow = core::current_work_flow()) return *flow;
  return core::server_work_flow();
}

}  // namespace

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads)
      : pool(core::FairWorkPoolSettings{
            .name = "blocking",
            .threads = threads,
            .queue_per_caller = kUnbounded,
            .queue_per_tenant = kUnbounded,
            // One thread stays free for a tenant that comes back while
            // another keeps every other thread busy.
            .reserved_threads = threads >= 4 ? std::size_t{1} : std::size_t{0},
        }) {}

  // `work` in the turn of `flow`; run where the refusal is made once the
  // pool has stopped, so that nothing handed to it is lost.
  void submit(const core::WorkFlow& flow, std::function<void()> work) {
    auto held = std::make_shared<std::function<void()>>(std::move(work));
    pool.submit(
        flow, core::FairWorkPool::Clock::time_point::max(), [held](std::size_t) { (*held)(); },
        [held](core::WorkRefusal) { (*held)(); });
  }

  boost::asio::execution_context context;
  core::FairWorkPool pool;
};

namespace {

// The pool as an Asio executor: what is handed to it runs in the turn of
// the server's own work (or of the work that hands it on).
class BlockingExecutor {
 public:
  explicit BlockingExecutor(BlockingPool::Impl* impl) noexcept : impl_(impl) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return impl_->context;
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  BlockingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }

  template <class F>
  void execute(F&& f) const {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    impl_->submit(blocking_work_flow(), [held] { std::move (*held)(); });
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.impl_ == b.impl_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.impl_ != b.impl_;
  }

 private:
  BlockingPool::Impl* impl_;
};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(threads == 0 ? 1 : threads), impl_(std::make_unique<Impl>(threads_)) {}

BlockingPool::~BlockingPool() { stop(); }

boost::asio::any_io_executor blocking_executor(const BlockingPool& pool) {
  return BlockingExecutor(&pool.impl());
}

void BlockingPool::stop() { impl_->pool.stop(); }

namespace {

// The arguments by reference and named, as run_fair's: GCC 12 destroys
// by-value arguments, and temporaries, of a co_await expression twice.
boost::asio::awaitable<void> run_in_turn(BlockingPool::Impl& impl, const core::WorkFlow& flow,
                                         const std::function<void()>& work) {
  // The work cannot be interrupted, so the caller's cancellation is kept
  // away from it: a cancelled caller stops at its next waiting point
  // instead. What the work logs is in the caller's span: the caller waits
  // for the work, so the span outlives it. The request's slot goes along
  // too, so that a caller named by the work (authentication runs here)
  // stays named when the request resumes.
  const server::RequestRunState caller = server::current_request_run();
  std::exception_ptr failure;
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume_executor = boost::asio::get_associated_executor(*resume, executor);
        impl.submit(flow, [&work, &failure, caller, resume, resume_executor] {
          {
            const server::RequestRunAs run_as(caller);
            try {
              work();
            } catch (...) {
              failure = std::current_exception();
            }
          }
          boost::asio::post(resume_executor, [resume] { std::move (*resume)(); });
        });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

boost::asio::awaitable<void> BlockingPool::run(std::function<void()> work) const {
  const core::WorkFlow flow = blocking_work_flow();
  co_await run_in_turn(*impl_, flow, work);
}

boost::asio::awaitable<void> BlockingPool::run_as(core::WorkFlow flow,
                                                 std::function<void()> work) const {
  co_await run_in_turn(*impl_, flow, work);
}

BlockingPool::Load BlockingPool::load() const {
  const auto load = impl_->pool.load();
  return {load.running, load.waiting};
}

namespace {

constexpr std::string_view kTelemetryUrlRefused =
    "telemetry.url must be an HTTP(S) base URL without credentials, query or fragment";

}  // namespace

// Each refusal names its key: "telemetry.url is not a URL: " before the
// URL parser's message, "telemetry.token_file {path}: " before the reason
// the token file is refused for.
Result<std::optional<TelemetryTarget>> check_telemetry_settings(const Telemetry& telemetry) {
  if (!telemetry.url) return std::optional<TelemetryTarget>();
  auto parsed = td::core::parse_uri(*telemetry.url);
  if (!parsed) return fail("telemetry.url is not a URL: " + parsed.error().message());
  const auto& url = *parsed;
  // A scheme is read without regard to case: HTTP://… is an http URL.
  std::string scheme = url.scheme();
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if ((scheme != "http" && scheme != "https") || !url.has_authority() || url.host().empty() ||
      url.has_userinfo() || url.has_query() || url.has_fragment())
    return fail(std::string(kTelemetryUrlRefused));

  TelemetryTarget target;
  // The base is the text as configured, its scheme as written.
  std::string base(url.buffer());
  while (!base.empty() && base.back() == '/') base.pop_back();
  target.base_url = base;
  target.import_url = base + "/api/v1/import";

  if (telemetry.token_file) {
    const auto& path = *telemetry.token_file;
    const auto refused = [&](std::string_view reason) {
      return fail("telemetry.token_file " + path.string() + ": " + std::string(reason));
    };
    auto read = core::read_whole_file(path);
    if (!read) return refused(read.error().message());
    const std::string content = std::move(*read);
    if (!core::is_valid_utf8(content)) return refused("stream did not contain valid UTF-8");
    std::string token(core::trim_white_space(content));
    for (char c : token) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return refused("failed to parse header value");
    }
    target.token = std::move(token);
  }
  return std::optional<TelemetryTarget>(std::move(target));
}

Result<std::shared_ptr<AppState>> build_app_state(AppStateInputs inputs) {
  auto telemetry = check_telemetry_settings(inputs.config.telemetry);
  if (!telemetry) return std::unexpected(std::move(telemetry.error()));
  // The package id names this release, as audit records show it.
  auto tenant_authz = authz::load_tenant_authz_package();
  if (!tenant_authz) return fail("authorization package: " + tenant_authz.error().message);
  auto platform_authz = authz::load_platform_authz_package();
  if (!platform_authz) return fail("platform package: " + platform_authz.error().message);

  if (!inputs.blocking)
    inputs.blocking = std::make_shared<BlockingPool>(inputs.db.pool.settings().max_size);
  const std::size_t tool_permits =
      tool_permit_count(std::thread::hardware_concurrency(), inputs.blocking->threads());
  auto state = std::make_shared<AppState>(std::move(inputs.db), tool_permits);
  state->config = std::move(inputs.config);
  state->crl_cache = std::make_shared<CrlCache>(state->config.egress.deny);
  state->notifications = store::new_notification_hub();
  state->keys = std::move(inputs.keys);
  state->blobs = std::move(inputs.blobs);
  state->tenant_authz = std::make_shared<const authz::AuthzPackage>(std::move(*tenant_authz));
  state->platform_authz =
      std::make_shared<const authz::PlatformAuthzPackage>(std::move(*platform_authz));
  state->telemetry = std::move(*telemetry);
  if (state->telemetry) {
    auto store =
        telemetry::TelemetryStore::open(state->telemetry->base_url, state->telemetry->token);
    if (!store) return fail(std::move(store.error()));
    state->telemetry_store = std::move(*store);
  }
  state->blocking = std::move(inputs.blocking);
  state->outside_calls = std::move(inputs.outside_calls);
  if (!state->outside_calls) state->outside_calls = make_outside_calls();
  state->instance_id = std::move(inputs.instance_id);
  state->embedded_database = inputs.embedded_database;
  state->source_revision = std::move(inputs.source_revision);
  state->started_at = std::chrono::steady_clock::now();
  state->built_at = std::chrono::system_clock::now();
  return state;
}

}  // namespace td::api::state
