/*
 * Turns the text of one policy into an immutable syntax tree and keeps sets of such trees under
 * unique ids. The text is tokenized, then a recursive-descent parser moves one cursor over the
 * tokens, with a method per precedence level from `if` down to literals; the first error ends the
 * parse and travels up as the result. Slots pass through the parser, and the two public parse
 * functions decide afterwards whether the tree will do as a static policy or a template. In a set,
 * a template must be added before it is linked, and the link shares its tree.
 */
#include "td-authz/cedar/policy.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "td-authz/cedar/lexer.hpp"

namespace td::authz::cedar {
namespace {

using R = td::Result<ExprPtr>;

// The bare std::unexpected converts to whichever td::Result the calling function returns, so one
// helper serves them all.
std::unexpected<td::Error> err(std::string message) { return td::fail(std::move(message)); }

// Fills in op and args only and hands back a pointer to const. Nodes that also need a value, name,
// slot or var are therefore mostly built by hand in the parser, before they become an ExprPtr.
ExprPtr make(Op op, std::vector<ExprPtr> args = {}) {
  auto e = std::make_shared<Expr>();
  e->op = op;
  e->args = std::move(args);
  return e;
}

// Words that cannot start an entity path in an expression. primary() asks this after it has
// handled `true`, `false`, `if` and the four variables; later parts of a path are not checked
// against the list.
bool is_reserved(std::string_view w) {
  return w == "true" || w == "false" || w == "if" || w == "then" || w == "else" || w == "in" ||
         w == "is" || w == "has" || w == "like" || w == "permit" || w == "forbid" || w == "when" ||
         w == "unless";
}

// Each parsing method consumes exactly the tokens of its construct and leaves the cursor on the
// next one. After an error the cursor stays where parsing stopped, and nothing backtracks, so
// choices are made by looking ahead before a token is taken.
class PolicyParser {
 public:
  explicit PolicyParser(std::vector<Token> toks) : c_(std::move(toks)) {}

  // Reads annotations, effect, the three scope parts in fixed order, then the conditions. Whether
  // slots are allowed is not decided here, since the same grammar serves static policies and
  // templates.
  td::Result<std::shared_ptr<const Policy>> policy() {
    auto p = std::make_shared<Policy>();
    // The parenthesized string is optional, so both `@id("x")` and a bare `@id` are skipped.
    while (c_.accept_punct("@")) {  // annotations carry nothing we use
      if (auto r = c_.expect_any_ident(); !r) return std::unexpected(r.error());
      if (c_.accept_punct("(")) {
        if (auto r = c_.expect_string(); !r) return std::unexpected(r.error());
        if (auto r = c_.expect_punct(")"); !r) return std::unexpected(r.error());
      }
    }
    if (c_.accept_ident("permit")) {
      p->effect = Effect::permit;
    } else if (c_.accept_ident("forbid")) {
      p->effect = Effect::forbid;
    } else {
      return std::unexpected(c_.expected("`permit` or `forbid`"));
    }
    if (auto r = c_.expect_punct("("); !r) return std::unexpected(r.error());
    if (auto r = c_.expect_ident("principal"); !r) return std::unexpected(r.error());
    // The keyword is already consumed, so scope() sees only the constraint after it. The slot id
    // tells it which of the two slots may stand here.
    if (auto r = scope(SlotId::principal); r)
      p->principal = *r;
    else
      return std::unexpected(r.error());
    if (auto r = c_.expect_punct(","); !r) return std::unexpected(r.error());
    if (auto r = c_.expect_ident("action"); !r) return std::unexpected(r.error());
    if (auto r = action(); r)
      p->action = *r;
    else
      return std::unexpected(r.error());
    if (auto r = c_.expect_punct(","); !r) return std::unexpected(r.error());
    if (auto r = c_.expect_ident("resource"); !r) return std::unexpected(r.error());
    if (auto r = scope(SlotId::resource); r)
      p->resource = *r;
    else
      return std::unexpected(r.error());
    if (auto r = c_.expect_punct(")"); !r) return std::unexpected(r.error());
    // Any number of clauses may follow, including none, and `when` and `unless` may be mixed. They
    // are stored in source order.
    while (c_.is_ident("when") || c_.is_ident("unless")) {
      // next() consumes the keyword whichever it is; the comparison keeps which one it was, as
      // false stands for `unless`.
      bool when = c_.next().text == "when";
      if (auto r = c_.expect_punct("{"); !r) return std::unexpected(r.error());
      auto e = expr();
      if (!e) return std::unexpected(e.error());
      if (auto r = c_.expect_punct("}"); !r) return std::unexpected(r.error());
      p->conditions.push_back({when, *e});
    }
    if (auto r = c_.expect_punct(";"); !r) return std::unexpected(r.error());
    // Exactly one policy is accepted: a second one after the semicolon is an error rather than
    // being dropped.
    if (!c_.at_end()) return std::unexpected(c_.expected("end of input after the policy"));
    return std::shared_ptr<const Policy>(std::move(p));
  }

 private:
  // Joins identifiers with `::` and stops before a `::` that is not followed by an identifier. For
  // `A::Team::"t"` it returns `A::Team` and leaves the cursor on the last `::`, which the callers
  // need to tell an entity from a plain name.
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

  // Path "::" string
  td::Result<EntityUid> entity_uid() {
    auto p = path();
    if (!p) return std::unexpected(p.error());
    if (auto r = c_.expect_punct("::"); !r) return std::unexpected(r.error());
    auto id = c_.expect_string();
    if (!id) return std::unexpected(id.error());
    return EntityUid{*p, *id};
  }

  // On success sets exactly one of sc.uid and sc.slot; the caller sets sc.kind. Policy::has_slot()
  // later reads sc.slot to tell templates from static policies.
  td::Result<void> entity_or_slot(ScopeConstraint& sc, SlotId want) {
    if (c_.peek().kind == Tok::slot) {
      const Token& t = c_.peek();
      std::string_view expected_name = want == SlotId::principal ? "principal" : "resource";
      // A slot must match its position: `principal == ?resource` is refused here, with the
      // position of the slot.
      if (t.text != expected_name)
        return err(fmt::format("{}: expected ?{}, found ?{}", where(t), expected_name, t.text));
      c_.next();
      sc.slot = want;
      return {};
    }
    auto uid = entity_uid();
    if (!uid) return std::unexpected(uid.error());
    sc.uid = *uid;
    return {};
  }

  // If none of the operators follows, nothing is consumed and the kind stays `any`, which is how a
  // bare `principal` or `resource` is read.
  td::Result<ScopeConstraint> scope(SlotId which) {
    ScopeConstraint sc;
    if (c_.accept_punct("==")) {
      sc.kind = ScopeConstraint::eq;
      if (auto r = entity_or_slot(sc, which); !r) return std::unexpected(r.error());
    } else if (c_.accept_ident("is")) {
      auto t = path();
      if (!t) return std::unexpected(t.error());
      sc.type = *t;
      // Set before looking for `in`, which then upgrades it to is_in. A type alone leaves both uid
      // and slot empty.
      sc.kind = ScopeConstraint::is;
      if (c_.accept_ident("in")) {
        sc.kind = ScopeConstraint::is_in;
        if (auto r = entity_or_slot(sc, which); !r) return std::unexpected(r.error());
      }
    } else if (c_.accept_ident("in")) {
      sc.kind = ScopeConstraint::in;
      if (auto r = entity_or_slot(sc, which); !r) return std::unexpected(r.error());
    }
    return sc;
  }

  // Reads an entity and insists on an action type. The first token is remembered before parsing so
  // that the error points at the start of the entity, not behind it.
  td::Result<EntityUid> action_uid() {
    const Token& at = c_.peek();
    auto uid = entity_uid();
    if (!uid) return uid;
    // The `::` in the suffix matters: `A::Action` passes, while a type such as `MyAction` does
    // not.
    if (uid->type != "Action" && !uid->type.ends_with("::Action"))
      return err(fmt::format("{}: expected an entity of type Action, found {}", where(at),
                             to_string(*uid)));
    return uid;
  }

  // An empty list, `action in []`, yields kind `in` with no uids. That differs from a bare
  // `action`, which stays `any`, so code reading the constraint has to look at the kind and not
  // just at the list.
  td::Result<ActionConstraint> action() {
    ActionConstraint ac;
    if (c_.accept_punct("==")) {
      ac.kind = ActionConstraint::eq;
      auto uid = action_uid();
      if (!uid) return std::unexpected(uid.error());
      ac.uids.push_back(*uid);
    } else if (c_.accept_ident("in")) {
      ac.kind = ActionConstraint::in;
      if (c_.accept_punct("[")) {
        if (!c_.is_punct("]")) {
          do {
            auto uid = action_uid();
            if (!uid) return std::unexpected(uid.error());
            ac.uids.push_back(*uid);
          } while (c_.accept_punct(","));
        }
        if (auto r = c_.expect_punct("]"); !r) return std::unexpected(r.error());
      } else {
        auto uid = action_uid();
        if (!uid) return std::unexpected(uid.error());
        ac.uids.push_back(*uid);
      }
    }
    return ac;
  }

  // Entry point for a full expression, also used for nested ones. The else branch is itself a full
  // expression and takes all it can: `if a then b else c || d` reads as else (c || d).
  R expr() {
    if (c_.accept_ident("if")) {
      auto cond = expr();
      if (!cond) return cond;
      if (auto r = c_.expect_ident("then"); !r) return std::unexpected(r.error());
      auto a = expr();
      if (!a) return a;
      if (auto r = c_.expect_ident("else"); !r) return std::unexpected(r.error());
      auto b = expr();
      if (!b) return b;
      return make(Op::if_then_else, {*cond, *a, *b});
    }
    return or_expr();
  }

  // The loosest binary operator. Looping instead of recursing on the right makes it
  // left-associative: `a || b || c` becomes or_(or_(a, b), c). Operands come from and_expr(), so
  // `&&` binds tighter.
  R or_expr() {
    auto lhs = and_expr();
    if (!lhs) return lhs;
    while (c_.accept_punct("||")) {
      auto rhs = and_expr();
      if (!rhs) return rhs;
      lhs = make(Op::or_, {*lhs, *rhs});
    }
    return lhs;
  }

  R and_expr() {
    auto lhs = relation();
    if (!lhs) return lhs;
    while (c_.accept_punct("&&")) {
      auto rhs = relation();
      if (!rhs) return rhs;
      lhs = make(Op::and_, {*lhs, *rhs});
    }
    return lhs;
  }

  // Takes at most one relational operator, since it does not loop. In `1 < 2 < 3` the second `<`
  // is left over and the caller refuses it; parentheses are needed to compare a comparison.
  R relation() {
    auto lhs = add();
    if (!lhs) return lhs;
    static constexpr std::pair<std::string_view, Op> ops[] = {{"==", Op::eq}, {"!=", Op::neq},
                                                              {"<=", Op::le}, {">=", Op::ge},
                                                              {"<", Op::lt},  {">", Op::gt}};
    for (auto [text, op] : ops) {
      if (c_.accept_punct(text)) {
        auto rhs = add();
        if (!rhs) return rhs;
        return make(op, {*lhs, *rhs});
      }
    }
    if (c_.accept_ident("in")) {
      auto rhs = add();
      if (!rhs) return rhs;
      return make(Op::in, {*lhs, *rhs});
    }
    // The right side is a name, not an expression. A quoted name allows attributes that are not
    // identifiers, and exactly one name is read, with no dotted path.
    if (c_.accept_ident("has")) {
      const Token& t = c_.peek();
      if (t.kind != Tok::ident && t.kind != Tok::string)
        return std::unexpected(c_.expected("an attribute name"));
      auto e = make(Op::has_attr, {*lhs});
      // make() returns a pointer to const, but the object itself was created non-const and nobody
      // else holds it yet, so writing the name through the cast is well defined.
      std::const_pointer_cast<Expr>(e)->name = c_.next().text;
      return e;
    }
    // Builds one node for both forms: args has one element for `x is T` and two for `x is T in y`.
    // Readers of the node must check the size before using args[1].
    if (c_.accept_ident("is")) {
      auto t = path();
      if (!t) return std::unexpected(t.error());
      auto e = std::make_shared<Expr>();
      e->op = Op::is;
      e->name = *t;
      e->args.push_back(*lhs);
      if (c_.accept_ident("in")) {
        auto rhs = add();
        if (!rhs) return rhs;
        e->args.push_back(*rhs);
      }
      return ExprPtr(e);
    }
    // Refused by name here. Otherwise the word would be left for the caller, whose error would
    // speak of a missing `}` or the like instead of the operator.
    if (c_.is_ident("like")) return std::unexpected(c_.expected("an operator other than `like`"));
    return lhs;
  }

  // Left-associative, which matters for subtraction: `10 - 3 - 2` becomes sub(sub(10, 3), 2), that
  // is 5 and not 9.
  R add() {
    auto lhs = mult();
    if (!lhs) return lhs;
    while (c_.is_punct("+") || c_.is_punct("-")) {
      Op op = c_.next().text == "+" ? Op::add : Op::sub;
      auto rhs = mult();
      if (!rhs) return rhs;
      lhs = make(op, {*lhs, *rhs});
    }
    return lhs;
  }

  R mult() {
    auto lhs = unary();
    if (!lhs) return lhs;
    while (c_.accept_punct("*")) {
      auto rhs = unary();
      if (!rhs) return rhs;
      lhs = make(Op::mul, {*lhs, *rhs});
    }
    return lhs;
  }

  // Prefix operators recurse into themselves, so `!!a` and `- -a` nest. They bind looser than
  // member access: `!a.b` negates the attribute, not `a`.
  R unary() {
    if (c_.accept_punct("!")) {
      auto e = unary();
      if (!e) return e;
      return make(Op::not_, {*e});
    }
    if (c_.is_punct("-")) {
      c_.next();
      // A minus directly before digits becomes part of the literal. The smallest 64-bit value
      // needs this, because 9223372036854775808 without its sign is out of range and could not be
      // parsed first and negated later.
      if (c_.peek().kind == Tok::integer) return integer(true);
      auto e = unary();
      if (!e) return e;
      return make(Op::neg, {*e});
    }
    return member();
  }

  // Expects the cursor on an integer token, which both callers check. The digits are read unsigned
  // so that the magnitude of the smallest negative value still fits.
  R integer(bool negative) {
    const Token& t = c_.next();
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), n);
    // 9223372036854775807 for a plain literal and one more after a minus, as the signed range
    // reaches one further below zero.
    std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    // from_chars reports numbers too large for 64 unsigned bits; the comparison catches those that
    // fit there but not in the signed range.
    if (ec != std::errc() || n > limit)
      return err(fmt::format("{}: integer literal {}{} is out of range", where(t),
                             negative ? "-" : "", t.text));
    auto e = std::make_shared<Expr>();
    e->op = Op::literal;
    // Negates in unsigned arithmetic, where wrapping is defined. For n = 9223372036854775808, 0 -
    // n is the same bit pattern, which converts to -9223372036854775808; negating a signed value
    // could overflow.
    e->value =
        negative ? Value(static_cast<std::int64_t>(0 - n)) : Value(static_cast<std::int64_t>(n));
    return ExprPtr(e);
  }

  // Applies any run of postfix accesses, wrapping the expression so far each time: `a.b["c"]`
  // becomes get_attr of "c" on get_attr of "b" on `a`.
  R member() {
    auto base = primary();
    if (!base) return base;
    ExprPtr cur = *base;
    for (;;) {
      if (c_.accept_punct(".")) {
        const Token& nt = c_.peek();
        auto name = c_.expect_any_ident();
        if (!name) return std::unexpected(name.error());
        // The parenthesis alone separates a method call from an attribute, so `x.contains` without
        // one reads an attribute called contains.
        if (c_.accept_punct("(")) {
          // The receiver goes in first as args[0], so `want` below counts it too: 2 means one
          // written argument.
          std::vector<ExprPtr> args{cur};
          if (!c_.is_punct(")")) {
            do {
              auto a = expr();
              if (!a) return a;
              args.push_back(*a);
            } while (c_.accept_punct(","));
          }
          if (auto r = c_.expect_punct(")"); !r) return std::unexpected(r.error());
          Op op;
          std::size_t want;
          if (*name == "contains")
            op = Op::contains, want = 2;
          else if (*name == "containsAll")
            op = Op::contains_all, want = 2;
          else if (*name == "containsAny")
            op = Op::contains_any, want = 2;
          else if (*name == "isEmpty")
            op = Op::is_empty, want = 1;
          else
            return err(fmt::format("{}: unknown method {}", where(nt), *name));
          // The message takes the receiver off again: `x.isEmpty(1)` has two args where one is
          // wanted and is reported as taking 0 arguments.
          if (args.size() != want)
            return err(fmt::format("{}: method {} takes {} argument{}", where(nt), *name, want - 1,
                                   want == 2 ? "" : "s"));
          cur = make(op, std::move(args));
        } else {
          auto e = std::make_shared<Expr>();
          e->op = Op::get_attr;
          e->name = *name;
          e->args.push_back(cur);
          cur = e;
        }
      } else if (c_.is_punct("[")) {
        // The index must be a string literal and gives the same node as the dot form, so later
        // code need not tell `a["b"]` from `a.b`.
        c_.next();
        auto name = c_.expect_string();
        if (!name) return std::unexpected(name.error());
        if (auto r = c_.expect_punct("]"); !r) return std::unexpected(r.error());
        auto e = std::make_shared<Expr>();
        e->op = Op::get_attr;
        e->name = *name;
        e->args.push_back(cur);
        cur = e;
      } else {
        return cur;
      }
    }
  }

  R primary() {
    const Token& t = c_.peek();
    if (t.kind == Tok::integer) return integer(false);
    if (t.kind == Tok::string) {
      auto e = std::make_shared<Expr>();
      e->op = Op::literal;
      e->value = Value(c_.next().text);
      return ExprPtr(e);
    }
    // Slots are parsed here although conditions may not hold them. This lets parse_policy() and
    // parse_template() refuse them with a message about slots instead of a syntax error.
    if (t.kind == Tok::slot) {
      auto e = std::make_shared<Expr>();
      e->op = Op::slot;
      if (t.text == "principal")
        e->slot = SlotId::principal;
      else if (t.text == "resource")
        e->slot = SlotId::resource;
      else
        return err(fmt::format("{}: unknown slot ?{}", where(t), t.text));
      c_.next();
      return ExprPtr(e);
    }
    // Parentheses leave no node behind; the grouping survives in the shape of the tree.
    if (c_.accept_punct("(")) {
      auto e = expr();
      if (!e) return e;
      if (auto r = c_.expect_punct(")"); !r) return std::unexpected(r.error());
      return e;
    }
    if (c_.accept_punct("[")) {
      std::vector<ExprPtr> elems;
      if (!c_.is_punct("]")) {
        // After a comma another element is required, so `[1, 2,]` fails in expr(). The same holds
        // for method arguments and records.
        do {
          auto a = expr();
          if (!a) return a;
          elems.push_back(*a);
        } while (c_.accept_punct(","));
      }
      if (auto r = c_.expect_punct("]"); !r) return std::unexpected(r.error());
      return make(Op::set, std::move(elems));
    }
    if (c_.accept_punct("{")) {
      auto e = std::make_shared<Expr>();
      e->op = Op::record;
      if (!c_.is_punct("}")) {
        do {
          const Token& k = c_.peek();
          if (k.kind != Tok::ident && k.kind != Tok::string)
            return std::unexpected(c_.expected("a record member name"));
          std::string name = c_.next().text;
          // Quoted and bare names compare by text, so `{a: 1, "a": 2}` is a duplicate. The scan is
          // linear in the members read so far.
          for (const auto& n : e->names)
            if (n == name)
              return err(fmt::format("{}: duplicate record member {}", where(k), name));
          if (auto r = c_.expect_punct(":"); !r) return std::unexpected(r.error());
          auto v = expr();
          if (!v) return v;
          // Name and value are added together once the value has parsed, which keeps names[i]
          // paired with args[i].
          e->names.push_back(std::move(name));
          e->args.push_back(*v);
        } while (c_.accept_punct(","));
      }
      if (auto r = c_.expect_punct("}"); !r) return std::unexpected(r.error());
      return ExprPtr(e);
    }
    if (t.kind == Tok::ident) {
      if (t.text == "true" || t.text == "false") {
        auto e = std::make_shared<Expr>();
        e->op = Op::literal;
        e->value = Value(c_.next().text == "true");
        return ExprPtr(e);
      }
      // Lets a conditional stand as an operand, as in `1 + if a then b else c`. The keyword has
      // not been consumed, so expr() finds it again.
      if (t.text == "if") return expr();
      static constexpr std::pair<std::string_view, Var> vars[] = {{"principal", Var::principal},
                                                                  {"action", Var::action},
                                                                  {"resource", Var::resource},
                                                                  {"context", Var::context}};
      for (auto [name, var] : vars) {
        // A following `::` means the word starts an entity type path, so it is left for path()
        // below.
        if (t.text == name && !c_.is_punct("::", 1)) {
          c_.next();
          auto e = std::make_shared<Expr>();
          e->op = Op::var;
          e->var = var;
          return ExprPtr(e);
        }
      }
      if (is_reserved(t.text)) return std::unexpected(c_.expected("an expression"));
      // Copied before path() moves on, so that the errors below point at the first word of the
      // path.
      const Token start = t;
      auto p = path();
      if (!p) return std::unexpected(p.error());
      if (c_.accept_punct("::")) {
        auto id = c_.expect_string();
        if (!id) return std::unexpected(id.error());
        auto e = std::make_shared<Expr>();
        e->op = Op::literal;
        e->value = Value(EntityUid{*p, *id});
        return ExprPtr(e);
      }
      // A path without an entity id has no meaning as a value. The parenthesis only selects the
      // clearer of two messages.
      if (c_.is_punct("(")) return err(fmt::format("{}: unknown function {}", where(start), *p));
      return err(fmt::format("{}: unknown variable {}", where(start), *p));
    }
    return std::unexpected(c_.expected("an expression"));
  }

  TokenCursor c_;
};

// Shared front half of the two public parse functions; it does not check whether slots are present
// or where.
td::Result<std::shared_ptr<const Policy>> parse_any(std::string_view text) {
  auto toks = tokenize(text);
  if (!toks) return std::unexpected(toks.error());
  PolicyParser p(std::move(*toks));
  return p.policy();
}

// Walking args is enough, because operands, set elements, record values and the optional target of
// `is` are all stored there. Stops at the first slot found.
bool expr_has_slot(const Expr& e) {
  if (e.op == Op::slot) return true;
  for (const auto& a : e.args)
    if (expr_has_slot(*a)) return true;
  return false;
}

}  // namespace

// is_template() looks only at the scope, so the conditions need a walk of their own to find slots
// there.
td::Result<std::shared_ptr<const Policy>> parse_policy(std::string_view text) {
  auto p = parse_any(text);
  if (!p) return p;
  if ((*p)->is_template())
    return err("a static policy cannot contain slots (?principal, ?resource)");
  for (const auto& c : (*p)->conditions)
    if (expr_has_slot(*c.expr)) return err("slots may appear only in the policy scope");
  return p;
}

// Conditions are checked before the scope. A text whose only slot is in a condition is thus told
// where slots belong, not that it has none.
td::Result<std::shared_ptr<const Policy>> parse_template(std::string_view text) {
  auto p = parse_any(text);
  if (!p) return p;
  for (const auto& c : (*p)->conditions)
    if (expr_has_slot(*c.expr)) return err("slots may appear only in the policy scope");
  if (!(*p)->is_template())
    return err("a template must contain at least one slot (?principal, ?resource)");
  return p;
}

// Static policies, links and templates share one id space, so both lists are searched.
bool PolicySet::id_taken(std::string_view id) const {
  for (const auto& e : policies_)
    if (e.id == id) return true;
  for (const auto& e : templates_)
    if (e.id == id) return true;
  return false;
}

// Returns null if no template has the id; static policies and links are not considered. The
// pointer goes into a vector, so a later add_template() may invalidate it.
const PolicySet::Entry* PolicySet::find_template(std::string_view id) const {
  for (const auto& e : templates_)
    if (e.id == id) return &e;
  return nullptr;
}

// Dereferences `policy` at once, so it must not be null. Both checks come before the insertion,
// and a refused call leaves the set unchanged.
td::Result<void> PolicySet::add_static(std::string id, std::shared_ptr<const Policy> policy) {
  if (policy->is_template())
    return err(fmt::format("policy {} has slots; add it as a template", id));
  if (id_taken(id)) return err(fmt::format("duplicate policy id {}", id));
  policies_.push_back({std::move(id), std::move(policy), {}, {}, {}});
  return {};
}

td::Result<void> PolicySet::add_template(std::string id, std::shared_ptr<const Policy> policy) {
  if (!policy->is_template()) return err(fmt::format("template {} has no slots", id));
  if (id_taken(id)) return err(fmt::format("duplicate policy id {}", id));
  templates_.push_back({std::move(id), std::move(policy), {}, {}, {}});
  return {};
}

// Checks in turn that the template exists, that the new id is free and that the bindings fit.
// Nothing is added unless all three hold.
td::Result<void> PolicySet::link(std::string_view template_id, std::string new_id,
                                 std::optional<EntityUid> principal,
                                 std::optional<EntityUid> resource) {
  const Entry* t = find_template(template_id);
  if (!t) return err(fmt::format("no template with id {}", template_id));
  if (id_taken(new_id)) return err(fmt::format("duplicate policy id {}", new_id));
  // A value must be given exactly when the slot exists. For a template with just ?principal,
  // leaving out the principal and passing a resource are both errors, each with its own wording.
  if (t->policy->has_slot(SlotId::principal) != principal.has_value())
    return err(fmt::format("linking {}: ?principal {}", template_id,
                           principal ? "is not a slot of the template" : "needs a value"));
  if (t->policy->has_slot(SlotId::resource) != resource.has_value())
    return err(fmt::format("linking {}: ?resource {}", template_id,
                           resource ? "is not a slot of the template" : "needs a value"));
  // Copies the pointer to the tree, not the tree. `t` points into templates_, which this function
  // does not grow, so it remains valid here.
  Entry e{std::move(new_id), t->policy, std::move(principal), std::move(resource),
          std::string(template_id)};
  policies_.push_back(std::move(e));
  return {};
}

}  // namespace td::authz::cedar
