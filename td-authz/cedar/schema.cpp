/*
 * Reads a schema text into resolved entity types and actions, and checks values against the
 * resulting types. Parsing first yields raw declarations with names as written; parse_schema()
 * then registers declared names, resolves references in a second pass, and finally checks action
 * groups and computes their ancestors. This order lets a declaration refer to one further down.
 * Raw declarations carry their tokens along, so that errors found long after parsing can still
 * give a position. The finished schema answers lookups by name, and conforms() compares a value
 * with a type recursively.
 */
#include "td-authz/cedar/schema.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "td-authz/cedar/lexer.hpp"

namespace td::authz::cedar {
namespace {

std::unexpected<td::Error> err(std::string message) { return td::fail(std::move(message)); }

// A type as written, before names are resolved.
struct RawType {
  enum Kind { name, set, record };
  // Decides which of the fields below is filled; the others keep their defaults.
  Kind kind = name;
  std::string path;  // name
  // Set for names alone, as these are what can turn out to be unknown later.
  Token at{};        // where the name stands
  std::shared_ptr<RawType> element;
  // Name, then whether it is required, then its type, in source order.
  std::vector<std::pair<std::string, std::pair<bool, std::shared_ptr<RawType>>>> attrs;
};

// One per declared name: `entity A, B` gives two of these, which share a single attrs tree.
struct RawEntity {
  std::string name;
  std::vector<std::pair<std::string, Token>> member_of;
  std::shared_ptr<RawType> attrs;  // record or null
  Token at;
};

// One per declared name, like RawEntity. A null context means none was written; parse_schema()
// turns that into an empty record.
struct RawAction {
  std::string id;
  std::vector<std::pair<std::string, Token>> member_of;  // action ids (same namespace)
  std::vector<std::pair<std::string, Token>> principals, resources;
  std::shared_ptr<RawType> context;
  Token at;
};

// types[i] was declared at type_at[i], so the two must grow together.
struct RawNamespace {
  std::string name;
  std::vector<RawEntity> entities;
  std::vector<RawAction> actions;
  std::vector<std::pair<std::string, std::shared_ptr<RawType>>> types;
  std::vector<Token> type_at;
};

// Checks syntax and repeated attributes or appliesTo keys, but does not look up names. Whether a
// type exists is settled by parse_schema(), once all declarations are known.
class SchemaParser {
 public:
  explicit SchemaParser(std::vector<Token> t) : c_(std::move(t)) {}

  // Declarations outside a namespace block are gathered under the empty name and appended last, if
  // there are any. A namespace opened twice gives two entries; they meet again when names are
  // qualified.
  td::Result<std::vector<RawNamespace>> parse() {
    std::vector<RawNamespace> out;
    RawNamespace top;
    while (!c_.at_end()) {
      // Needed before the test for `namespace`, which may carry annotations itself. decl() skips
      // again for declarations inside a block.
      skip_annotations();
      if (c_.accept_ident("namespace")) {
        RawNamespace ns;
        auto name = path();
        if (!name) return std::unexpected(name.error());
        ns.name = *name;
        if (auto r = c_.expect_punct("{"); !r) return std::unexpected(r.error());
        while (!c_.is_punct("}")) {
          // Reports the missing brace at the end of the input, before decl() could complain about
          // a missing declaration.
          if (c_.at_end()) return std::unexpected(c_.expected("`}`"));
          if (auto r = decl(ns); !r) return std::unexpected(r.error());
        }
        c_.next();
        out.push_back(std::move(ns));
      } else {
        if (auto r = decl(top); !r) return std::unexpected(r.error());
      }
    }
    if (!top.entities.empty() || !top.actions.empty() || !top.types.empty())
      out.push_back(std::move(top));
    return out;
  }

 private:
  // The parts after the `@` are optional, and each is skipped only if it is there. Nothing is
  // reported from here.
  void skip_annotations() {
    while (c_.is_punct("@")) {
      c_.next();
      if (c_.peek().kind == Tok::ident) c_.next();
      if (c_.accept_punct("(")) {
        if (c_.peek().kind == Tok::string) c_.next();
        c_.accept_punct(")");
      }
    }
  }

  // Stops before a `::` that has no identifier after it and leaves that `::` to the caller.
  td::Result<std::string> path() {
    auto first = c_.expect_any_ident();
    if (!first) return first;
    std::string out = *first;
    while (c_.is_punct("::") && c_.peek(1).kind == Tok::ident) {
      c_.next();
      out += "::" + c_.next().text;
    }
    return out;
  }

  // Accepts one path or a bracketed list, which may be empty. Each path keeps a copy of its first
  // token, because the names are looked up only after the parser is gone.
  td::Result<std::vector<std::pair<std::string, Token>>> paths() {
    std::vector<std::pair<std::string, Token>> out;
    if (c_.accept_punct("[")) {
      if (!c_.is_punct("]")) {
        do {
          Token at = c_.peek();
          auto p = path();
          if (!p) return std::unexpected(p.error());
          out.emplace_back(*p, at);
        } while (c_.accept_punct(","));
      }
      if (auto r = c_.expect_punct("]"); !r) return std::unexpected(r.error());
      return out;
    }
    Token at = c_.peek();
    auto p = path();
    if (!p) return std::unexpected(p.error());
    out.emplace_back(*p, at);
    return out;
  }

  // A quoted and a bare name give the same text, so `action "view"` and `action view` declare the
  // same action.
  td::Result<std::string> name_or_string() {
    if (c_.peek().kind == Tok::string || c_.peek().kind == Tok::ident) return c_.next().text;
    return std::unexpected(c_.expected("a name"));
  }

  td::Result<std::shared_ptr<RawType>> type() {
    auto t = std::make_shared<RawType>();
    if (c_.is_punct("{")) return record();
    // `Set` is special only before `<`; otherwise it is an ordinary name and may refer to a
    // declared type.
    if (c_.is_ident("Set") && c_.is_punct("<", 1)) {
      c_.next();
      c_.next();
      t->kind = RawType::set;
      auto e = type();
      if (!e) return e;
      t->element = *e;
      if (auto r = c_.expect_punct(">"); !r) return std::unexpected(r.error());
      return t;
    }
    t->at = c_.peek();
    auto p = path();
    if (!p) return std::unexpected(p.error());
    t->path = *p;
    return t;
  }

  td::Result<std::shared_ptr<RawType>> record() {
    auto t = std::make_shared<RawType>();
    t->kind = RawType::record;
    if (auto r = c_.expect_punct("{"); !r) return std::unexpected(r.error());
    // Testing for the brace at the top of the loop allows both an empty record and a trailing
    // comma.
    while (!c_.is_punct("}")) {
      skip_annotations();
      Token at = c_.peek();
      auto name = name_or_string();
      if (!name) return std::unexpected(name.error());
      for (const auto& a : t->attrs)
        if (a.first == *name)
          return err(fmt::format("{}: duplicate attribute {}", where(at), *name));
      // A `?` after the name marks the attribute as optional, so accepting one means not required.
      bool required = !c_.accept_punct("?");
      if (auto r = c_.expect_punct(":"); !r) return std::unexpected(r.error());
      auto at_type = type();
      if (!at_type) return at_type;
      t->attrs.push_back({*name, {required, *at_type}});
      if (!c_.accept_punct(",")) break;
    }
    if (auto r = c_.expect_punct("}"); !r) return std::unexpected(r.error());
    return t;
  }

  // Reads one declaration and adds it to `ns` only after its closing semicolon was found. One
  // declaration may add several entities or actions.
  td::Result<void> decl(RawNamespace& ns) {
    skip_annotations();
    Token at = c_.peek();
    if (c_.accept_ident("entity")) {
      std::vector<std::string> names;
      do {
        auto n = c_.expect_any_ident();
        if (!n) return std::unexpected(n.error());
        names.push_back(*n);
      } while (c_.accept_punct(","));
      std::vector<std::pair<std::string, Token>> parents;
      if (c_.accept_ident("in")) {
        auto p = paths();
        if (!p) return std::unexpected(p.error());
        parents = *p;
      }
      std::shared_ptr<RawType> attrs;
      // The equals sign is optional: `entity A = {...};` and `entity A {...};` read the same.
      c_.accept_punct("=");
      if (c_.is_punct("{")) {
        auto r = record();
        if (!r) return std::unexpected(r.error());
        attrs = *r;
      }
      if (auto r = c_.expect_punct(";"); !r) return std::unexpected(r.error());
      // The names share their parents and the attrs pointer. That works because the raw tree is
      // only read from here on.
      for (auto& n : names) ns.entities.push_back({n, parents, attrs, at});
      return {};
    }
    if (c_.accept_ident("action")) {
      std::vector<std::string> names;
      do {
        auto n = name_or_string();
        if (!n) return std::unexpected(n.error());
        names.push_back(*n);
      } while (c_.accept_punct(","));
      RawAction a;
      a.at = at;
      if (c_.accept_ident("in")) {
        std::vector<std::pair<std::string, Token>> groups;
        // Reads one group name, for both the single and the bracketed form.
        auto one = [&]() -> td::Result<void> {
          Token gat = c_.peek();
          auto n = name_or_string();
          if (!n) return std::unexpected(n.error());
          groups.emplace_back(*n, gat);
          return {};
        };
        if (c_.accept_punct("[")) {
          if (!c_.is_punct("]")) {
            do {
              if (auto r = one(); !r) return r;
            } while (c_.accept_punct(","));
          }
          if (auto r = c_.expect_punct("]"); !r) return std::unexpected(r.error());
        } else if (auto r = one(); !r) {
          return r;
        }
        a.member_of = groups;
      }
      if (c_.accept_ident("appliesTo")) {
        if (auto r = c_.expect_punct("{"); !r) return std::unexpected(r.error());
        // The keys may come in any order, but each at most once; a repeated key would otherwise
        // silently replace the earlier one.
        std::set<std::string> seen;
        while (!c_.is_punct("}")) {
          Token kat = c_.peek();
          auto key = c_.expect_any_ident();
          if (!key) return std::unexpected(key.error());
          if (!seen.insert(*key).second)
            return err(fmt::format("{}: duplicate {}", where(kat), *key));
          if (auto r = c_.expect_punct(":"); !r) return std::unexpected(r.error());
          if (*key == "principal" || *key == "resource") {
            auto p = paths();
            if (!p) return std::unexpected(p.error());
            (*key == "principal" ? a.principals : a.resources) = *p;
          } else if (*key == "context") {
            auto t = type();
            if (!t) return std::unexpected(t.error());
            a.context = *t;
          } else {
            return err(fmt::format("{}: expected principal, resource or context, found `{}`",
                                   where(kat), *key));
          }
          if (!c_.accept_punct(",")) break;
        }
        if (auto r = c_.expect_punct("}"); !r) return std::unexpected(r.error());
      }
      if (auto r = c_.expect_punct(";"); !r) return std::unexpected(r.error());
      // The rest of the declaration was read once into `a`; each name gets a copy of it with its
      // own id.
      for (auto& n : names) {
        RawAction copy = a;
        copy.id = n;
        ns.actions.push_back(std::move(copy));
      }
      return {};
    }
    if (c_.accept_ident("type")) {
      auto n = c_.expect_any_ident();
      if (!n) return std::unexpected(n.error());
      if (auto r = c_.expect_punct("="); !r) return std::unexpected(r.error());
      auto t = type();
      if (!t) return std::unexpected(t.error());
      if (auto r = c_.expect_punct(";"); !r) return std::unexpected(r.error());
      ns.types.emplace_back(*n, *t);
      ns.type_at.push_back(at);
      return {};
    }
    return std::unexpected(c_.expected("`entity`, `action` or `type`"));
  }

  TokenCursor c_;
};

// qualify("A", "User") is "A::User"; with an empty namespace the name stays as it is.
std::string qualify(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "::" + name;
}

}  // namespace

// Takes the fully qualified name and returns null if it is not declared. The pointer refers into
// the schema and must not outlive it.
const EntityTypeDef* Schema::entity_type(std::string_view name) const {
  auto it = entity_types_.find(name);
  return it == entity_types_.end() ? nullptr : &it->second;
}

// A linear search. parse_schema() also calls it while actions_ is still growing, to find
// duplicates.
const ActionDef* Schema::action(const EntityUid& uid) const {
  for (const auto& a : actions_)
    if (a.uid == uid) return &a;
  return nullptr;
}

// Relies on action_entities_ having the same order as actions_: the index found in one is used in
// the other.
const Entity* Schema::action_entity(const EntityUid& uid) const {
  for (std::size_t i = 0; i < actions_.size(); ++i)
    if (actions_[i].uid == uid) return &action_entities_[i];
  return nullptr;
}

// Walks up the declared parent types from `child`. A type counts as its own ancestor, even if it
// is not declared, because the comparison comes before the lookup.
bool Schema::can_descend(std::string_view child, std::string_view ancestor) const {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> todo{std::string(child)};
  while (!todo.empty()) {
    std::string t = std::move(todo.back());
    todo.pop_back();
    if (t == ancestor) return true;
    // Parent types may form a cycle, as when A is in A or A and B are in each other. Skipping
    // types already seen is what ends the loop.
    if (!seen.insert(t).second) continue;
    if (const auto* def = entity_type(t))
      for (const auto& p : def->member_of) todo.push_back(p);
  }
  return false;
}

// Works in passes: register names, resolve entities and actions, check action groups, compute
// ancestors. The first error is returned, and no partly built schema gets out.
td::Result<Schema> parse_schema(std::string_view text) {
  auto toks = tokenize(text);
  if (!toks) return std::unexpected(toks.error());
  auto parsed = SchemaParser(std::move(*toks)).parse();
  if (!parsed) return std::unexpected(parsed.error());

  Schema schema;
  // Declared names first: entity types and common types may be used before
  // their declaration.
  std::map<std::string, std::shared_ptr<RawType>> common;
  for (const auto& ns : *parsed) {
    for (const auto& e : ns.entities) {
      std::string q = qualify(ns.name, e.name);
      // Tested before the assignment below, since operator[] would create the entry without a
      // word.
      if (schema.entity_types_.count(q))
        return err(fmt::format("{}: entity type {} declared twice", where(e.at), q));
      // Only the name is filled in for now. The entry has to exist so that resolving can recognize
      // entity types declared later in the text.
      schema.entity_types_[q].name = q;
    }
    for (std::size_t i = 0; i < ns.types.size(); ++i) {
      std::string q = qualify(ns.name, ns.types[i].first);
      if (!common.emplace(q, ns.types[i].second).second)
        return err(fmt::format("{}: type {} declared twice", where(ns.type_at[i]), q));
    }
  }

  // Held in a std::function so that the lambda can call itself through the captured reference.
  std::function<td::Result<SchemaTypePtr>(const std::string&, const RawType&, int)> resolve;
  resolve = [&](const std::string& ns, const RawType& raw, int depth) -> td::Result<SchemaTypePtr> {
    // Ends definitions such as `type A = B; type B = A;`, which would recurse forever. Each alias
    // followed, set element or attribute adds one to the depth, so nesting counts towards the
    // limit too.
    if (depth > 32) return err("type definitions refer to each other in a cycle");
    auto t = std::make_shared<SchemaType>();
    switch (raw.kind) {
      case RawType::set: {
        t->kind = SchemaType::set;
        auto e = resolve(ns, *raw.element, depth + 1);
        if (!e) return e;
        t->element = *e;
        return SchemaTypePtr(t);
      }
      case RawType::record: {
        t->kind = SchemaType::record;
        for (const auto& [name, ra] : raw.attrs) {
          auto at = resolve(ns, *ra.second, depth + 1);
          if (!at) return at;
          t->attrs[name] = AttributeType{*at, ra.first};
        }
        return SchemaTypePtr(t);
      }
      case RawType::name: break;
    }
    // Common types first, then entity types, then the primitive types.
    for (const std::string& cand : {qualify(ns, raw.path), raw.path}) {
      // Within namespace A the name T is tried as `A::T` and then as `T`, so a local declaration
      // hides a global one. An alias is replaced by what it stands for and leaves no trace in the
      // result.
      if (auto it = common.find(cand); it != common.end())
        return resolve(ns, *it->second, depth + 1);
      if (schema.entity_types_.count(cand)) {
        t->kind = SchemaType::entity;
        t->entity_type = cand;
        return SchemaTypePtr(t);
      }
    }
    // Reached once no declaration matched, so a declared type named Long takes precedence over the
    // primitive.
    if (raw.path == "Bool" || raw.path == "Boolean")
      t->kind = SchemaType::boolean;
    else if (raw.path == "Long")
      t->kind = SchemaType::long_;
    else if (raw.path == "String")
      t->kind = SchemaType::string;
    else
      return err(fmt::format("{}: unknown type {}", where(raw.at), raw.path));
    return SchemaTypePtr(t);
  };

  // Uses the same order as for types, local name first, but accepts entity types alone: a common
  // type is no valid parent, principal or resource.
  auto resolve_entity = [&](const std::string& ns,
                            const std::pair<std::string, Token>& p) -> td::Result<std::string> {
    for (const std::string& cand : {qualify(ns, p.first), p.first})
      if (schema.entity_types_.count(cand)) return cand;
    return err(fmt::format("{}: unknown entity type {}", where(p.second), p.first));
  };

  for (const auto& ns : *parsed) {
    for (const auto& e : ns.entities) {
      // Finds the entry made in the first pass, so this fills it in rather than adding one.
      auto& def = schema.entity_types_[qualify(ns.name, e.name)];
      for (const auto& p : e.member_of) {
        auto q = resolve_entity(ns.name, p);
        if (!q) return std::unexpected(q.error());
        def.member_of.push_back(*q);
      }
      if (e.attrs) {
        auto rt = resolve(ns.name, *e.attrs, 0);
        if (!rt) return std::unexpected(rt.error());
        // The grammar allows nothing but a record after an entity name, so the resolved type has
        // attributes to take over.
        def.attrs = (*rt)->attrs;
      }
    }
    // Each namespace has its own action type: action "view" in namespace A becomes
    // `A::Action::"view"`. Policies must name it that way.
    std::string action_type = qualify(ns.name, "Action");
    for (const auto& a : ns.actions) {
      EntityUid uid{action_type, a.id};
      // Compares with the actions stored so far, including those of earlier blocks of the same
      // namespace.
      if (schema.action(uid))
        return err(fmt::format("{}: action {} declared twice", where(a.at), to_string(uid)));
      ActionDef def;
      def.uid = uid;
      for (const auto& p : a.principals) {
        auto q = resolve_entity(ns.name, p);
        if (!q) return std::unexpected(q.error());
        def.principals.push_back(*q);
      }
      for (const auto& p : a.resources) {
        auto q = resolve_entity(ns.name, p);
        if (!q) return std::unexpected(q.error());
        def.resources.push_back(*q);
      }
      // Groups belong to the action's own namespace. They may be declared further down, so whether
      // they exist is checked after this loop.
      for (const auto& g : a.member_of) def.member_of.push_back(EntityUid{action_type, g.first});
      if (a.context) {
        auto ct = resolve(ns.name, *a.context, 0);
        if (!ct) return std::unexpected(ct.error());
        // Checked after resolving, because a context may be given by the name of a common type
        // that stands for a record.
        if ((*ct)->kind != SchemaType::record)
          return err(fmt::format("{}: the context of action {} must be a record type", where(a.at),
                                 to_string(uid)));
        def.context = *ct;
      } else {
        // No declared context means an empty record rather than null. conforms() then refuses a
        // context with any attribute in it.
        auto empty = std::make_shared<SchemaType>();
        empty->kind = SchemaType::record;
        def.context = empty;
      }
      schema.actions_.push_back(std::move(def));
    }
  }
  // Runs once all actions are stored, so the order of declaration does not matter.
  for (const auto& a : schema.actions_)
    for (const auto& g : a.member_of)
      if (!schema.action(g))
        return err(fmt::format("action {} is a member of the undeclared action {}",
                               to_string(a.uid), to_string(g)));
  for (const auto& a : schema.actions_) {
    Entity e{a.uid, {}, a.member_of, {}};
    // Collects direct and indirect groups. If a is in b and b is in c, the list starts with b,
    // then c is added, and both become ancestors of a.
    std::vector<EntityUid> todo = a.member_of;
    while (!todo.empty()) {
      EntityUid g = todo.back();
      todo.pop_back();
      // Drops groups reached by more than one way and also ends cycles between actions.
      if (std::find(e.ancestors.begin(), e.ancestors.end(), g) != e.ancestors.end()) continue;
      e.ancestors.push_back(g);
      if (const ActionDef* d = schema.action(g))
        todo.insert(todo.end(), d->member_of.begin(), d->member_of.end());
    }
    // Exactly one entity is added per action, in the same order, which action_entity() depends on.
    schema.action_entities_.push_back(std::move(e));
  }
  return schema;
}

// Writes a type in schema syntax for error messages, for example `{ age?: Long }`, or `{}` for an
// empty record. Entity types appear by name and are not expanded.
std::string describe(const SchemaType& t) {
  switch (t.kind) {
    case SchemaType::boolean: return "Bool";
    case SchemaType::long_: return "Long";
    case SchemaType::string: return "String";
    case SchemaType::set: return "Set<" + describe(*t.element) + ">";
    case SchemaType::entity: return t.entity_type;
    case SchemaType::record: {
      std::string out = "{";
      bool first = true;
      for (const auto& [n, a] : t.attrs) {
        out += first ? " " : ", ";
        first = false;
        out += n + (a.required ? ": " : "?: ") + describe(*a.type);
      }
      return out + (first ? "}" : " }");
    }
  }
  return "?";
}

// Stops at the first difference and describes it in `why`. On success `why` is left as it was, so
// it means something only after false.
bool conforms(const Value& v, const SchemaType& t, std::string& why) {
  // Returns false so that each case can write `test || mismatch()` and set the reason only when
  // the test fails.
  auto mismatch = [&] {
    why = fmt::format("expected {}, found a {}", describe(t), kind_name(v));
    return false;
  };
  switch (t.kind) {
    case SchemaType::boolean: return v.is_bool() || mismatch();
    case SchemaType::long_: return v.is_long() || mismatch();
    case SchemaType::string: return v.is_string() || mismatch();
    case SchemaType::entity:
      if (!v.is_entity()) return mismatch();
      // The type name has to match exactly; an entity of a type that could descend from the
      // expected one is refused.
      if (v.as_entity().type != t.entity_type) {
        why = fmt::format("expected an entity of type {}, found {}", t.entity_type,
                          to_string(v.as_entity()));
        return false;
      }
      return true;
    case SchemaType::set:
      if (!v.is_set()) return mismatch();
      // An empty set conforms to every set type, as there is no element to compare.
      for (const auto& e : v.as_set())
        if (!conforms(e, *t.element, why)) return false;
      return true;
    case SchemaType::record: {
      if (!v.is_record()) return mismatch();
      const auto& rec = v.as_record();
      for (const auto& [name, a] : t.attrs) {
        auto it = rec.find(name);
        if (it == rec.end()) {
          // A missing attribute is an error only if it is required; an optional one that is
          // present must still have the right type.
          if (a.required) {
            why = fmt::format("attribute {} is required", name);
            return false;
          }
          continue;
        }
        if (!conforms(it->second, *a.type, why)) {
          // Each level puts its name in front, so nested records read as a path: `attribute a:
          // attribute b: expected Long, ...`.
          why = fmt::format("attribute {}: {}", name, why);
          return false;
        }
      }
      // The loop above visits declared attributes only. This one goes through the value, so that
      // extra attributes are refused too.
      for (const auto& [name, _] : rec) {
        if (!t.attrs.count(name)) {
          why = fmt::format("attribute {} is not declared", name);
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace td::authz::cedar
