// The fleet of the agent load benchmark (bench/agent_load/run.sh), kept in
// the database as enrollment would leave it: per agent a host, an approved
// instance and the digest of its bearer credential.
//
//   agent_load_seed seed   URL COUNT DIR   COUNT Vector and COUNT Alloy agents
//                                           of the first tenant; their ids and
//                                           credentials go to DIR/<kind>.ids
//   agent_load_seed export URL DIR         DIR/<kind>.agents: "credential hash"
//                                           per agent, the hash its desired
//                                           artifact's; exits 3 while an agent
//                                           has none yet
//
// URL is the application role's (tenant transactions, as the server runs
// them).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "td-api/agent/credentials.hpp"
#include "td-core/encoding.hpp"
#include "td-store/agents.hpp"
#include "td-store/credentials.hpp"
#include "td-store/inventory.hpp"
#include "td-store/pg/db.hpp"

namespace {

using namespace td;
using core::Uuid;

// With COUNT at 600, a kind is written in three transactions: agents 0 to 249, 250 to 499 and 500
// to 599.
constexpr std::size_t kBatch = 250;
// One writer: writers adding agents to one tenant at once deadlock on its
// agent counts.
constexpr int kWriters = 1;

// Exits the whole process from whichever thread calls it, writer threads included, without
// unwinding the stack, so destructors of local objects do not run. Status 1 stays distinct from 2
// (usage) and 3 (artifacts still to come).
[[noreturn]] void fail(std::string_view what) {
  std::cerr << "agent_load_seed: " << what << "\n";
  std::exit(1);
}

// Takes the result by value so that the success value can be moved out; on an error it ends the
// process, so callers need no error path of their own.
template <class T>
T must(store::StoreResult<T> r, std::string_view what) {
  if (!r) fail(fmt::format("{}: {}", what, r.error().message));
  return std::move(*r);
}

store::StorePool open_pool(const std::string& url) {
  // The last argument follows kWriters, one more than the number of writer threads: 2 as it
  // stands.
  return must(store::connect_pool(url, std::nullopt, kWriters + 1), "connecting");
}

// Runs in platform scope because no tenant is known yet to scope a transaction to.
Uuid first_tenant(const store::StorePool& pool) {
  return must(store::transact(pool, store::TxScope::platform(),
                              [](store::Tx& tx) {
                                // Seeding and export each run this query on their own and must
                                // land on the same tenant, hence the fixed order, with slug
                                // deciding between equal creation times.
                                return tx.query_value<Uuid>(
                                    "SELECT id FROM tenant ORDER BY created_at, slug LIMIT 1");
                              }),
              "finding the tenant");
}

// Carries the plain credential out of the transaction: the database receives only its digest, so
// the ids file is the one place export can read it from.
struct Seeded {
  Uuid id;
  std::string credential;
};

// Agents [from, to) of one kind, a transaction per batch.
std::vector<Seeded> seed_range(const store::StorePool& pool, const Uuid& tenant,
                               core::AgentKind kind, std::size_t from, std::size_t to) {
  std::vector<Seeded> out;
  const std::string kind_text(core::enum_text(kind));
  for (std::size_t start = from; start < to; start += kBatch) {
    // Clamps the last batch, so COUNT need not be a multiple of kBatch.
    const std::size_t end = std::min(to, start + kBatch);
    auto batch = store::transact(
        pool, store::TxScope::tenant(tenant),
        [&](store::Tx& tx) -> store::StoreResult<std::vector<Seeded>> {
          std::vector<Seeded> made;
          for (std::size_t i = start; i < end; ++i) {
            // Agent 7 of kind vector gets the host load-vector-00007. The kind in the name keeps
            // the two kinds on separate hosts although both count from 0.
            const std::string name = fmt::format("load-{}-{:05}", kind_text, i);
            auto host = store::upsert_host(tx, tenant, name, core::HostKind::server,
                                           core::HostAvailability::always_on, std::nullopt);
            // Errors are returned here, not passed to fail(), so that transact gets to see them
            // before the process ends.
            if (!host) return std::unexpected(host.error());
            store::NewAgentInstance n;
            n.host_id = host->id;
            n.kind = kind;
            n.external_id = name + "-" + kind_text;
            n.pre_approved = true;
            auto agent = store::insert_agent_instance(tx, tenant, n);
            if (!agent) return std::unexpected(agent.error());
            std::string credential = api::agent::generate_agent_credential(kind);
            // Needs the id of the row just inserted, so the digest can only be set after the
            // insert, within the same transaction.
            auto set = store::set_credential_hash(tx, store::CredentialOwner::agent_instance,
                                                  tenant, agent->id,
                                                  api::agent::credential_digest(credential));
            if (!set) return std::unexpected(set.error());
            made.push_back({agent->id, std::move(credential)});
          }
          return made;
        });
    if (!batch) fail("seeding agents: " + batch.error().message);
    // Reached only when transact succeeded, so no credential of a failed batch enters the result.
    for (auto& s : *batch) out.push_back(std::move(s));
  }
  return out;
}

void seed(const std::string& url, std::size_t count, const std::string& dir) {
  auto pool = open_pool(url);
  const Uuid tenant = first_tenant(pool);
  for (auto kind : {core::AgentKind::vector, core::AgentKind::alloy}) {
    // One slot per writer, all created before the threads start: each thread assigns only its own
    // slot, which needs no lock, and joining them in order keeps the agents in number order.
    std::vector<std::vector<Seeded>> parts(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        // Multiplying before dividing leaves no gap or overlap: 10 agents over 3 writers would
        // give [0, 3), [3, 6) and [6, 10).
        parts[w] = seed_range(pool, tenant, kind, count * w / kWriters, count * (w + 1) / kWriters);
      });
    for (auto& t : writers) t.join();
    std::ofstream ids(fmt::format("{}/{}.ids", dir, core::enum_text(kind)));
    for (const auto& part : parts)
      for (const auto& s : part) ids << s.id.to_string() << ' ' << s.credential << '\n';
    // A file that could not be opened, as when DIR does not exist, is noticed here through the
    // failed stream.
    if (!ids) fail("writing the ids");
  }
}

int export_agents(const std::string& url, const std::string& dir) {
  auto pool = open_pool(url);
  const Uuid tenant = first_tenant(pool);
  std::size_t missing = 0;
  for (auto kind : {core::AgentKind::vector, core::AgentKind::alloy}) {
    const std::string kind_text(core::enum_text(kind));
    auto desired = must(
        store::transact(pool, store::TxScope::tenant(tenant),
                        [&](store::Tx& tx) -> store::StoreResult<std::map<std::string, std::string>> {
                          // Both columns are read as text: the id has to equal the to_string()
                          // form in the ids file, since the lookup below compares strings.
                          auto rows = tx.query(
                              "SELECT id::text, encode(desired_artifact, 'hex') FROM agent_instance "
                              "WHERE tenant_id = $1 AND kind::text = $2 AND desired_artifact IS "
                              "NOT NULL",
                              tenant, kind_text);
                          if (!rows) return std::unexpected(rows.error());
                          std::map<std::string, std::string> out;
                          for (const auto& row : *rows) {
                            auto id = row.get<std::string>(0);
                            auto hash = row.get<std::string>(1);
                            if (!id || !hash) return std::unexpected(id ? hash.error() : id.error());
                            out.emplace(std::move(*id), std::move(*hash));
                          }
                          return out;
                        }),
        "reading desired artifacts");
    std::ifstream ids(fmt::format("{}/{}.ids", dir, kind_text));
    std::ofstream agents(fmt::format("{}/{}.agents", dir, kind_text));
    std::string id, credential;
    // Splits on whitespace, matching the "id credential" lines that seed() writes. The file drives
    // the loop, so agents of the tenant that are not listed in it are ignored.
    while (ids >> id >> credential) {
      auto found = desired.find(id);
      if (found == desired.end()) {
        // Counted across both kinds; the agent is left out of the file and the loop goes on.
        ++missing;
        continue;
      }
      agents << credential << ' ' << found->second << '\n';
    }
    if (!agents) fail("writing the agents");
  }
  // By now both files hold the agents that had an artifact. A later run opens them afresh and
  // rewrites them from the start.
  if (missing > 0) {
    std::cout << missing << " agents without a desired artifact\n";
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "seed") {
    seed(args[1], std::stoul(args[2]), args[3]);
    // Reached only on success, since seed() ends the process itself when a step fails.
    return 0;
  }
  if (args.size() == 3 && args[0] == "export") return export_agents(args[1], args[2]);
  std::cerr << "usage: agent_load_seed seed URL COUNT DIR | export URL DIR\n";
  return 2;
}
