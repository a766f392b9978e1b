/*
 * Decides requests against a policy set by walking expression trees. Entities are first collected
 * into a set, optionally checked against a schema, and each gets its full ancestor list there, so
 * hierarchy tests later only scan a list. For a decision, every policy is filtered by its scope,
 * and only the conditions of those that match are evaluated; the outcomes are gathered into
 * permits and forbids, and one forbid outweighs all permits. Evaluation failures travel back as
 * error results and are recorded in the response. Checking a request against the schema is a
 * separate function that the decision does not call.
 */
#include "td-authz/cedar/authorizer.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace td::authz::cedar {
namespace {

std::unexpected<td::Error> err(std::string message) { return td::fail(std::move(message)); }

using V = td::Result<Value>;

// Evaluates the expressions of one policy entry for one request. It holds only references, so the
// request, the variables, the entities and the entry must all outlive it.
class Evaluator {
 public:
  // The request's entities as values, made once per request.
  struct Vars {
    Value principal, action, resource;
    // Both pointers are null when the entity is not in the set. They point at stored entities and
    // do not own them.
    const Entity* principal_entry;
    const Entity* resource_entry;
  };

  Evaluator(const Request& r, const Vars& vars, const Entities& es, const PolicySet::Entry& entry)
      : req_(r), vars_(vars), es_(es), entry_(entry) {}

  // Walks the tree recursively. The first operand that fails ends the whole expression with its
  // error, except where an operator never gets to evaluate that operand.
  V eval(const Expr& e) {
    switch (e.op) {
      case Op::literal: return e.value;
      case Op::var:
        switch (e.var) {
          case Var::principal: return vars_.principal;
          case Var::action: return vars_.action;
          case Var::resource: return vars_.resource;
          case Var::context: return req_.context;
        }
        // Reached only by a variable outside the enumeration; it ends in the "unsupported
        // expression" error at the bottom.
        break;
      case Op::slot: {
        // A slot is a template's placeholder and its value comes from the policy entry, so one
        // expression can serve several entries with different entities.
        const auto& s = e.slot == SlotId::principal ? entry_.principal_slot : entry_.resource_slot;
        if (!s) return err("unlinked slot");
        return Value(*s);
      }
      case Op::entity_type: return err("an entity type is not a value");
      case Op::not_: {
        auto b = boolean(*e.args[0]);
        if (!b) return std::unexpected(b.error());
        return Value(!*b);
      }
      case Op::neg: {
        auto n = integer(*e.args[0]);
        if (!n) return std::unexpected(n.error());
        // The smallest 64-bit value is -2^63, and its negation 2^63 does not fit, so negating it
        // would be undefined behaviour.
        if (*n == std::numeric_limits<std::int64_t>::min())
          return err(fmt::format("integer overflow: -({})", *n));
        return Value(-*n);
      }
      case Op::and_: {
        auto a = boolean(*e.args[0]);
        if (!a) return std::unexpected(a.error());
        // Stops without evaluating the right side, so `false && x` is false even where x would
        // fail. This lets a policy test for an attribute before reading it.
        if (!*a) return Value(false);
        auto b = boolean(*e.args[1]);
        if (!b) return std::unexpected(b.error());
        return Value(*b);
      }
      case Op::or_: {
        auto a = boolean(*e.args[0]);
        if (!a) return std::unexpected(a.error());
        // The mirror case: once the left side is true, an error or a wrong type on the right goes
        // unnoticed.
        if (*a) return Value(true);
        auto b = boolean(*e.args[1]);
        if (!b) return std::unexpected(b.error());
        return Value(*b);
      }
      case Op::eq:
      case Op::neq: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        auto b = eval(*e.args[1]);
        if (!b) return b;
        // The operands come from eval and not from boolean or integer, so values of different
        // kinds are compared here without a type error.
        bool same = *a == *b;
        return Value(e.op == Op::eq ? same : !same);
      }
      case Op::lt:
      case Op::le:
      case Op::gt:
      case Op::ge: {
        // Ordering is defined for longs only; any other kind is a type error.
        auto a = integer(*e.args[0]);
        if (!a) return std::unexpected(a.error());
        auto b = integer(*e.args[1]);
        if (!b) return std::unexpected(b.error());
        switch (e.op) {
          case Op::lt: return Value(*a < *b);
          case Op::le: return Value(*a <= *b);
          case Op::gt: return Value(*a > *b);
          default: return Value(*a >= *b);
        }
      }
      case Op::add:
      case Op::sub:
      case Op::mul: {
        auto a = integer(*e.args[0]);
        if (!a) return std::unexpected(a.error());
        auto b = integer(*e.args[1]);
        if (!b) return std::unexpected(b.error());
        std::int64_t out;
        // The builtins report overflow instead of invoking undefined behaviour, so the largest
        // value plus 1 becomes an error and no wrapped number reaches a policy.
        bool overflow = e.op == Op::add   ? __builtin_add_overflow(*a, *b, &out)
                        : e.op == Op::sub ? __builtin_sub_overflow(*a, *b, &out)
                                          : __builtin_mul_overflow(*a, *b, &out);
        if (overflow)
          return err(fmt::format("integer overflow in arithmetic on {} and {}", *a, *b));
        return Value(out);
      }
      case Op::in: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (!a->is_entity()) return type_error("in", "entity", *a);
        auto b = eval(*e.args[1]);
        if (!b) return b;
        // A single entity on the right is tested directly; otherwise the right side must be a set,
        // and one match in it is enough.
        if (b->is_entity()) return Value(es_.in(a->as_entity(), b->as_entity()));
        if (!b->is_set()) return type_error("in", "entity or set of entities", *b);
        // Elements are checked as they are reached: a non-entity before the first match is an
        // error, one after it is never seen.
        for (const auto& x : b->as_set()) {
          if (!x.is_entity()) return type_error("in", "entity", x);
          if (es_.in(a->as_entity(), x.as_entity())) return Value(true);
        }
        return Value(false);
      }
      case Op::contains:
      case Op::contains_all:
      case Op::contains_any: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (!a->is_set()) return type_error("contains", "set", *a);
        auto b = eval(*e.args[1]);
        if (!b) return b;
        const auto& set = a->as_set();
        // Linear search by value equality, so contains_all and contains_any cost the product of
        // both set sizes.
        auto has = [&](const Value& v) {
          for (const auto& x : set)
            if (x == v) return true;
          return false;
        };
        if (e.op == Op::contains) return Value(has(*b));
        if (!b->is_set()) return type_error("containsAll/containsAny", "set", *b);
        // These starting values settle the empty argument: contains_all gives true and
        // contains_any false. For [1, 2] against [2, 3], 2 is found and 3 is not, so all ends
        // false and any true.
        bool all = true, any = false;
        for (const auto& x : b->as_set()) {
          bool h = has(x);
          all = all && h;
          any = any || h;
        }
        return Value(e.op == Op::contains_all ? all : any);
      }
      case Op::is_empty: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (!a->is_set()) return type_error("isEmpty", "set", *a);
        return Value(a->as_set().empty());
      }
      case Op::get_attr: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (a->is_record()) {
          // A record carries its attributes itself, whereas an entity value is only a name whose
          // attributes must be looked up first.
          const auto& rec = a->as_record();
          auto it = rec.find(e.name);
          if (it == rec.end())
            return err(fmt::format("record does not have the attribute {}", e.name));
          return it->second;
        }
        if (!a->is_entity()) return type_error("attribute access", "entity or record", *a);
        const Entity* ent = lookup(*a);
        if (!ent) return err(fmt::format("entity {} does not exist", to_string(a->as_entity())));
        auto it = ent->attrs.find(e.name);
        if (it == ent->attrs.end())
          return err(
              fmt::format("{} does not have the attribute {}", to_string(a->as_entity()), e.name));
        return it->second;
      }
      case Op::has_attr: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (a->is_record()) return Value(a->as_record().count(e.name) > 0);
        if (!a->is_entity()) return type_error("has", "entity or record", *a);
        const Entity* ent = lookup(*a);
        // An entity that is not in the set simply has no attributes, so the answer is false;
        // reading an attribute of it is an error instead.
        return Value(ent != nullptr && ent->attrs.count(e.name) > 0);
      }
      case Op::is: {
        auto a = eval(*e.args[0]);
        if (!a) return a;
        if (!a->is_entity()) return type_error("is", "entity", *a);
        // A different type answers false before the optional second operand is evaluated, so an
        // error in that operand cannot surface.
        if (a->as_entity().type != e.name) return Value(false);
        // Without a second operand this is the plain type test; with one, the entity must also be
        // in that entity or set, by the same rules as `in`.
        if (e.args.size() < 2) return Value(true);
        auto b = eval(*e.args[1]);
        if (!b) return b;
        if (b->is_entity()) return Value(es_.in(a->as_entity(), b->as_entity()));
        if (!b->is_set()) return type_error("in", "entity or set of entities", *b);
        for (const auto& x : b->as_set()) {
          if (!x.is_entity()) return type_error("in", "entity", x);
          if (es_.in(a->as_entity(), x.as_entity())) return Value(true);
        }
        return Value(false);
      }
      case Op::if_then_else: {
        auto c = boolean(*e.args[0]);
        if (!c) return std::unexpected(c.error());
        // Only the chosen branch is evaluated: args[1] for true, args[2] for false. An error in
        // the other has no effect.
        return eval(*e.args[*c ? 1 : 2]);
      }
      case Op::set: {
        SetValue out;
        out.reserve(e.args.size());
        // One failing element makes the whole set an error; no partial set is returned.
        for (const auto& a : e.args) {
          auto v = eval(*a);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return Value(std::move(out));
      }
      case Op::record: {
        RecordValue out;
        // names and args run in parallel, so names must have at least as many elements as args.
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          auto v = eval(*e.args[i]);
          if (!v) return v;
          out.emplace(e.names[i], std::move(*v));
        }
        return Value(std::move(out));
      }
    }
    return err("unsupported expression");
  }

  // Evaluates an expression that must yield a bool; numbers, strings or sets are not converted. It
  // serves the logical operators as well as the policy conditions.
  td::Result<bool> boolean(const Expr& e) {
    auto v = eval(e);
    if (!v) return std::unexpected(v.error());
    if (!v->is_bool()) return std::unexpected(type_error("a condition", "bool", *v).error());
    return v->as_bool();
  }

 private:
  // Finds the stored entity behind a value, or null. The principal and the resource were looked up
  // once for the request, so the common cases skip the search. The value must be an entity;
  // callers check that first.
  const Entity* lookup(const Value& v) {
    if (v.same_entity(vars_.principal)) return vars_.principal_entry;
    if (v.same_entity(vars_.resource)) return vars_.resource_entry;
    return es_.find(v.as_entity());
  }

  td::Result<std::int64_t> integer(const Expr& e) {
    auto v = eval(e);
    if (!v) return std::unexpected(v.error());
    if (!v->is_long())
      return std::unexpected(type_error("arithmetic or comparison", "long", *v).error());
    return v->as_long();
  }

  static std::unexpected<td::Error> type_error(std::string_view where, std::string_view want,
                                               const Value& got) {
    return err(fmt::format("type error: {} expects a {}, found a {}", where, want, kind_name(got)));
  }

  const Request& req_;
  const Vars& vars_;
  const Entities& es_;
  const PolicySet::Entry& entry_;
};

bool scope_holds(const ScopeConstraint& sc, const EntityUid& subject, const Entity* entry,
                 const std::optional<EntityUid>& slot) {
  // A fixed entity in the constraint takes precedence over the slot. With neither, target is null
  // and the kinds that need one do not hold, so an unfilled slot matches nothing.
  const EntityUid* target = sc.uid ? &*sc.uid : slot ? &*slot : nullptr;
  switch (sc.kind) {
    case ScopeConstraint::any: return true;
    case ScopeConstraint::eq: return target && subject == *target;
    // Uses the entry already looked up. If that is null, the subject still counts as being in
    // itself but in nothing else.
    case ScopeConstraint::in: return target && Entities::in(subject, entry, *target);
    case ScopeConstraint::is: return subject.type == sc.type;
    case ScopeConstraint::is_in:
      return subject.type == sc.type && target && Entities::in(subject, entry, *target);
  }
  return false;
}

bool action_holds(const ActionConstraint& ac, const EntityUid& action, const Entities& es) {
  switch (ac.kind) {
    case ActionConstraint::any: return true;
    // Relies on an eq constraint having at least one uid.
    case ActionConstraint::eq: return action == ac.uids[0];
    case ActionConstraint::in:
      // One matching uid is enough, and an empty list matches no action.
      for (const auto& u : ac.uids)
        if (es.in(action, u)) return true;
      return false;
  }
  return false;
}

}  // namespace

td::Result<Entities> Entities::create(std::vector<Entity> entities, const Schema* schema) {
  Entities out;
  // Only the pointer is kept, so the schema must outlive the returned set; find uses it later for
  // action entities.
  out.schema_ = schema;
  out.map_.reserve(entities.size());
  for (auto& e : entities) {
    // Without a schema none of these checks run and only duplicates are refused.
    if (schema) {
      if (Schema::is_action_type(e.uid.type))
        return err(fmt::format("entity {}: actions come from the schema", to_string(e.uid)));
      const EntityTypeDef* def = schema->entity_type(e.uid.type);
      if (!def)
        return err(
            fmt::format("entity {}: entity type {} is not declared", to_string(e.uid), e.uid.type));
      for (const auto& [name, at] : def->attrs) {
        auto it = e.attrs.find(name);
        // An optional attribute may be absent, but when present it must have the declared type
        // like any other.
        if (it == e.attrs.end()) {
          if (at.required)
            return err(fmt::format("entity {}: attribute {} is required", to_string(e.uid), name));
          continue;
        }
        std::string why;
        if (!conforms(it->second, *at.type, why))
          return err(fmt::format("entity {}: attribute {}: {}", to_string(e.uid), name, why));
      }
      // The loop above covers declared attributes; this one catches those the entity has beyond
      // them.
      for (const auto& [name, _] : e.attrs)
        if (!def->attrs.count(name))
          return err(fmt::format("entity {}: attribute {} is not declared for {}", to_string(e.uid),
                                 name, def->name));
      for (const auto& p : e.parents) {
        // Only the parent's type is checked. The parent itself need not be in the set.
        bool ok = false;
        for (const auto& m : def->member_of) ok = ok || m == p.type;
        if (!ok)
          return err(fmt::format("entity {}: an entity of type {} cannot have a parent of type {}",
                                 to_string(e.uid), def->name, p.type));
      }
    }
    // The key is copied because the entity, including its uid, is moved into the map afterwards.
    EntityUid key = e.uid;
    auto [it, fresh] = out.map_.try_emplace(std::move(key));
    if (!fresh) return err(fmt::format("entity {} appears twice", to_string(it->first)));
    it->second = std::move(e);
  }
  // Ancestors once per set, so that every `in` is one lookup.
  for (auto& [uid, e] : out.map_) {
    if (e.parents.empty()) continue;
    // The pointers refer to parent lists inside the map. The map and those lists do not change
    // during this pass, so they stay valid.
    std::vector<const EntityUid*> todo;
    for (const auto& p : e.parents) todo.push_back(&p);
    while (!todo.empty()) {
      const EntityUid* u = todo.back();
      todo.pop_back();
      // Skipping known ancestors also ends cycles. If A has parent B and B has parent A, the walk
      // from A adds B, then A, then meets B again and stops.
      if (std::find(e.ancestors.begin(), e.ancestors.end(), *u) != e.ancestors.end()) continue;
      e.ancestors.push_back(*u);
      // A parent that is not in the set still counts as an ancestor, but the walk cannot go beyond
      // it.
      if (const Entity* pe = out.find(*u))
        for (const auto& p : pe->parents) todo.push_back(&p);
    }
  }
  return out;
}

const Entity* Entities::find(const EntityUid& uid) const {
  // With a schema, action entities come from it alone; create refuses them in the list, so the map
  // cannot hold one.
  if (schema_ && Schema::is_action_type(uid.type)) return schema_->action_entity(uid);
  auto it = map_.find(uid);
  return it == map_.end() ? nullptr : &it->second;
}

bool Entities::in(const EntityUid& child, const EntityUid& ancestor) const {
  // For an entity tested against itself the search is skipped, as the answer is true without an
  // entry.
  return in(child, child == ancestor ? nullptr : find(child), ancestor);
}

// Every entity is in itself, whether stored or not. For the rest it relies on the ancestor list
// built by create, so no parents are followed here.
bool Entities::in(const EntityUid& child, const Entity* entry, const EntityUid& ancestor) {
  if (child == ancestor) return true;
  if (!entry) return false;
  for (const auto& a : entry->ancestors)
    if (a == ancestor) return true;
  return false;
}

td::Result<void> validate_request(const Request& r, const Schema& schema) {
  // Has to come first, because the permitted types and the context type are all read from the
  // action's definition.
  const ActionDef* a = schema.action(r.action);
  if (!a)
    return err(
        fmt::format("request's action {} is not declared in the schema", to_string(r.action)));
  // Both start false, so an action that lists no principal or no resource types refuses every
  // request.
  bool principal_ok = false, resource_ok = false;
  for (const auto& t : a->principals) principal_ok = principal_ok || t == r.principal.type;
  for (const auto& t : a->resources) resource_ok = resource_ok || t == r.resource.type;
  if (!principal_ok)
    return err(fmt::format("principal type {} is not valid for the action {}", r.principal.type,
                           to_string(r.action)));
  if (!resource_ok)
    return err(fmt::format("resource type {} is not valid for the action {}", r.resource.type,
                           to_string(r.action)));
  std::string why;
  if (!conforms(r.context, *a->context, why))
    return err(fmt::format("context is not valid for the action {}: {}", to_string(r.action), why));
  return {};
}

Response is_authorized(const Request& r, const PolicySet& policies, const Entities& es) {
  Response out;
  std::vector<std::string> permits, forbids;
  // Lookups and conversions are done once here and shared by the evaluators of all policies.
  Evaluator::Vars vars{Value(r.principal), Value(r.action), Value(r.resource), es.find(r.principal),
                       es.find(r.resource)};
  for (const auto& entry : policies.policies()) {
    const Policy& p = *entry.policy;
    // A policy outside its scope is dropped before its conditions run, so it can add neither a
    // reason nor an error.
    if (!scope_holds(p.principal, r.principal, vars.principal_entry, entry.principal_slot) ||
        !action_holds(p.action, r.action, es) ||
        !scope_holds(p.resource, r.resource, vars.resource_entry, entry.resource_slot))
      continue;
    Evaluator ev(r, vars, es, entry);
    bool satisfied = true;
    for (const auto& c : p.conditions) {
      // A failing condition is recorded and the policy then counts as not satisfied, whether it
      // permits or forbids; the other policies are still evaluated.
      auto b = ev.boolean(*c.expr);
      if (!b) {
        out.errors.push_back(
            fmt::format("while evaluating policy {}: {}", entry.id, b.error().message));
        satisfied = false;
        break;
      }
      // c.when is the value the expression must have: if it is false, an expression that yields
      // true rules the policy out. A policy without conditions stays satisfied on its scope alone.
      if (*b != c.when) {
        satisfied = false;
        break;
      }
    }
    if (satisfied) (p.effect == Effect::permit ? permits : forbids).push_back(entry.id);
  }
  // One satisfied forbid is enough, however many permits there are, and the reasons then name only
  // the forbids. With neither kind, the decision keeps its initial value and no reasons are given.
  if (!forbids.empty()) {
    out.reasons = std::move(forbids);
  } else if (!permits.empty()) {
    out.decision = Decision::allow;
    out.reasons = std::move(permits);
  }
  return out;
}

}  // namespace td::authz::cedar
