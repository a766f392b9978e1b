/*
 * Counts what runners hold, words the reasons why a case waits, and turns agent rows into the list
 * of an Environment's runners. Only the count touches the database; the rest works on values
 * handed in. collect_environment_runners expects rows already narrowed by
 * environment_runner_conditions, since it checks nothing but the labels, and it reads each browser
 * through read_runner_browser, where unreadable facts mean no browser rather than an error.
 */
#include "td-store/runner_load.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "td-core/record/core.hpp"
#include "td-core/time.hpp"

namespace td::store {

StoreResult<std::map<Uuid, std::int64_t>> count_open_cases_per_runner(
    Tx& tx, const Uuid& tenant_id, const std::vector<Uuid>& runner_ids) {
  std::map<Uuid, std::int64_t> out;
  if (runner_ids.empty()) return out;
  // UNION ALL matters because the inner rows carry only the runner id: UNION would fold two cases
  // and a session of one runner into a single row and count 1 instead of 3.
  auto rows = tx.query(
      "SELECT runner, count(*) AS open FROM ("
      "  SELECT agent_instance_id AS runner FROM suite_run_case "
      "  WHERE tenant_id = $1 AND agent_instance_id = ANY($2) "
      "    AND state IN ('dispatched', 'running', 'cancelling') "
      "  UNION ALL "
      "  SELECT agent_instance_id FROM explore_session "
      "  WHERE tenant_id = $1 AND agent_instance_id = ANY($2) AND closed_at IS NULL"
      ") held GROUP BY runner",
      tenant_id, runner_ids);
  if (!rows) return store_fail(std::move(rows.error()));
  for (const auto& row : *rows) {
    RowReader r(row);
    auto runner = r.get<Uuid>("runner");
    auto open = r.get<std::int64_t>("open");
    if (auto st = r.status(); !st) return store_fail(st.error());
    out.emplace(runner, open);
  }
  return out;
}

std::vector<std::string> format_runner_wait_reasons(std::span<const RunnerWaitReason> reasons) {
  std::vector<std::string> lines;
  lines.reserve(reasons.size());
  for (const auto& r : reasons) {
    const std::string& l = r.label;
    // An absent detail and an empty one are treated alike from here on.
    const std::string d = r.detail.value_or("");
    const std::string& code = r.code;
    if (code == "busy") {
      lines.push_back(fmt::format("{} runs {}", l, d));
    } else if (code == "drained") {
      // Without a detail the parentheses are left out too.
      lines.push_back(d.empty() ? fmt::format("{} drained", l)
                                : fmt::format("{} drained ({})", l, d));
    } else if (code == "offline") {
      lines.push_back(r.last_seen ? fmt::format("{} offline since {}", l,
                                                core::format_rfc3339_seconds(*r.last_seen))
                                  : fmt::format("{} never seen", l));
    } else if (code == "excluded") {
      lines.push_back(fmt::format("{} {}", l, d));
    } else if (code == "trusted") {
      lines.push_back(fmt::format(
          "{} has a trusted desktop, and unreviewed desktop code runs only on one that explores "
          "desktop apps",
          l));
    } else if (code == "untrusted") {
      lines.push_back(
          fmt::format("{} has an untrusted desktop, and the case's secrets need a trusted one", l));
    } else if (code == "no_browser") {
      lines.push_back(fmt::format("{} has no browser ({})", l, d));
    } else if (code == "desktop_unusable") {
      lines.push_back(fmt::format("{} desktop {}", l, d));
    } else if (code == "too_old") {
      // The detail is the whole line here, so it has to name the runner itself.
      lines.push_back(d);
    } else {
      // Codes are compared exactly, so "Busy" ends up here as well.
      lines.push_back(fmt::format("{} takes it at its next poll", l));
    }
  }
  return lines;
}

std::string format_held_case_label(const Uuid& explained_run, const HeldCase& held) {
  if (held.run_id == explained_run) return fmt::format("case {} of this run", held.test_name);
  return fmt::format("case {} of run {}\u2026", held.test_name,
                     held.run_id.to_string().substr(0, 8));
}

// Facts that are no object, a missing member and a member that does not parse all give nullopt, so
// one bad document cannot fail a whole listing.
std::optional<TaldrinAgentBrowser> read_runner_browser(const boost::json::value& facts) {
  const auto* doc = facts.if_object();
  if (doc == nullptr) return std::nullopt;
  const auto* member = doc->if_contains("browser");
  if (member == nullptr) return std::nullopt;
  auto browser = core::from_json<TaldrinAgentBrowser>(*member);
  if (!browser) return std::nullopt;
  return std::move(*browser);
}

std::vector<std::string> environment_runner_conditions() {
  // Fragments for a WHERE clause, to be joined with AND by the caller. The ? operator asks only
  // whether the key exists, whatever its value.
  return {
      "a.kind = 'taldrin-agent'",
      "a.approved_at IS NOT NULL",
      "a.quarantined_at IS NULL",
      "NOT (a.facts ? 'paired_by')",
      "a.last_seen_at > now() - interval '3 minutes'",
  };
}

std::vector<EnvironmentRunner> collect_environment_runners(
    std::span<const EnvironmentRunnerRow> rows, const core::Selector* selector) {
  std::vector<EnvironmentRunner> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    EnvironmentRunner r;
    r.agent_id = row.agent_id;
    r.host = row.host_name;
    if (const auto* labels = row.host_labels.if_object()) {
      for (const auto& kv : *labels) {
        // A label whose value is not a text is dropped, and the runner stays.
        if (const auto* v = kv.value().if_string()) {
          r.labels.insert_or_assign(std::string(kv.key()), std::string(v->data(), v->size()));
        }
      }
    }
    // Filtered before the browser is read, so that work is spent only on runners that are kept.
    if (selector != nullptr && !core::selector_matches_labels(*selector, r.labels)) continue;
    r.browser = read_runner_browser(row.facts);
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EnvironmentRunner& a, const EnvironmentRunner& b) {
                     if (a.host != b.host)
                       return a.host < b.host;  // std::string compares bytes as unsigned
                     // Several agents may share a host name; the id makes their order independent
                     // of the order of the rows.
                     return a.agent_id.bytes < b.agent_id.bytes;
                   });
  return out;
}

}  // namespace td::store
