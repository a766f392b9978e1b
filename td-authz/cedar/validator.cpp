/*
 * Type-checks policies against a schema. For each static policy or template, the scope picks the
 * combinations of principal type, action and resource type it can match, and a Checker then types
 * every condition once per combination, stopping that combination at its first failing condition.
 * Expressions are checked recursively: caps passed down hold the optional attributes already
 * proven present, and caps passed back hold what the expression proves when true. Scope names are
 * checked first, because the later steps rely on them. Findings collect in one ValidationReport,
 * as errors or as a warning for a scope that matches nothing.
 */
#include "td-authz/cedar/validator.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace td::authz::cedar {
namespace {

struct Ty;
using TyPtr = std::shared_ptr<const Ty>;

// The checker's own type form. Unlike SchemaType it can leave things open: a null element for the
// literal [] and an empty entity_types for an entity whose type is unknown, as with a slot.
struct Ty {
  enum Kind { boolean, long_, string, set, record, entity };
  Kind kind;
  TyPtr element;                                        // set; null for an empty set literal
  std::map<std::string, std::pair<TyPtr, bool>> attrs;  // record: type, required
  std::vector<std::string> entity_types;                // entity; empty: any entity type
};

TyPtr prim(Ty::Kind k) {
  auto t = std::make_shared<Ty>();
  t->kind = k;
  return t;
}

// Converts recursively, copying nested sets and records. A set must have a non-null element and
// every record attribute a non-null type, since both are dereferenced. An entity gets exactly one
// name, so it never reads as "any entity type".
TyPtr from_schema(const SchemaType& s) {
  auto t = std::make_shared<Ty>();
  switch (s.kind) {
    case SchemaType::boolean: t->kind = Ty::boolean; break;
    case SchemaType::long_: t->kind = Ty::long_; break;
    case SchemaType::string: t->kind = Ty::string; break;
    case SchemaType::set:
      t->kind = Ty::set;
      t->element = from_schema(*s.element);
      break;
    case SchemaType::record:
      t->kind = Ty::record;
      for (const auto& [n, a] : s.attrs) t->attrs[n] = {from_schema(*a.type), a.required};
      break;
    case SchemaType::entity:
      t->kind = Ty::entity;
      t->entity_types = {s.entity_type};
      break;
  }
  return t;
}

TyPtr entity_ty(std::vector<std::string> types) {
  auto t = std::make_shared<Ty>();
  t->kind = Ty::entity;
  t->entity_types = std::move(types);
  return t;
}

// Wording for error messages only. Records are not spelled out, so two incompatible records both
// print as "record".
std::string show(const Ty& t) {
  switch (t.kind) {
    case Ty::boolean: return "Bool";
    case Ty::long_: return "Long";
    case Ty::string: return "String";
    case Ty::set: return "Set<" + (t.element ? show(*t.element) : std::string("?")) + ">";
    case Ty::record: return "record";
    case Ty::entity:
      if (t.entity_types.empty()) return "entity";
      if (t.entity_types.size() == 1) return t.entity_types[0];
      return fmt::format("one of {}", fmt::join(t.entity_types, ", "));
  }
  return "?";
}

// Looser than equality. An unknown set element matches any other, entities match whatever their
// type names, and records are compared only on attributes both have: {a: Long, b: String} fits {a:
// Long}, but {a: Long} does not fit {a: String}. Whether an attribute is required plays no part.
bool compatible(const Ty& a, const Ty& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Ty::set) return !a.element || !b.element || compatible(*a.element, *b.element);
  if (a.kind == Ty::record) {
    for (const auto& [n, at] : a.attrs) {
      auto it = b.attrs.find(n);
      if (it != b.attrs.end() && !compatible(*at.first, *it->second.first)) return false;
    }
  }
  return true;
}

// One combination the policy is checked under. The action pointer is borrowed from the schema's
// action list, so the schema must stay alive and unchanged while an Env is in use.
struct Env {
  std::string principal;
  const ActionDef* action;
  std::string resource;
};

// The caps here are only what the expression itself proves; the ones passed in are not repeated,
// so a caller that needs both must merge them.
struct Checked {
  TyPtr ty;
  std::set<std::string> caps;  // attribute paths known present when the expression is true
};

using C = td::Result<Checked>;

std::unexpected<td::Error> err(std::string message) { return td::fail(std::move(message)); }

class Checker {
 public:
  Checker(const Schema& s, const Env& env) : s_(s), env_(env) {}

  // Returns the type of e, or the first error found in it, which each caller passes straight up.
  // An attribute path in caps is known to be present wherever e is evaluated.
  C check(const Expr& e, const std::set<std::string>& caps) {
    switch (e.op) {
      case Op::literal: return literal(e.value);
      case Op::var:
        switch (e.var) {
          case Var::principal: return Checked{entity_ty({env_.principal}), {}};
          case Var::resource: return Checked{entity_ty({env_.resource}), {}};
          case Var::action: return Checked{entity_ty({env_.action->uid.type}), {}};
          case Var::context: return Checked{from_schema(*env_.action->context), {}};
        }
        break;
      // With no type names, a slot can be compared or used with in, but get_attr refuses to read
      // attributes from it.
      case Op::slot: return Checked{entity_ty({}), {}};
      case Op::entity_type: return err("an entity type is not a value");
      case Op::not_: {
        auto a = want(*e.args[0], Ty::boolean, caps, "the operand of !");
        if (!a) return a;
        // The operand's caps are dropped: when !(x has a) is true, the test was false and proves
        // nothing present.
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::neg: {
        auto a = want(*e.args[0], Ty::long_, caps, "the operand of unary -");
        if (!a) return a;
        return Checked{prim(Ty::long_), {}};
      }
      case Op::and_: {
        auto a = want(*e.args[0], Ty::boolean, caps, "the operands of &&");
        if (!a) return a;
        // The right side matters only when the left is true, so it may rely on what the left
        // proves. In principal has email && principal.email == "x", the left yields
        // "principal.email", and the read on the right finds it in more.
        std::set<std::string> more = caps;
        more.insert(a->caps.begin(), a->caps.end());
        auto b = want(*e.args[1], Ty::boolean, more, "the operands of &&");
        if (!b) return b;
        // Both sides hold when && is true, so their caps are joined.
        std::set<std::string> out = a->caps;
        out.insert(b->caps.begin(), b->caps.end());
        return Checked{prim(Ty::boolean), out};
      }
      case Op::or_: {
        auto a = want(*e.args[0], Ty::boolean, caps, "the operands of ||");
        if (!a) return a;
        // Checked with the original caps, because the right side is reached when the left was
        // false.
        auto b = want(*e.args[1], Ty::boolean, caps, "the operands of ||");
        if (!b) return b;
        // Either side alone can make || true, so only paths proven by both survive: {principal.a,
        // principal.b} and {principal.a} leave {principal.a}. set_intersection needs sorted input,
        // which std::set provides.
        std::set<std::string> out;
        std::set_intersection(a->caps.begin(), a->caps.end(), b->caps.begin(), b->caps.end(),
                              std::inserter(out, out.begin()));
        return Checked{prim(Ty::boolean), out};
      }
      case Op::eq:
      case Op::neq: {
        auto a = check(*e.args[0], caps);
        if (!a) return a;
        auto b = check(*e.args[1], caps);
        if (!b) return b;
        if (!compatible(*a->ty, *b->ty))
          return err(fmt::format("the operands of {} have incompatible types {} and {}",
                                 e.op == Op::eq ? "==" : "!=", show(*a->ty), show(*b->ty)));
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::lt:
      case Op::le:
      case Op::gt:
      case Op::ge:
      case Op::add:
      case Op::sub:
      case Op::mul: {
        auto a = want(*e.args[0], Ty::long_, caps, "arithmetic and comparison");
        if (!a) return a;
        auto b = want(*e.args[1], Ty::long_, caps, "arithmetic and comparison");
        if (!b) return b;
        bool cmp = e.op == Op::lt || e.op == Op::le || e.op == Op::gt || e.op == Op::ge;
        return Checked{prim(cmp ? Ty::boolean : Ty::long_), {}};
      }
      case Op::in: {
        auto a = want(*e.args[0], Ty::entity, caps, "the left operand of in");
        if (!a) return a;
        auto b = check(*e.args[1], caps);
        if (!b) return b;
        // A null element means the literal [], which is accepted as a set of entities.
        if (b->ty->kind != Ty::entity &&
            !(b->ty->kind == Ty::set && (!b->ty->element || b->ty->element->kind == Ty::entity)))
          return err(fmt::format(
              "the right operand of in must be an entity or a set of entities, found {}",
              show(*b->ty)));
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::contains:
      case Op::contains_all:
      case Op::contains_any: {
        auto a = want(*e.args[0], Ty::set, caps, "the receiver of contains");
        if (!a) return a;
        auto b = check(*e.args[1], caps);
        if (!b) return b;
        if (e.op == Op::contains) {
          // contains compares the argument with the element type, while the other two compare set
          // with set. A receiver of unknown element type takes any argument.
          if (a->ty->element && !compatible(*a->ty->element, *b->ty))
            return err(fmt::format("contains: a {} cannot be an element of {}", show(*b->ty),
                                   show(*a->ty)));
        } else if (b->ty->kind != Ty::set || !compatible(*a->ty, *b->ty)) {
          return err(
              fmt::format("containsAll/containsAny need two compatible sets, found {} and {}",
                          show(*a->ty), show(*b->ty)));
        }
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::is_empty: {
        auto a = want(*e.args[0], Ty::set, caps, "the receiver of isEmpty");
        if (!a) return a;
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::get_attr: return get_attr(e, caps);
      case Op::has_attr: {
        auto a = check(*e.args[0], caps);
        if (!a) return a;
        if (a->ty->kind != Ty::entity && a->ty->kind != Ty::record)
          return err(fmt::format("has needs an entity or a record, found {}", show(*a->ty)));
        Checked out{prim(Ty::boolean), {}};
        // Only a receiver with a stable path can be remembered: context.a has b records
        // "context.a.b". For others, such as an if expression, path is empty and the test unlocks
        // no later read.
        std::string p = path(*e.args[0]);
        if (!p.empty()) out.caps.insert(p + "." + e.name);
        return out;
      }
      case Op::is: {
        auto a = want(*e.args[0], Ty::entity, caps, "the operand of is");
        if (!a) return a;
        if (!s_.entity_type(e.name)) return err(fmt::format("unrecognized entity type {}", e.name));
        if (e.args.size() > 1) {
          auto b = check(*e.args[1], caps);
          if (!b) return b;
          if (b->ty->kind != Ty::entity && b->ty->kind != Ty::set)
            return err(fmt::format(
                "the right operand of in must be an entity or a set of entities, found {}",
                show(*b->ty)));
        }
        return Checked{prim(Ty::boolean), {}};
      }
      case Op::if_then_else: {
        auto c = want(*e.args[0], Ty::boolean, caps, "the condition of if");
        if (!c) return c;
        // Only the then branch gains the condition's caps; the else branch runs when the condition
        // was false and keeps the caller's.
        std::set<std::string> more = caps;
        more.insert(c->caps.begin(), c->caps.end());
        auto a = check(*e.args[1], more);
        if (!a) return a;
        auto b = check(*e.args[2], caps);
        if (!b) return b;
        if (!compatible(*a->ty, *b->ty))
          return err(fmt::format("the branches of if have incompatible types {} and {}",
                                 show(*a->ty), show(*b->ty)));
        return Checked{a->ty, {}};
      }
      case Op::set: {
        auto t = std::make_shared<Ty>();
        t->kind = Ty::set;
        for (const auto& x : e.args) {
          auto v = check(*x, caps);
          if (!v) return v;
          if (t->element && !compatible(*t->element, *v->ty))
            return err(
                fmt::format("a set literal mixes {} and {}", show(*t->element), show(*v->ty)));
          // The first element sets the type the rest are held to, so [1, "a"] fails with Long and
          // String. With no elements it stays null.
          if (!t->element) t->element = v->ty;
        }
        return Checked{t, {}};
      }
      case Op::record: {
        auto t = std::make_shared<Ty>();
        t->kind = Ty::record;
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          auto v = check(*e.args[i], caps);
          if (!v) return v;
          // Attributes of a record literal are always present, so they are marked required and can
          // be read without a has test. names runs parallel to args.
          t->attrs[e.names[i]] = {v->ty, true};
        }
        return Checked{t, {}};
      }
    }
    return err("unsupported expression");
  }

  // Checks e and then only the outer kind, so a set passes whatever its elements are. The full
  // result is returned to keep the caps, which && and if depend on. The text in what opens the
  // message, as in "the operand of ! must be Bool, found Long".
  C want(const Expr& e, Ty::Kind k, const std::set<std::string>& caps, std::string_view what) {
    auto a = check(e, caps);
    if (!a) return a;
    if (a->ty->kind != k)
      return err(fmt::format("{} must be {}, found {}", what, show(*prim(k)), show(*a->ty)));
    return a;
  }

 private:
  C literal(const Value& v) {
    if (v.is_bool()) return Checked{prim(Ty::boolean), {}};
    if (v.is_long()) return Checked{prim(Ty::long_), {}};
    if (v.is_string()) return Checked{prim(Ty::string), {}};
    if (v.is_entity()) {
      const auto& uid = v.as_entity();
      // Actions are looked up by full uid, so the very action must be declared. For other entities
      // only the type is checked, not the id.
      if (Schema::is_action_type(uid.type)) {
        if (!s_.action(uid)) return err(fmt::format("unrecognized action {}", to_string(uid)));
      } else if (!s_.entity_type(uid.type)) {
        return err(fmt::format("unrecognized entity type {}", uid.type));
      }
      return Checked{entity_ty({uid.type}), {}};
    }
    return err("unsupported literal");
  }

  // Builds the key under which has_attr records a test and get_attr looks it up, so both must go
  // through this function. resource.owner.team gives "resource.owner.team". An empty result means
  // the expression cannot be tracked, and an empty base stays empty through further attribute
  // reads.
  static std::string path(const Expr& e) {
    if (e.op == Op::var) {
      // Indexed by the numeric value of Var, so the order must follow that enum.
      static constexpr std::string_view names[] = {"principal", "action", "resource", "context"};
      return std::string(names[static_cast<int>(e.var)]);
    }
    if (e.op == Op::get_attr) {
      std::string base = path(*e.args[0]);
      return base.empty() ? base : base + "." + e.name;
    }
    if (e.op == Op::literal && e.value.is_entity()) return to_string(e.value.as_entity());
    return {};
  }

  C get_attr(const Expr& e, const std::set<std::string>& caps) {
    auto a = check(*e.args[0], caps);
    if (!a) return a;
    std::string p = path(*e.args[0]);
    // An empty path never counts as guarded, so an optional attribute read from such a receiver is
    // refused.
    bool guarded = !p.empty() && caps.count(p + "." + e.name);
    auto lookup = [&](const std::map<std::string, std::pair<TyPtr, bool>>& attrs,
                      const std::string& owner) -> C {
      auto it = attrs.find(e.name);
      // A has test does not help here: an attribute the type doesn't declare is an error even when
      // guarded.
      if (it == attrs.end()) return err(fmt::format("attribute {} not found on {}", e.name, owner));
      if (!it->second.second && !guarded)
        return err(fmt::format("attribute {} on {} is optional; test it with has before reading it",
                               e.name, owner));
      return Checked{it->second.first, {}};
    };
    if (a->ty->kind == Ty::record) return lookup(a->ty->attrs, "the record");
    if (a->ty->kind != Ty::entity)
      return err(
          fmt::format("attribute access needs an entity or a record, found {}", show(*a->ty)));
    if (a->ty->entity_types.empty())
      return err(fmt::format("attribute {} is read from an entity of unknown type", e.name));
    TyPtr result;
    // The attribute must be readable on each possible type, and with compatible types throughout.
    for (const auto& t : a->ty->entity_types) {
      const EntityTypeDef* def = s_.entity_type(t);
      if (!def) {
        // Action types have no entity definition, so this reports a missing attribute rather than
        // an unknown type.
        if (Schema::is_action_type(t))
          return err(fmt::format("attribute {} not found on {}", e.name, t));
        return err(fmt::format("unrecognized entity type {}", t));
      }
      std::map<std::string, std::pair<TyPtr, bool>> attrs;
      for (const auto& [n, at] : def->attrs) attrs[n] = {from_schema(*at.type), at.required};
      auto r = lookup(attrs, t);
      if (!r) return r;
      if (result && !compatible(*result, *r->ty))
        return err(
            fmt::format("attribute {} has different types on the possible entity types", e.name));
      result = r->ty;
    }
    return Checked{result, {}};
  }

  const Schema& s_;
  // Held by reference like the schema; both must outlive the checker.
  const Env& env_;
};

// Entity references in a policy's scope must name declared types and actions.
td::Result<void> check_scope_names(const Schema& s, const Policy& p) {
  for (const ScopeConstraint* sc : {&p.principal, &p.resource}) {
    if ((sc->kind == ScopeConstraint::is || sc->kind == ScopeConstraint::is_in) &&
        !s.entity_type(sc->type))
      return err(fmt::format("unrecognized entity type {}", sc->type));
    // uid is tested first because a scope may carry none. Only its type has to be declared.
    if (sc->uid && !s.entity_type(sc->uid->type))
      return err(fmt::format("unrecognized entity type {}", sc->uid->type));
  }
  for (const auto& a : p.action.uids)
    if (!s.action(a)) return err(fmt::format("unrecognized action {}", to_string(a)));
  return {};
}

// A group constraint is met by walking up member_of from the action itself, so naming the action
// directly also matches. If read belongs to viewers and viewers to staff, a constraint on staff
// matches at the third step.
bool action_matches(const Schema& s, const ActionConstraint& ac, const ActionDef& a) {
  if (ac.kind == ActionConstraint::any) return true;
  if (ac.kind == ActionConstraint::eq) return a.uid == ac.uids[0];
  // An action is in a group when the group is among its ancestors.
  std::vector<EntityUid> todo{a.uid};
  // Keeps the walk finite when groups form a cycle, and visits a shared group once.
  std::set<EntityUid> seen;
  while (!todo.empty()) {
    EntityUid u = todo.back();
    todo.pop_back();
    if (!seen.insert(u).second) continue;
    for (const auto& c : ac.uids)
      if (c == u) return true;
    // A group with no definition of its own can still match above, but the walk goes no further
    // through it.
    if (const ActionDef* d = s.action(u))
      for (const auto& g : d->member_of) todo.push_back(g);
  }
  return false;
}

// Decides on types alone, so eq admits every entity of the uid's type. A slot's entity is not
// known yet, so it restricts nothing, though is_in still requires the stated type.
bool scope_admits(const Schema& s, const ScopeConstraint& sc, const std::string& type) {
  switch (sc.kind) {
    case ScopeConstraint::any: return true;
    case ScopeConstraint::eq: return sc.slot || sc.uid->type == type;
    case ScopeConstraint::in: return sc.slot || s.can_descend(type, sc.uid->type);
    case ScopeConstraint::is: return sc.type == type;
    case ScopeConstraint::is_in:
      return sc.type == type && (sc.slot || s.can_descend(type, sc.uid->type));
  }
  return false;
}

void validate_one(const Schema& s, const PolicySet::Entry& entry, ValidationReport& report) {
  const Policy& p = *entry.policy;
  if (auto r = check_scope_names(s, p); !r) {
    report.errors.push_back({entry.id, r.error().message});
    // Stopping here keeps an unknown name from also raising the impossible-scope warning below.
    return;
  }
  // One entry per admitted pairing: an action with principals A and B and resource C gives (A, C)
  // and (B, C). An action that lists no principals or no resources gives none.
  std::vector<Env> envs;
  for (const auto& a : s.actions()) {
    if (!action_matches(s, p.action, a)) continue;
    for (const auto& pt : a.principals) {
      if (!scope_admits(s, p.principal, pt)) continue;
      for (const auto& rt : a.resources)
        if (scope_admits(s, p.resource, rt)) envs.push_back({pt, &a, rt});
    }
  }
  if (envs.empty()) {
    report.warnings.push_back(
        {entry.id, "policy is impossible: no request the schema allows matches its scope"});
    return;
  }
  // The same mistake usually shows up under several combinations; each distinct message is
  // reported once per policy.
  std::set<std::string> seen;
  for (const auto& env : envs) {
    Checker checker(s, env);
    for (const auto& c : p.conditions) {
      // Each condition starts with no caps, so a has test must stand in the same condition as the
      // read it guards.
      auto r = checker.want(*c.expr, Ty::boolean, {},
                            c.when ? "a when condition" : "an unless condition");
      if (!r && seen.insert(r.error().message).second)
        report.errors.push_back({entry.id, r.error().message});
      if (!r) break;
    }
  }
}

}  // namespace

// Errors come before warnings, one per line with no trailing newline. An empty report gives an
// empty string.
std::string ValidationReport::text() const {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += '\n';
    out += fmt::format("error in policy {}: {}", e.policy_id, e.message);
  }
  for (const auto& w : warnings) {
    if (!out.empty()) out += '\n';
    out += fmt::format("warning in policy {}: {}", w.policy_id, w.message);
  }
  return out;
}

ValidationReport validate_policies(const Schema& schema, const PolicySet& policies) {
  ValidationReport report;
  for (const auto& e : policies.policies())
    if (e.template_id.empty()) validate_one(schema, e, report);
  for (const auto& e : policies.templates()) validate_one(schema, e, report);
  return report;
}

}  // namespace td::authz::cedar
