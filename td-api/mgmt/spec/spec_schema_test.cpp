/*
 * Tests the spec schema from several sides: the bytes served, the duration pattern, the verdicts
 * on whole objects, and the text of the component schemas. The duration test compiles one
 * definition with the project's own validator and compares it with the duration reader. The object
 * test hands the whole document to a separate validator in Python: it writes the document, a
 * script and a table of component cases into a temporary directory, runs the script against the
 * fixture tree in the repository, and reads the verdict from exit status and output. The tests
 * share no state, so they can run alone or in any order.
 */
#include "td-api/mgmt/spec/spec_schema.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "td-api/agent/connector/describe.hpp"
#include "td-core/duration.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/check/json_schema.hpp"
#include "testing/files.hpp"
#include "testing/run_program.hpp"

namespace td::api::mgmt::spec {
namespace {

namespace fs = std::filesystem;

// The repository root: from __FILE__ when it is absolute, otherwise (a
// build that rewrote it relative to where the compiler ran) the nearest
// directory above the test binary under which it names this file.
fs::path source_root() {
  const fs::path file(__FILE__);
  // Four steps up, one for the file name and three for its directories:
  // /r/td-api/mgmt/spec/spec_schema_test.cpp gives spec, mgmt, td-api and then /r. Moving this
  // file to another depth means changing the number of steps.
  auto root_of = [](const fs::path& f) {
    return f.parent_path().parent_path().parent_path().parent_path();
  };
  // An absolute path is cut down as text, without looking at the disk.
  if (file.is_absolute()) return root_of(file);
  // Starts at the binary, not at the working directory, so it does not matter where the test is
  // started from. With the binary in /r/build/x and __FILE__ as
  // ../td-api/mgmt/spec/spec_schema_test.cpp, the first try looks under /r/build/td-api and finds
  // nothing; the next, from /r/build, reaches /r/td-api and returns /r.
  for (fs::path dir = fs::read_symlink("/proc/self/exe").parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    // The joined path can still hold ".." from __FILE__; the canonical form resolves it before the
    // four steps up are taken.
    if (fs::exists(dir / file)) return root_of(fs::weakly_canonical(dir / file));
    // The parent of "/" is "/" again, never an empty path, so without this break the loop would
    // not end. It stands after the lookup so that the root directory is tried too.
    if (dir == dir.root_path()) break;
  }
  // With an empty root the fixture path below becomes relative. If it then leads to no files, the
  // script counts 0 fixtures instead of 18 and the test fails, rather than passing with nothing
  // checked.
  return {};
}

TEST(SpecSchema, ServedAsTheSameBytesEveryTime) {
  auto first = serve_spec_schema();
  auto second = serve_spec_schema();
  EXPECT_EQ(first.status, 200);
  // Compared as a whole value, so adding a parameter such as a charset would fail here.
  EXPECT_EQ(first.headers.get("content-type"), "application/schema+json");
  EXPECT_EQ(first.body, second.body);
  EXPECT_EQ(first.body, SPEC_SCHEMA_DOCUMENT);
  // ASSERT, not EXPECT: front() and back() on an empty view are undefined, so the test has to stop
  // here.
  ASSERT_FALSE(SPEC_SCHEMA_DOCUMENT.empty());
  EXPECT_EQ(SPEC_SCHEMA_DOCUMENT.front(), '{');
  // The document ends with a line break, which is part of the body and must stay when the text is
  // edited.
  EXPECT_EQ(SPEC_SCHEMA_DOCUMENT.back(), '\n');
}

// The duration pattern takes exactly the texts the duration reader takes
// (below its 100-year limit, which no pattern states).
TEST(SpecSchema, DurationPatternAgreesWithTheDurationReader) {
  auto document = boost::json::parse(SPEC_SCHEMA_DOCUMENT);
  // The definition is copied out and becomes a root schema of its own. A reference such as
  // #/$defs/other inside it would point at nothing in the copy, so the pattern has to stand by
  // itself here.
  boost::json::object root = document.at("$defs").at("duration").as_object();
  auto schema = td::spec::compile_json_schema(root);
  // Stops the test on a schema that does not compile, since the loop below dereferences the
  // result.
  ASSERT_TRUE(schema) << schema.error().message;
  for (std::string_view text :
       {"0", " 0 ", "0s", "00", "0.", ".5s", "5.s", ".s", "5", "10", "", " ", "1h30m", "1.5.2s",
        "1..5s", "5 s", "5sm", "5S", "1ms", "1µs", "1us", "1ns", "1d", "1m5s", "-1s", "+1s",
        "1e3s", "\t5s\n", "5s ", "\u00a05s\u3000", "\u20285s", "\u00855s", "s", "5s5",
        "1h 30m", "0x5s"}) {
    // Names the text in a failure message; otherwise a failing round of the loop could not be told
    // from the others.
    SCOPED_TRACE(text);
    // Only whether the text is read counts; the length of the duration is not compared.
    const bool read = td::core::parse_duration(text).has_value();
    // An empty list of errors means the schema accepts the text. Both sides refusing is as good as
    // both accepting: the script below wants .5s valid and .s invalid, so the reader has to take
    // the first and refuse the second.
    EXPECT_EQ(td::spec::validate_json_schema(**schema, boost::json::value(text)).empty(), read);
  }
}

// Run with Debian's python3-jsonschema: the document must be a valid draft
// 2020-12 schema, decide every case of the table as listed, and accept the
// spec-object fixtures except where their values differ from what the
// document allows (each such refusal listed by the path it names).
constexpr std::string_view CHECK_SCRIPT = R"py(
import copy, glob, json, os, sys, tomllib
from jsonschema import Draft202012Validator

doc = json.load(open(sys.argv[1], encoding="utf-8"))
Draft202012Validator.check_schema(doc)
assert list(doc) == ["$schema", "$id", "title", "description", "type", "required",
                     "additionalProperties", "properties", "allOf", "$defs"], list(doc)
assert len(doc["allOf"]) == 18 and len(doc["$defs"]) == 35
validator = Draft202012Validator(doc)
failures = []

def obj(kind, name="x", spec=None, **extra):
    o = {"apiVersion": "v1", "kind": kind, "metadata": {"name": name, "owner": "ops"}}
    if spec is not None:
        o["spec"] = spec
    o.update(extra)
    return o

SEL = {"matchLabels": {"a": "b"}}
test_browser = {"timeout": "1m", "script": "x", "browser": {"startUrl": "https://a.example"}}
test_desktop = {"timeout": "1m", "script": "x", "desktop": {"app": "calc"}}
alert = {"window": "5m", "for": "1m", "expr": "up == 0"}
template = {"agentKind": "telegraf", "instances": {"inputs.cpu": {}}, "alerts": {"Down": alert}}
workload = {"connector": "ns/k8s", "agentKind": "vector", "version": "1.0"}
suite = {"tests": ["a"]}
usage = {"selector": SEL, "interval": "1m", "port": 1024}
rollout = {"appliesTo": {"agentKinds": ["vector"]},
           "stages": [{"name": "s", "selector": SEL,
                       "windows": [{"days": ["mon"], "from": "09:00", "to": "17:00", "timeZone": "UTC"}]}]}
targets = {"source": {"connection": "ipam"}}
placement = {"among": SEL, "count": 1, "label": {"role": "collector"}}

def with_(base, path, value):
    o = copy.deepcopy(base)
    at = o
    for key in path[:-1]:
        at = at[key]
    if value is DELETE:
        del at[path[-1]]
    else:
        at[path[-1]] = value
    return o
DELETE = object()

cases = [
    ("layer", obj("Layer", spec={"precedence": 1, "agentKind": "vector", "selector": {}}), True),
    ("no metadata", {"apiVersion": "v1", "kind": "Layer", "spec": {}}, False),
    ("unknown top-level member", obj("Environment", extra=1), False),
    ("apiVersion v2", with_(obj("Environment"), ["apiVersion"], "v2"), False),
    ("Environment without spec", obj("Environment"), True),
    ("Settings without spec", obj("Settings", name="vector"), True),
    ("Settings of another name", obj("Settings", name="grafana"), False),
    ("Route without spec", obj("Route"), False),
    ("Test without spec", obj("Test"), False),
    ("Secret with an underscore", obj("Secret", name="DB_PASS", spec={"grant": SEL}), True),
    ("Secret with a hyphen", obj("Secret", name="db-pass", spec={"grant": SEL}), False),
    ("Attachment with a dot", obj("Attachment", name="a.b", spec={"pipeline": "p", "input": "i", "selector": SEL}), False),
    ("Attachment with an underscore", obj("Attachment", name="a_b", spec={"pipeline": "p", "input": "i", "selector": SEL}), False),
    ("Attachment", obj("Attachment", name="a-b", spec={"pipeline": "p.q", "input": "i", "selector": SEL}), True),
    ("Test with browser", obj("Test", spec=test_browser), True),
    ("Test with desktop", obj("Test", spec=test_desktop), True),
    ("Test with both", obj("Test", spec=dict(test_browser, desktop={"app": "calc"})), False),
    ("Test with neither", obj("Test", spec={"timeout": "1m", "script": "x"}), False),
    ("Suite with tests", obj("Suite", spec=suite), True),
    ("Suite with both", obj("Suite", spec={"tests": ["a"], "testSelector": SEL}), True),
    ("Suite with neither", obj("Suite", spec={}), False),
    ("Suite retries 3", obj("Suite", spec=dict(suite, retries=3)), False),
    ("Suite 64 cases", obj("Suite", spec=dict(suite, cases=[{"name": str(i)} for i in range(64)])), True),
    ("Suite 65 cases", obj("Suite", spec=dict(suite, cases=[{"name": str(i)} for i in range(65)])), False),
    ("template alert with expr", obj("Template", spec=template), True),
    ("template alert with both", obj("Template", spec=with_(template, ["alerts", "Down", "absent"], "up")), False),
    ("template alert with neither", obj("Template", spec=with_(template, ["alerts", "Down", "expr"], DELETE)), False),
    ("template alert without window", obj("Template", spec=with_(template, ["alerts", "Down", "window"], DELETE)), False),
    ("Workload", obj("Workload", spec=workload), True),
    ("Workload of another agent kind", obj("Workload", spec=dict(workload, agentKind="alloy")), False),
    ("Workload replicas 0", obj("Workload", spec=dict(workload, replicas=0)), True),
    ("Workload replicas 101", obj("Workload", spec=dict(workload, replicas=101)), False),
    ("env with value", obj("Workload", spec=dict(workload, env=[{"name": "A", "value": "1"}])), True),
    ("env with value and valueFrom", obj("Workload", spec=dict(workload, env=[{"name": "A", "value": "1", "valueFrom": {"fieldRef": {"fieldPath": "x"}}}])), False),
    ("valueFrom with two members", obj("Workload", spec=dict(workload, env=[{"name": "A", "valueFrom": {"fieldRef": {"fieldPath": "x"}, "secretKeyRef": {"name": "s", "key": "k"}}}])), False),
    ("projected source with two members", obj("Workload", spec=dict(workload, volumes=[{"name": "v", "mountPath": "/v", "projected": {"sources": [{"configMap": {"name": "a"}, "secret": {"name": "b"}}]}}])), False),
    ("Placement", obj("Placement", spec=placement), True),
    ("Placement label with two members", obj("Placement", spec=dict(placement, label={"a": "1", "b": "2"})), False),
    ("Usage port 1023", obj("Usage", spec=dict(usage, port=1023)), False),
    ("Usage port 1024", obj("Usage", spec=usage), True),
    ("Usage port 65535", obj("Usage", spec=dict(usage, port=65535)), True),
    ("Test 32 files", obj("Test", spec=dict(test_browser, files={"f%d.txt" % i: {"text": ""} for i in range(32)})), True),
    ("Test 33 files", obj("Test", spec=dict(test_browser, files={"f%d.txt" % i: {"text": ""} for i in range(33)})), False),
    ("file name without extension", obj("Test", spec=dict(test_browser, files={"readme": {"text": ""}})), False),
    ("file name with a slash", obj("Test", spec=dict(test_browser, files={"a/b.txt": {"text": ""}})), False),
    ("rollout window 09:00", obj("RolloutPolicy", spec=rollout), True),
    ("rollout window hour 24", obj("RolloutPolicy", spec=with_(rollout, ["stages", 0, "windows", 0, "from"], "24:00")), False),
    ("rollout window one-digit hour", obj("RolloutPolicy", spec=with_(rollout, ["stages", 0, "windows", 0, "to"], "9:00")), False),
    ("rollout appliesTo taldrin-agent", obj("RolloutPolicy", spec=with_(rollout, ["appliesTo", "agentKinds"], ["taldrin-agent"])), True),
    ("rollout appliesTo is open", obj("RolloutPolicy", spec=with_(rollout, ["appliesTo", "more"], 1)), True),
    ("Layer agentKind taldrin-agent", obj("Layer", spec={"precedence": 1, "agentKind": "taldrin-agent", "selector": {}}), False),
    ("tap maxSeconds 300", obj("Settings", name="alloy", spec={"tap": {"maxSeconds": 300, "maxEvents": 500}}), True),
    ("tap maxSeconds 301", obj("Settings", name="alloy", spec={"tap": {"maxSeconds": 301}}), False),
    ("tap maxEvents 501", obj("Settings", name="alloy", spec={"tap": {"maxEvents": 501}}), False),
    ("Targets max 20000", obj("Targets", spec=dict(targets, max=20000)), True),
    ("Targets max 20001", obj("Targets", spec=dict(targets, max=20001)), False),
    ("Targets source with both", obj("Targets", spec={"source": {"connection": "ipam", "hosts": {"selector": SEL}}}), False),
    ("Targets source with neither", obj("Targets", spec={"source": {"name": "x"}}), False),
    ("duration in microseconds", obj("Monitor", spec={"test": "t", "interval": "1µs", "selector": SEL}), True),
    ("duration without unit", obj("Monitor", spec={"test": "t", "interval": "10", "selector": SEL}), False),
    ("duration 0", obj("Monitor", spec={"test": "t", "interval": "0", "selector": SEL}), True),
    ("duration .5s", obj("Monitor", spec={"test": "t", "interval": ".5s", "selector": SEL}), True),
    ("duration 5.s", obj("Monitor", spec={"test": "t", "interval": "5.s", "selector": SEL}), True),
    ("duration .s", obj("Monitor", spec={"test": "t", "interval": ".s", "selector": SEL}), False),
]
for name, instance, valid in cases:
    if validator.is_valid(instance) != valid:
        failures.append("%s: expected %s" % (name, "valid" if valid else "invalid"))

known = {
    "pipelines/metrics.toml": {("spec", "inputs", "remote", "source")},
    "suites/nightly.toml": {("spec", "notify", 0, "on", 0)},
    "templates/nginx.toml": {("spec", "instances"), ("spec", "alerts")},
    "workloads/collector.toml": {("spec", "connector")},
}
fixtures = sys.argv[2]
seen = 0
for path in sorted(glob.glob(os.path.join(fixtures, "**", "*.toml"), recursive=True)):
    rel = os.path.relpath(path, fixtures)
    with open(path, "rb") as f:
        instance = tomllib.load(f)
    refused = {tuple(e.absolute_path) for e in validator.iter_errors(instance)}
    if refused != known.get(rel, set()):
        failures.append("%s: refused at %s" % (rel, sorted(refused)))
    seen += 1
if seen != 18:
    failures.append("%d fixture files" % seen)

for name, schema, instance, valid in json.load(open(sys.argv[3], encoding="utf-8")):
    Draft202012Validator.check_schema(schema)
    if Draft202012Validator(schema).is_valid(instance) != valid:
        failures.append("%s: expected %s" % (name, "valid" if valid else "invalid"))

print("\n".join(failures) if failures else "ok")
sys.exit(1 if failures else 0)
)py";

// The script collects failures from three sources before it reports: the table of objects, the
// fixture files and the component cases. Its plain asserts and the check_schema calls raise at
// once instead, so a broken document or component schema ends the run before the remaining checks.
TEST(SpecSchema, DecidesObjectsAsSpecifiedWithDebiansJsonschema) {
  testing::TempDir dir("td-spec-schema-");
  // The script pins the shape of this document: the order of its top-level keys, 18 entries in
  // allOf and 35 in $defs. Adding a definition or a condition means changing those counts as well.
  testing::spit(dir.path() / "doc.json", SPEC_SCHEMA_DOCUMENT);
  // For fixtures the script compares the set of refused paths for equality with its known table,
  // so a listed refusal that disappears fails just like a new one. Adding a fixture file also
  // means raising its count of 18.
  testing::spit(dir.path() / "check.py", CHECK_SCRIPT);

  // Gives the schema as JSON text, ready to be pasted unquoted into the table below, where Python
  // loads it as an object and not as a string.
  auto schema = [](const openapi::ObjectSchema& s) {
    return core::to_json_text(openapi::to_json(openapi::Schema(s)));
  };
  const std::string labels = schema(describe_labels_schema());
  const std::string pod = schema(td::api::agent::connector::report_pod_schema());
  const std::string route = schema(build_report_route_schema());
  // Each entry is name, schema, instance and expected verdict, the order in which the script
  // unpacks them. Commas between entries sit at the end of the literals and the last has none,
  // since JSON allows no trailing comma. The opening std::string makes each + a string
  // concatenation; two literals cannot be added. The cases fix that label values must be strings,
  // that a pod needs uid but not restarts, and that a route takes null for host and reason but
  // needs admitted.
  const std::string component_cases =
      std::string("[") + R"(["labels: empty", )" + labels + R"(, {}, true],)" +
      R"(["labels: text", )" + labels + R"(, {"a": "b"}, true],)" + R"(["labels: number", )" +
      labels + R"(, {"a": 1}, false],)" + R"(["labels: null", )" + labels +
      R"(, {"a": null}, false],)" + R"(["pod without restarts", )" + pod +
      R"(, {"name": "p", "uid": "u", "ready": true}, true],)" + R"(["pod without uid", )" + pod +
      R"(, {"name": "p", "ready": true}, false],)" + R"(["route not admitted", )" + route +
      R"(, {"name": "r", "host": null, "admitted": false, "reason": null}, true],)" +
      R"(["route without admitted", )" + route + R"(, {"name": "r"}, false])" + "]";
  testing::spit(dir.path() / "components.json", component_cases);

  // The arguments are positional: argv[1] is the document, argv[2] the fixture tree, argv[3] the
  // component cases. The interpreter is named by full path because the jsonschema package belongs
  // to the system's Python; another one found first on PATH might not have it.
  auto run =
      testing::run_program(dir.path(), "/usr/bin/python3",
                           {(dir.path() / "check.py").string(), (dir.path() / "doc.json").string(),
                            (source_root() / "td-spec" / "objects" / "testdata" / "tree").string(),
                            (dir.path() / "components.json").string()},
                           {});
  // Listed failures arrive on standard output with status 1, while an uncaught Python exception
  // leaves its traceback on standard error, so both are shown.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Checked besides the status because "ok" is printed only after all the checks have run; a
  // script that ended early with status 0 would not have written it.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// Compares text, because a validator treats objects with reordered members as equal and could not
// notice a change of order.
TEST(SpecSchema, ComponentSchemasHaveTheirMembersInOrder) {
  EXPECT_EQ(core::to_json_text(openapi::to_json(openapi::Schema(describe_labels_schema()))),
            R"({"type":"object","description":"Label key to value.",)"
            R"("propertyNames":{"type":"string"},"additionalProperties":{"type":"string"}})");
  auto route = openapi::to_json(openapi::Schema(build_report_route_schema()));
  // host and reason are absent from the list, so a report may leave them out altogether; in the
  // component cases above they are present but null.
  EXPECT_EQ(core::to_json_text(route.at("required")), R"(["name","admitted"])");
  // The description holds a real line break after "example", so rewrapping the text at its source
  // changes the value and fails here.
  EXPECT_EQ(route.at("properties").at("reason").at("description").as_string(),
            "The router's reason when not admitted, for example\n`HostAlreadyClaimed` while an "
            "older Route holds the host.");
}

}  // namespace
}  // namespace td::api::mgmt::spec
