/*
 * Turns one due slot of a scheduled Suite into a stored run with its cases, inside the caller's
 * transaction, which it never commits. Tests, hooks and environment are settled first, then
 * expanded into an ordered plan; each planned case gets its parameters and eligible runners, and
 * scripts and blobs follow once the whole plan holds. A problem in the spec or a lack of runners
 * logs a warning and returns an empty optional, giving up the whole slot, while a store failure is
 * returned as an error. The plan and the case rows share one index throughout.
 */
#include "td-controllers/suites/scheduled_run.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "td-api/agent/unreviewed.hpp"
#include "td-api/mgmt/suite_runs/eligibility.hpp"
#include "td-api/mgmt/suite_runs/plan.hpp"
#include "td-controllers/pass.hpp"
#include "td-core/hash.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/suite_runs.hpp"
#include "td-store/agents_list.hpp"
#include "td-store/audit.hpp"
#include "td-store/spec.hpp"
#include "td-store/suite_runs.hpp"

namespace td::controllers::suites {

namespace json = boost::json;
using api::mgmt::suite_runs::case_label;
using api::mgmt::suite_runs::PlannedCase;
using api::mgmt::suite_runs::tree_tests;
using api::mgmt::suite_runs::TreeTest;

namespace {

// Setup and teardown count too: 499 test cases with both hooks make 501 and are over the limit.
constexpr std::size_t MAX_CASES = 500;
// The row limit of the agent query; agents past it are not considered as runners.
constexpr std::int64_t MAX_AGENT_ROWS = 10000;
constexpr std::int32_t QUEUE_TIMEOUT_S = 600;

// The pointer leads into the map, so it holds only as long as the map lives and the entry stays in
// it.
const TreeTest* find_test(const std::map<std::string, TreeTest>& tests, std::string_view name) {
  auto found = tests.find(std::string(name));
  return found == tests.end() ? nullptr : &found->second;
}

// An empty list gives an empty string; "a" and "b" with the separator ", " give "a, b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// A desktop Test of reviewed code needs a trusted desktop when one of its
// Secrets may not reach unreviewed code (a missing Secret counts so).
std::optional<store::DesktopTrust> case_desktop_trust(const spec::Test& test,
                                                      const spec::SpecTree& tree,
                                                      const std::map<std::string, std::string>& secrets) {
  // Only desktop tests can ask for trust, whatever secrets the others use.
  if (!test.desktop) return std::nullopt;
  for (const auto& [alias, secret] : secrets) {
    const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Secret, secret);
    const auto* object = file ? std::get_if<spec::Secret>(&file->object.spec) : nullptr;
    if (object == nullptr || !object->allow_in_unreviewed) return store::DesktopTrust::trusted;
  }
  return std::nullopt;
}

// Loads the tenant's approved, unquarantined agents seen within the last 24 hours, without looking
// at what a case needs. That choice is made per case by filter_scheduled_runners, so one query
// serves the whole plan.
store::StoreResult<std::vector<ScheduledRunner>> load_runners(store::Tx& tx,
                                                              const core::Uuid& tenant) {
  store::AgentQuery query;
  query.where("h.tenant_id = {}", tenant);
  query.where(
      "a.kind = 'taldrin-agent' AND a.approved_at IS NOT NULL AND a.quarantined_at IS NULL\n"
      "  AND a.last_seen_at > now() - interval '24 hours'");
  // The operator gives SQL NULL when the key is absent but not when it holds a JSON null, so an
  // agent with the key present is left out whatever its value.
  query.where("a.facts->'paired_by' IS NULL");
  auto rows = store::list_agent_page_default_sort(tx, query, MAX_AGENT_ROWS);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ScheduledRunner> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    ScheduledRunner r;
    r.id = row.agent.id;
    r.labels = api::mgmt::suite_runs::labels_from_json(row.host_labels);
    // Asked before the facts are moved out of the agent below, since the call is handed the whole
    // agent.
    r.allows_untrusted_desktop = store::agent_allows_untrusted_desktop(row.agent);
    r.facts = std::move(row.agent.facts);
    out.push_back(std::move(r));
  }
  return out;
}

// A missing path or a value that is not a boolean counts as no browser; the error code overload
// keeps a missing path from throwing.
bool browser_available(const json::value& facts) {
  boost::system::error_code ec;
  const auto* v = facts.find_pointer("/browser/available", ec);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

// The conditions add up: a runner must match both selectors where they are set, and an unset one
// rules nobody out. The ids keep the order of the candidates.
std::vector<core::Uuid> filter_scheduled_runners(
    const std::vector<ScheduledRunner>& candidates, const std::optional<std::string>& desktop_app,
    const std::optional<core::Selector>& selector,
    const std::optional<core::Selector>& environment_selector, bool needs_trusted_desktop) {
  std::vector<core::Uuid> out;
  for (const auto& c : candidates) {
    if (selector && !core::selector_matches_labels(*selector, c.labels)) continue;
    if (environment_selector && !core::selector_matches_labels(*environment_selector, c.labels))
      continue;
    // A desktop case asks only for its app and a case without one only for a browser, so a desktop
    // runner needs no browser.
    if (desktop_app) {
      if (!api::mgmt::suite_runs::runner_runs_desktop_app(c.facts, *desktop_app)) continue;
    } else if (!browser_available(c.facts)) {
      continue;
    }
    // A runner that admits untrusted desktops is no use to a case that needs a trusted one; cases
    // without that need may use either kind.
    if (needs_trusted_desktop && c.allows_untrusted_desktop) continue;
    out.push_back(c.id);
  }
  return out;
}

// The suite and the tree are dereferenced without a check, so the caller must set both.
store::StoreResult<std::optional<core::Uuid>> create_scheduled_suite_run(
    store::Tx& tx, const core::Uuid& tenant, const ScheduledSlot& in) {
  const spec::Suite& suite = *in.suite;
  const spec::SpecTree& tree = *in.tree;
  const std::string tenant_text = tenant.to_string();
  const std::string suite_name(in.suite_name);
  // Puts the tenant and suite ahead of the given fields and returns an empty optional, which the
  // caller receives as success without a run.
  const auto skip = [&](std::string_view message, std::vector<log::Field> fields = {}) {
    fields.insert(fields.begin(), {{"tenant", tenant_text}, {"suite", suite_name}});
    controller_log().warn(message, std::move(fields));
    return std::optional<core::Uuid>{};
  };
  // Must outlive the plan and stay unchanged: the selected tests, the hooks and the planned cases
  // all point into this map.
  const auto tests = tree_tests(tree);

  // Tests.
  std::vector<spec::TestEntry> entries;
  for (const auto& [name, t] : tests) entries.push_back({name, &t.file->object.metadata.labels});
  std::vector<const TreeTest*> selected;
  // A name with no test in the tree is passed over; only an empty selection gives up the slot.
  for (const auto& name : spec::suite_run_test_names(suite, entries))
    if (const auto* t = find_test(tests, name)) selected.push_back(t);
  if (selected.empty()) return skip("scheduled suite matches no tests; skipping slot");

  // Hooks.
  const TreeTest* setup = nullptr;
  const TreeTest* teardown = nullptr;
  // The tuples hold addresses, so one body reads either hook name and writes its result to the
  // matching variable above.
  for (auto [phase, name, hook] : {std::tuple{"setup", &suite.setup, &setup},
                                   std::tuple{"teardown", &suite.teardown, &teardown}}) {
    // A hook the Suite does not name stays null, which later steps read as no hook.
    if (!*name) continue;
    *hook = find_test(tests, **name);
    if (*hook == nullptr)
      return skip("scheduled suite hook test missing; skipping slot",
                  {{"phase", phase}, {"test", **name}});
  }

  // The Environment.
  const spec::Environment* environment = nullptr;
  if (suite.environment) {
    const auto* file =
        spec::find_spec_object_body(tree, core::SpecKind::Environment, *suite.environment);
    environment = file ? std::get_if<spec::Environment>(&file->object.spec) : nullptr;
    if (environment == nullptr)
      return skip("scheduled suite environment missing; skipping slot",
                  {{"environment", *suite.environment}});
    // A hook that cannot run in the environment gives up the slot, whereas an ordinary test in the
    // same position is just left out below.
    for (auto [phase, hook] : {std::pair{"setup", setup}, std::pair{"teardown", teardown}}) {
      if (hook == nullptr || spec::test_allows_environment(*hook->test, *suite.environment)) continue;
      return skip("scheduled suite hook leaves out environment; skipping slot",
                  {{"phase", phase}, {"test", hook->name}, {"environment", *suite.environment}});
    }
  }
  std::vector<const TreeTest*> kept;
  json::array excluded;
  // Tests left out are kept with a reason that is stored on the run. A test limited to "qa" and
  // "staging" in a Suite for "prod" gives "its environments (qa, staging) leave out environment
  // prod".
  for (const auto* t : selected) {
    if (suite.environment && !spec::test_allows_environment(*t->test, *suite.environment)) {
      json::object e;
      e["test"] = t->name;
      e["reason"] = fmt::format("its environments ({}) leave out environment {}",
                                joined(t->test->environments, ", "), *suite.environment);
      excluded.push_back(std::move(e));
      continue;
    }
    kept.push_back(t);
  }
  if (kept.empty())
    return skip("every test in scheduled suite leaves out its environment; skipping slot");

  auto runners = load_runners(tx, tenant);
  if (!runners) return std::unexpected(std::move(runners.error()));

  // The plan.
  std::vector<PlannedCase> planned;
  // The order of the plan becomes each case's seq, so setup must be added first and teardown last.
  // Hooks are planned once, with no variant and never quarantined.
  if (setup) planned.push_back({"setup", setup, std::nullopt, {}, false});
  for (const auto* t : kept) {
    const bool quarantined = spec::suite_quarantines_test(suite, t->name);
    // One test can yield several cases. With both hooks and two tests of three variants each, the
    // plan has 8 entries: setup at 0, the cases at 1 to 6, teardown at 7.
    for (auto& variant :
         spec::suite_test_runs(*t->test, suite.matrix, suite.matrix_exclude, suite.cases, {}))
      planned.push_back(
          {"case", t, std::move(variant.variant), std::move(variant.params), quarantined});
  }
  if (teardown) planned.push_back({"teardown", teardown, std::nullopt, {}, false});

  std::optional<core::Selector> environment_selector =
      environment ? environment->selector : std::nullopt;
  std::vector<store::NewSuiteCase> cases;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& c = planned[i];
    // Suite parameters go in first and variant values overwrite them: "lang" set to "en" by the
    // Suite and "de" by the variant resolves with "de".
    json::object given = suite.params;
    for (const auto& v : c.variant_values) given[v.key()] = v.value();
    auto resolved = spec::resolve_test_run_params(*c.test->test, environment, given, {});
    if (!resolved) {
      std::vector<std::string> texts;
      for (const auto& d : resolved.error()) texts.push_back(d.message);
      return skip("scheduled suite test failed param resolution; skipping slot",
                  {{"test", c.test->name}, {"ds", joined(texts, "; ")}});
    }
    const auto trust = case_desktop_trust(*c.test->test, tree, resolved->secrets);
    // The Suite's selector replaces the test's own and is not combined with it. The environment's
    // selector applies on top of whichever is used.
    const std::optional<core::Selector>& selector =
        suite.selector ? suite.selector : c.test->test->selector;
    std::optional<std::string> desktop_app;
    if (resolved->desktop) desktop_app = resolved->desktop->app;
    auto eligible = filter_scheduled_runners(*runners, desktop_app, selector, environment_selector,
                                             trust.has_value());
    // One case without a runner gives up the whole slot, so a run is not created with a case
    // nobody could take.
    if (eligible.empty())
      return skip("scheduled suite test has no eligible runner seen within 24 hours; skipping slot",
                  {{"test", c.test->name}});
    store::NewSuiteCase row;
    // Secrets are stored by reference, not by value: alias "token" for the secret "ci" becomes
    // {"token": {"secretRef": "ci"}}. An alias equal to a parameter name replaces that parameter.
    json::object frozen = resolved->params;
    for (const auto& [alias, secret] : resolved->secrets) {
      json::object ref;
      ref["secretRef"] = secret;
      frozen[alias] = std::move(ref);
    }
    row.params = std::move(frozen);
    row.eligible = std::move(eligible);
    row.test_name = c.test->name;
    row.test_path = c.test->file->path;
    row.desktop = c.test->test->desktop.has_value();
    row.desktop_trust = trust;
    row.seq = static_cast<std::int32_t>(i);
    row.variant = c.variant;
    row.quarantined = c.quarantined;
    row.phase = c.phase;
    cases.push_back(std::move(row));
  }
  // Checked before the loop below, so an oversized Suite costs no linking and writes no blobs.
  if (cases.size() > MAX_CASES)
    return skip("scheduled suite exceeds max cases; skipping slot",
                {{"cases", static_cast<std::uint64_t>(cases.size())}});

  // A second pass, run only when every case has its parameters and a runner. It relies on cases[i]
  // belonging to planned[i], so neither list may be reordered or filtered in between.
  for (std::size_t i = 0; i < planned.size(); ++i) {
    const auto& c = planned[i];
    auto linked = spec::link_test_script(tree, *c.test->test);
    if (!linked)
      return skip("scheduled suite test failed module bundling; skipping slot",
                  {{"test", c.test->name}});
    // The hash covers the linked script, while the blob stored next holds the canonical form of
    // the test's own file.
    const auto script = core::sha256(linked->script);
    cases[i].script_hash = store::Bytes(script.begin(), script.end());
    auto blob = store::insert_spec_blob(tx, tenant, c.test->file->canonical);
    if (!blob) return std::unexpected(std::move(blob.error()));
    cases[i].test_blob = store::Bytes(blob->begin(), blob->end());
  }

  store::NewSuiteRun run;
  run.id = core::Uuid::v7();
  run.tenant_id = tenant;
  run.suite_name = suite_name;
  run.source = "revision";
  run.revision_id = in.revision;
  run.trigger = store::SuiteRunTrigger::schedule;
  run.idempotency_key = std::string(in.idempotency_key);
  // The request hash comes from the idempotency key alone, not from the content of the plan.
  const auto key_hash = core::sha256(in.idempotency_key);
  run.request_hash = store::Bytes(key_hash.begin(), key_hash.end());
  run.queue_timeout_s = QUEUE_TIMEOUT_S;
  run.environment = suite.environment;
  // Retries are capped at 2: a Suite asking for 5 gets 2, one asking for 1 keeps 1.
  run.retries = static_cast<std::int16_t>(std::min<std::uint32_t>(suite.retries, 2));
  // An unset limit stays unset on the run. Zero is stored as 1, and values too large for the
  // signed column type are cut to its maximum before the cast.
  if (suite.max_parallel)
    run.max_parallel = *suite.max_parallel == 0
                           ? 1
                           : static_cast<std::int32_t>(
                                 std::min<std::uint32_t>(*suite.max_parallel, INT32_MAX));
  run.fail_fast = suite.fail_fast;
  run.excluded = std::move(excluded);
  auto inserted = store::insert_suite_run(tx, tenant, run, cases);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // No row was inserted, which is not an error: the slot ends without a run, a warning or an audit
  // event.
  if (!*inserted) return std::optional<core::Uuid>{};

  json::object details;
  details["suite"] = suite_name;
  details["trigger"] = "schedule";
  details["slot"] = core::format_rfc3339(in.slot);
  details["source"] = "revision";
  details["revision"] = in.revision;
  details["environment"] =
      suite.environment ? json::value(*suite.environment) : json::value(nullptr);
  json::array labels;
  // The labels cover the whole plan, hooks included, in seq order.
  for (const auto& c : planned) labels.emplace_back(case_label(c));
  details["tests"] = std::move(labels);
  // The event shows the Suite's settings as written, before the limits applied to the run: 5
  // retries appear as 5 here.
  details["retries"] = suite.retries;
  details["max_parallel"] =
      suite.max_parallel ? json::value(*suite.max_parallel) : json::value(nullptr);
  details["fail_fast"] = suite.fail_fast;
  auto event = api::agent::build_system_audit_event("suite.run", "suite_run", run.id.to_string(),
                                                    std::move(details));
  // Written in the same transaction as the run, so neither can be committed without the other.
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return std::unexpected(std::move(appended.error()));
  return std::optional<core::Uuid>{run.id};
}

}  // namespace td::controllers::suites
