#pragma once
// The tenant the connection-run tests work on: hosts with labels by
// source, teams, Vector agents and Layers that pick them by label, and a
// renderer that lists the composed instance keys, counts its renders and
// fails for agents that compose the instance "sources.http.fail".

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/targets.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-store/spec.hpp"
#include "testing/spec_rows.hpp"
#include "testing/store_spec.hpp"
#include "testing/test_renderers.hpp"

namespace td::testing {

class InstanceListingRenderer : public ComposingRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    ++renders;
    if (config.instances.contains("sources.http.fail"))
      return std::unexpected(std::vector<core::Diagnostic>{
          core::Diagnostic{.level = core::Level::spec, .code = "render.test", .message = "no"}});
    return instance_key_lines(config);
  }
  mutable std::atomic<int> renders{0};
};

// The digest of what the renderer writes for an agent that composes exactly
// this instance.
inline store::Bytes instance_listing_digest(std::string_view instance) {
  return store::digest_bytes(core::sha256(std::string(instance) + "\n"));
}

struct RunAgentRow {
  std::optional<store::Bytes> desired_artifact;
  std::optional<std::int64_t> desired_revision_id;
  bool quarantined = false;
};

class ConnectionRunsTest : public StoreTenantTest {
 protected:
  void SetUp() override {
    StoreTenantTest::SetUp();
    renderer_ = std::make_shared<InstanceListingRenderer>();
    table_.set(core::AgentKind::vector, renderer_);
    rendering_.renderers = &table_;
    auto t = tx();
    add_spec_revisions(t, tenant_, 2);
    ok(t.execute("UPDATE release SET revision_id = 2 WHERE tenant_id = $1", tenant_));
    ok(t.commit());
  }

  // A Vector Layer from revision 2 on whose one instance the agents that
  // `selector` (a TOML inline table) picks compose.
  void layer(store::Tx& t, std::string_view name, std::string_view selector,
             std::string_view instance) {
    const std::string n(name);
    put_spec_row(
        t, tenant_,
        SpecRow{"Layer", n, "layers/" + n + ".toml",
                             spec_file_text(
                                 "Layer", n,
                                 fmt::format("agentKind = \"vector\"\nprecedence = 1\n"
                                             "selector = {}\n"
                                             "[spec.instances.\"{}\".options]\nport = 1\n",
                                             selector, instance)),
                             2, std::nullopt, "vector"});
  }
  // The Layer `role` for the agents with label role=<role>.
  void role_layer(store::Tx& t, std::string_view role, std::string_view instance) {
    layer(t, role, fmt::format("{{ matchLabels = {{ role = \"{}\" }} }}", role), instance);
  }

  // A host whose stored (effective) labels are `labels`, a JSON object.
  Uuid host(store::Tx& t, std::string_view name, std::string_view labels = "{}") {
    const auto id = Uuid::v7();
    ok(t.execute("INSERT INTO host (id, tenant_id, name, labels) VALUES ($1, $2, $3, $4::jsonb)", id,
                 tenant_, name, labels));
    return id;
  }

  void label(store::Tx& t, const Uuid& host, std::string_view source, std::string_view key,
             std::string_view value) {
    ok(t.execute("INSERT INTO host_label (tenant_id, host_id, source, key, value) "
                 "VALUES ($1, $2, $3::label_source, $4, $5)",
                 tenant_, host, source, key, value));
  }

  Uuid team(store::Tx& t, std::string_view slug) {
    const auto id = Uuid::v7();
    ok(t.execute("INSERT INTO team (id, tenant_id, slug, display_name, source) "
                 "VALUES ($1, $2, $3, $3, 'local')",
                 id, tenant_, slug));
    return id;
  }

  void owner(store::Tx& t, const Uuid& host, const Uuid& team,
             std::optional<std::string> source) {
    ok(t.execute("UPDATE host SET owner_team_id = $3, owner_source = $4 "
                 "WHERE tenant_id = $1 AND id = $2",
                 tenant_, host, team, source));
  }

  Uuid agent(store::Tx& t, const Uuid& host, const RunAgentRow& row = {}) {
    const auto id = Uuid::v7();
    // The artifact row only has to exist; its content is never read.
    if (row.desired_artifact)
      ok(t.execute("INSERT INTO artifact (tenant_id, hash, agent_kind, content, size) "
                   "VALUES ($1, $2, 'vector', ''::bytea, 0) ON CONFLICT DO NOTHING",
                   tenant_, *row.desired_artifact));
    ok(t.execute(
        "INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, "
        "desired_artifact, desired_revision_id, quarantined_at, quarantine_reason) VALUES ($1, $2, $3, "
        "'vector', $4, '1.2.3', $5, $6, CASE WHEN $7 THEN now() END, CASE WHEN $7 THEN 'test' END)",
        id, tenant_, host, id.to_string(), row.desired_artifact, row.desired_revision_id,
        row.quarantined));
    return id;
  }

  std::shared_ptr<InstanceListingRenderer> renderer_;
  render::RendererTable table_;
  render::PlanRendering rendering_;
  render::SpecTreeCache cache_;
};

}  // namespace td::testing
