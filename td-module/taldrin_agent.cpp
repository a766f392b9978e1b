/*
 * Turns the spec tree and one host's labels into the JSON text that the host agent runs from.
 * host_monitors picks the monitors, resolve_monitor_run settles environment and parameters for
 * each, and render_host_agent_artifact links the scripts, builds the entries and adds the section
 * from build_usage_section. The secret listings go through the same selection and resolution, so
 * they name the secrets that rendering writes. estimate_monitor_load works the other way and reads
 * a finished artifact. Nothing is cached between calls, and the tree must outlive the pointers
 * handed out.
 */
#include "td-module/taldrin_agent.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "td-core/duration.hpp"
#include "td-core/hash.hpp"
#include "td-core/json.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/js_module/link.hpp"
#include "td-spec/objects/selection.hpp"

namespace td::module {

namespace json = boost::json;

namespace {

// Null when the object is of another kind, which lets loops over the tree use it as a filter.
template <class T>
const T* spec_of(const spec::SpecObjectFile& file) {
  return std::get_if<T>(&file.object.spec);
}

// Two variants have to match: the object must hold a SettingsSpec, and that in turn must hold
// TestSettings. Otherwise the result is null and the caller goes on without metric labels.
const spec::TestSettings* tests_settings(const spec::SpecTree& tree) {
  const auto* file = spec::find_spec_object_body(tree, core::SpecKind::Settings, "tests");
  if (file == nullptr) return nullptr;
  const auto* settings = spec_of<spec::SettingsSpec>(*file);
  return settings != nullptr ? std::get_if<spec::TestSettings>(settings) : nullptr;
}

core::Diagnostic spec_error(std::string code, std::string message) {
  return core::make_diagnostic(core::Level::spec, core::Severity::error, std::move(code),
                               std::move(message));
}

json::array text_array(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

std::string_view evidence_text(spec::EvidenceMode mode) { return core::enum_text(mode); }

// Zero is returned for a missing, non-string or unreadable value as well as for a real zero, so
// `parsed` is what tells them apart. "1500ms" gives 1.5.
double duration_seconds(const json::value* value, bool& parsed) {
  parsed = false;
  if (value == nullptr || !value->is_string()) return 0;
  auto d = core::parse_duration(value->get_string());
  if (!d) return 0;
  parsed = true;
  return static_cast<double>(d->seconds) + static_cast<double>(d->nanos) / 1e9;
}

}  // namespace

// Optional settings get a key only when they are set, while startUrl and allowHosts are written
// even when empty.
json::object browser_json(const spec::Browser& b) {
  json::object o;
  o["startUrl"] = b.start_url;
  o["allowHosts"] = text_array(b.allow_hosts);
  if (b.viewport) {
    json::object v;
    v["width"] = b.viewport->width;
    v["height"] = b.viewport->height;
    if (b.viewport->device_scale_factor) v["deviceScaleFactor"] = *b.viewport->device_scale_factor;
    // Written only when true, so `mobile = false` leaves no key.
    if (b.viewport->mobile) v["mobile"] = true;
    o["viewport"] = std::move(v);
  }
  if (b.locale) o["locale"] = *b.locale;
  if (b.timezone) o["timezone"] = *b.timezone;
  if (b.color_scheme) o["colorScheme"] = *b.color_scheme;
  if (!b.permissions.empty()) o["permissions"] = text_array(b.permissions);
  if (b.geolocation) {
    json::object g;
    g["latitude"] = b.geolocation->latitude;
    g["longitude"] = b.geolocation->longitude;
    if (b.geolocation->accuracy) g["accuracy"] = *b.geolocation->accuracy;
    o["geolocation"] = std::move(g);
  }
  if (!b.cookies.empty()) {
    json::array cookies;
    for (const auto& c : b.cookies) {
      json::object cookie;
      cookie["name"] = c.name;
      cookie["value"] = c.value;
      if (c.domain) cookie["domain"] = *c.domain;
      cookie["path"] = c.path;
      cookie["secure"] = c.secure;
      cookie["httpOnly"] = c.http_only;
      cookie["sameSite"] = c.same_site;
      cookies.emplace_back(std::move(cookie));
    }
    o["cookies"] = std::move(cookies);
  }
  if (b.http_auth) {
    json::object a;
    a["user"] = b.http_auth->user;
    a["password"] = b.http_auth->password;
    a["hosts"] = text_array(b.http_auth->hosts);
    o["httpAuth"] = std::move(a);
  }
  return o;
}

// Unlike in browser_json, an empty allowHosts is left out here, so a target with just an app
// becomes {"app":"calc.exe"}.
json::object desktop_json(const spec::Desktop& d) {
  json::object o;
  o["app"] = d.app;
  if (!d.args.empty()) o["args"] = text_array(d.args);
  if (!d.allow_hosts.empty()) o["allowHosts"] = text_array(d.allow_hosts);
  return o;
}

// The entries point into `tree` and are valid only as long as it is. A monitor whose Test cannot
// be found is dropped without a finding, but one whose Environment cannot be found is kept, so
// that resolve_monitor_run can report it.
std::vector<HostMonitor> host_monitors(const spec::SpecTree& tree, const core::Labels& labels) {
  std::vector<HostMonitor> out;
  for (const auto& [path, file] : tree.objects) {
    const auto* monitor = spec_of<spec::Monitor>(*file);
    if (monitor == nullptr || !core::selector_matches_labels(monitor->selector, labels)) continue;
    // Null means either no environment named or none found; in both cases only the monitor's own
    // selector decides.
    if (const auto* env = monitor_environment(tree, *monitor);
        env != nullptr && env->selector && !core::selector_matches_labels(*env->selector, labels))
      continue;
    const auto* test_file = spec::find_spec_object_body(tree, core::SpecKind::Test, monitor->test);
    const auto* test = test_file != nullptr ? spec_of<spec::Test>(*test_file) : nullptr;
    if (test == nullptr) continue;
    out.push_back(HostMonitor{file.get(), monitor, test});
  }
  return out;
}

// Null has two meanings, no environment named and a named one not found. A caller that must tell
// them apart checks monitor.environment first, as resolve_monitor_run does.
const spec::Environment* monitor_environment(const spec::SpecTree& tree,
                                             const spec::Monitor& monitor) {
  if (!monitor.environment) return nullptr;
  const auto* file =
      spec::find_spec_object_body(tree, core::SpecKind::Environment, *monitor.environment);
  return file != nullptr ? spec_of<spec::Environment>(*file) : nullptr;
}

Diagnostics recode_param_diagnostics(std::string_view prefix, Diagnostics diagnostics) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRenames = {{
      {"param.type", "param_type"},
      {"param.missing", "param_missing"},
      {"param.browser", "browser"},
      {"param.desktop", "desktop"},
      {"param.start_url", "start_url"},
      {"param.not_settable", "param_not_settable"},
  }};
  for (auto& d : diagnostics) {
    for (const auto& [from, to] : kRenames)
      if (d.code == from) {
        // The code has now changed, so the search ends here. With the prefix "monitor",
        // "param.start_url" becomes "monitor.start_url".
        d.code = fmt::format("{}.{}", prefix, to);
        break;
      }
  }
  return diagnostics;
}

// Checks in order that the named environment exists, that the test allows it, and that the
// parameters resolve; the first failing step returns its findings alone. Without a named
// environment the first two steps are skipped and the parameters resolve with a null environment.
td::Result<spec::ResolvedTestRun, Diagnostics> resolve_monitor_run(const spec::SpecTree& tree,
                                                                   const spec::Monitor& monitor,
                                                                   const spec::Test& test) {
  const spec::Environment* environment = nullptr;
  if (monitor.environment) {
    environment = monitor_environment(tree, monitor);
    if (environment == nullptr)
      return std::unexpected(Diagnostics{
          spec_error("monitor.unknown_environment",
                     fmt::format("environment {} does not exist", *monitor.environment))});
    // The check uses the environment's name: a test with environments = ["prod-*"] accepts
    // "prod-eu" and refuses "staging".
    if (!spec::test_allows_environment(test, *monitor.environment))
      return std::unexpected(Diagnostics{
          spec_error("monitor.environment_not_allowed",
                     fmt::format("test {} does not run with environment {} (its environments)",
                                 monitor.test, *monitor.environment))});
  }
  // The monitor supplies the only parameter values here; the last argument stays an empty object.
  // Findings come back with "param." codes and are renamed so that they read as monitor findings.
  auto run = spec::resolve_test_run_params(test, environment, monitor.params, json::object());
  if (!run) return std::unexpected(recode_param_diagnostics("monitor", std::move(run.error())));
  return std::move(*run);
}

// Monitors that do not resolve add no names here; their findings come from
// render_host_agent_artifact, which repeats the same resolution.
std::set<std::string, std::less<>> host_agent_own_inputs(const spec::SpecTree& tree,
                                                         const core::Labels& labels) {
  std::set<std::string, std::less<>> names;
  for (const auto& m : host_monitors(tree, labels)) {
    auto run = resolve_monitor_run(tree, *m.monitor, *m.test);
    if (!run) continue;
    // The alias is the name on the test's side, the value is the Secret's name. Only the latter is
    // collected, so two aliases of one Secret give one entry.
    for (const auto& [alias, secret] : run->secrets) names.insert(secret);
  }
  return names;
}

std::vector<MonitorSecretUse> desktop_monitor_secret_uses(const spec::SpecTree& tree,
                                                          const core::Labels& labels) {
  std::vector<MonitorSecretUse> out;
  for (const auto& m : host_monitors(tree, labels)) {
    auto run = resolve_monitor_run(tree, *m.monitor, *m.test);
    if (!run || !run->desktop) continue;
    // A set for each monitor: a Secret bound to two aliases counts once for that monitor, while
    // two monitors that share it give two uses.
    std::set<std::string> secrets;
    for (const auto& [alias, secret] : run->secrets) secrets.insert(secret);
    for (const auto& secret : secrets)
      out.push_back(MonitorSecretUse{m.name(), m.file->path, secret});
  }
  return out;
}

// Sums timeout / interval over the monitors, a worst case in which each run lasts its full
// timeout. A 30s timeout every 1m adds 0.5. An artifact that is not an object, or whose "monitors"
// is not an array, gives {0, 0}.
std::pair<double, double> estimate_monitor_load(const boost::json::value& artifact) {
  double browser = 0;
  double desktop = 0;
  const auto* top = artifact.if_object();
  const auto* monitors = top != nullptr ? top->if_contains("monitors") : nullptr;
  if (monitors == nullptr || !monitors->is_array()) return {0, 0};
  for (const auto& element : monitors->get_array()) {
    const auto* entry = element.if_object();
    bool parsed = false;
    double timeout = entry ? duration_seconds(entry->if_contains("timeout"), parsed) : 0;
    double interval = entry ? duration_seconds(entry->if_contains("interval"), parsed) : 0;
    // The second call has overwritten `parsed`, so it speaks for the interval alone. With a
    // readable interval the load is the ratio, or 0 for a zero interval, which avoids the
    // division. With a missing or unreadable interval the timeout in seconds is taken as it is, so
    // "30s" counts as 30. A missing timeout is 0 and adds nothing.
    double load = parsed ? (interval > 0 ? timeout / interval : 0) : timeout;
    const json::value* test = entry ? entry->if_contains("test") : nullptr;
    const json::value* target =
        test != nullptr && test->is_object() ? test->get_object().if_contains("desktop") : nullptr;
    // A "desktop" key holding null counts as no desktop target, and so do entries without a test;
    // their load goes to the browser sum.
    if (target != nullptr && !target->is_null())
      desktop += load;
    else
      browser += load;
  }
  return {browser, desktop};
}

// The result has three states: an empty optional when no Usage object matches, a section when
// exactly one does, and an error naming all of them when there are more. Callers must test the
// result first and the optional inside it second.
td::Result<std::optional<boost::json::object>, core::Diagnostic> build_usage_section(
    const spec::SpecTree& tree, const core::Labels& labels) {
  std::vector<std::pair<const spec::SpecObjectFile*, const spec::Usage*>> matching;
  for (const auto& [path, file] : tree.objects) {
    const auto* usage = spec_of<spec::Usage>(*file);
    if (usage != nullptr && core::selector_matches_labels(usage->selector, labels))
      matching.emplace_back(file.get(), usage);
  }
  if (matching.empty()) return std::optional<json::object>();
  if (matching.size() > 1) {
    std::string names;
    for (const auto& [file, usage] : matching) {
      if (!names.empty()) names += ", ";
      names += file->object.metadata.name;
    }
    return std::unexpected(
        spec_error("usage.several",
                   fmt::format("{} all match this host; a host has one Usage object", names)));
  }
  const auto& [file, usage] = matching.front();
  json::object section;
  section["object"] = file->object.metadata.name;
  section["interval"] = usage->interval;
  section["port"] = usage->port;
  // Defaults are written out, here "drop" and below "60s" for the idle threshold, so the section
  // carries a value even where the spec has none.
  section["unmapped"] = usage->apps.unmapped.value_or("drop");
  json::array products;
  for (const auto& p : usage->products) {
    json::object product;
    product["name"] = p.name;
    product["match"] = text_array(p.match);
    products.emplace_back(std::move(product));
  }
  section["products"] = std::move(products);
  if (usage->web) {
    json::object web;
    web["domains"] = text_array(usage->web->domains);
    web["idle_threshold"] = usage->web->idle_threshold.value_or("60s");
    section["web"] = std::move(web);
  }
  return std::optional<json::object>(std::move(section));
}

// Works in two stages. All monitors are tried first and their findings collected, so one broken
// monitor does not hide the next. Only when there are none is the usage section built, so a usage
// finding is returned alone. There is no partial artifact: any finding means no text.
td::Result<std::string, Diagnostics> render_host_agent_artifact(
    const spec::SpecTree& tree, const core::Labels& labels, const spec::SecretVersions& versions) {
  json::object metric_labels;
  if (const auto* settings = tests_settings(tree)) {
    // Keeps just the listed keys that this host has. With metricLabels = ["site", "absent"] and a
    // host labelled site=ber the object is {"site": "ber"}. It is built once and copied into each
    // monitor's entry.
    for (const auto& key : settings->metric_labels)
      if (auto it = labels.find(key); it != labels.end()) metric_labels[key] = it->second;
  }

  Diagnostics diagnostics;
  json::array monitors;
  for (const auto& m : host_monitors(tree, labels)) {
    const auto& monitor = *m.monitor;
    const auto& test = *m.test;
    auto run = resolve_monitor_run(tree, monitor, test);
    if (!run) {
      for (auto& d : run.error()) {
        // The resolution does not put the monitor's name in each message, so the name and the file
        // are added here.
        d.message = fmt::format("monitor {}: {}", m.name(), d.message);
        d.file = m.file->path;
        diagnostics.push_back(std::move(d));
      }
      continue;
    }
    json::object secrets;
    for (const auto& [alias, secret] : run->secrets) {
      auto version = versions.find(secret);
      // A reference of name and version, not the secret's value: "db" at version 7 becomes
      // "db@v7". A secret without an entry in `versions` is written as v0.
      secrets[alias] =
          fmt::format("{}@v{}", secret, version != versions.end() ? version->second : 0);
    }
    // Linking findings are converted by hand because they carry a line within the script. The file
    // is the monitor's, since the finding is reported for the monitor that uses the test.
    auto linked = spec::link_test_script(tree, test);
    if (!linked) {
      for (const auto& error : linked.error()) {
        core::Diagnostic d;
        d.level = core::Level::schema;
        d.severity = core::Severity::error;
        d.code = std::string(error.code());
        d.message = fmt::format("monitor {}: {}", m.name(), error.text());
        d.file = m.file->path;
        d.path = "spec.script";
        d.line = error.line();
        diagnostics.push_back(std::move(d));
      }
      continue;
    }

    // Not null here: host_monitors kept this monitor only because the same lookup in the same tree
    // succeeded.
    const auto* test_file = spec::find_spec_object_body(tree, core::SpecKind::Test, monitor.test);
    json::object test_entry;
    test_entry["name"] = test_file->object.metadata.name;
    test_entry["timeout"] = test.timeout;
    test_entry["evidence"] = evidence_text(test.evidence);
    test_entry["script"] = linked->script;
    // Hashes the linked text, so a change in an imported module that alters that text changes the
    // hash even when the test's own script stays the same.
    test_entry["script_hash"] = core::sha256_hex(linked->script);
    // At most one target is written, and desktop wins if both are set. A test with neither gets
    // neither key.
    if (run->desktop)
      test_entry["desktop"] = desktop_json(*run->desktop);
    else if (run->browser)
      test_entry["browser"] = browser_json(*run->browser);
    if (!secrets.empty()) test_entry["secrets"] = std::move(secrets);
    if (!run->params.empty()) test_entry["params"] = run->params;
    if (monitor.environment) test_entry["environment"] = *monitor.environment;
    if (!test.files.empty()) {
      json::object files;
      for (const auto& [name, f] : test.files) {
        json::object content;
        // The key tells the reader how the content is encoded, so each file object has exactly one
        // key.
        content[f.encoding == spec::TestFile::Encoding::text ? "text" : "base64"] = f.content;
        files[name] = std::move(content);
      }
      test_entry["files"] = std::move(files);
    }

    json::object entry;
    entry["name"] = m.name();
    entry["owner"] = m.file->object.metadata.owner;
    entry["interval"] = monitor.interval;
    // The monitor's own timeout wins here, while test_entry above keeps the test's. An entry can
    // therefore hold "45s" outside and "20s" inside.
    entry["timeout"] = monitor.timeout.value_or(test.timeout);
    entry["metric_labels"] = metric_labels;
    entry["test"] = std::move(test_entry);
    monitors.emplace_back(std::move(entry));
  }
  if (!diagnostics.empty()) return std::unexpected(std::move(diagnostics));

  json::object top;
  top["monitors"] = std::move(monitors);
  auto usage = build_usage_section(tree, labels);
  if (!usage) return std::unexpected(Diagnostics{std::move(usage.error())});
  if (*usage) top["usage"] = std::move(**usage);
  // Sorting makes the text independent of the order in which the keys were set above, so equal
  // input gives equal text.
  return core::write_pretty_json(core::sort_json_object_keys(top));
}

// The composed configuration is ignored, as the artifact depends only on the tree, the agent's
// labels and the secret versions. context.tree is dereferenced and must be set.
spec::RenderOutcome HostAgentRenderer::render(const spec::EffectiveConfig&,
                                              const spec::AgentRenderContext& context,
                                              const spec::SecretVersions& versions) const {
  return render_host_agent_artifact(*context.tree, context.agent.labels, versions);
}

std::set<std::string, std::less<>> HostAgentRenderer::own_secrets(
    const spec::AgentRenderContext& context) const {
  return host_agent_own_inputs(*context.tree, context.agent.labels);
}

}  // namespace td::module
