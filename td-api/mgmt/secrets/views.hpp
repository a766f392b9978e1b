#pragma once
// The secrets routes' views over loaded data: the Secret objects of a spec
// tree, which objects reference which secret, the shown state of each
// stored version, and the check of a new value against a Secret's
// constraints. Plain functions: no transaction, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "td-api/views/actors.hpp"
#include "td-core/api/actor_ref.hpp"
#include "td-core/api/secrets.hpp"
#include "td-core/uuid.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/identity.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::secrets {

// One Secret object of a tree: its file and its typed spec, both borrowed
// from the tree.
struct SecretObject {
  const spec::SpecObjectFile* file = nullptr;
  const spec::Secret* secret = nullptr;

  const std::string& name() const { return file->object.metadata.name; }
  const std::string& owner() const { return file->object.metadata.owner; }
};

// At least one character, each an ASCII letter, digit or underscore.
bool is_secret_name(std::string_view name);

// The tree's Secret objects in path order.
std::vector<SecretObject> secret_objects(const spec::SpecTree& tree);

// The object of that exact name, or none.
std::optional<SecretObject> find_secret_object(std::span<const SecretObject> secrets,
                                               std::string_view name);

// Secret name -> "Kind/name" of every object that references it, in path
// order, each object once per name.
using SecretReferenceIndex = std::unordered_map<std::string, std::vector<std::string>>;
SecretReferenceIndex index_secret_references(const spec::SpecTree& tree);

// None when the value passes; else the refusal: the charset rule first
// ("value contains characters outside the printable charset"), then the
// length in Unicode scalar values ("value longer than N characters").
// `value` is UTF-8, as the JSON reader leaves it.
std::optional<std::string> check_secret_value(const spec::SecretConstraints& constraints,
                                              std::string_view value);

using views::ActorMap;

// The highest version whose disabled_at is null.
std::optional<std::int32_t> current_version_of(std::span<const store::SecretVersionRow> rows);

// disabled when disabled_at is set, else active for the current version,
// else superseded.
SecretVersion build_secret_version_view(const store::SecretVersionRow& row,
                                        std::optional<std::int32_t> current,
                                        const ActorMap& actors);

// The answer record of one Secret object over its rows (newest first).
Secret build_secret_view(const SecretObject& object, std::span<const store::SecretVersionRow> rows,
                         const ActorMap& actors, const SecretReferenceIndex& references,
                         std::int64_t agents);

}  // namespace td::api::mgmt::secrets
