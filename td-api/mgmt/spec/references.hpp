#pragma once
// The references between the objects of one spec tree: for every file, the
// objects it refers to (`uses`) and the objects that refer to it
// (`used_by`), built from the typed objects alone. Nothing is stored: the
// file listing builds the index once per request that asks for it.

#include "td-api/mgmt/spec/files.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::api::mgmt::spec {

// Each list is in reference order: relation, then the other object's kind,
// name and path (absent first). A malformed part of an object adds nothing;
// never fails. Reads the tree only.
SpecReferenceIndex build_spec_references(const td::spec::SpecTree& tree);

}  // namespace td::api::mgmt::spec
