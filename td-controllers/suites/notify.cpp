/*
 * Claims a finished suite run, gathers all that its messages need in one tenant transaction,
 * commits, and only then talks to the network. The matching entries are chosen first, so a run
 * nobody wants to hear about costs no case or secret lookups. The comparison with the previous run
 * and the opened secrets are carried past the commit in memory. Each delivery then gets an audit
 * event in a transaction of its own.
 */
#include "td-controllers/suites/notify.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "td-api/agent/delivery.hpp"
#include "td-api/agent/unreviewed.hpp"
#include "td-controllers/pass.hpp"
#include "td-core/enum_text.hpp"
#include "td-secrets/sealed.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/audit.hpp"
#include "td-store/secrets.hpp"
#include "td-store/suite_notify.hpp"

namespace td::controllers::suites {

namespace json = boost::json;

namespace {

using Key = std::tuple<store::SuiteCasePhase, std::string, std::optional<std::string>>;

// A case without a result and a cancelled one do not count as failing; "unknown" does.
bool failing(const std::optional<store::SuiteResult>& r) {
  return r && (*r == store::SuiteResult::failed || *r == store::SuiteResult::error ||
               *r == store::SuiteResult::unknown);
}

// Carries an entry and its opened secret out of the transaction. The secret is empty when the
// entry names none or when it could not be opened.
struct Prepared {
  spec::SuiteNotify entry;
  std::optional<std::vector<std::uint8_t>> secret;
};

// The return after the switch covers values outside the enum.
std::string_view kind_text(spec::SuiteNotifyKind kind) {
  switch (kind) {
    case spec::SuiteNotifyKind::webhook: return "webhook";
    case spec::SuiteNotifyKind::github: return "github";
    case spec::SuiteNotifyKind::gitlab: return "gitlab";
  }
  return "webhook";
}

Result<void> fail_store(const store::StoreError& e) { return fail(e.message); }

}  // namespace

// The match is on the exact text: an entry with "failed" in its list is not chosen for a run that
// ended in "error".
std::vector<spec::SuiteNotify> select_matching_notifications(
    const std::vector<spec::SuiteNotify>& entries, std::string_view result) {
  std::vector<spec::SuiteNotify> out;
  for (const auto& e : entries)
    if (e.on.empty() || std::find(e.on.begin(), e.on.end(), result) != e.on.end())
      out.push_back(e);
  return out;
}

// Cases are matched by phase, test name and variant, so variants of one test are compared apart.
// Say A and B failed before and C passed; if now A passes, B ends in error and C is unknown, A is
// fixed, B is still failing and C is a new failure. A case that exists only in the previous run is
// not reported.
SuiteRunComparison build_suite_run_comparison(const core::Uuid& previous_run,
                                              const std::vector<store::SuiteRunCaseRecord>& previous,
                                              const std::vector<store::SuiteRunCaseRecord>& current) {
  std::map<Key, std::optional<store::SuiteResult>> before;
  // Superseded records are left out, so the map holds the record that counts. Should a key come
  // twice, emplace keeps the first.
  for (const auto& c : previous)
    if (!c.superseded) before.emplace(Key{c.phase, c.test_name, c.variant}, c.result);
  SuiteRunComparison out;
  out.run = previous_run;
  for (const auto& c : current) {
    if (c.superseded || !c.result) continue;
    auto found = before.find(Key{c.phase, c.test_name, c.variant});
    // A case the previous run did not have counts as not failed before, so a new test that fails
    // is a new failure.
    const bool failed_before = found != before.end() && failing(found->second);
    // A case that failed before and is now cancelled goes in none of the lists: it is neither
    // failing nor passed.
    if (failing(c.result)) {
      (failed_before ? out.still_failing : out.new_failures).push_back(store::suite_case_label(c));
    } else if (*c.result == store::SuiteResult::passed && failed_before) {
      out.fixed.push_back(store::suite_case_label(c));
    }
  }
  return out;
}

Result<void> notify_finished_suite_run(const NotifyInputs& in, const core::Uuid& tenant,
                                       const core::Uuid& run_id) {
  const std::string tenant_text = tenant.to_string();
  const std::string run_text = run_id.to_string();
  auto tx = store::begin_tenant_tx(*in.db, tenant);
  if (!tx) return fail_store(tx.error());
  // The claim comes before any other work, and an error up to the commit leaves it uncommitted.
  auto claimed = store::mark_suite_run_notified(*tx, tenant, run_id);
  if (!claimed) return fail_store(claimed.error());
  // Early exits with nothing to send go through here as well, so that the claim is kept for them
  // too.
  const auto commit_and_end = [&]() -> Result<void> {
    if (auto done = tx->commit(); !done) return fail_store(done.error());
    return {};
  };
  // The order matters: the claim must be known to hold a record before its fields are read, and
  // the suite name is dereferenced further down.
  if (!*claimed || !(*claimed)->suite_name || (*claimed)->source != "revision")
    return commit_and_end();
  const store::SuiteRunRecord& run = **claimed;

  // The tree is the one at the run's own revision, so a later change to the Suite's notify list
  // does not affect this run.
  auto tree = render::get_spec_tree_at_revision(*in.trees, *tx, tenant, run.revision_id);
  if (!tree) return fail_store(tree.error());
  // Stays empty when the Suite is not in the tree, which then ends like a run with no matching
  // entry.
  std::vector<spec::SuiteNotify> entries;
  if (const auto* file = spec::find_spec_object_body(**tree, core::SpecKind::Suite, *run.suite_name))
    if (const auto* suite = std::get_if<spec::Suite>(&file->object.spec)) entries = suite->notify;
  // A run without a result is treated as "error", both when entries are matched and in the
  // message.
  const std::string result = run.result ? std::string(core::enum_text(*run.result)) : "error";
  auto matching = select_matching_notifications(entries, result);
  if (matching.empty()) return commit_and_end();

  auto cases = store::list_suite_run_cases(*tx, tenant, run.id);
  if (!cases) return fail_store(cases.error());
  SuiteNotificationContext context;
  context.suite = *run.suite_name;
  context.result = result;
  context.trigger = std::string(core::enum_text(run.trigger));
  context.environment = run.environment;
  context.ref = run.label;
  context.run_id = run.id;
  // Superseded records are not counted: three cases of which one was retried once make four
  // records and count as 3.
  context.cases = std::count_if(cases->begin(), cases->end(),
                                [](const auto& c) { return !c.superseded; });
  context.passed = run.passed;
  context.failed = run.failed;
  context.error = run.error;
  context.cancelled = run.cancelled;
  context.unknown = run.unknown;
  context.flaky = run.flaky;
  context.quarantined = run.quarantined;
  // Looks for a run of the same suite and environment; if there is none, the comparison stays
  // unset.
  auto previous = store::select_previous_suite_run(*tx, tenant, *run.suite_name, run.environment,
                                                   run.created_at, run.id);
  if (!previous) return fail_store(previous.error());
  if (*previous) {
    auto before = store::list_suite_run_cases(*tx, tenant, (*previous)->id);
    if (!before) return fail_store(before.error());
    context.compared_with = build_suite_run_comparison((*previous)->id, *before, *cases);
  }

  std::vector<Prepared> prepared;
  for (auto& entry : matching) {
    Prepared p{std::move(entry), std::nullopt};
    // A failed version lookup ends the call with an error. A missing version, a missing key
    // provider or a failed decryption is only logged, and the entry goes on without a secret.
    if (p.entry.secret_ref) {
      const std::string& name = *p.entry.secret_ref;
      auto version = store::find_current_secret_version(*tx, tenant, name);
      if (!version) return fail_store(version.error());
      if (!*version) {
        controller_log().warn("notification secret has no active version",
                              {{"tenant", tenant_text}, {"run_id", run_text}, {"secret", name}});
      } else if (!in.keys) {
        controller_log().warn("could not decrypt notification secret",
                              {{"tenant", tenant_text},
                               {"run_id", run_text},
                               {"secret", name},
                               {"error", "no key provider"}});
      } else {
        auto opened = secrets::open_tenant_value(
            *tx, *in.keys, tenant, (*version)->value_id,
            api::agent::format_secret_value_owner(name, (*version)->version));
        if (!opened) {
          controller_log().warn("could not decrypt notification secret",
                                {{"tenant", tenant_text},
                                 {"run_id", run_text},
                                 {"secret", name},
                                 {"error", opened.error().debug()}});
        } else {
          p.secret.emplace(opened->begin(), opened->end());
        }
      }
    }
    prepared.push_back(std::move(p));
  }
  // Secrets are opened through the transaction, so this commit has to follow the loop above. It
  // also precedes the first request, so that no transaction stays open while a slow destination is
  // awaited.
  if (auto done = commit_and_end(); !done) return done;

  // Entries go out one after another. A failed delivery is logged and audited and the loop goes
  // on, while a database error returns at once.
  for (auto& p : prepared) {
    const auto delivery =
        deliver_suite_notification(p.secret, in.deny, p.entry, context, in.timeout, in.ca_file);
    if (p.secret) std::fill(p.secret->begin(), p.secret->end(), 0);
    json::object details;
    details["suite"] = context.suite;
    details["kind"] = kind_text(p.entry.kind);
    details["url"] = p.entry.url;
    details["result"] = result;
    switch (delivery.outcome) {
      case NotificationDelivery::Outcome::sent:
        details["status"] = "sent";
        details["error"] = nullptr;
        break;
      case NotificationDelivery::Outcome::skipped:
        details["status"] = "skipped";
        details["error"] = delivery.text;
        break;
      case NotificationDelivery::Outcome::failed:
        // The outcome "failed" is recorded under the status "error".
        details["status"] = "error";
        details["error"] = delivery.text;
        controller_log().warn("suite notification delivery failed",
                              {{"tenant", tenant_text},
                               {"run_id", run_text},
                               {"kind", kind_text(p.entry.kind)},
                               {"url", p.entry.url},
                               {"error", delivery.text}});
        break;
    }
    // One transaction per entry: the audit event of a delivery already made stays even if a later
    // step fails.
    auto audit_tx = store::begin_tenant_tx(*in.db, tenant);
    if (!audit_tx) return fail_store(audit_tx.error());
    auto event = api::agent::build_system_audit_event("suite.notify", "suite_run", run_text,
                                                      std::move(details));
    if (auto appended = store::append_audit_event(*audit_tx, tenant, event); !appended)
      return fail_store(appended.error());
    if (auto committed = audit_tx->commit(); !committed) return fail_store(committed.error());
  }
  return {};
}

}  // namespace td::controllers::suites
