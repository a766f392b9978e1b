#pragma once
// Entity sets, requests and the authorizer: a request is allowed when at
// least one permit is satisfied and no forbid is; evaluation errors are
// reported beside the decision.

#include <string>
#include <unordered_map>
#include <vector>

#include "td-authz/cedar/policy.hpp"
#include "td-authz/cedar/schema.hpp"
#include "td-authz/cedar/value.hpp"
#include "td-core/result.hpp"

namespace td::authz::cedar {

class Entities {
 public:
  // Builds the set; with a schema every entity must conform to it (declared
  // type, its attributes and their types, parents of declared parent types),
  // and the schema's actions are found in the set too.
  static td::Result<Entities> create(std::vector<Entity> entities, const Schema* schema);

  const Entity* find(const EntityUid& uid) const;
  // `child` equals `ancestor` or reaches it through parents.
  bool in(const EntityUid& child, const EntityUid& ancestor) const;
  // The same with the child's entry already looked up (null: not in the set).
  static bool in(const EntityUid& child, const Entity* entry, const EntityUid& ancestor);
  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<EntityUid, Entity, EntityUidHash> map_;
  const Schema* schema_ = nullptr;
};

struct Request {
  EntityUid principal;
  EntityUid action;
  EntityUid resource;
  Value context = Value(RecordValue{});
};

// Checks a request against the schema: a declared action, principal and
// resource types it applies to, and a context of its context type.
td::Result<void> validate_request(const Request& request, const Schema& schema);

enum class Decision { allow, deny };

struct Response {
  Decision decision = Decision::deny;
  std::vector<std::string> reasons;  // ids of the determining policies, in set order
  std::vector<std::string> errors;   // evaluation errors, in set order
};

Response is_authorized(const Request& request, const PolicySet& policies, const Entities& entities);

}  // namespace td::authz::cedar
