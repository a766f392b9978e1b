/*
 * Checks Monitors, Environments, Tests and Suites against the objects they name and reports broken
 * references and unfit values on the file that holds them. Monitors and Suites share the lookup of
 * their environment and the renaming of run parameter codes. For a Suite the order matters:
 * check_suite_references collects the selected tests, hooks and environment into SuiteReferences,
 * and the two parameter checks read that and are skipped when the named environment is missing.
 * The collected pointers lead into the tree, which has to outlive them.
 */
#include "td-spec/file/tree_rules_tests.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/text.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/js_module/scan.hpp"
#include "td-spec/objects/selection.hpp"
#include "td-spec/objects/suite_runs.hpp"
#include "td-spec/objects/values.hpp"

namespace td::spec {

namespace {

using core::debug_quote;
using core::SpecKind;

constexpr std::string_view kDesktopOsMessage =
    "desktop tests run on Windows; select os = \"windows\" so other runners do not report errors";

// Null stands both for a missing object and for one whose spec is of another type, so callers have
// a single case to handle.
template <class Spec>
const Spec* find_spec(const SpecTree& tree, SpecKind kind, std::string_view name) {
  const SpecObjectFile* found = find_spec_object_body(tree, kind, name);
  return found == nullptr ? nullptr : std::get_if<Spec>(&found->object.spec);
}

bool exists(const TreeRuleContext& context, SpecKind kind, std::string_view name) {
  return find_spec_object_body(context.tree, kind, name) != nullptr;
}

// Whether an object of `kind` has a name the star pattern matches. A
// pattern without a star names one object, found through the index.
bool pattern_matches_any(const TreeRuleContext& context, SpecKind kind, std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) return exists(context, kind, pattern);
  // In a tree with no object of the kind this is false for every pattern, even "*".
  return std::ranges::any_of(context.objects_of(kind), [&](const SpecObjectFile* object) {
    return match_star_pattern(pattern, object->object.metadata.name);
  });
}

// The Secret named by a value { secretRef = "<Secret>" } (its only entry).
std::optional<std::string_view> secret_ref_value(const boost::json::value& value) {
  const auto* table = value.if_object();
  // A table with a second entry beside secretRef is no reference and is treated as a plain value.
  // The view returned below borrows its text from the JSON value.
  if (table == nullptr || table->size() != 1) return std::nullopt;
  const auto* ref = table->if_contains("secretRef");
  if (ref == nullptr || !ref->is_string()) return std::nullopt;
  return std::string_view(ref->get_string());
}

// Gives the last part of the new code, or an empty view for a code that is to stay as it is. The
// caller puts the kind in front, so param.type becomes monitor.param_type or suite.param_type.
std::string_view rewritten_reason(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRewrites = {{
      {"param.type", "param_type"},
      {"param.missing", "param_missing"},
      {"param.browser", "browser"},
      {"param.desktop", "desktop"},
      {"param.start_url", "start_url"},
      {"param.not_settable", "param_not_settable"},
  }};
  for (const auto& [from, to] : kRewrites) {
    if (code == from) return to;
  }
  return {};
}

// Longer than a monitored run may take (60 s).
bool exceeds_monitor_limit(const core::Duration& duration) {
  // Exactly 60 s passes, and 60 s plus one nanosecond does not, hence the second comparison.
  return duration.seconds > 60 || (duration.seconds == 60 && duration.nanos > 0);
}

// A name a suite may set for the test: neither a secret of it nor a
// parameter its target uses.
struct SuiteTestInfo {
  // Borrowed from the SuiteReferences under check, so this record must not outlive them.
  std::string_view name;
  // Has to be set before settable or declaration is called; both dereference it unchecked.
  const Test* test = nullptr;
  std::set<std::string> target_fields;

  // A key the test does not know counts as settable, and classify_key sorts it out later. For a
  // test with the parameters host and port whose target uses host, port is settable and host is
  // not.
  bool settable(const std::string& key) const {
    if (test->secrets.contains(key)) return false;
    return !(test->params.contains(key) && target_fields.contains(key));
  }
  const Param* declaration(const std::string& key) const {
    auto it = test->params.find(key);
    return it == test->params.end() ? nullptr : &it->second;
  }
};

// The value check of matrix and case values against one declaration.
std::optional<std::string> param_value_error(const Param& param, const boost::json::value& value) {
  auto fit = check_param_value(param, value);
  if (fit) return std::nullopt;
  return std::move(fit.error().message);
}

// Rules a and b of a matrix or case key: the first test for which the key
// is not settable, then the tests that declare it. Empty `declaring`
// with a true result means "no test declares it".
enum class KeyUse { not_settable, undeclared, declared };
// Two passes are needed because one test that refuses the key rules it out for the whole suite,
// whatever the others declare. If host is a plain parameter of one test and a secret of another,
// the result is not_settable in either order of the tests. With no tests at all it is undeclared.
KeyUse classify_key(const std::vector<SuiteTestInfo>& tests, const std::string& key,
                    std::vector<std::pair<const SuiteTestInfo*, const Param*>>& declaring) {
  // The caller reuses this vector from key to key, so it is emptied before any return.
  declaring.clear();
  for (const auto& info : tests) {
    if (!info.settable(key)) return KeyUse::not_settable;
  }
  for (const auto& info : tests) {
    if (const Param* param = info.declaration(key)) declaring.emplace_back(&info, param);
  }
  return declaring.empty() ? KeyUse::undeclared : KeyUse::declared;
}

}  // namespace

// ---------------------------------------------------------------------------
// Environments named by monitors and suites, and run parameter codes.

NamedEnvironment resolve_named_environment(TreeRuleContext& context,
                                           const std::optional<std::string>& name,
                                           std::string_view kind_word, std::string_view file) {
  // Naming no environment is allowed: the default result comes back without a finding.
  if (!name) return {};
  if (const auto* environment =
          find_spec<Environment>(context.tree, SpecKind::Environment, *name)) {
    return {NamedEnvironment::State::found, environment};
  }
  // kind_word is the front of the code, giving for example monitor.unknown_environment.
  context.emit(file, fmt::format("{}.unknown_environment", kind_word),
               fmt::format("environment {} does not exist", debug_quote(*name)),
               "spec.environment");
  return {NamedEnvironment::State::missing, nullptr};
}

void rewrite_run_param_codes(TreeRuleContext& context, Diagnostics diagnostics,
                             std::string_view kind_word, std::string_view file) {
  for (auto& d : diagnostics) {
    // Codes outside the table pass through unchanged but still get the file below.
    if (auto reason = rewritten_reason(d.code); !reason.empty())
      d.code = fmt::format("{}.{}", kind_word, reason);
    // These are finished diagnostics already, so they go straight to the output instead of through
    // emit.
    context.out.push_back(diagnostic_with_file(std::move(d), file));
  }
}

// ---------------------------------------------------------------------------
// Monitors.

void check_monitor_tree_rules(TreeRuleContext& context, const SpecObjectFile& file) {
  const auto* monitor = std::get_if<Monitor>(&file.object.spec);
  if (monitor == nullptr) return;
  const std::string_view path = file.path;

  const Test* test = find_spec<Test>(context.tree, SpecKind::Test, monitor->test);
  if (test == nullptr) {
    context.emit(path, "monitor.unknown_test",
                 fmt::format("test {} does not exist", debug_quote(monitor->test)), "spec.test");
    // Each rule below reads the test, so nothing more can be checked without it.
    return;
  }

  // The test's timeout counts only when the monitor sets none. A test timeout of 90 seconds is
  // reported and one of 60 seconds is not; a text that does not parse is passed over here.
  if (!monitor->timeout) {
    auto timeout = core::parse_duration(test->timeout);
    if (timeout && exceeds_monitor_limit(*timeout)) {
      context.emit(
          path, "monitor.timeout",
          fmt::format(
              "test {} has a timeout of {}; a monitored run takes at most 60s, so set timeout",
              debug_quote(monitor->test), test->timeout),
          "spec.timeout");
    }
  }

  // Only the monitor's selector is looked at; an os in the test's own selector does not satisfy
  // this rule.
  if (test->desktop && !selector_mentions_os(monitor->selector)) {
    context.emit(path, "monitor.desktop_os", std::string(kDesktopOsMessage), "spec.selector");
  }

  const NamedEnvironment environment =
      resolve_named_environment(context, monitor->environment, "monitor", path);
  // Without the environment's values, parameters it would have supplied could be reported as
  // missing, so the checks end here.
  if (environment.state == NamedEnvironment::State::missing) return;

  // Not being allowed does not end the checks: the parameters are still resolved against this
  // environment.
  if (monitor->environment && !test_allows_environment(*test, *monitor->environment)) {
    context.emit(path, "monitor.environment_not_allowed",
                 fmt::format("test {} does not run with environment {} (its environments)",
                             debug_quote(monitor->test), debug_quote(*monitor->environment)),
                 "spec.environment");
  }

  const std::set<std::string> target_fields = test_target_param_fields(*test);
  for (const auto& entry : monitor->params) {
    const std::string name(entry.key());
    // A parameter used by the target gets the same finding as an unknown name. If the test has
    // host and user and its target uses host, a monitor may set user only.
    if (!test->params.contains(name) || target_fields.contains(name)) {
      context.emit(path, "monitor.unknown_param",
                   fmt::format("{} is not a plain parameter of test {} outside its target", name,
                               debug_quote(monitor->test)),
                   fmt::format("spec.params.{}", name));
    }
  }

  // This comes after the name checks and covers the values: the monitor's own together with those
  // of the environment, which may be null when none is named. The last argument is empty because
  // validation has no run request.
  auto resolved = resolve_test_run_params(*test, environment.environment, monitor->params, {});
  if (!resolved) rewrite_run_param_codes(context, std::move(resolved.error()), "monitor", path);
}

// ---------------------------------------------------------------------------
// Environments.

void check_environment_tree_rules(TreeRuleContext& context, const SpecObjectFile& file) {
  const auto* environment = std::get_if<Environment>(&file.object.spec);
  if (environment == nullptr) return;
  const std::string_view path = file.path;
  const auto& tests = context.objects_of(SpecKind::Test);

  // An environment does not say which tests use it, so each value is held against every Test of
  // the tree. A value that fits one test and not another gives a finding for the second only.
  for (const auto& [name, value] : environment->values) {
    const std::string key_path = fmt::format("spec.values.{}", name);
    const auto secret = secret_ref_value(value);
    // An unknown Secret does not end the checks of this value; whether a reference is fitting at
    // all is still judged per test.
    if (secret && !exists(context, SpecKind::Secret, *secret)) {
      context.emit(path, "spec.unknown_secret",
                   unknown_secret_message(*secret), key_path);
    }
    // Set as soon as a test declares the name, even if the value does not fit, so a value is
    // reported as unfit or as unused but never as both.
    bool used = false;
    for (const SpecObjectFile* object : tests) {
      const auto* test = std::get_if<Test>(&object->object.spec);
      if (test == nullptr) continue;
      std::optional<std::string> reason;
      // Parameters are looked up before secrets, so a name a test has as both is judged as a
      // parameter.
      if (auto param = test->params.find(name); param != test->params.end()) {
        used = true;
        // A reference is refused for a parameter of any type, so its table is not checked against
        // the declaration.
        if (secret) {
          reason = "a parameter, not a secret";
        } else {
          reason = param_value_error(param->second, value);
        }
      } else if (test->secrets.contains(name)) {
        used = true;
        if (!secret) reason = "a secret, so its value is { secretRef = \"<Secret>\" }";
      }
      if (reason) {
        context.emit(path, "environment.param_type",
                     fmt::format("{} of test {}: {}", name,
                                 debug_quote(object->object.metadata.name), *reason),
                     key_path);
      }
    }
    // In a tree without Tests, each value ends up here.
    if (!used) {
      context.emit(path, "environment.unused_value",
                   fmt::format("no test has a parameter or secret {}", name), key_path);
    }
  }
}

// ---------------------------------------------------------------------------
// Tests.

void check_test_references(TreeRuleContext& context, const SpecObjectFile& file) {
  const auto* test = std::get_if<Test>(&file.object.spec);
  if (test == nullptr) return;
  const std::string_view path = file.path;

  for (const auto& [name, secret] : test->secrets) {
    // A secret without a reference names nothing that could be looked up.
    if (secret.secret_ref && !exists(context, SpecKind::Secret, *secret.secret_ref)) {
      context.emit(path, "spec.unknown_secret",
                   unknown_secret_message(*secret.secret_ref),
                   fmt::format("spec.secrets.{}", name));
    }
  }

  for (const auto& pattern : test->environments) {
    if (!pattern_matches_any(context, SpecKind::Environment, pattern)) {
      context.emit(path, "test.unknown_environment",
                   fmt::format("{} matches no environment", debug_quote(pattern)),
                   "spec.environments");
    }
  }

  // Applies only when the test has a selector; a desktop test without one gives no finding here.
  if (test->desktop && test->selector && !selector_mentions_os(*test->selector)) {
    context.emit(path, "test.desktop_os", std::string(kDesktopOsMessage), "spec.selector");
  }

  // The list in the spec and the import statements of the script are checked separately. A module
  // missing from the tree and named in both gives one finding at spec.imports and another at
  // spec.script.
  for (const auto& module : test->imports) {
    if (!exists(context, SpecKind::TestModule, module)) {
      context.emit(path, "test.missing_module",
                   fmt::format("test module {} does not exist", debug_quote(module)),
                   "spec.imports");
    }
  }

  // A script that does not scan is reported with the module diagnostics.
  const auto& scan = context.test_script_scan(file, *test);
  if (!scan) return;
  // Each statement is reported with its own line, so two imports of the same missing module give
  // two findings.
  for (const auto& statement : scan->imports) {
    if (!exists(context, SpecKind::TestModule, statement.specifier)) {
      context.emit(path, "test.missing_module",
                   fmt::format("test module {} does not exist", debug_quote(statement.specifier)),
                   "spec.script", statement.line);
    }
  }
}

// ---------------------------------------------------------------------------
// Suites.

void check_suite_test_patterns(TreeRuleContext& context, const SpecObjectFile& file) {
  const auto* suite = std::get_if<Suite>(&file.object.spec);
  if (suite == nullptr) return;
  // Asks only whether each pattern matches some Test. Which tests the suite selects is worked out
  // separately in check_suite_references.
  for (const auto& pattern : suite->tests) {
    if (!pattern_matches_any(context, SpecKind::Test, pattern)) {
      context.emit(file.path, "suite.unknown_test",
                   fmt::format("{} matches no test", debug_quote(pattern)), "spec.tests");
    }
  }
}

// Reports unknown references and at the same time collects what the later suite rules work on. An
// unknown hook, Secret or quarantine pattern is reported without stopping them; an unknown
// environment stops them through go_on.
SuiteReferences check_suite_references(TreeRuleContext& context, const SpecObjectFile& file) {
  SuiteReferences references;
  const auto* suite = std::get_if<Suite>(&file.object.spec);
  if (suite == nullptr) return references;
  const std::string_view path = file.path;

  // The test selection, shared with the later suite rules.
  const auto& test_objects = context.objects_of(SpecKind::Test);
  std::vector<TestEntry> entries;
  entries.reserve(test_objects.size());
  for (const SpecObjectFile* object : test_objects) {
    // The entry points at the labels inside the tree's object instead of copying them.
    entries.push_back(TestEntry{object->object.metadata.name, &object->object.metadata.labels});
  }
  const std::vector<std::string> names = suite_test_names(entries, *suite);
  for (const auto& name : names) {
    const SpecObjectFile* found = find_spec_object_body(context.tree, SpecKind::Test, name);
    // Names that lead to no Test are passed over, so selected never holds a null test; the later
    // rules dereference without checking.
    if (found == nullptr) continue;
    if (const auto* test = std::get_if<Test>(&found->object.spec)) {
      references.selected.push_back(SuiteTest{found->object.metadata.name, test});
    }
  }

  if (suite->test_selector && references.selected.empty()) {
    context.emit(path, "suite.test_selector", "testSelector matches no test", "spec.testSelector");
  }

  // kind serves the code, the text and the path alike: an unknown setup test becomes
  // suite.unknown_setup at spec.setup. Only hooks that exist are collected.
  auto hook = [&](const std::optional<std::string>& name, std::string_view kind) {
    if (!name) return;
    if (const Test* test = find_spec<Test>(context.tree, SpecKind::Test, *name)) {
      references.hooks.push_back(SuiteHookTest{kind, *name, test});
      return;
    }
    context.emit(path, fmt::format("suite.unknown_{}", kind),
                 fmt::format("{} test {} does not exist", kind, debug_quote(*name)),
                 fmt::format("spec.{}", kind));
  };
  hook(suite->setup, "setup");
  hook(suite->teardown, "teardown");

  // A pattern has to match some Test of the tree, not necessarily one the suite selects.
  for (const auto& pattern : suite->quarantine) {
    if (!pattern_matches_any(context, SpecKind::Test, pattern)) {
      context.emit(path, "suite.unknown_quarantine",
                   fmt::format("{} matches no test", debug_quote(pattern)), "spec.quarantine");
    }
  }

  // The path counts from 0, so the second entry is spec.notify.1.secretRef.
  for (std::size_t i = 0; i < suite->notify.size(); ++i) {
    const auto& secret = suite->notify[i].secret_ref;
    if (secret && !exists(context, SpecKind::Secret, *secret)) {
      context.emit(path, "spec.unknown_secret",
                   unknown_secret_message(*secret),
                   fmt::format("spec.notify.{}.secretRef", i));
    }
  }

  const NamedEnvironment environment =
      resolve_named_environment(context, suite->environment, "suite", path);
  references.go_on = environment.state != NamedEnvironment::State::missing;
  references.environment = environment.environment;
  return references;
}

// Holds the suite's params, matrix and cases against the tests that declare them. A key in params
// may belong to a selected test or to a hook, while matrix and case keys are judged by the
// selected tests alone.
void check_suite_parameters(TreeRuleContext& context, const SpecObjectFile& file,
                            const SuiteReferences& references) {
  const auto* suite = std::get_if<Suite>(&file.object.spec);
  if (suite == nullptr) return;
  const std::string_view path = file.path;

  // The target fields are worked out once per test, since each matrix and case key asks for them.
  std::vector<SuiteTestInfo> selected;
  selected.reserve(references.selected.size());
  for (const auto& t : references.selected)
    selected.push_back({t.name, t.test, test_target_param_fields(*t.test)});

  for (const auto& entry : suite->params) {
    const std::string key(entry.key());
    // Only the name is judged here. Unlike in the matrix, a parameter that a target uses is
    // accepted, and the value is not looked at.
    auto declares = [&](const Test* test) { return test->params.contains(key); };
    const bool known = std::ranges::any_of(references.selected,
                                           [&](const SuiteTest& t) { return declares(t.test); }) ||
                       std::ranges::any_of(references.hooks, [&](const SuiteHookTest& t) {
                         return declares(t.test);
                       });
    if (!known) {
      context.emit(path, "suite.unknown_param",
                   fmt::format("no test of the suite has a parameter {}", key),
                   fmt::format("spec.params.{}", key));
    }
  }

  // Shared by both loops below. Its pointers lead into selected, which must not change from here
  // on.
  std::vector<std::pair<const SuiteTestInfo*, const Param*>> declaring;
  for (const auto& [key, values] : suite->matrix) {
    const std::string key_path = fmt::format("spec.matrix.{}", key);
    // In the first two cases continue moves on to the next key; only break reaches the value
    // checks after the switch.
    switch (classify_key(selected, key, declaring)) {
      case KeyUse::not_settable:
        context.emit(path, "suite.matrix_param_not_settable",
                     fmt::format("matrix key {} is a secret or part of a test target", key),
                     key_path);
        continue;
      case KeyUse::undeclared:
        context.emit(path, "suite.matrix_unknown_param",
                     fmt::format("no test of the suite has a plain parameter {}", key), key_path);
        continue;
      case KeyUse::declared: break;
    }
    // Checks each value against each declaring test: three values and two tests make six checks,
    // and every misfit is a finding of its own at the same path.
    for (const auto& [info, param] : declaring) {
      for (const auto& value : values) {
        if (auto error = param_value_error(*param, value)) {
          context.emit(
              path, "suite.matrix_param_type",
              fmt::format("matrix.{} for test {}: {}", key, debug_quote(info->name), *error),
              key_path);
        }
      }
    }
  }

  for (std::size_t index = 0; index < suite->cases.size(); ++index) {
    const auto& row = suite->cases[index];
    // Rows follow the matrix rules, but the finding also names the row: port in the first row is
    // at spec.cases.0.params.port.
    for (const auto& [key, value] : row.params) {
      const std::string key_path = fmt::format("spec.cases.{}.params.{}", index, key);
      switch (classify_key(selected, key, declaring)) {
        case KeyUse::not_settable:
          context.emit(path, "suite.cases_param_not_settable",
                       fmt::format("cases.{} ({}): key {} is a secret or part of a test target",
                                   index, row.name, key),
                       key_path);
          continue;
        case KeyUse::undeclared:
          context.emit(path, "suite.cases_unknown_param",
                       fmt::format("cases.{} ({}): no test of the suite has a plain parameter {}",
                                   index, row.name, key),
                       key_path);
          continue;
        case KeyUse::declared: break;
      }
      // A row holds one value per key, so only the declaring tests are looped over.
      for (const auto& [info, param] : declaring) {
        if (auto error = param_value_error(*param, value)) {
          context.emit(path, "suite.cases_param_type",
                       fmt::format("cases.{} ({}).{} for test {}: {}", index, row.name, key,
                                   debug_quote(info->name), *error),
                       key_path);
        }
      }
    }
  }
}

// Resolves the parameters of each run the suite would make, which catches what the checks by key
// cannot, such as a parameter that no source supplies.
void check_suite_run_parameters(TreeRuleContext& context, const SpecObjectFile& file,
                                const SuiteReferences& references) {
  const auto* suite = std::get_if<Suite>(&file.object.spec);
  // Needs an environment that is both named and found, as its values take part in resolving. A
  // suite without one passes unchecked.
  if (suite == nullptr || !suite->environment || references.environment == nullptr) return;
  const std::string_view path = file.path;
  const std::string& environment_name = *suite->environment;
  const boost::json::object no_request;

  for (const auto& [name, test] : references.selected) {
    // A selected test that does not allow the environment is skipped without a finding, whereas a
    // hook in the same position is reported below.
    if (!test_allows_environment(*test, environment_name)) continue;
    for (const auto& run :
         suite_test_runs(*test, suite->matrix, suite->matrix_exclude, suite->cases, no_request)) {
      // Each run starts from a fresh copy of the suite's params, so nothing carries over from the
      // run before. The run's own values go on top and win: with port 80 in params and 8080 in the
      // run, the test gets 8080.
      boost::json::object values = suite->params;
      for (const auto& entry : run.params) values[entry.key()] = entry.value();
      auto resolved = resolve_test_run_params(*test, references.environment, values, no_request);
      if (resolved) continue;
      const std::string label = format_suite_case_label(
          name, run.variant ? std::optional<std::string_view>(*run.variant) : std::nullopt);
      // The texts are first reworded to name the run by its label, then the codes are put under
      // suite and the findings added to the output.
      rewrite_run_param_codes(context,
                              reword_test_run_diagnostics(std::move(resolved.error()), path, label),
                              "suite", path);
    }
  }

  for (const auto& [kind, name, test] : references.hooks) {
    if (!test_allows_environment(*test, environment_name)) {
      context.emit(path, "suite.environment_not_allowed",
                   fmt::format("{} test {} does not run with environment {} (its environments)",
                               kind, debug_quote(name), debug_quote(environment_name)),
                   fmt::format("spec.{}", kind));
      // Its parameters are not resolved, since the hook does not run with this environment.
      continue;
    }
    // Hooks get only the suite's params; matrix and case values belong to the runs of the selected
    // tests.
    auto resolved =
        resolve_test_run_params(*test, references.environment, suite->params, no_request);
    if (!resolved) {
      rewrite_run_param_codes(
          context, reword_test_run_diagnostics(std::move(resolved.error()), path, kind, name),
          "suite", path);
    }
  }
}

// The patterns come first and report even when the environment is missing. The references have to
// be collected before the two parameter checks, which take everything about the selection from
// them.
void check_suite_tree_rules(TreeRuleContext& context, const SpecObjectFile& file) {
  check_suite_test_patterns(context, file);
  const SuiteReferences references = check_suite_references(context, file);
  if (!references.go_on) return;
  check_suite_parameters(context, file, references);
  check_suite_run_parameters(context, file, references);
}

}  // namespace td::spec
