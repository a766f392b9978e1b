/*
 * Builds the JSON records and shared lookups of suite runs from stored rows. Adjacent rows are
 * grouped into tests with their tries, and a group then becomes one case record with the last try
 * on top and the earlier ones nested. The comparison works on ungrouped rows and skips superseded
 * ones instead. Absent values are written as null so that the keys of a record stay the same, and
 * the grouping keeps pointers rather than copies, which ties its result to the rows it was given.
 */
#include "td-api/mgmt/suite_runs/records.hpp"

#include <tuple>
#include <utility>

#include <boost/json/array.hpp>

#include "td-core/duration.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"
#include "td-core/time.hpp"

namespace td::api::mgmt::suite_runs {

namespace json = boost::json;

namespace {

json::value opt_text(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}
json::value opt_time(const std::optional<core::Timestamp>& at) {
  return at ? json::value(core::format_rfc3339(*at)) : json::value(nullptr);
}
json::value opt_uuid(const std::optional<Uuid>& id) {
  return id ? json::value(id->to_string()) : json::value(nullptr);
}
template <class E>
json::value opt_enum(const std::optional<E>& value) {
  return value ? json::value(core::enum_text(*value)) : json::value(nullptr);
}

// The attempt and try numbers are deliberately not compared: rows that differ only there are tries
// of one test.
bool same_test(const store::SuiteRunCaseRecord& a, const store::SuiteRunCaseRecord& b) {
  return a.phase == b.phase && a.test_name == b.test_name && a.variant == b.variant;
}

// An empty optional equals none of these, so a row without a result is not failing; neither is a
// cancelled one.
bool failing(const std::optional<store::SuiteResult>& result) {
  return result == store::SuiteResult::failed || result == store::SuiteResult::error ||
         result == store::SuiteResult::unknown;
}

// An agent missing from the name map still keeps its id and gets an empty name; null means that no
// agent is set.
json::value runner_json(const std::optional<Uuid>& agent, const std::map<Uuid, std::string>& names) {
  if (!agent) return nullptr;
  json::object r;
  r["id"] = agent->to_string();
  auto found = names.find(*agent);
  r["name"] = found == names.end() ? std::string() : found->second;
  return r;
}

json::value waiting_json(const store::SuiteRunCaseWaiting* waiting) {
  if (waiting == nullptr) return nullptr;
  json::object w;
  w["reason"] = waiting->reason;
  w["message"] = waiting->message;
  json::array runners;
  for (const auto& r : waiting->runners) {
    json::object one;
    json::object ref;
    ref["id"] = r.runner_id.to_string();
    ref["name"] = r.runner_name;
    one["runner"] = std::move(ref);
    one["state"] = core::enum_text(r.state);
    one["detail"] = opt_text(r.detail);
    one["since"] = opt_time(r.since);
    runners.push_back(std::move(one));
  }
  w["runners"] = std::move(runners);
  w["more"] = waiting->more;
  return w;
}

json::array strings(const std::vector<std::string>& texts) {
  json::array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace

// Only neighbours are compared, so the rows must arrive with the tries of a test side by side,
// oldest first. Rows A try 1, A try 2, B try 1 give a group with last A2 and earlier A1, then a
// group with B1. The groups point into the vector, which must outlive them and not be resized.
std::vector<CaseGroup> group_case_tries(const std::vector<store::SuiteRunCaseRecord>& rows) {
  std::vector<CaseGroup> groups;
  for (const auto& row : rows) {
    if (!groups.empty() && same_test(*groups.back().last, row)) {
      // The old last try has to be saved before it is replaced on the next line, or it would be
      // lost from the group.
      groups.back().earlier.push_back(groups.back().last);
      groups.back().last = &row;
      continue;
    }
    groups.push_back(CaseGroup{&row, {}});
  }
  return groups;
}

SuiteRunComparison compare_suite_runs(const Uuid& previous_id,
                                      const std::vector<store::SuiteRunCaseRecord>& previous,
                                      const std::vector<store::SuiteRunCaseRecord>& current) {
  using Key = std::tuple<store::SuiteCasePhase, std::string, std::optional<std::string>>;
  // Holds pointers into the previous rows, used only within this call. Should two current rows
  // share a key, the later one wins.
  std::map<Key, const store::SuiteRunCaseRecord*> before;
  for (const auto& row : previous)
    if (!row.superseded) before[Key{row.phase, row.test_name, row.variant}] = &row;
  SuiteRunComparison out;
  out.run = previous_id;
  for (const auto& row : current) {
    if (row.superseded || !row.result) continue;
    auto found = before.find(Key{row.phase, row.test_name, row.variant});
    // A test that the previous run did not have, or had without a result, counts as not failing
    // before, so its failure now is reported as new.
    const bool was_failing = found != before.end() && failing(found->second->result);
    const std::string label = store::suite_case_label(row);
    // With A failed before and B passed before: A failing again is still failing, B failing is a
    // new failure, and A passing is fixed. A that is now cancelled lands in none of the lists, as
    // does B passing again.
    if (failing(row.result)) {
      (was_failing ? out.still_failing : out.new_failures).push_back(label);
    } else if (row.result == store::SuiteResult::passed && was_failing) {
      out.fixed.push_back(label);
    }
  }
  return out;
}

std::string queue_timeout_text(std::int32_t seconds) {
  // The clamp comes before the cast because a negative number would turn into a huge unsigned one.
  return core::format_duration_compact(seconds < 1 ? 0 : static_cast<std::uint64_t>(seconds));
}

json::object summary_json(const store::SuiteRunRecord& run, std::uint64_t cases,
                          const views::ActorMap& actors) {
  json::object s;
  s["id"] = run.id.to_string();
  s["suite"] = opt_text(run.suite_name);
  s["ref"] = opt_text(run.label);
  json::object source;
  // A stored source outside these three is reported as "revision", so clients see only the three
  // kinds.
  const bool known_kind =
      run.source == "revision" || run.source == "change_set" || run.source == "files";
  source["kind"] = known_kind ? run.source : std::string("revision");
  source["revision"] = run.revision_id;
  source["change_set"] = opt_uuid(run.change_set_id);
  // Only the paths are passed on. Elements that are not objects or have no string path are
  // skipped, and a value that is no array gives an empty list.
  json::array files;
  if (const auto* list = run.files.if_array())
    for (const auto& element : *list)
      if (const auto* entry = element.if_object())
        if (const auto* path = entry->if_contains("path"); path && path->is_string())
          files.emplace_back(path->get_string());
  source["files"] = std::move(files);
  s["source"] = std::move(source);
  // An actor that can't be resolved gives null, not a partial record.
  if (auto actor = views::resolve_actor(actors, run.requested_by)) {
    json::object a;
    a["id"] = actor->id.to_string();
    a["kind"] = actor->kind;
    a["display_name"] = actor->display_name;
    s["requested_by"] = std::move(a);
  } else {
    s["requested_by"] = nullptr;
  }
  s["trigger"] = core::enum_text(run.trigger);
  s["state"] = core::enum_text(run.state);
  s["result"] = opt_enum(run.result);
  s["counts"] = core::to_json_value(store::suite_run_counts(run, cases));
  s["queue_timeout"] = queue_timeout_text(run.queue_timeout_s);
  s["environment"] = opt_text(run.environment);
  // Null parameters become an empty object, so readers can treat the member as an object in that
  // case too.
  s["params"] = run.params.is_null() ? json::value(json::object()) : run.params;
  s["retries"] = run.retries;
  s["max_parallel"] = run.max_parallel ? json::value(*run.max_parallel) : json::value(nullptr);
  s["fail_fast"] = run.fail_fast;
  s["evidence"] = opt_text(run.evidence);
  s["created_at"] = core::format_rfc3339(run.created_at);
  s["started_at"] = opt_time(run.started_at);
  s["finished_at"] = opt_time(run.finished_at);
  return s;
}

// The top-level members describe the last try; what happened before it is found only under
// "tries". The group's row pointers must still be valid here.
json::object case_json(const CaseGroup& group, const std::map<Uuid, std::string>& names,
                       const store::SuiteRunCaseWaiting* waiting) {
  const auto& row = *group.last;
  json::object c;
  c["id"] = row.id.to_string();
  c["test"] = row.test_name;
  c["phase"] = core::enum_text(row.phase);
  c["variant"] = opt_text(row.variant);
  c["quarantined"] = row.quarantined;
  c["state"] = core::enum_text(row.state);
  c["result"] = opt_enum(row.result);
  c["message"] = opt_text(row.message);
  c["runner"] = runner_json(row.agent_instance_id, names);
  c["waiting"] = waiting_json(waiting);
  c["runner_note"] = opt_text(row.runner_note);
  c["attempt"] = row.attempt;
  c["try"] = row.try_no;
  // Flaky means passed, but not at the first try: try 2 passed is flaky, while try 1 passed and
  // try 2 failed are not.
  c["flaky"] = row.result == store::SuiteResult::passed && row.try_no > 1;
  json::array tries;
  for (const auto* earlier : group.earlier) {
    json::object t;
    t["try"] = earlier->try_no;
    t["result"] = opt_enum(earlier->result);
    t["message"] = opt_text(earlier->message);
    t["runner"] = runner_json(earlier->agent_instance_id, names);
    t["duration_ms"] =
        earlier->duration_ms ? json::value(*earlier->duration_ms) : json::value(nullptr);
    t["test_run"] = opt_uuid(earlier->test_run_id);
    tries.push_back(std::move(t));
  }
  c["tries"] = std::move(tries);
  c["params"] = row.params.is_null() ? json::value(json::object()) : row.params;
  c["duration_ms"] = row.duration_ms ? json::value(*row.duration_ms) : json::value(nullptr);
  c["test_run"] = opt_uuid(row.test_run_id);
  c["queued_at"] = core::format_rfc3339(row.queued_at);
  c["started_at"] = opt_time(row.started_at);
  c["finished_at"] = opt_time(row.finished_at);
  return c;
}

json::value comparison_json(const std::optional<SuiteRunComparison>& comparison) {
  if (!comparison) return nullptr;
  json::object c;
  c["run"] = comparison->run.to_string();
  c["new_failures"] = strings(comparison->new_failures);
  c["fixed"] = strings(comparison->fixed);
  c["still_failing"] = strings(comparison->still_failing);
  return c;
}

// One bad element voids the whole list, so a caller gets either each exclusion or none, never a
// silently shortened list. An empty array is valid and gives an empty list, which is distinct from
// no value.
std::optional<std::vector<std::pair<std::string, std::string>>> read_excluded(
    const json::value& excluded) {
  const auto* list = excluded.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& element : *list) {
    const auto* entry = element.if_object();
    if (entry == nullptr) return std::nullopt;
    std::optional<std::string> test;
    std::optional<std::string> reason;
    for (const auto& member : *entry) {
      // Points at the variable the member fills; null marks a member that is ignored.
      std::optional<std::string>* slot = member.key() == "test"     ? &test
                                         : member.key() == "reason" ? &reason
                                                                    : nullptr;
      if (slot == nullptr) continue;
      if (*slot || !member.value().is_string()) return std::nullopt;
      *slot = std::string(member.value().get_string());
    }
    if (!test || !reason) return std::nullopt;
    out.emplace_back(std::move(*test), std::move(*reason));
  }
  return out;
}

std::string test_verdict(const store::SuiteRunCaseRecord& last) {
  // A finished case reads as its result, such as "failed"; one without a result shows where it
  // stands through its state.
  if (last.result) return std::string(core::enum_text(*last.result));
  return std::string(core::enum_text(last.state));
}

std::string test_display_name(const store::SuiteRunCaseRecord& row) {
  return store::suite_case_label(row);
}

}  // namespace td::api::mgmt::suite_runs
