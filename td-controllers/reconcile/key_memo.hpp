#pragma once
// Render keys remembered from one reconcile pass of a tenant to the next.
// A key is a pure function of the spec tree, the revision, the agent's
// render context and the tenant's render inputs; most of a steady fleet's
// contexts come back unchanged, so a pass looks its keys up instead of
// matching every selector of the tree again. An entry is used only while
// the tree object of its revision, the render inputs and the token and
// connector maps are those it was computed with and its host's labels are
// equal; everything else is computed afresh.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "td-core/hash.hpp"
#include "td-core/uuid.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/tree_cache.hpp"

namespace td::controllers {

struct KnownRenderKey {
  std::string print;  // of `agent_context_print`
  core::Sha256Digest key{};  // digest of the render key
  std::uint64_t pass = 0;    // the last pass that saw the agent
};

// What one tenant's passes learnt.
struct TenantRenderKeys {
  std::uint64_t pass = 0;
  // The render inputs and the token and connector maps, as text.
  std::string signature;
  // The tree each revision's keys were computed from (held, so that an
  // address is never reused for another tree while the entry lives).
  std::unordered_map<std::int64_t, render::SharedSpecTree> trees;
  // Each host's labels as the keys saw them.
  render::HostLabelMap host_labels;
  // By agent id: the agent's own members and its key.
  std::unordered_map<core::Uuid, KnownRenderKey> agents;
};

// The members of an agent's render context that come from its own row,
// with its revision and host: agents with equal prints on one host and
// revision share their render context.
std::string agent_context_print(std::int64_t revision, const store::ReconcileAgent& agent);

// Everything besides the tree, the host labels and the agent's own print
// that a render key depends on.
std::string render_key_signature(const render::RenderInputs& inputs,
                                 const render::TokenAndConnectorMaps& maps);

// Process-wide, for at most `capacity` tenants (the least recently stored
// goes first). A pass takes its tenant's entry out and stores its own
// back, so passes of one tenant never share an entry.
class RenderKeyMemo {
 public:
  explicit RenderKeyMemo(std::size_t capacity = 64) : capacity_(capacity) {}

  std::optional<TenantRenderKeys> take(const core::Uuid& tenant);
  void store(const core::Uuid& tenant, TenantRenderKeys keys);
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<core::Uuid> order_;  // least recently stored first
  std::unordered_map<core::Uuid, std::pair<TenantRenderKeys, std::list<core::Uuid>::iterator>>
      entries_;
};

RenderKeyMemo& process_render_key_memo();

}  // namespace td::controllers
