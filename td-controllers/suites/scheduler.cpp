/*
 * Gives each due Suite of a tenant's head revision its scheduled run. The head tree is read in one
 * short transaction. Every Suite with a usable schedule then gets a transaction that reads the
 * last handled slot, looks for a newer one, creates the run and records the slot. Run and slot
 * commit together, so a failed statement leaves the slot due for the next pass. The log line and
 * the change notice follow the commit.
 */
#include "td-controllers/suites/scheduler.hpp"

#include <fmt/format.h>

#include "td-api/common/audit.hpp"
#include "td-controllers/pass.hpp"
#include "td-controllers/suites/cron_slot.hpp"
#include "td-controllers/suites/scheduled_run.hpp"
#include "td-core/cron.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/suite_runs.hpp"

namespace td::controllers::suites {

namespace {

// The pointer leads into the head tree, so it holds only while schedule_suites keeps that tree.
struct ScheduledSuite {
  std::string name;
  const spec::Suite* suite = nullptr;
};

// Best effort: without a connection, or when publishing fails, the run stands and only its notice
// is lost.
void announce_run(const store::StorePool& pool, const core::Uuid& tenant, const core::Uuid& run) {
  auto conn = pool.pool.acquire();
  if (!conn) return;
  const auto payload =
      api::common::change_event_payload(tenant, "tests", "suite_run.changed", run, core::now());
  (void)store::publish_notification(*conn, "td_events", payload);
}

// One Suite in its own transaction: committed unless a statement failed.
store::StoreResult<void> schedule_one(const SchedulerInputs& in, const core::Uuid& tenant,
                                      const ScheduledSuite& s, const core::CronSchedule& cron,
                                      const date::time_zone& zone, const spec::SpecTree& tree,
                                      std::int64_t revision, core::Timestamp now) {
  auto tx = store::begin_tenant_tx(*in.db, tenant);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto state = store::get_suite_schedule_state(*tx, tenant, s.name);
  if (!state) return std::unexpected(std::move(state.error()));
  // The baseline bounds only the first search. Once a slot or instant is stored, that one counts,
  // whichever process reads it.
  const core::Timestamp after = *state ? (*state)->last_scheduled_at : in.baseline;
  const auto slot = latest_cron_slot(cron, after, now, zone);
  if (!slot) {
    // A Suite seen for the first time stores now as its lower bound. With 09:20 stored, a process
    // restarted at 10:05 still finds the 10:00 slot, which its own baseline would hide.
    if (!*state)
      if (auto wrote = store::insert_suite_schedule_state(*tx, tenant, s.name, now, std::nullopt);
          !wrote)
        return wrote;
    return tx->commit();
  }
  const std::string key = scheduled_run_key(s.name, *slot);
  auto holder = store::find_suite_run_by_idempotency_key(*tx, tenant, key);
  if (!holder) return std::unexpected(std::move(holder.error()));
  std::optional<core::Uuid> run;
  // When the key already names a run, no second one is made, but the slot is still recorded below.
  if (!*holder) {
    auto created = create_scheduled_suite_run(
        *tx, tenant,
        {.suite_name = s.name, .suite = s.suite, .tree = &tree, .revision = revision,
         .slot = *slot, .idempotency_key = key});
    if (!created) return std::unexpected(std::move(created.error()));
    // Empty when the slot was skipped. It is recorded all the same, so the same slot is not tried
    // again at the next pass.
    run = *created;
  }
  if (auto wrote = store::insert_suite_schedule_state(*tx, tenant, s.name, *slot, run); !wrote)
    return wrote;
  if (auto committed = tx->commit(); !committed) return committed;
  if (run) {
    controller_log().info("created scheduled suite run",
                          {{"tenant", tenant.to_string()},
                           {"suite", s.name},
                           {"run_id", run->to_string()},
                           {"slot", core::format_rfc3339(*slot)}});
    announce_run(*in.db, tenant, *run);
  }
  return {};
}

}  // namespace

// Built from the Suite and the slot alone, so that two processes meeting the same slot arrive at
// the same key.
std::string scheduled_run_key(std::string_view suite, core::Timestamp slot) {
  return fmt::format("schedule:{}:{}", suite, core::format_rfc3339_seconds(slot));
}

store::StoreResult<void> schedule_suites(const SchedulerInputs& in, const core::Uuid& tenant,
                                         core::Timestamp now) {
  // Declared outside the block because the loop below reads the tree after the transaction has
  // ended.
  render::HeadSpecTree head;
  {
    auto tx = store::begin_tenant_tx(*in.db, tenant);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto read = render::get_head_spec_tree(*in.trees, *tx, tenant);
    if (!read) return std::unexpected(std::move(read.error()));
    head = std::move(*read);
    if (auto committed = tx->commit(); !committed) return committed;
  }
  if (!head.tree) return {};
  const std::string tenant_text = tenant.to_string();
  for (const auto& [path, file] : head.tree->objects) {
    const auto* suite = std::get_if<spec::Suite>(&file->object.spec);
    if (suite == nullptr || !suite->schedule) continue;
    const std::string& name = file->object.metadata.name;
    auto cron = core::parse_cron_schedule(*suite->schedule);
    // A bad expression or zone passes over this Suite alone and records nothing, so the warning
    // returns at each pass until the spec changes.
    if (!cron) {
      controller_log().warn("invalid suite cron expression",
                            {{"tenant", tenant_text}, {"suite", name}, {"schedule", *suite->schedule}});
      continue;
    }
    const std::string zone_name = suite->timezone.value_or("UTC");
    const date::time_zone* zone = find_time_zone(zone_name);
    if (zone == nullptr) {
      controller_log().warn("unknown suite timezone",
                            {{"tenant", tenant_text}, {"suite", name}, {"timezone", zone_name}});
      continue;
    }
    if (auto done = schedule_one(in, tenant, {name, suite}, *cron, *zone, *head.tree, head.revision,
                                 now);
        !done)
      return done;
  }
  return {};
}

}  // namespace td::controllers::suites
