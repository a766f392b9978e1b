#pragma once
// What a merge needs besides its transaction and caller: the process's
// spec-tree cache, how agents are rendered, and the keys that open staged
// secret values.

#include <string>

#include "td-render/lib.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-secrets/key_manager.hpp"

namespace td::controllers::workflow {

struct MergeContext {
  render::SpecTreeCache* trees = &render::process_spec_tree_cache();
  const render::RendererTable* renderers = &render::builtin_renderers();
  std::string agent_base_url;
  // Null when the replica has no key provider: a staged value then fails
  // the merge that would commit it.
  secrets::KeyManager* keys = nullptr;
};

}  // namespace td::controllers::workflow
