#pragma once
// Spec files and rollouts written as rows, for the tests of what reads
// trees and revisions back from the database: a file lies at its path for
// a range of revisions, whatever its text (so that tests can store text
// that does not read).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"
#include "testing/store_fixture.hpp"

namespace td::testing {

// A spec file of the kind with the metadata and `body` as its [spec] table.
inline std::string spec_file_text(std::string_view kind, std::string_view name,
                                  std::string_view body) {
  return "apiVersion = \"v1\"\nkind = \"" + std::string(kind) + "\"\n\n[metadata]\nname = \"" +
         std::string(name) + "\"\nowner = \"ops\"\n\n[spec]\n" + std::string(body);
}

struct SpecRow {
  std::string kind;
  std::string name;
  std::string path;
  std::string text;
  std::int64_t valid_from = 1;
  std::optional<std::int64_t> valid_to;
  std::optional<std::string> agent_kind;  // Layer and the other kinds of one agent kind
};

inline void put_spec_row(store::Tx& t, const core::Uuid& tenant, const SpecRow& row) {
  ok(t.execute(
      "INSERT INTO spec_blob (tenant_id, hash, content) VALUES ($1, sha256(convert_to($2, 'UTF8')), "
      "convert_to($2, 'UTF8')) ON CONFLICT DO NOTHING",
      tenant, row.text));
  ok(t.execute(
      "INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, "
      "valid_from, valid_to) VALUES ($1, $2, $3, $4, sha256(convert_to($5, 'UTF8')), 'ops', "
      "NULLIF($6, '')::agent_kind, $7, $8)",
      tenant, row.kind, row.name, row.path, row.text, row.agent_kind.value_or(""), row.valid_from,
      row.valid_to));
}

// Spec revisions 2..head after revision 1.
inline void add_spec_revisions(store::Tx& t, const core::Uuid& tenant, std::int64_t head) {
  ok(
      t.execute("INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
                "SELECT $1, g, sha256(''::bytea), 'r' || g FROM generate_series(2, $2) g "
                "ON CONFLICT DO NOTHING",
                tenant, head));
  ok(
      t.execute("UPDATE tenant_counter SET value = greatest(value, $2) "
                "WHERE tenant_id = $1 AND name = 'revision'",
                tenant, head));
}

// A rollout of the kind to the revision in that state, with one stage that
// took the agent.
inline core::Uuid add_rollout_taking(store::Tx& t, const core::Uuid& tenant,
                                     std::string_view agent_kind, std::int64_t to_revision,
                                     std::string_view state, const core::Uuid& agent) {
  auto id = core::Uuid::v7();
  const bool finished = state == "completed" || state == "aborted";
  ok(t.execute(
      "INSERT INTO rollout (id, tenant_id, number, agent_kind, from_revision_id, to_revision_id, "
      "state, finished_at) VALUES ($1, $2, (SELECT coalesce(max(number), 0) + 1 FROM rollout "
      "WHERE tenant_id = $2), $3::agent_kind, 1, $4, $5::rollout_state, CASE WHEN $6 THEN now() "
      "END)",
      id, tenant, agent_kind, to_revision, state, finished));
  ok(
      t.execute("INSERT INTO rollout_stage (tenant_id, rollout_id, idx, name, selector) "
                "VALUES ($1, $2, 0, 'all', '{}')",
                tenant, id));
  ok(
      t.execute("INSERT INTO rollout_assignment (tenant_id, rollout_id, agent_instance_id, "
                "stage_idx) VALUES ($1, $2, $3, 0)",
                tenant, id, agent));
  return id;
}

}  // namespace td::testing
