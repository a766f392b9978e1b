#pragma once
// Test fixture of the shared list views: a tenant as its creation leaves it
// (store_spec.hpp) with helpers that write the rows the views read, each
// with plain SQL so that times and states are the test's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/time.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "testing/store_spec.hpp"

namespace td::testing {

class StoreViewsTest : public StoreTenantTest {
 protected:
  // A user (or service account) with that display name.
  Uuid user(std::string_view name, std::string_view kind = "human") {
    auto id = Uuid::v7();
    sql("INSERT INTO app_user (id, kind, issuer, subject, display_name) "
        "VALUES ($1, $2, CASE WHEN $2 = 'service' THEN 'service' ELSE 'test' END, $3, $3)",
        id, kind, name);
    return id;
  }

  // Revisions up to `head`, authored by `author` from `from` on.
  void revisions(std::int64_t head, std::optional<Uuid> author = std::nullopt) {
    auto t = tx();
    add_revisions(t, tenant_, head);
    if (author)
      ok(t.execute("UPDATE spec_revision SET created_by = $2 WHERE tenant_id = $1 AND id > 1",
                   tenant_, *author));
    ok(t.commit());
  }

  // A version of an object at `path` valid in [from, to); its blob is the
  // text "<path>@<from>". Kinds that name an agent kind name vector.
  void version(std::string_view kind, std::string_view name, std::string_view path,
               std::int64_t from, std::optional<std::int64_t> to = std::nullopt) {
    auto t = tx();
    const std::string content = std::string(path) + "@" + std::to_string(from);
    ok(t.execute(
        "INSERT INTO spec_blob (tenant_id, hash, content) "
        "VALUES ($1, sha256(convert_to($2, 'UTF8')), convert_to($2, 'UTF8')) ON CONFLICT DO NOTHING",
        tenant_, content));
    ok(t.execute(
        "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, "
        "valid_from, valid_to) VALUES ($1, $2, $3, $4, sha256(convert_to($5, 'UTF8')), 'ops', "
        "CASE WHEN $2 IN ('Layer', 'Route', 'Test', 'Monitor', 'Usage', 'Template', 'Pipeline', "
        "'Attachment') THEN 'vector'::agent_kind END, "
        "$6, $7)",
        tenant_, kind, name, path, content, from, to));
    ok(t.commit());
  }

  // A change set of that number merged into `revision` (none: a draft).
  Uuid change_set(std::int64_t number, std::optional<std::int64_t> revision,
                  std::string_view digest_text = "d1") {
    auto id = Uuid::v7();
    auto author = user("author-" + std::to_string(number));
    auto t = tx();
    ok(t.execute(
        "INSERT INTO change_set (id, tenant_id, number, title, author_id, base_revision_id, state, "
        "digest, validated_digest, merged_revision_id, merged_at) VALUES ($1, $2, $3, 't', $4, 1, "
        "CASE WHEN $5::bigint IS NULL THEN 'draft' ELSE 'merged' END::change_set_state, "
        "sha256(convert_to($6, 'UTF8')), sha256(convert_to($6, 'UTF8')), $5, "
        "CASE WHEN $5::bigint IS NULL THEN NULL ELSE now() END)",
        id, tenant_, number, author, revision, digest_text));
    ok(t.commit());
    return id;
  }

  // Microseconds after a fixed instant, for rows whose order the test sets.
  static core::Timestamp at(std::int64_t seconds) {
    return core::Timestamp(std::chrono::seconds(1'700'000'000 + seconds));
  }
};

}  // namespace td::testing
