// The files listing and the archive of a 5,000-file spec revision, in
// milliseconds: the listing through its transaction (revision lookup,
// files with their objects, JSON answer), the archive as its read plus
// the tar and gzip writing, and the writing alone.
//
// Needs an empty database owned by an ordinary role (row-level security
// must apply); the benchmark migrates it and adds its own tenant:
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_spec_read

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "td-api/mgmt/spec/archive.hpp"
#include "td-api/mgmt/spec/files.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"
#include "td-store/spec.hpp"

namespace {

using namespace td::store;
namespace spec = td::api::mgmt::spec;

// The id is fixed so that a second run against the same database finds this tenant again; the ON
// CONFLICT DO NOTHING inserts in prepare rely on that.
const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000be7d1");
// Takes effect only when the files are first written: on a database that already holds them,
// prepare skips the writing, so a new count needs a fresh database.
constexpr int FILES = 5000;

std::optional<StorePool> pool;
std::string setup_error;

// A Layer file of about 600 bytes, as canonical text looks.
std::string layer_text(int i) {
  // The arguments are numbered: {0} is i and {1} is i % 40, so file 41 is layer-00041 of team-1
  // and group g1. Doubled braces come out as single ones, which is how the TOML inline tables are
  // written.
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"layer-{0:05}\"\n"
      "owner = \"team-{1}\"\ndescription = \"Collection for group {1}\"\n\n[spec]\n"
      "agentKind = \"vector\"\nprecedence = {0}\nselector = {{ matchLabels = {{ group = "
      "\"g{1}\" }} }}\n\n[spec.instances.\"sources.file_{0}\"]\noptions = {{ include = "
      "[\"/var/log/app-{0}/*.log\"], read_from = \"end\", ignore_older_secs = 86400 }}\n"
      "notes = \"application logs of service {0}, shipped to the central store\"\n\n"
      "[spec.instances.\"transforms.parse_{0}\"]\noptions = {{ type = \"remap\", inputs = "
      "[\"file_{0}\"], source = \". = parse_json!(.message)\" }}\n",
      i, i % 40);
}

// Migrates over a connection of its own, opens the pool, then seeds in a single transaction. The
// first failing step returns its error, and nothing seeded is kept unless the final commit is
// reached.
StoreResult<void> prepare(const char* url) {
  auto options = parse_connect_options(url);
  if (!options) return store_fail(options.error());
  auto conn = Connection::open(*options);
  if (!conn) return store_fail(conn.error());
  if (auto applied = run_migrations(*conn); !applied) return store_fail(applied.error());
  auto p = connect_pool(url, std::nullopt, 4);
  if (!p) return store_fail(p.error());
  pool = std::move(*p);

  // The tenant's row and counters go in under platform scope; the same transaction is then scoped
  // to the tenant before any spec files are written.
  auto tx = begin_platform_tx(*pool);
  if (!tx) return store_fail(tx.error());
  // The tenant goes first because the other rows carry its id. The revision counter starts at 1 to
  // agree with the empty revision 1 inserted last.
  for (auto sql : {
           "INSERT INTO tenant (id, slug, display_name, shard) "
           "VALUES ($1, 'spec-read-bench', 'spec read bench', 0) ON CONFLICT DO NOTHING",
           "INSERT INTO tenant_counter (tenant_id, name, value) VALUES ($1, 'revision', 1), "
           "($1, 'change_set', 0), ($1, 'rollout', 0), ($1, 'audit', 0) ON CONFLICT DO NOTHING",
           "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
           "VALUES ($1, 1, sha256(''::bytea), 'Empty spec') ON CONFLICT DO NOTHING",
       }) {
    if (auto r = tx->execute(sql, tenant); !r) return store_fail(r.error());
  }
  if (auto r = scope_tx_to_tenant(*tx, tenant); !r) return r;
  auto head = lock_revision_counter(*tx, tenant);
  if (!head) return store_fail(head.error());
  // A head of 1 means that only the empty revision exists, so the files are still to be written.
  // With any later head they are left as they are.
  if (*head == 1) {
    SpecRevisionChanges changes;
    for (int i = 0; i < FILES; ++i) {
      SpecFileWrite file;
      file.object.kind = td::core::SpecKind::Layer;
      // These fields repeat what layer_text writes into the text for the same i (name, owner,
      // kind, precedence, selector); change both together, or the stored object no longer
      // describes its file.
      file.object.name = fmt::format("layer-{:05}", i);
      file.object.owner_team = fmt::format("team-{}", i % 40);
      file.object.agent_kind = td::core::AgentKind::vector;
      file.object.precedence = i;
      file.object.selector =
          boost::json::parse(fmt::format(R"({{"matchLabels":{{"group":"g{}"}}}})", i % 40));
      file.canonical_text = layer_text(i);
      // 40 directories of 125 files each; file 41 lands at layers/group-1/layer-00041.toml.
      changes.emplace(fmt::format("layers/group-{}/layer-{:05}.toml", i % 40, i), std::move(file));
    }
    auto r = write_spec_revision(*tx, tenant, 1, {}, "bench", std::nullopt, changes);
    if (!r) return store_fail(r.error());
  }
  return tx->commit();
}

// The benchmark library may call a benchmark function several times while it settles on an
// iteration count, so the setup sits behind call_once and its outcome is kept in pool and
// setup_error. SkipWithError does not leave the function, hence the result that callers must
// check.
bool ready(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* url = std::getenv("TD_BENCH_DATABASE_URL");
    if (!url || !*url) {
      setup_error = "set TD_BENCH_DATABASE_URL to a database to run in";
      return;
    }
    if (auto r = prepare(url); !r) setup_error = r.error().message;
  });
  if (!pool) state.SkipWithError(setup_error.empty() ? "no pool" : setup_error.c_str());
  return pool.has_value();
}

// Each iteration opens and commits its own transaction, so both are part of the measured time. The
// argument chooses between a listing without file content (0) and one with it (1).
void BM_ListRevisionFiles(benchmark::State& state) {
  if (!ready(state)) return;
  td::api::SpecFilesQuery query;
  query.include_content = state.range(0) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    if (!tx) return state.SkipWithError(tx.error().message.c_str());
    auto answer = spec::list_revision_files(*tx, tenant, "latest", query, {}, {});
    if (!answer) return state.SkipWithError(answer.error().code.c_str());
    if (auto r = tx->commit(); !r) return state.SkipWithError(r.error().message.c_str());
    // Only the last answer's size is kept; it is reported as a counter beside the time.
    bytes = answer->body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListRevisionFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RevisionArchive(benchmark::State& state) {
  if (!ready(state)) return;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    if (!tx) return state.SkipWithError(tx.error().message.c_str());
    auto snapshot = spec::load_revision_snapshot(*tx, tenant, "latest");
    if (!snapshot) return state.SkipWithError(snapshot.error().code.c_str());
    // The snapshot holds what the archive needs, so the transaction ends here and is not kept open
    // during the tar and gzip work.
    if (auto r = tx->commit(); !r) return state.SkipWithError(r.error().message.c_str());
    auto answer = spec::get_revision_archive(*snapshot);
    if (!answer) return state.SkipWithError(answer.error().code.c_str());
    bytes = answer->body.size();
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RevisionArchive)->Unit(benchmark::kMillisecond);

void BM_BuildArchiveOnly(benchmark::State& state) {
  if (!ready(state)) return;
  auto tx = begin_tenant_tx(*pool, tenant);
  if (!tx) return state.SkipWithError(tx.error().message.c_str());
  // Read once before the loop, so neither the query nor the transaction counts towards the
  // measured time.
  auto snapshot = spec::load_revision_snapshot(*tx, tenant, "latest");
  if (!snapshot) return state.SkipWithError(snapshot.error().code.c_str());
  for (auto _ : state) {
    auto archive = spec::build_spec_archive(snapshot->files);
    benchmark::DoNotOptimize(archive);
  }
}
BENCHMARK(BM_BuildArchiveOnly)->Unit(benchmark::kMillisecond);

}  // namespace
