/*
 * Moves sealed blobs of tenants holding several live data keys onto each tenant's newest key, then
 * retires the older ones. rotate_data_keys reads the live keys in one platform transaction, then
 * takes tenant by tenant: it lists blob names, fetches each object and passes those sealed under
 * an older key through reseal before writing them back under the same name. Retirement comes last,
 * and only if the limit did not cut the tenant's pass short. No progress is stored between runs,
 * because the key id inside each object tells what is left.
 */
#include "td-controllers/jobs/key_rotation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-controllers/pass.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/secrets.hpp"
#include "td-store/test_runs.hpp"

namespace td::controllers {

namespace {

// The names come from database rows, not from the blob store, so a name may have no object behind
// it.
Result<std::vector<std::string>> tenant_blob_keys(ControllerContext& context, const Uuid& tenant) {
  auto keys = store::transact(
      context.db, store::TxScope::tenant(tenant),
      [&](store::Tx& tx) -> StoreResult<std::vector<std::string>> {
        const std::string id = tenant.to_string();
        std::vector<std::string> out;
        auto evidence = store::list_test_evidence_keys(tx, tenant);
        if (!evidence) return store_fail(std::move(evidence.error()));
        for (const auto& [run, idx] : *evidence)
          out.push_back(fmt::format("tenants/{}/evidence/{}/{}", id, run.to_string(), idx));
        auto chunks = store::list_agent_diagnostics_chunk_keys(tx, tenant);
        if (!chunks) return store_fail(std::move(chunks.error()));
        for (const auto& chunk : *chunks)
          out.push_back(fmt::format("tenants/{}/diagnostics/{}/{}", id,
                                    chunk.diagnostics_id.to_string(), chunk.idx));
        return out;
      });
  if (!keys) return fail(keys.error().message);
  return std::move(*keys);
}

// Opens the object with the key it names and seals it under the tenant's
// newest key; the plaintext is wiped when it goes out of scope.
Result<secrets::Bytes> reseal(ControllerContext& context, const Uuid& tenant, std::string_view key,
                              const std::string& object) {
  if (!context.keys) return fail(std::string(secrets::WRONG_KEY_TEXT));
  // Opening and sealing share one tenant transaction, which is committed before the caller writes
  // the new bytes to the blob store.
  auto tx = store::begin_tenant_tx(context.db, tenant);
  if (!tx) return fail(tx.error().message);
  const auto bytes = secrets::as_bytes(object);
  auto plain = secrets::open_tenant_object(*tx, *context.keys, tenant, key, bytes);
  if (!plain) return fail(plain.error().text());
  auto sealed = secrets::seal_tenant_object(*tx, *context.keys, tenant, key, *plain);
  if (!sealed) return fail(sealed.error().text());
  if (auto done = tx->commit(); !done) return fail(done.error().message);
  return std::move(*sealed);
}

}  // namespace

Result<std::int64_t> rotate_data_keys(ControllerContext& context, std::int64_t limit) {
  auto rows = store::transact(context.db, store::TxScope::platform(),
                              [](store::Tx& tx) { return store::list_all_tenant_keys(tx); });
  if (!rows) return fail(rows.error().message);
  std::map<Uuid, std::vector<std::int32_t>> live;
  for (const auto& row : *rows)
    if (row.tenant_id && !row.retired_at) live[*row.tenant_id].push_back(row.id);

  std::int64_t count = 0;
  for (auto& [tenant, ids] : live) {
    if (ids.size() < 2) continue;
    // The highest id counts as the newest key: live ids 3, 2 sort to 2, 3, so 3 stays and 2 is
    // old.
    std::sort(ids.begin(), ids.end());
    ids.pop_back();  // the newest key stays
    const std::set<std::int32_t> old_keys(ids.begin(), ids.end());

    auto keys = tenant_blob_keys(context, tenant);
    if (!keys) return std::unexpected(keys.error());
    bool unfinished = false;
    if (context.blob_store) {
      for (const auto& key : *keys) {
        auto object = context.blob_store->get(key);
        if (!object) return std::unexpected(object.error());
        if (!*object) continue;
        const auto key_id = secrets::sealed_object_key_id(secrets::as_bytes(**object));
        // Objects that name no key, the newest key or an already retired key are left as they are.
        if (!key_id || !old_keys.contains(*key_id)) continue;
        // Checked only once an object is known to need work, so a tenant with nothing left to
        // re-seal can finish even when the limit is spent. With limit 2 and three old objects, the
        // third one sets unfinished.
        if (count >= limit) {
          unfinished = true;
          break;
        }
        auto sealed = reseal(context, tenant, key, **object);
        if (!sealed) return std::unexpected(sealed.error());
        if (auto put = context.blob_store->put(key, std::string(sealed->begin(), sealed->end()));
            !put)
          return std::unexpected(put.error());
        ++count;
      }
    }
    // An object under an old key remains, so this tenant keeps its keys until a later run; the
    // loop still goes on to the other tenants.
    if (unfinished) continue;

    auto retired = store::transact(context.db, store::TxScope::tenant(tenant),
                                   [&](store::Tx& tx) -> StoreResult<void> {
                                     for (const auto id : ids)
                                       if (auto r = store::retire_tenant_key(tx, tenant, id); !r)
                                         return r;
                                     return {};
                                   });
    if (!retired) return fail(retired.error().message);
    controller_log().info(DATA_KEY_ROTATION_FINISHED_MESSAGE,
                          {{"tenant", tenant.to_string()}, {"keys", fmt::format("{}", ids)}});
  }
  return count;
}

}  // namespace td::controllers
