// The test-script check of a 400-line browser script: the whole check
// (tokens, rules and the compile stage) and the compile stage alone,
// against a bare compile of the same text in a global made once; and the
// whole check as the server runs it, in a worker process (this binary,
// started as one), kept between checks and freshly started.
//
// Goals: the compile stage at most 1.5 times the bare compile (the engine
// is set up once per thread, not per call); a check in a kept worker at
// most 0.2 ms more than the check here, so that a preview of a hundred
// Tests spends at most 20 ms more on its scripts.
#include <benchmark/benchmark.h>

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include <string>

#include "td-runner/check/check.hpp"
#include "td-runner/check/worker.hpp"
#include "td-runner/engine/compile.hpp"
#include "td-wasm/engine/engine.hpp"

namespace {

// Forty blocks of ten lines: steps, clicks, fills, waits and plain code,
// as a recorded and then edited login-and-checkout test reads.
std::string script() {
  std::string out;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    out += "app.step(\"part " + n + "\");\n";
    out += "app.click({ role: \"button\", name: \"Next " + n + "\" });\n";
    out += "app.fill({ label: \"Amount\" }, String(params.amount * " + n + "));\n";
    out +=
        "const total" + n + " = [1, 2, 3].map((x) => x * " + n + ").reduce((a, b) => a + b, 0);\n";
    out += "if (total" + n + " > 100) {\n";
    out += "  console.log(\"large total\", total" + n + ");\n";
    out += "}\n";
    out += "app.waitFor({ text: \"Saved " + n + "\" });\n";
    out += "// the form keeps its values between parts\n";
    out += "print(`part ${" + n + "} done`);\n";
  }
  return out;
}

void BM_CheckTestScript(benchmark::State& state) {
  const std::string text = script();
  const td::runner::ScriptCheckContext context{{"amount"}, {}};
  std::size_t findings = 0;
  for (auto _ : state)
    findings +=
        td::runner::check_test_script(text, context, td::runner::ScriptTarget::Browser).size();
  state.counters["findings_per_check"] =
      static_cast<double>(findings) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckTestScript)->Unit(benchmark::kMicrosecond);

void BM_CompileStage(benchmark::State& state) {
  const std::string text = script();
  for (auto _ : state) {
    auto failure = td::runner::compile_script(text);
    if (failure) {
      state.SkipWithError(failure->text.c_str());
      break;
    }
  }
}
BENCHMARK(BM_CompileStage)->Unit(benchmark::kMicrosecond);

const JSClass kBareGlobal = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The reference: JS::Compile of the same text, in one global made before
// the loop.
void BM_BareCompile(benchmark::State& state) {
  const std::string text = script();
  std::string error;
  JSContext* cx = td::js::thread_context(error);
  if (!cx) {
    state.SkipWithError(error.c_str());
    return;
  }
  JS::RealmOptions options;
  JS::RootedObject global(
      cx, JS_NewGlobalObject(cx, &kBareGlobal, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    state.SkipWithError("no global");
    return;
  }
  JSAutoRealm realm(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) {
    state.SkipWithError("no standard classes");
    return;
  }
  for (auto _ : state) {
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("test.js", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed) ||
        JS::Compile(cx, compile, source) == nullptr) {
      JS_ClearPendingException(cx);
      state.SkipWithError("the bare compile failed");
      break;
    }
  }
  JS_MaybeGC(cx);
}
BENCHMARK(BM_BareCompile)->Unit(benchmark::kMicrosecond);

td::runner::ScriptCheckWorkerProgram self() {
  return {"/proc/self/exe", {std::string(td::runner::SCRIPT_CHECK_WORKER_ARGUMENT)}};
}

void BM_CheckInAKeptWorker(benchmark::State& state) {
  const td::runner::ScriptCheckRequest request{
      script(), td::runner::ScriptCheckContext{{"amount"}, {}}, td::runner::ScriptTarget::Browser};
  td::runner::ScriptCheckWorkers workers(self(), {.workers = 1});
  (void)workers.check(0, request);
  std::size_t findings = 0;
  for (auto _ : state) findings += workers.check(0, request).size();
  state.counters["findings_per_check"] =
      static_cast<double>(findings) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CheckInAKeptWorker)->Unit(benchmark::kMicrosecond);

// Each check starts its worker: the program, the engine and its context.
void BM_CheckInAFreshWorker(benchmark::State& state) {
  const td::runner::ScriptCheckRequest request{
      script(), td::runner::ScriptCheckContext{{"amount"}, {}}, td::runner::ScriptTarget::Browser};
  for (auto _ : state) {
    td::runner::ScriptCheckWorkers workers(self(), {.workers = 1});
    benchmark::DoNotOptimize(workers.check(0, request));
  }
}
BENCHMARK(BM_CheckInAFreshWorker)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == td::runner::SCRIPT_CHECK_WORKER_ARGUMENT)
    return td::runner::serve_script_checks(td::runner::WORKER_CHANNEL_FD);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
