/*
 * Renders the configuration of a tenant's agents and records what each should run. One pass loads
 * the inputs, updates flags, settles each agent's revision, turns equal contexts into one key and
 * equal keys into one job, renders the jobs, then stores artifacts, desired states, status events,
 * Elastic actions and class defaults. The pass's database work goes through one transaction on the
 * calling thread; the worker threads only compute and write to slots of their own. Agent rows stay
 * as loaded for the whole pass, so later steps compare old state with new. An error ends the pass
 * before the commit.
 */
#include "td-controllers/reconcile/step.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json.hpp>

#include "td-controllers/observe.hpp"
#include "td-controllers/reconcile/key_memo.hpp"
#include "td-core/json_write.hpp"
#include "td-render/memo.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/elastic.hpp"
#include "td-render/reconcile/flags.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-render/reconcile/revisions.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/elastic_actions.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/reconcile_rows.hpp"

namespace td::controllers {

namespace {

// One distinct render key of the pass: rendered once, shared by every agent
// with that key.
struct RenderJob {
  render::SharedSpecTree tree;
  render::AgentRenderContext context;
  // Empty until render_jobs fills it; the steps after rely on it being set and only ask whether it
  // holds content or diagnostics.
  std::optional<render::RenderResult> result;
  std::optional<store::Bytes> artifact;       // the stored artifact's hash on success
  std::optional<boost::json::value> upgrade;  // what a rendered Elastic Agent policy asks for
  std::optional<std::string> failure_detail;  // of a failed rendering, built once
};

struct PlannedAgent {
  std::size_t agent = 0;  // index into the loaded agents
  std::int64_t revision = 0;
  std::size_t job = 0;
};

// Runs work(i) for every i below count on at most `threads` threads (the
// caller's included).
template <class Work>
void parallel_for(std::size_t count, std::size_t threads, const Work& work) {
  // Threads draw the next index from a shared counter, so one slow item doesn't hold up the rest.
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  // 3 items with 8 threads asked for gives 3: two started and the caller. No items gives 0, and
  // run() returns at once.
  threads = std::min(std::max<std::size_t>(threads, 1), count);
  if (threads <= 1) {
    run();
    return;
  }
  // Declared after `next` and `run`, so its destructor joins the threads while both still exist.
  // An exception leaving `work` on one of these threads would end the process.
  std::vector<std::jthread> pool;
  pool.reserve(threads - 1);
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(run);
  run();
}

// Fills `result` and, for Elastic Agents, `upgrade`, each thread in its own element, so the vector
// must not grow meanwhile. Nothing here touches the transaction; artifacts are stored afterwards.
void render_jobs(std::vector<RenderJob>& jobs, const render::RenderInputs& inputs,
                 const ReconcileOptions& options) {
  parallel_for(jobs.size(), options.render_threads, [&](std::size_t i) {
    auto& job = jobs[i];
    const auto started = std::chrono::steady_clock::now();
    job.result = render::render_for_agent_kind(*job.tree, job.context, inputs,
                                               options.agent_base_url, *options.renderers);
    record_render_duration(core::enum_text(job.context.kind), job.result->has_value(), started);
    if (*job.result && job.context.kind == core::AgentKind::elastic_agent)
      job.upgrade = render::read_elastic_policy_upgrade_version((*job.result)->content);
  });
}

// The sync state the write leaves, worked out from the row as loaded.
core::Sync next_sync(const store::ReconcileAgent& agent, const std::optional<store::Bytes>& hash) {
  // The order of the checks decides. Say the new hash is B: an agent that applied B is in_sync
  // even if its desired artifact was A, while one that desired and applied A is updating.
  if (!hash) return core::Sync::render_error;
  if (agent.applied_artifact && *agent.applied_artifact == *hash) return core::Sync::in_sync;
  if (!agent.desired_artifact || *agent.desired_artifact != *hash) return core::Sync::updating;
  // The desired artifact is the same, but the last rendering had failed; now that one succeeds,
  // the agent goes back to updating.
  if (agent.sync == core::Sync::render_error) return core::Sync::updating;
  return agent.sync;
}

// Gives the messages twice, joined for reading and in full as a list: "a" and "b" become "a; b" in
// `error`.
std::string failure_detail(const render::Diagnostics& diagnostics) {
  std::string joined;
  boost::json::array list;
  for (const auto& d : diagnostics) {
    if (!joined.empty()) joined += "; ";
    joined += d.message;
    list.push_back(core::to_json_value(d));
  }
  boost::json::object detail;
  detail["error"] = joined;
  detail["diagnostics"] = std::move(list);
  return core::to_json_text(detail);
}

std::string agents_event_payload(const Uuid& tenant) {
  boost::json::object payload;
  payload["tenant"] = tenant.to_string();
  payload["topic"] = "agents";
  return core::to_json_text(payload);
}

// A new desired artifact of an Elastic Agent becomes a policy change
// (unless the agent already runs it) and, when the policy asks for another
// version than the agent reports, an upgrade not already requested.
StoreResult<void> request_elastic_actions(store::Tx& tx, const Uuid& tenant,
                                          const store::ReconcileAgent& agent, const RenderJob& job) {
  if (!job.artifact) return {};
  const auto& hash = *job.artifact;
  // `agent` still holds the state before the write. An agent with neither a desired nor an applied
  // artifact differs from any hash and gets the action.
  if (agent.desired_artifact != hash && agent.applied_artifact != hash) {
    auto inserted = store::insert_policy_change_action(tx, tenant, agent.id, hash);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  if (!job.upgrade) return {};
  const std::string target(job.upgrade->at("version").as_string());
  if (render::agent_versions_equal(agent.version, target)) return {};
  auto exists = store::upgrade_action_exists(tx, tenant, agent.id, target);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return {};
  auto inserted = store::insert_upgrade_action(tx, tenant, agent.id, *job.upgrade);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

// Every known class (token and version) of every active class-mode token
// is rendered at the Telegraf release and its class default refreshed.
StoreResult<void> refresh_class_defaults(store::Tx& tx, const Uuid& tenant,
                                         const render::RenderInputs& inputs,
                                         const render::RevisionLookup& lookup,
                                         const render::TokenAndConnectorMaps& maps,
                                         const std::vector<store::ReconcileAgent>& agents,
                                         const ReconcileOptions& options) {
  auto release = lookup.releases.find(core::AgentKind::telegraf);
  const std::int64_t revision = release != lookup.releases.end() ? release->second : 1;
  // The tree is read even when no class is known: a revision whose files no
  // longer parse fails the pass whether or not a class is rendered at it.
  auto tree = render::get_spec_tree_at_revision(*options.trees, tx, tenant, revision);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Classes come from two sides: those stored earlier, which keeps a class alive after its agents
  // are gone, and those that agents report now.
  std::map<Uuid, std::vector<std::string>> classes;
  auto stored = store::list_class_defaults(tx, tenant);
  if (!stored) return std::unexpected(std::move(stored.error()));
  for (const auto& row : *stored) classes[row.enrollment_token_id].push_back(row.agent_version);
  for (const auto& agent : agents)
    if (agent.enrollment_token_id && agent.version &&
        maps.class_token_labels.contains(*agent.enrollment_token_id))
      classes[*agent.enrollment_token_id].push_back(*agent.version);
  if (classes.empty()) return {};
  auto tokens = store::list_enrollment_tokens(tx, tenant);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  for (const auto& token : *tokens) {
    // Stored rows may belong to a token that is revoked or not of class mode; their defaults are
    // left as they are.
    if (token.mode != "class" || token.revoked_at) continue;
    auto known = classes.find(token.id);
    if (known == classes.end()) continue;
    auto& versions = known->second;
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    for (const auto& version : versions) {
      render::AgentRenderContext context;
      context.kind = core::AgentKind::telegraf;
      context.agent_version = version;
      context.labels = render::class_token_labels(token);
      context.class_id = token.id.to_string();
      auto rendered = render::render_for_agent_kind(**tree, context, inputs, options.agent_base_url,
                                                    *options.renderers);
      // Stays empty when rendering fails, and the class default is then written without an
      // artifact instead of failing the pass.
      std::optional<store::Bytes> artifact;
      if (rendered) {
        auto hash = store::insert_artifact(tx, tenant, core::AgentKind::telegraf, rendered->content,
                                           rendered->secrets);
        if (!hash) return std::unexpected(std::move(hash.error()));
        artifact = store::Bytes(hash->begin(), hash->end());
      }
      if (auto upserted =
              store::upsert_class_default(tx, tenant, token.id, version, revision, artifact);
          !upserted)
        return std::unexpected(std::move(upserted.error()));
    }
  }
  return {};
}

StoreResult<ReconcileSummary> reconcile_in(store::Tx& tx, const Uuid& tenant,
                                           const ReconcileOptions& options) {
  auto& cache = *options.trees;
  ReconcileSummary summary;
  auto inputs = render::load_render_inputs(cache, tx, tenant);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto lookup = render::load_release_pins_and_assignments(tx, tenant);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  auto hosts = render::load_host_map(tx, tenant);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto maps = render::load_token_and_connector_maps(tx, tenant);
  if (!maps) return std::unexpected(std::move(maps.error()));
  auto agents = store::list_reconcile_agents(tx, tenant);
  if (!agents) return std::unexpected(std::move(agents.error()));
  summary.agents = agents->size();

  // Flags first: an agent whose version is unsupported is not rendered.
  render::CatalogMatchMemo catalog_memo;
  std::vector<store::FlagsWrite> flag_writes;
  std::vector<std::vector<std::string>> flags(agents->size());
  for (std::size_t i = 0; i < agents->size(); ++i) {
    const auto& agent = (*agents)[i];
    auto next = render::next_agent_flags(tx, agent, catalog_memo);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != agent.flags) flag_writes.push_back({agent.id, *next});
    flags[i] = std::move(*next);
  }
  if (auto written = store::write_agent_flags(tx, tenant, flag_writes); !written)
    return std::unexpected(std::move(written.error()));

  // Revisions and trees first (the trees may be read from the database),
  // then each agent's context and render key, which only compute, on the
  // render threads.
  static const core::Labels no_labels;
  // The pointers lead into `trees` and the host map (or to `no_labels`); an unordered_map doesn't
  // move its elements when it grows, so they hold while later revisions are added.
  struct Candidate {
    std::size_t agent;
    std::int64_t revision;
    const render::SharedSpecTree* tree;
    const core::Labels* labels;
  };
  std::unordered_map<std::int64_t, render::SharedSpecTree> trees;
  std::vector<Candidate> candidates;
  candidates.reserve(agents->size());
  for (std::size_t i = 0; i < agents->size(); ++i) {
    const auto& agent = (*agents)[i];
    if (agent.quarantined_at || std::find(flags[i].begin(), flags[i].end(),
                                          render::UNSUPPORTED_VERSION_FLAG) != flags[i].end())
      continue;
    auto host = hosts->find(agent.host_id);
    const core::Labels& labels = host != hosts->end() ? host->second : no_labels;
    const auto revision =
        render::resolve_agent_revision(*lookup, agent.id, agent.kind, labels).revision_id;
    // Creates an empty slot for a new revision; each revision is thus loaded once, however many
    // agents share it.
    auto& tree = trees[revision];
    if (!tree) {
      auto loaded = render::get_spec_tree_at_revision(cache, tx, tenant, revision);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      tree = std::move(*loaded);
    }
    candidates.push_back({i, revision, &tree, &labels});
  }
  // The previous pass's key of an agent is reused when the agent's own
  // members, its host's labels, the tree of its revision and the tenant's
  // inputs are as they were. Of the others, agents of one host and
  // revision that agree in every member their context is built from share
  // one context and one key: only the first is computed.
  TenantRenderKeys memo;
  auto signature = render_key_signature(*inputs, *maps);
  // take() removes the entry, so an early error return below drops it and the next pass computes
  // its keys afresh. An entry with another signature is dropped at once.
  if (options.keys)
    if (auto previous = options.keys->take(tenant); previous && previous->signature == signature)
      memo = std::move(*previous);
  memo.signature = std::move(signature);
  // At least 1, so that a new entry, whose pass is 0, counts as not yet seen.
  const std::uint64_t pass = ++memo.pass;
  std::vector<core::Sha256Digest> keys(candidates.size());
  std::vector<std::string> prints(candidates.size());
  std::vector<KnownRenderKey*> known(candidates.size());  // the agent's entry, if any
  // char and not bool: vector<bool> packs elements into shared bytes, which threads can't write
  // side by side.
  std::vector<char> reused(candidates.size());
  // Threads only look things up in `memo` and write at index i, so no lock is needed. `known` is
  // set before the checks, as a stale entry is still to be updated in place.
  parallel_for(candidates.size(), options.render_threads, [&](std::size_t i) {
    const auto& c = candidates[i];
    const auto& agent = (*agents)[c.agent];
    prints[i] = agent_context_print(c.revision, agent);
    auto entry = memo.agents.find(agent.id);
    if (entry == memo.agents.end()) return;
    known[i] = &entry->second;
    if (entry->second.print != prints[i]) return;
    auto tree = memo.trees.find(c.revision);
    // Compares the shared pointers, not the trees' contents; a tree reloaded into another object
    // costs a new key but can't give a wrong one.
    if (tree == memo.trees.end() || tree->second != *c.tree) return;
    auto host = memo.host_labels.find(agent.host_id);
    // A host missing from the last pass matches only if it has no labels now, in line with the
    // empty set that unknown hosts are given above.
    if (host != memo.host_labels.end() ? host->second != *c.labels : !c.labels->empty()) return;
    keys[i] = entry->second.key;
    reused[i] = 1;
  });
  {
    // Views into `prints`, so the strings must stay in place until this block ends; they are moved
    // out only further down.
    std::unordered_map<std::string_view, std::size_t> first_of;
    std::vector<std::size_t> unknown;
    std::vector<std::size_t> twin(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (reused[i]) continue;
      auto [it, fresh] = first_of.try_emplace(prints[i], i);
      // With prints x, y, x and nothing reused, twin is 0, 1, 0 and only 0 and 1 are computed; the
      // third copies its key from the first.
      twin[i] = it->second;
      if (fresh) unknown.push_back(i);
    }
    parallel_for(unknown.size(), options.render_threads, [&](std::size_t n) {
      const auto& c = candidates[unknown[n]];
      auto context = render::build_agent_render_context((*agents)[c.agent], *c.labels, *maps);
      keys[unknown[n]] =
          core::sha256(render::render_memo_key(**c.tree, c.revision, context, *inputs));
    });
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (!reused[i]) keys[i] = keys[twin[i]];
  }
  struct DigestHash {
    std::size_t operator()(const core::Sha256Digest& d) const {
      std::size_t h;
      // The bytes of a SHA-256 digest are spread evenly already, so the first ones serve as the
      // hash.
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  std::unordered_map<core::Sha256Digest, std::size_t, DigestHash> job_of_key;
  std::vector<RenderJob> jobs;
  std::vector<PlannedAgent> planned;
  planned.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Agents whose prints differ, say by host, may still have equal keys, so jobs are gathered by
    // key and not by print. jobs.size() is the index the new job is about to get.
    auto [it, fresh] = job_of_key.try_emplace(keys[i], jobs.size());
    if (fresh)
      jobs.push_back(RenderJob{
          *c.tree, render::build_agent_render_context((*agents)[c.agent], *c.labels, *maps)});
    planned.push_back({c.agent, c.revision, it->second});
  }
  if (options.keys) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // The pointers in `known` stay valid while new agents are inserted, as a rehash doesn't move
      // elements.
      auto* entry = known[i];
      if (!entry) entry = &memo.agents[(*agents)[candidates[i].agent].id];
      if (!reused[i]) {
        entry->print = std::move(prints[i]);
        entry->key = keys[i];
      }
      // Counts each entry once. If the map holds more than that, the rest belong to agents that
      // were no candidates in this pass, and they are erased: 5 entries with 4 seen lose 1.
      if (entry->pass != pass) ++kept;
      entry->pass = pass;
    }
    if (kept != memo.agents.size())
      std::erase_if(memo.agents, [&](const auto& entry) { return entry.second.pass != pass; });
    // Each job owns a share of its tree, so moving the map away doesn't affect the rendering;
    // `trees` and `hosts` aren't used again.
    memo.trees = std::move(trees);
    memo.host_labels = std::move(*hosts);  // the candidates' labels move along
  }

  render_jobs(jobs, *inputs, options);
  // Counts jobs, failed ones too, while render_errors counts agents: one failing job shared by 3
  // agents gives 1 and 3.
  summary.renders = jobs.size();
  for (auto& job : jobs) {
    if (!*job.result) continue;
    const auto& rendered = **job.result;
    auto hash =
        store::insert_artifact(tx, tenant, job.context.kind, rendered.content, rendered.secrets);
    if (!hash) return std::unexpected(std::move(hash.error()));
    job.artifact = store::Bytes(hash->begin(), hash->end());
  }

  std::vector<store::DesiredStateWrite> writes;
  writes.reserve(planned.size());
  for (const auto& p : planned) {
    const auto& job = jobs[p.job];
    const auto& agent = (*agents)[p.agent];
    if (!job.artifact) ++summary.render_errors;
    // What the statement's guard would skip anyway is not sent.
    const bool failed = !job.artifact;
    // Skipped when the revision, the artifact and the failure state all match. A failed rendering
    // has no artifact to compare. An agent in render_error whose rendering now succeeds is written
    // even if the artifact is the old one, since its state must change.
    if (agent.desired_revision_id == p.revision &&
        (failed || agent.desired_artifact == job.artifact) &&
        (agent.sync == core::Sync::render_error) == failed)
      continue;
    writes.push_back({agent.id, p.revision, job.artifact});
  }
  auto written = store::write_desired_states(tx, tenant, writes);
  if (!written) return std::unexpected(std::move(written.error()));
  // The ids the write reports, so rows it left alone get no event and no action.
  const std::unordered_set<Uuid> changed(written->begin(), written->end());
  summary.changed = changed.size();

  std::vector<store::StatusEventWrite> events;
  for (const auto& p : planned) {
    const auto& agent = (*agents)[p.agent];
    if (!changed.contains(agent.id)) continue;
    auto& job = jobs[p.job];
    const core::Sync sync = next_sync(agent, job.artifact);
    if (sync == agent.sync) continue;
    std::optional<std::string> detail;
    if (!job.artifact) {
      if (!job.failure_detail) job.failure_detail = failure_detail(job.result->error());
      detail = *job.failure_detail;
    }
    events.push_back({agent.id, "sync", std::string(core::enum_text(agent.sync)),
                      std::string(core::enum_text(sync)), std::move(detail)});
  }
  if (auto inserted = store::insert_agent_status_events(tx, tenant, events); !inserted)
    return std::unexpected(std::move(inserted.error()));

  for (const auto& p : planned) {
    const auto& agent = (*agents)[p.agent];
    if (agent.kind != core::AgentKind::elastic_agent || !changed.contains(agent.id)) continue;
    if (auto acted = request_elastic_actions(tx, tenant, agent, jobs[p.job]); !acted)
      return std::unexpected(std::move(acted.error()));
  }

  if (auto refreshed =
          refresh_class_defaults(tx, tenant, *inputs, *lookup, *maps, *agents, options);
      !refreshed)
    return std::unexpected(std::move(refreshed.error()));

  if (auto published = store::publish_notification(tx, "td_events", agents_event_payload(tenant));
      !published)
    return std::unexpected(std::move(published.error()));
  if (options.keys) options.keys->store(tenant, std::move(memo));
  return summary;
}

}  // namespace

StoreResult<ReconcileSummary> reconcile_tenant(const store::StorePool& pool, const Uuid& tenant,
                                               const ReconcileOptions& options) {
  auto tx = store::begin_tenant_tx(pool, tenant);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto summary = reconcile_in(*tx, tenant, options);
  // Returning here drops the transaction without a commit, so a failed pass leaves none of its
  // writes.
  if (!summary) return summary;
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(std::move(committed.error()));
  return summary;
}

namespace {

// Takes the tenant and the options by value: the coroutine suspends while the pass runs on a
// blocking thread, and its own copies must last until then. It hands back the number of renders.
boost::asio::awaitable<Result<std::uint64_t>> run_reconcile_step(
    ControllerContext& context, Uuid tenant, std::shared_ptr<const ReconcileOptions> options) {
  auto outcome = co_await api::state::run_blocking(
      *context.blocking, [&] { return reconcile_tenant(context.db, tenant, *options); });
  if (!outcome) co_return fail(outcome.error().message);
  co_return outcome->renders;
}

}  // namespace

ReconcileStep make_reconcile_step(ReconcileOptions options) {
  // One constant copy serves every run, and each run holds a reference to it, so it lives on even
  // if the step is destroyed meanwhile.
  auto shared = std::make_shared<const ReconcileOptions>(std::move(options));
  return [shared](ControllerContext& context, const Uuid& tenant, const log::Span&) {
    return run_reconcile_step(context, tenant, shared);
  };
}

}  // namespace td::controllers
