#include "td-controllers/pass.hpp"

#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <boost/asio/steady_timer.hpp>

#include "td-api/metrics.hpp"
#include "td-core/log_output.hpp"
#include "testing/controllers.hpp"

namespace td::controllers {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Steps that log "label" and fail when their label is in `failing`, with
// an error whose message carries a cause.
ControllerSteps recording_steps(testing::StepLog& log, std::set<std::string> failing) {
  // The set of failing labels is copied into each step, but the log is held by reference and must
  // outlive every pass that runs these steps.
  auto step = [&log, failing](std::string label) -> TenantStep {
    return [&log, failing, label](ControllerContext&, const Uuid&,
                                  const log::Span&) -> asio::awaitable<Result<void>> {
      log.add(label);
      if (failing.contains(label)) co_return fail("boom " + label + ": cause");
      co_return Result<void>{};
    };
  };
  ControllerSteps steps;
  steps.rollout = step("rollout");
  steps.placement = step("placement");
  // Written out because this step returns a count. The 7 is the value the tests look for in the
  // stats after a successful reconcile.
  steps.reconcile = [&log, failing](ControllerContext&, const Uuid&,
                                    const log::Span&) -> asio::awaitable<Result<std::uint64_t>> {
    log.add("reconcile");
    if (failing.contains("reconcile")) co_return fail("boom reconcile: cause");
    co_return 7u;
  };
  steps.status = step("status");
  steps.workloads = step("workloads");
  steps.suite_runs = step("suite_runs");
  steps.tenant_jobs = step("tenant_jobs");
  return steps;
}

// The sample count of one step duration series, read from the exposition.
std::uint64_t step_samples(std::string_view step, std::string_view result) {
  const std::string text = api::metrics_handle().render();
  // Doubled braces are fmt's escape for single ones. The key ends with the space after the labels,
  // so the number starts right behind it, as in `{step="status",result="ok"} 3`.
  const std::string key = fmt::format(
      "taldrin_controller_step_duration_seconds_count{{step=\"{}\",result=\"{}\"}} ", step, result);
  auto at = text.find(key);
  // A series that is not in the text counts as 0, so a first sample still reads as a rise by one.
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + key.size()));
}

class Passes : public testing::ControllerTest {};

TEST_F(Passes, StepsRunInTheirOrderAndFailuresAreGatheredWithoutStoppingThePass) {
  const Strings six = {"rollout", "placement", "reconcile", "status", "workloads", "suite_runs"};
  Strings seven = six;
  seven.push_back("tenant_jobs");
  // `ran` is the expected order of the labels, and `error` the whole expected message, or empty
  // when the pass must succeed.
  struct Case {
    std::string name;
    std::set<std::string> failing;
    bool jobs_due;
    Strings ran;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"all succeed, jobs not due", {}, false, six, std::nullopt},
      {"all succeed, jobs due", {}, true, seven, std::nullopt},
      {"placement fails, the rest still run",
       {"placement"},
       false,
       six,
       "placement: boom placement: cause"},
      {"only status fails", {"status"}, false, six, "status: boom status: cause"},
      {"every step fails",
       {"rollout", "placement", "reconcile", "status", "workloads", "suite_runs", "tenant_jobs"},
       true,
       seven,
       "rollout: boom rollout: cause; placement: boom placement: cause; reconcile: boom "
       "reconcile: cause; status: boom status: cause; workloads: boom workloads: cause; "
       "suite_runs: boom suite_runs: cause; tenant_jobs: boom tenant_jobs: cause"},
      {"tenant jobs fail but were not due", {"tenant_jobs"}, false, six, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StepLog log;
    // A new context for each case keeps its stats apart, so the snapshot below can hold no tenant
    // but this one.
    auto context = make_context("r");
    context->steps = recording_steps(log, c.failing);
    const Uuid tenant = Uuid::v7();
    auto outcome = run(run_tenant_pass(*context, tenant, c.jobs_due));
    EXPECT_EQ(log.copy(), c.ran);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, *c.error);
    } else {
      EXPECT_TRUE(outcome) << outcome.error().message;
    }
    // The render-class count is kept only from a successful reconcile.
    auto classes = context->stats->render_classes_snapshot();
    if (c.failing.contains("reconcile")) {
      EXPECT_TRUE(classes.empty());
    } else {
      ASSERT_EQ(classes.size(), 1u);
      EXPECT_EQ(classes[0], std::make_pair(tenant, std::uint64_t{7}));
    }
  }
}

TEST_F(Passes, EachObservedStepYieldsOneSampleWithItsResult) {
  testing::StepLog log;
  auto context = make_context("r");
  context->steps = recording_steps(log, {"workloads"});
  // The metrics handle does not belong to the context, so passes of other tests may already have
  // added samples. Only the differences are compared.
  const auto ok_before = step_samples("status", "ok");
  const auto error_before = step_samples("workloads", "error");
  const auto jobs_before = step_samples("tenant_jobs", "ok") + step_samples("tenant_jobs", "error");
  (void)run(run_tenant_pass(*context, Uuid::v7(), false));
  EXPECT_EQ(step_samples("status", "ok"), ok_before + 1);
  EXPECT_EQ(step_samples("workloads", "error"), error_before + 1);
  // Tenant jobs that are not due leave no sample.
  EXPECT_EQ(step_samples("tenant_jobs", "ok") + step_samples("tenant_jobs", "error"), jobs_before);
}

TEST_F(Passes, StepsNotProvidedYetAreLeftOut) {
  testing::StepLog log;
  auto context = make_context("r");
  ControllerSteps all = recording_steps(log, {});
  // The remaining steps stay empty, tenant_jobs among them although the pass is told that jobs are
  // due. An empty step counts as no failure.
  context->steps.reconcile = all.reconcile;
  context->steps.suite_runs = all.suite_runs;
  auto outcome = run(run_tenant_pass(*context, Uuid::v7(), true));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(log.copy(), (Strings{"reconcile", "suite_runs"}));
}

// What the controller's events carry: message, then the span they were
// written in as "name field=value ...", outermost first.
class SpanRecorder final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<std::string, std::string>> seen;

 protected:
  // The base sink holds its mutex around this call, so events from the blocking pool and from the
  // step's own thread can both append to `seen`.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string spans;
    // An event written outside a span leaves the text empty, which is what the test expects of the
    // pass's own warning.
    if (const log::EventContext* event = log::current_event(); event && event->span) {
      for (const log::Span& span : event->span->chain()) {
        if (!spans.empty()) spans += "; ";
        spans += span.name();
        // Field values are read as strings, and std::get throws for another type. That fits the
        // step's span, whose `step` and `tenant` are both texts.
        for (const auto& field : span.fields())
          spans += " " + field.name + "=" + std::get<std::string>(field.value);
      }
    }
    // The payload is a view of spdlog's buffer that is valid only during this call, so it is
    // copied.
    seen.emplace_back(std::string(msg.payload.data(), msg.payload.size()), std::move(spans));
  }
  void flush_() override {}
};

// Whatever a step logs, on its own thread after a wait or on the blocking
// pool, is written in the step's "controller" span with `step` and
// `tenant`; what the pass logs after the step is not.
TEST_F(Passes, EventsAStepWritesCarryItsStepAndTenant) {
  auto sink = std::make_shared<SpanRecorder>();
  log::route_all(sink, [](std::string_view) { return log::Level::Info; });
  auto context = make_context("r");
  context->steps.status = [](ControllerContext& context, const Uuid&,
                             const log::Span&) -> asio::awaitable<Result<void>> {
    controller_log().info("first");
    // The wait suspends the step, and what follows is resumed by a later handler. The span has to
    // be made current again for that run, or the second event would come out without it.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    controller_log().info("after a wait");
    co_await api::state::run_blocking(*context.blocking,
                                      [] { controller_log().info("on the blocking pool"); });
    // Failing makes the group log its warning. That happens after observe_step has cleared the
    // span, so the last event is expected with none.
    co_return fail("it failed");
  };
  const Uuid tenant = Uuid::v7();
  run(run_tenant_group(*context, {tenant}, false));
  const std::string span = "controller step=status tenant=" + tenant.to_string();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"first", span},
      {"after a wait", span},
      {"on the blocking pool", span},
      {std::string(PASS_FAILED_MESSAGE), ""}};
  // The whole list is compared, so an extra event at this level, or one in another order, fails
  // the test as well.
  EXPECT_EQ(sink->seen, expected);
}

TEST_F(Passes, AFailedPassDoesNotKeepTheGroupFromItsNextTenant) {
  testing::StepLog log;
  auto context = make_context("r");
  const Uuid first = Uuid::v7();
  const Uuid second = Uuid::v7();
  context->steps.rollout = [&log, first](ControllerContext&, const Uuid& tenant,
                                         const log::Span&) -> asio::awaitable<Result<void>> {
    // The tenant is logged before the step fails, so the log shows both that the first pass ran
    // and that the second came after it.
    log.add(tenant.to_string());
    if (tenant == first) co_return fail("first fails");
    co_return Result<void>{};
  };
  run(run_tenant_group(*context, {first, second}, false));
  EXPECT_EQ(log.copy(), (Strings{first.to_string(), second.to_string()}));
}

}  // namespace
}  // namespace td::controllers
