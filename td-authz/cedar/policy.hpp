#pragma once
// Policies and templates: their syntax tree, the parser, and policy sets
// with template links.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-authz/cedar/value.hpp"
#include "td-core/result.hpp"

namespace td::authz::cedar {

enum class Var { principal, action, resource, context };
enum class SlotId { principal, resource };

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

enum class Op {
  literal,      // value
  var,          // var
  slot,         // slot
  entity_type,  // only as the target of `is`: name
  not_,         // args[0]
  neg,          // args[0]
  and_,         // args[0], args[1]
  or_,
  eq,
  neq,
  lt,
  le,
  gt,
  ge,
  add,
  sub,
  mul,
  in,
  contains,      // args[0].contains(args[1])
  contains_all,  // args[0].containsAll(args[1])
  contains_any,  // args[0].containsAny(args[1])
  is_empty,      // args[0].isEmpty()
  get_attr,      // args[0].name, args[0]["name"]
  has_attr,      // args[0] has name
  is,            // args[0] is name [in args[1]]
  if_then_else,  // args[0] ? args[1] : args[2]
  set,           // args
  record,        // names[i]: args[i]
};

struct Expr {
  Op op;
  Value value;                      // literal
  Var var = Var::principal;         // var
  SlotId slot = SlotId::principal;  // slot
  std::string name;                 // attribute or entity type name
  std::vector<std::string> names;   // record member names
  std::vector<ExprPtr> args;
};

// One of the scope constraints on the principal or the resource.
struct ScopeConstraint {
  enum Kind { any, eq, in, is, is_in };
  Kind kind = any;
  std::string type;              // is, is_in
  std::optional<EntityUid> uid;  // eq, in, is_in with an entity
  std::optional<SlotId> slot;    // eq, in, is_in with a slot
};

struct ActionConstraint {
  enum Kind { any, eq, in };
  Kind kind = any;
  std::vector<EntityUid> uids;  // eq: one; in: the listed actions
};

enum class Effect { permit, forbid };

struct Condition {
  bool when;  // false: unless
  ExprPtr expr;
};

struct Policy {
  Effect effect;
  ScopeConstraint principal;
  ActionConstraint action;
  ScopeConstraint resource;
  std::vector<Condition> conditions;

  bool has_slot(SlotId s) const {
    return (s == SlotId::principal ? principal.slot : resource.slot).has_value();
  }
  bool is_template() const { return principal.slot || resource.slot; }
};

// Parses exactly one static policy (a text with a slot is refused).
td::Result<std::shared_ptr<const Policy>> parse_policy(std::string_view text);
// Parses exactly one template (at least one slot).
td::Result<std::shared_ptr<const Policy>> parse_template(std::string_view text);

// Static policies, templates and links to templates, each under its id. A
// link shares its template's tree and binds the slots.
class PolicySet {
 public:
  struct Entry {
    std::string id;
    std::shared_ptr<const Policy> policy;
    std::optional<EntityUid> principal_slot;
    std::optional<EntityUid> resource_slot;
    std::string template_id;  // links only
  };

  td::Result<void> add_static(std::string id, std::shared_ptr<const Policy> policy);
  td::Result<void> add_template(std::string id, std::shared_ptr<const Policy> policy);
  // Links `template_id` under the new id `new_id` with the slots bound.
  td::Result<void> link(std::string_view template_id, std::string new_id,
                        std::optional<EntityUid> principal, std::optional<EntityUid> resource);

  // Static policies and links in the order they were added: what the
  // authorizer evaluates.
  const std::vector<Entry>& policies() const { return policies_; }
  // Templates in the order they were added.
  const std::vector<Entry>& templates() const { return templates_; }
  const Entry* find_template(std::string_view id) const;

 private:
  bool id_taken(std::string_view id) const;
  std::vector<Entry> policies_;
  std::vector<Entry> templates_;
};

}  // namespace td::authz::cedar
