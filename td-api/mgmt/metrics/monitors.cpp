/*
 * Turns one tenant's monitor results, runner configurations and usage reports into Prometheus text
 * appended to a string. collect_monitor_metrics loads the spec tree, the runners, their hosts and
 * the monitor rows, indexes them by name or id, builds one label set per row and then writes one
 * metric family after another. The label builders put fixed labels first and the host labels
 * chosen by the tenant after them, while the JSON helpers give an empty answer for missing or
 * mistyped data. The lookup maps hold pointers into the loaded vectors, so those vectors must stay
 * alive and unchanged until the last family is written.
 */
#include "td-api/mgmt/metrics/monitors.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json/parse.hpp>

#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/metrics.hpp"
#include "td-module/taldrin_agent.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/artifacts.hpp"

namespace td::api::mgmt::metrics {

namespace {

constexpr std::size_t STEPS_REPORTED = 32;

// Falls back to the agent id when the runner is unknown or its host was not loaded, so the sample
// still has a runner label that tells runners apart.
std::string runner_label(const core::Uuid& agent_id, const store::AgentInstance* runner,
                         const HostsById& hosts) {
  if (runner != nullptr)
    if (auto host = hosts.find(runner->host_id); host != hosts.end()) return host->second->name;
  return agent_id.to_string();
}

// The host labels the tenant picked, after the fixed labels; a key whose
// label name is already present is skipped.
void add_host_labels(Labels& labels, const store::HostRecord* host,
                     std::span<const std::string> keys) {
  // A missing host, a missing key or a value that is not a string still yields the label, with an
  // empty value, so the label names stay the same from one host to the next.
  for (const auto& key : keys) {
    std::string name = sanitize_metric_label_name(key);
    // Compares the sanitized name, not the key: `rack-id` and `rack.id` both become `rack_id`, and
    // the first one wins. Prometheus rejects a sample that repeats a label name.
    const bool taken = std::any_of(labels.begin(), labels.end(),
                                   [&](const auto& label) { return label.first == name; });
    if (taken) continue;
    std::string value;
    if (host != nullptr)
      if (const auto* text = json_member(host->labels, key); text != nullptr && text->is_string())
        value = std::string(text->get_string());
    labels.emplace_back(std::move(name), std::move(value));
  }
}

// Null stands for an unknown runner as well as for an unknown host, and add_host_labels accepts
// it. The record stays owned by the list the map points into.
const store::HostRecord* host_of(const store::AgentInstance* runner, const HostsById& hosts) {
  if (runner == nullptr) return nullptr;
  auto host = hosts.find(runner->host_id);
  return host == hosts.end() ? nullptr : host->second;
}

// Writes one line. `extra` goes through with_label, so a host label of the same name gives way to
// it.
void sample(std::string& out, std::string_view name, const Labels& labels, double value,
            std::optional<MetricLabel> extra = std::nullopt) {
  const Labels all = extra ? with_label(labels, extra->first, extra->second) : labels;
  std::vector<MetricLabel> view;
  view.reserve(all.size());
  for (const auto& [k, v] : all) view.emplace_back(k, v);
  write_prometheus_sample_line(out, name, view, value);
}

// A step that is no object or has no numeric duration counts as 0 seconds instead of being
// dropped; 1500 ms gives 1.5.
double seconds_of(const boost::json::value& step) {
  return json_number(json_member(step, "duration_ms")).value_or(0) / 1000;
}

}  // namespace

// The result points into `value` and is valid only while that document lives unchanged. A member
// holding JSON null gives a non-null pointer, so callers that treat null as absent must also test
// is_null.
const boost::json::value* json_member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  if (object == nullptr) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &it->value();
}

// Boost.JSON stores a number as one of three kinds, so all three are tried. Accepting a null
// pointer lets callers wrap json_member directly. Integers beyond 2^53 may lose precision in the
// double.
std::optional<double> json_number(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* u = value->if_uint64()) return static_cast<double>(*u);
  if (const auto* i = value->if_int64()) return static_cast<double>(*i);
  if (const auto* d = value->if_double()) return *d;
  return std::nullopt;
}

// `zone-ä1` becomes `zone__1`: the dash and the two-byte letter give one underscore each. `1st`
// becomes `_1st`, since a Prometheus label name may not start with a digit.
std::string sanitize_metric_label_name(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    // One underscore per character, whatever its length in bytes.
    std::size_t length = 1;
    // The lead byte of a UTF-8 sequence tells its length. A stray continuation byte (0x80 to 0xBF)
    // keeps length 1 and so gives an underscore of its own.
    if (c >= 0xF0)
      length = 4;
    else if (c >= 0xE0)
      length = 3;
    else if (c >= 0xC0)
      length = 2;
    const bool ascii_alnum =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += ascii_alnum ? static_cast<char>(c) : '_';
    // Limited to the bytes that are left, so a sequence cut off at the end of the key stops the
    // loop exactly at key.size().
    i += std::min(length, key.size() - i);
  }
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  return out;
}

// The fixed labels must go in before add_host_labels runs: that order is what keeps a tenant key
// such as `owner` or `runner` from taking their place.
Labels monitor_sample_labels(const store::MonitorStateRow& row, const RunnersById& runners,
                             const HostsById& hosts, const MonitorDirectory& monitors,
                             std::span<const std::string> metric_labels) {
  Labels labels;
  labels.emplace_back("monitor", row.monitor_name);
  labels.emplace_back("test", row.test_name);
  // A row whose monitor is not in the loaded tree is still reported, with empty owner and
  // environment.
  const auto entry = monitors.find(row.monitor_name);
  labels.emplace_back("owner", entry != monitors.end() ? entry->second.owner : "");
  labels.emplace_back("environment", entry != monitors.end() ? entry->second.environment : "");
  const auto runner = runners.find(row.agent_instance_id);
  const store::AgentInstance* agent = runner != runners.end() ? runner->second : nullptr;
  labels.emplace_back("runner", runner_label(row.agent_instance_id, agent, hosts));
  add_host_labels(labels, host_of(agent, hosts), metric_labels);
  return labels;
}

// Here `runner` is the one fixed label, so a host key such as `owner`, which is skipped for
// monitor samples, is kept for usage samples.
Labels usage_sample_labels(const store::AgentInstance& runner, const HostsById& hosts,
                           std::span<const std::string> metric_labels) {
  Labels labels;
  labels.emplace_back("runner", runner_label(runner.id, &runner, hosts));
  add_host_labels(labels, host_of(&runner, hosts), metric_labels);
  return labels;
}

Labels with_label(const Labels& labels, std::string_view name, std::string_view value) {
  Labels out;
  out.reserve(labels.size() + 1);
  for (const auto& label : labels)
    if (label.first != name) out.push_back(label);
  out.emplace_back(std::string(name), std::string(value));
  return out;
}

// Works in two passes: first it labels and times the steps, then it drops repeated labels, because
// two samples with equal labels would clash in one scrape. With 40 steps, 32 get entries of their
// own and the durations of steps 33 to 40 are added up. A value that is no array gives an empty
// list.
std::vector<std::pair<std::string, double>> step_samples(const boost::json::value& steps) {
  std::vector<std::pair<std::string, double>> out;
  const auto* array = steps.if_array();
  if (array == nullptr) return out;
  std::vector<std::pair<std::string, double>> entries;
  double other = 0;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const auto& step = (*array)[i];
    if (i >= STEPS_REPORTED) {
      other += seconds_of(step);
      continue;
    }
    // A step without a string name is labelled by its position counted from 1, so the third one
    // becomes `step 3`.
    const auto* name = json_member(step, "name");
    std::string label = name != nullptr && name->is_string() ? std::string(name->get_string())
                                                             : "step " + std::to_string(i + 1);
    entries.emplace_back(std::move(label), seconds_of(step));
  }
  // Depends on the number of steps, not on the sum: 32 steps give no `other`, while 33 give one
  // even if the last has no duration.
  if (array->size() > STEPS_REPORTED) entries.emplace_back("other", other);
  for (auto& entry : entries) {
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const auto& kept) { return kept.first == entry.first; });
    if (!seen) out.push_back(std::move(entry));
  }
  return out;
}

// The loads build on each other: hosts are fetched by the ids found on the runners, and the labels
// need tree, runners and hosts together. On an error `out` may already hold some families, so the
// caller has to discard the text.
td::Result<void, ApiError> collect_monitor_metrics(store::Tx& tx, const core::Uuid& tenant,
                                                   std::string& out) {
  auto tree = common::load_head_spec_tree(tx, tenant);
  if (!tree) return std::unexpected(convert_db_error_to_api_error(tree.error()));
  const auto tests = spec::find_test_settings(*tree);
  MonitorDirectory monitors;
  for (const auto& [path, file] : tree->objects) {
    if (!file || file->object.kind != core::SpecKind::Monitor) continue;
    const auto* monitor = std::get_if<spec::Monitor>(&file->object.spec);
    if (monitor == nullptr) continue;
    // try_emplace keeps the first monitor when objects under different paths share a name.
    monitors.try_emplace(
        file->object.metadata.name,
        MonitorEntry{file->object.metadata.owner, monitor->environment.value_or("")});
  }

  auto runners = store::list_agent_instances_of_kind(tx, tenant, "taldrin-agent");
  if (!runners) return std::unexpected(convert_db_error_to_api_error(runners.error()));
  std::vector<core::Uuid> host_ids;
  for (const auto& runner : *runners) host_ids.push_back(runner.host_id);
  auto hosts = store::list_hosts_by_ids(tx, tenant, host_ids);
  if (!hosts) return std::unexpected(convert_db_error_to_api_error(hosts.error()));
  // The values point into `*hosts`, as those of runners_by_id point into `*runners`; neither
  // vector may grow or be moved from after this.
  HostsById hosts_by_id;
  for (const auto& host : *hosts) hosts_by_id.emplace(host.id, &host);
  RunnersById runners_by_id;
  for (const auto& runner : *runners) runners_by_id.emplace(runner.id, &runner);

  auto rows = store::fetch_monitor_state_rows(tx, tenant, std::nullopt);
  if (!rows) return std::unexpected(convert_db_error_to_api_error(rows.error()));
  // labels[i] belongs to row i. The sets are built once and reused by the monitor families below
  // that loop over the rows.
  std::vector<Labels> labels;
  labels.reserve(rows->size());
  for (const auto& row : *rows)
    labels.push_back(
        monitor_sample_labels(row, runners_by_id, hosts_by_id, monitors, tests.metric_labels));

  // Each family loops over the rows again because the text format wants all lines of a metric
  // together under its header. Any result other than `passed` gives 0.
  write_metric_header(out, "taldrin_monitor_up", "gauge", "1 if the latest run passed.");
  for (std::size_t i = 0; i < rows->size(); ++i)
    sample(out, "taldrin_monitor_up", labels[i], (*rows)[i].result == "passed" ? 1 : 0);

  write_metric_header(out, "taldrin_monitor_runs_total", "counter", "Runs by result.");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    // All four results are written even when their count is zero, so a query on `failed` finds a
    // series before the first failure.
    const std::pair<std::string_view, std::int64_t> runs[] = {{"passed", row.runs_passed},
                                                              {"failed", row.runs_failed},
                                                              {"error", row.runs_error},
                                                              {"skipped", row.runs_skipped}};
    for (const auto& [result, count] : runs)
      sample(out, "taldrin_monitor_runs_total", labels[i], static_cast<double>(count),
             MetricLabel{"result", result});
  }

  write_metric_header(out, "taldrin_monitor_duration_seconds", "gauge",
                      "Duration of the latest run.");
  for (std::size_t i = 0; i < rows->size(); ++i)
    sample(out, "taldrin_monitor_duration_seconds", labels[i], (*rows)[i].duration_ms / 1000.0);

  write_metric_header(out, "taldrin_monitor_step_duration_seconds", "gauge",
                      "Step durations of the latest run (first 32 steps; the rest as other).");
  for (std::size_t i = 0; i < rows->size(); ++i)
    for (const auto& [step, seconds] : step_samples((*rows)[i].steps))
      sample(out, "taldrin_monitor_step_duration_seconds", labels[i], seconds,
             MetricLabel{"step", step});

  write_metric_header(out, "taldrin_monitor_last_run_timestamp_seconds", "gauge",
                      "Start of the latest run.");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    // Floored to whole milliseconds, then divided as a double to keep the fraction: 1700000000123
    // ms becomes 1700000000.123 seconds.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>((*rows)[i].started_at)
                        .time_since_epoch()
                        .count();
    sample(out, "taldrin_monitor_last_run_timestamp_seconds", labels[i],
           static_cast<double>(ms) / 1000);
  }

  write_metric_header(out, "taldrin_monitor_runner_load", "gauge",
                      "Worst-case load of a runner's engine: browser monitors divided by its "
                      "concurrency, desktop monitors by its one desktop; above 1 runs will be "
                      "skipped.");
  for (const auto& runner : *runners) {
    if (!runner.desired_artifact) continue;
    // One read per runner with a desired artifact. The outer result tells a failed read, which
    // ends the collection; the inner value tells an artifact that was not found, which just leaves
    // this runner out.
    auto artifact = store::fetch_artifact(tx, tenant, *runner.desired_artifact);
    if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
    if (!*artifact) continue;
    const std::string_view text(reinterpret_cast<const char*>((*artifact)->content.data()),
                                (*artifact)->content.size());
    // With an error code, parse reports malformed JSON through `ec` instead of throwing, so one
    // bad document costs one runner its load lines and not the tenant its scrape.
    boost::system::error_code ec;
    const boost::json::value document = boost::json::parse(text, ec);
    if (ec) continue;
    const auto [browser, desktop] = module::estimate_monitor_load(document);
    // Used when the runner reports no concurrency above zero, which also rules out a division by
    // zero. A browser load of 3 gives 1.5 with this default and 0.75 if the runner reports 4.
    double concurrency = 2;
    if (const auto* facts = json_member(runner.facts, "browser"); facts != nullptr)
      if (auto c = json_number(json_member(*facts, "concurrency")); c && *c > 0) concurrency = *c;
    const std::string name = runner_label(runner.id, &runner, hosts_by_id);
    write_prometheus_sample_line(out, "taldrin_monitor_runner_load",
                                 {{"runner", name}, {"engine", "browser"}}, browser / concurrency);
    const auto* desktop_facts = json_member(runner.facts, "desktop");
    const auto* enabled =
        desktop_facts != nullptr ? json_member(*desktop_facts, "enabled") : nullptr;
    const bool desktop_enabled = enabled != nullptr && enabled->is_bool() && enabled->get_bool();
    // An enabled but idle desktop shows 0, and desktop load on a runner that reports no enabled
    // desktop shows too; the line is left out when neither holds. There is no division, as the
    // capacity is one desktop.
    if (desktop > 0 || desktop_enabled)
      write_prometheus_sample_line(out, "taldrin_monitor_runner_load",
                                   {{"runner", name}, {"engine", "desktop"}}, desktop);
  }

  const auto usage = spec::find_usage_settings(*tree);
  // Runners with an absent or null usage report are left out altogether rather than shown as down.
  // usage_labels, filled next, follows the same index.
  std::vector<std::pair<const store::AgentInstance*, const boost::json::value*>> pairs;
  for (const auto& runner : *runners)
    if (const auto* report = json_member(runner.facts, "usage");
        report != nullptr && !report->is_null())
      pairs.emplace_back(&runner, report);
  std::vector<Labels> usage_labels;
  for (const auto& [runner, report] : pairs)
    usage_labels.push_back(usage_sample_labels(*runner, hosts_by_id, usage.metric_labels));

  write_metric_header(out, "taldrin_usage_up", "gauge",
                      "1 if the host's last usage collection succeeded.");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // An absent `error` and a null one both mean success; any other value, even an empty string,
    // gives 0.
    const auto* error = json_member(*pairs[i].second, "error");
    sample(out, "taldrin_usage_up", usage_labels[i], error == nullptr || error->is_null() ? 1 : 0);
  }
  write_metric_header(out, "taldrin_usage_last_collection_timestamp_seconds", "gauge",
                      "When the host last collected usage.");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto* last = json_member(*pairs[i].second, "last_collection");
    if (last == nullptr) continue;
    // Only integers are written; a fraction or a text gives no line. The parser of Boost.JSON
    // stores an integer as signed when it fits, so that kind is tried first.
    if (const auto* i64 = last->if_int64())
      sample(out, "taldrin_usage_last_collection_timestamp_seconds", usage_labels[i],
             static_cast<double>(*i64));
    else if (const auto* u64 = last->if_uint64(); u64 != nullptr && *u64 < (1ULL << 63))
      sample(out, "taldrin_usage_last_collection_timestamp_seconds", usage_labels[i],
             static_cast<double>(*u64));
  }
  return {};
}

}  // namespace td::api::mgmt::metrics
