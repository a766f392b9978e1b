// Validating a whole spec tree of 5,000 objects of every common kind: the
// conflict tables, the reference lookups and the rules over name patterns
// and environments.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "td-spec/file/read.hpp"
#include "td-spec/file/validate.hpp"

namespace {

using td::spec::SpecTree;

// `spec` comes last so that it may open tables of its own, such as [spec.browser], after its plain
// keys. It is passed as an argument, not as part of the format, so its braces are left alone: text
// given directly to this function uses single braces, while text that first goes through
// fmt::format needs them doubled.
std::string object(std::string_view kind, const std::string& name, std::string_view owner,
                   const std::string& spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"{}\"\n\n[metadata]\nname = \"{}\"\nowner = \"{}\"\n\n[spec]\n{}\n",
      kind, name, owner, spec);
}

// Collects parsed files and remembers the first parse error. Adding does not touch the tree's
// object index, so whoever fills a builder must rebuild the index at the end.
struct TreeBuilder {
  SpecTree tree;
  std::string error;

  void add(const std::string& path, const std::string& text) {
    auto parsed = td::spec::parse_spec_file(path, text);
    if (!parsed) {
      // Later errors are dropped: one is enough for validate_repeatedly to refuse the tree.
      if (error.empty()) error = path + ": " + parsed.error().front().message;
      return;
    }
    tree.objects.emplace(path,
                         std::make_shared<const td::spec::SpecObjectFile>(std::move(*parsed)));
  }
};

// 5,000 objects: secrets, routes, layers, placements, workloads, pipelines,
// attachments, usage, policies, environments, tests, suites and monitors.
TreeBuilder generated_tree() {
  // The loops add 100 secrets, 50 routes, 1,400 layers, 200 placements, 200 workloads, 100
  // pipelines, 300 attachments, 45 usages, 5 rollout and 20 approval policies, 100 environments,
  // 1,480 tests, 400 suites and 600 monitors: 5,000 in all. Objects refer to each other by number,
  // so a changed loop bound can leave references elsewhere without a target.
  TreeBuilder b;
  const std::string teams[] = {"platform", "web", "db", "net"};
  auto team = [&](int i) { return teams[i % 4]; };
  // S0 to S99 are the targets of each later secretRef, which is why those numbers are kept below
  // 100.
  for (int i = 0; i < 100; ++i)
    b.add(fmt::format("secrets/s{}.toml", i),
          object("Secret", fmt::format("S{}", i), "platform", "grant = {}"));
  for (int i = 0; i < 50; ++i) {
    b.add(
        fmt::format("routes/r{}.toml", i),
        object(
            "Route", fmt::format("r{}", i), "platform",
            fmt::format(
                "agentKind = \"vector\"\nusableBy = {{ teams = [\"*\"] }}\noutput = {{ plugin = "
                "\"sinks.prometheus_remote_write\", options = {{ endpoint = \"https://m.example/w\", "
                "auth = {{ password = {{ secretRef = \"S{}\" }} }} }} }}",
                i % 100)));
  }
  // Roles repeat every 97 layers and precedences every 10, so layers 0 and 970 share both the
  // selector r0 and precedence 0. Their instance names contain i and so stay distinct. The two
  // routes are neighbours and wrap round: layer 49 names r49 and r0.
  for (int i = 0; i < 1400; ++i) {
    std::string spec = fmt::format(
        "precedence = {}\nagentKind = \"vector\"\nselector = {{ matchLabels = {{ role = \"r{}\" }} }}\n"
        "routes = [\"r{}\", \"r{}\"]\n",
        i % 10, i % 97, i % 50, (i + 1) % 50);
    // Three sources per layer, each with the next secret: layer 99 uses S99, S0 and S1.
    for (int k = 0; k < 3; ++k) {
      spec += fmt::format(
          "[spec.instances.\"sources.prometheus_remote_write.in{}_{}\"]\noptions = {{ password = {{ "
          "secretRef = \"S{}\" }} }}\n",
          i, k, (i + k) % 100);
    }
    // Only the path is padded: layers/l0007.toml holds the layer l7, and pipelines refer to it by
    // that unpadded name.
    b.add(fmt::format("layers/l{:04}.toml", i),
          object("Layer", fmt::format("l{}", i), "platform", spec));
  }
  // Each placement has its own pool and sets its own label, so no two of them set the same one.
  for (int i = 0; i < 200; ++i) {
    b.add(
        fmt::format("placements/p{}.toml", i),
        object(
            "Placement", fmt::format("p{}", i), "platform",
            fmt::format(
                "among = {{ matchLabels = {{ pool = \"x{}\" }} }}\ncount = 1\nlabel = {{ placed{} = \"yes\" }}",
                i, i)));
  }
  // The workloads share connector, port name and port number; only the host, such as w7.example,
  // tells their routes apart.
  for (int i = 0; i < 200; ++i) {
    b.add(
        fmt::format("workloads/w{}.toml", i),
        object(
            "Workload", fmt::format("w{}", i), "platform",
            fmt::format(
                "connector = \"eu/obs\"\nagentKind = \"vector\"\nversion = \"0.40.0\"\n[[spec.ports]]\n"
                "name = \"otlp\"\nport = 4317\nroutes = [{{ host = \"w{}.example\" }}]",
                i)));
  }
  // Pipeline i builds on layer l{i} and on that layer's first source, in{i}_0, so there must be at
  // least as many layers as pipelines. Its secret S{i} is also the one that source uses.
  for (int i = 0; i < 100; ++i) {
    b.add(
        fmt::format("pipelines/pl{}.toml", i),
        object(
            "Pipeline", fmt::format("pl{}", i), "platform",
            fmt::format(
                "layer = \"l{}\"\n[spec.inputs.remote]\nsource = \"sources.prometheus_remote_write.in{}_0\"\n"
                "profile = \"prometheus-remote-write\"\nurl = \"https://r.example/w\"\nusername = \"u\"\n"
                "password = {{ secretRef = \"S{}\" }}\nusableBy = {{ teams = [\"*\"] }}\n"
                "senders = {{ matchLabels = {{ env = \"prod\" }} }}",
                i, i, i)));
  }
  // Three attachments for each pipeline: 5, 105 and 205 all name pl5. As 100 is a multiple of 4,
  // team() gives those three the same owner, here web.
  for (int i = 0; i < 300; ++i) {
    b.add(
        fmt::format("attachments/a{}.toml", i),
        object(
            "Attachment", fmt::format("a{}", i), team(i),
            fmt::format(
                "agentKind = \"telegraf\"\npipeline = \"pl{}\"\ninput = \"remote\"\nselector = {{}}\nenabled = true",
                i % 100)));
  }
  // All select windows hosts, but each on a site of its own.
  for (int i = 0; i < 45; ++i) {
    b.add(
        fmt::format("usage/u{}.toml", i),
        object(
            "Usage", fmt::format("u{}", i), "web",
            fmt::format(
                "selector = {{ matchLabels = {{ os = \"windows\", site = \"s{}\" }} }}\ninterval = \"1h\"\nport = 9464",
                i)));
  }
  // Each kind serves as file name, policy name and the single entry in appliesTo. The windows
  // table follows the canary stage and so belongs to it; the second stage has an empty selector
  // and no window.
  const char* kinds[] = {"telegraf", "vector", "logstash", "alloy", "elastic-agent"};
  for (int i = 0; i < 5; ++i) {
    b.add(
        fmt::format("policies/rollout/{}.toml", kinds[i]),
        object(
            "RolloutPolicy", kinds[i], "platform",
            fmt::format(
                "appliesTo = {{ agentKinds = [\"{}\"] }}\n[[spec.stages]]\nname = \"canary\"\nselector = {{ "
                "matchLabels = {{ ring = \"0\" }} }}\n[[spec.stages.windows]]\ndays = [\"mon\"]\nfrom = "
                "\"09:00\"\nto = \"17:00\"\ntimeZone = \"Europe/Berlin\"\n[[spec.stages]]\nname = \"all\"\nselector = {{}}",
                kinds[i])));
  }
  // This text goes straight to object(), so the braces of anyHost are single.
  for (int i = 0; i < 20; ++i) {
    b.add(fmt::format("policies/approval/ap{}.toml", i),
          object("ApprovalPolicy", fmt::format("ap{}", i), "platform",
                 "anyHost = {}\nrequireExternalRef = true\nexternalRefPattern = \"CHG-[0-9]+\""));
  }
  // One staging and prod-1 to prod-99, to suit the tests below, which list "staging" by name and
  // the others through the pattern "prod-*".
  for (int i = 0; i < 100; ++i) {
    b.add(
        fmt::format("environments/e{}.toml", i),
        object("Environment", i == 0 ? "staging" : fmt::format("prod-{}", i), "web",
               "selector = { matchLabels = { runner = \"eu\" } }\nvalues = { user = \"tester\" }"));
  }
  // Even numbers become login tests and odd ones checkout tests: login-0 to login-1478 and
  // checkout-1 to checkout-1479. The patterns in the suites and the names in the monitors depend
  // on this split.
  for (int i = 0; i < 1480; ++i) {
    b.add(
        fmt::format("tests/t{:04}.toml", i),
        object(
            "Test", fmt::format("{}-{}", i % 2 == 0 ? "login" : "checkout", i), "web",
            "timeout = \"2m\"\nenvironments = [\"staging\", \"prod-*\"]\nscript = \"await page.goto(params.user);\"\n"
            "[spec.params.user]\ntype = \"string\"\ndefault = \"alice\"\n"
            "[spec.browser]\nstartUrl = \"https://shop.example/login\""));
  }
  // There is no test login-3, as 3 is odd, but login-3* still has login-30 and others to match.
  // The second pattern picks checkout tests whose number ends in 1, which are all odd.
  for (int i = 0; i < 400; ++i) {
    b.add(
        fmt::format("suites/su{}.toml", i),
        object(
            "Suite", fmt::format("su{}", i), "web",
            fmt::format(
                "tests = [\"login-{}*\", \"checkout-*1\"]\nenvironment = \"staging\"\nparams = {{ user = \"carol\" }}",
                i % 10)));
  }
  // Doubling i keeps the number even, so it names an existing login test: monitor 599 watches
  // login-1198.
  for (int i = 0; i < 600; ++i) {
    b.add(
        fmt::format("monitors/m{}.toml", i),
        object(
            "Monitor", fmt::format("m{}", i), "web",
            fmt::format(
                "test = \"login-{}\"\ninterval = \"5m\"\nselector = {{ matchLabels = {{ runner = \"eu\" }} }}\n"
                "timeout = \"1m\"\nenvironment = \"staging\"\nparams = {{ user = \"bob\" }}",
                (i * 2) % 1480)));
  }
  // Has to come after the last add, which fills only `objects`.
  td::spec::rebuild_spec_object_index(b.tree);
  return b;
}

// Validates `built` over and over, counting its objects and findings.
void validate_repeatedly(benchmark::State& state, const TreeBuilder& built,
                         const td::spec::TeamNames& teams) {
  // After a parse error the tree lacks objects, and its timing would not be comparable, so the
  // benchmark is skipped.
  if (!built.error.empty()) {
    state.SkipWithError(built.error.c_str());
    return;
  }
  // Findings do not fail the run; the count from the last pass is reported, so a change in it
  // shows up beside the time.
  std::size_t findings = 0;
  for (auto _ : state) {
    auto diagnostics = td::spec::validate_spec_tree(built.tree, &teams);
    findings = diagnostics.size();
    benchmark::DoNotOptimize(diagnostics);
  }
  state.counters["objects"] = static_cast<double>(built.tree.objects.size());
  state.counters["findings"] = static_cast<double>(findings);
}

void BM_ValidateSpecTree5000(benchmark::State& state) {
  // Static, so the tree is built once even if the library calls this function again, and building
  // it is not timed.
  static const TreeBuilder built = generated_tree();
  // These are the four owners used by generated_tree; a team added there belongs here too.
  validate_repeatedly(state, built, {"db", "net", "platform", "web"});
}
BENCHMARK(BM_ValidateSpecTree5000)->Unit(benchmark::kMillisecond);

// Test modules shared by many Tests: 200 modules of about 4 KiB in a chain
// (each imports the next) and 500 Tests that import the first one.
TreeBuilder module_tree() {
  TreeBuilder b;
  std::string body;
  for (int k = 0; k < 100; ++k)
    body += fmt::format("export function helper{}(page) {{ return page.title() + {}; }}\n", k, k);
  for (int i = 0; i < 200; ++i) {
    // The import is renamed to `next` because each module exports a helper0 of its own, and the
    // two names would clash. Module m199 imports nothing and ends the chain.
    std::string script =
        i + 1 < 200 ? fmt::format("import {{ helper0 as next }} from \"m{}\";\n", i + 1) : "";
    script += body;
    // TOML's ''' strings take the script without escapes and drop the newline right after the
    // opening quotes; the script itself must not contain '''.
    b.add(fmt::format("test-modules/m{}.toml", i),
          object("TestModule", fmt::format("m{}", i), "web",
                 fmt::format("script = '''\n{}'''", script)));
  }
  // Importing m0 alone makes each test depend on all 200 modules, so work repeated for each test
  // instead of shared would show clearly in the time.
  for (int i = 0; i < 500; ++i) {
    b.add(
        fmt::format("tests/t{:04}.toml", i),
        object(
            "Test", fmt::format("t{}", i), "web",
            "timeout = \"2m\"\nscript = '''\nimport { helper1 } from \"m0\";\nawait helper1(page);\n'''\n"
            "[spec.browser]\nstartUrl = \"https://shop.example/login\""));
  }
  td::spec::rebuild_spec_object_index(b.tree);
  return b;
}

void BM_ValidateSharedTestModules(benchmark::State& state) {
  static const TreeBuilder built = module_tree();
  validate_repeatedly(state, built, {"web"});
}
BENCHMARK(BM_ValidateSharedTestModules)->Unit(benchmark::kMillisecond);

}  // namespace
