/*
 * Turns the text of SNMP MIB modules into a list of objects with numeric OIDs, and writes chosen
 * objects as field and table options. parse_mib_files gathers the definitions of all files before
 * it resolves names, so a parent may stand in a later file than its child. Clauses are read from
 * the tokens kept with each definition, and columns are told from scalars once the rows are known.
 * The resulting MibSet is sorted by OID, and select_mib_objects and render_snmp_options depend on
 * that order. Both check the requested names first and return the unknown ones as the error.
 */
#include "td-mib/lib.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::mib {

namespace {

using Token = MibToken;
using Type = MibToken::Type;

// Well-known names that a module can use as a parent without defining them. Resolver looks here
// after the definitions in the files, so a file's own entry for "internet" wins; read_value also
// uses the table to recognise a numbered root such as iso(1).
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kRoots = {{
    {"ccitt", "0"},
    {"iso", "1"},
    {"joint-iso-ccitt", "2"},
    {"zeroDotZero", "0.0"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"directory", "1.3.6.1.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"system", "1.3.6.1.2.1.1"},
    {"interfaces", "1.3.6.1.2.1.2"},
    {"transmission", "1.3.6.1.2.1.10"},
    {"experimental", "1.3.6.1.3"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
    {"security", "1.3.6.1.5"},
    {"snmpV2", "1.3.6.1.6"},
    {"snmpDomains", "1.3.6.1.6.1"},
    {"snmpProxys", "1.3.6.1.6.2"},
    {"snmpModules", "1.3.6.1.6.3"},
}};

// The macros whose use after a lower-case name makes a definition. OBJECT IDENTIFIER is two words
// and is matched separately in read_file.
constexpr std::array<std::string_view, 9> kMacros = {
    "OBJECT-TYPE",  "MODULE-IDENTITY",    "OBJECT-IDENTITY",   "NOTIFICATION-TYPE", "TRAP-TYPE",
    "OBJECT-GROUP", "NOTIFICATION-GROUP", "MODULE-COMPLIANCE", "AGENT-CAPABILITIES"};

// The words that end the clause before them. A word missing here would be swallowed by its
// neighbour: without UNITS in the list, SYNTAX Gauge32 UNITS "s" would give the syntax Gauge32
// UNITS "s".
constexpr std::array<std::string_view, 21> kClauseKeywords = {
    "SYNTAX",       "ACCESS",       "STATUS",       "DEFVAL",       "DESCRIPTION", "MAX-ACCESS",
    "MIN-ACCESS",   "UNITS",        "INDEX",        "REFERENCE",    "VARIABLES",   "ENTERPRISE",
    "DISPLAY-HINT", "LAST-UPDATED", "ORGANIZATION", "CONTACT-INFO", "AUGMENTS",    "OBJECTS",
    "REVISION",     "MODULE",       "NOTIFICATIONS"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::optional<std::string_view> root_oid(std::string_view name) {
  for (const auto& [root, oid] : kRoots)
    if (root == name) return oid;
  return std::nullopt;
}

// Digits count, so a number is a word token too and all_digits tells it apart later. tokenize_mib
// also uses this test for the later characters of a word, where it allows a hyphen as well.
bool is_word_start(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return core::is_alphabetic(c) || core::is_numeric(c);
}

bool is_word(const Token& t, std::string_view text) {
  return t.type == Type::word && t.text == text;
}
bool is_symbol(const Token& t, std::string_view text) {
  return t.type == Type::symbol && t.text == text;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits alone. The range test runs after each digit, so the 64-bit value cannot overflow;
// 4294967295 is kept and 4294967296 gives 0.
std::uint32_t sub_identifier(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295u) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// One named value as read, before its OID is known. The OID will be that of parent followed by
// sub_ids; with no parent, sub_ids are the whole OID. body holds the tokens between the macro and
// "::=", from which clause reads.
struct Definition {
  std::string module;
  std::string name;
  std::string macro;
  std::vector<Token> body;
  std::optional<std::string> parent;
  std::vector<std::uint32_t> sub_ids;
};

// Returns tokens.size() when the symbol is absent, which callers use as the "not found" mark or as
// the end of a range.
std::size_t find_symbol(const std::vector<Token>& tokens, std::size_t from, std::string_view s) {
  for (std::size_t i = from; i < tokens.size(); ++i)
    if (is_symbol(tokens[i], s)) return i;
  return tokens.size();
}

// Reads the tokens between the braces of a value. { iso org(3) dod(6) 1 } gives parent iso and
// sub_ids 3, 6, 1, while { 1 3 6 } has no parent. A bare name after the first word adds nothing,
// since it carries no number.
void read_value(const std::vector<Token>& tokens, std::size_t begin, std::size_t end,
                Definition& def) {
  bool first = true;
  for (std::size_t i = begin; i < end;) {
    const auto& t = tokens[i];
    if (t.type != Type::word) {
      ++i;
      continue;
    }
    const bool is_first = first;
    first = false;
    if (all_digits(t.text)) {
      def.sub_ids.push_back(sub_identifier(t.text));
      ++i;
      continue;
    }
    if (i + 1 < end && is_symbol(tokens[i + 1], "(")) {
      // The bounds are tested before the tokens are looked at, so a value cut short after "(" is
      // not read past its end.
      const bool numbered = i + 3 < end && tokens[i + 2].type == Type::word &&
                            all_digits(tokens[i + 2].text) && is_symbol(tokens[i + 3], ")");
      if (numbered) {
        // A leading iso(1) becomes the parent, because the table already gives its OID and adding
        // the 1 again would double it. A leading name that is no known root gives its number
        // instead.
        if (is_first && root_oid(t.text))
          def.parent = t.text;
        else
          def.sub_ids.push_back(sub_identifier(tokens[i + 2].text));
      }
      // Steps over name, "(", number and ")". A group that is not of this form is passed over by
      // the same four tokens and adds nothing.
      i += 4;
      continue;
    }
    if (is_first) def.parent = t.text;
    ++i;
  }
}

// Appends the definitions of one file in a single pass. The file name serves as module name until
// a DEFINITIONS header is met; each later header replaces it, so one file can hold several
// modules.
void read_file(const MibFile& file, MibSet& set, std::vector<Definition>& defs) {
  const auto tokens = tokenize_mib(file.text);
  std::string module = file.name;
  for (std::size_t m = 0; m < tokens.size();) {
    const auto& t = tokens[m];
    if (t.type == Type::word && m + 1 < tokens.size() && is_word(tokens[m + 1], "DEFINITIONS")) {
      module = t.text;
      set.modules.push_back(module);
      ++m;
      continue;
    }
    if (is_word(t, "IMPORTS")) {
      // Imported names are skipped because a lower-case one followed by another word could look
      // like the start of a definition. Without the closing ";" there is no place to resume, and
      // the rest of the file is dropped.
      const auto semi = find_symbol(tokens, m + 1, ";");
      if (semi == tokens.size()) return;
      m = semi + 1;
      continue;
    }
    // Value names start with a lower-case ASCII letter, so type names and macro names do not open
    // a definition here.
    const bool lower =
        t.type == Type::word && !t.text.empty() && t.text[0] >= 'a' && t.text[0] <= 'z';
    if (!lower || m + 1 >= tokens.size() || tokens[m + 1].type != Type::word) {
      ++m;
      continue;
    }
    const auto& macro = tokens[m + 1].text;
    std::size_t body_begin = 0;
    std::string macro_text;
    if (one_of(kMacros, macro)) {
      body_begin = m + 2;
      macro_text = macro;
    } else if (macro == "OBJECT" && m + 3 < tokens.size() && is_word(tokens[m + 2], "IDENTIFIER") &&
               is_symbol(tokens[m + 3], "::=")) {
      // Starts the body at the "::=" itself, so the search below stops at once and the body stays
      // empty.
      body_begin = m + 3;
      macro_text = "OBJECT IDENTIFIER";
    } else {
      ++m;
      continue;
    }
    const auto assign = find_symbol(tokens, body_begin, "::=");
    if (assign == tokens.size()) return;
    // A value without braces, such as the plain number of a TRAP-TYPE, gives no definition.
    // Scanning resumes right after the "::=".
    if (assign + 1 >= tokens.size() || !is_symbol(tokens[assign + 1], "{")) {
      m = assign + 1;
      continue;
    }
    // If "}" is missing, close is tokens.size(): the value then runs to the end of the file, and m
    // moves past the end and stops the loop.
    const auto close = find_symbol(tokens, assign + 2, "}");
    Definition def;
    def.module = module;
    def.name = t.text;
    def.macro = std::move(macro_text);
    def.body.assign(tokens.begin() + static_cast<std::ptrdiff_t>(body_begin),
                    tokens.begin() + static_cast<std::ptrdiff_t>(assign));
    read_value(tokens, assign + 2, close, def);
    defs.push_back(std::move(def));
    m = close + 1;
  }
}

// Turns names into dotted OIDs by following parents. by_name holds views and pointers into the
// caller's definitions, which must not move while it is in use. memo also stores failures, so a
// name with an unknown ancestor is not followed again.
struct Resolver {
  std::unordered_map<std::string_view, const Definition*> by_name;
  std::unordered_map<std::string, std::optional<std::string>> memo;

  std::optional<std::string> resolve(const std::string& name, int depth) {
    if (auto hit = memo.find(name); hit != memo.end()) return hit->second;
    std::optional<std::string> result;
    if (auto def = by_name.find(name); def != by_name.end()) {
      const Definition& d = *def->second;
      std::optional<std::string> base = std::string();
      // A name enters memo after its parent is done, so memo cannot stop two definitions that name
      // each other as parent. The depth limit does: at depth 64 a definition that still has a
      // parent gets no OID.
      if (d.parent) base = depth >= 64 ? std::nullopt : resolve(*d.parent, depth + 1);
      if (base) {
        std::string ids;
        for (std::size_t i = 0; i < d.sub_ids.size(); ++i) {
          if (i > 0) ids += '.';
          ids += std::to_string(d.sub_ids[i]);
        }
        if (base->empty())
          result = ids;
        else if (ids.empty())
          result = *base;
        else
          result = *base + "." + ids;
      }
    } else if (auto root = root_oid(name)) {
      result = std::string(*root);
    }
    memo.insert_or_assign(name, result);
    return result;
  }
};

// The tokens of clause `keyword`: after its first Word up to the next clause
// keyword at nesting depth 0.
std::optional<std::vector<const Token*>> clause(const std::vector<Token>& body,
                                                std::string_view keyword) {
  // Whole word tokens are compared, so ACCESS does not match MAX-ACCESS, and a keyword inside a
  // quoted description is not seen. The returned pointers refer into body and are valid as long as
  // it is unchanged.
  auto at =
      std::find_if(body.begin(), body.end(), [&](const Token& t) { return is_word(t, keyword); });
  if (at == body.end()) return std::nullopt;
  std::vector<const Token*> out;
  int depth = 0;
  for (auto it = at + 1; it != body.end(); ++it) {
    // The depth test lets a name inside braces or parentheses, such as an enumeration label, be
    // spelled like a keyword without ending the clause.
    if (depth == 0 && it->type == Type::word && one_of(kClauseKeywords, it->text)) break;
    if (is_symbol(*it, "(") || is_symbol(*it, "{")) ++depth;
    if (is_symbol(*it, ")") || is_symbol(*it, "}")) --depth;
    out.push_back(&*it);
  }
  return out;
}

// Joins tokens with one spacing whatever the source layout was, so later tests can match text such
// as "SEQUENCE OF". The results look like INTEGER { up(1), down(2) } and OCTET STRING (SIZE
// (0..255)).
std::string syntax_text(const std::vector<const Token*>& tokens) {
  std::string out;
  bool after_open = true;  // nothing written yet: no blank
  for (const auto* t : tokens) {
    const std::string text = t->type == Type::quoted ? "\"" + t->text + "\"" : t->text;
    bool blank = !after_open;
    if (t->type == Type::symbol && (t->text == ".." || t->text == ")" || t->text == ","))
      blank = false;
    if (is_symbol(*t, "(")) {
      // Looks at the last word written. After a lower-case label, as in up(1), the parenthesis
      // follows directly; after an upper-case word, as in SIZE (0..255), the blank stays.
      auto last = out.rfind(' ');
      std::string_view word = last == std::string::npos ? std::string_view(out)
                                                        : std::string_view(out).substr(last + 1);
      if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') blank = false;
    }
    if (blank) out += ' ';
    out += text;
    after_open = is_symbol(*t, "(") || is_symbol(*t, "..");
  }
  return out;
}

// Makes each run of white space one blank. The blank is written when the next visible character
// arrives, so leading and trailing white space vanish: "  a \n b " becomes "a b". Bytes are copied
// by whole code points, which keeps non-ASCII text intact.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = core::next_code_point(text, pos);
    if (core::is_white_space(c)) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += ' ';
    pending = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// A missing clause and one without words both give an empty list. IMPLIED is a modifier in an
// INDEX clause and not an object name, so it is left out.
std::vector<std::string> clause_words(const std::optional<std::vector<const Token*>>& tokens) {
  std::vector<std::string> out;
  if (!tokens) return out;
  for (const auto* t : *tokens)
    if (t->type == Type::word && t->text != "IMPLIED") out.push_back(t->text);
  return out;
}

// Splits an OID for numeric sorting: as text "1.3.10" would come before "1.3.2", as numbers it
// comes after. The input must be digits and dots, which is what Resolver produces.
std::vector<std::uint64_t> oid_numbers(std::string_view oid) {
  std::vector<std::uint64_t> out;
  if (oid.empty()) return out;
  std::uint64_t value = 0;
  for (char c : oid) {
    if (c == '.') {
      out.push_back(value);
      value = 0;
    } else {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  out.push_back(value);
  return out;
}

bool at_or_below(std::string_view oid, std::string_view top) {
  return oid == top || (oid.size() > top.size() && oid.starts_with(top) && oid[top.size()] == '.');
}

// An object without an access clause counts as readable, because an empty optional differs from
// both texts.
bool readable(const Object& o) {
  return o.access != "not-accessible" && o.access != "accessible-for-notify";
}

std::string json_literal(std::string_view text) {
  std::string out;
  core::append_json_string(out, text);
  return out;
}

}  // namespace

std::string_view kind_text(Kind kind) {
  // The enumerator's value is the index, so this order must follow that of Kind, and a new kind
  // needs its text at the matching place.
  static constexpr std::array<std::string_view, 7> texts = {
      "node", "scalar", "table", "row", "column", "notification", "conformance"};
  return texts[static_cast<std::size_t>(kind)];
}

// Cuts the text in one pass, with pos just after the character in hand. Comments and white space
// leave no token, quoted text keeps its inner line breaks, and an unclosed quote or comment runs
// to the end of the text.
std::vector<MibToken> tokenize_mib(std::string_view text) {
  std::vector<Token> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = core::next_code_point(text, pos);
    if (core::is_white_space(c)) continue;
    if (c == '"') {
      const auto close = text.find('"', pos);
      const auto end = close == std::string_view::npos ? text.size() : close;
      out.push_back({Type::quoted, std::string(text.substr(pos, end - pos))});
      pos = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    if (c == '\'') {
      const auto close = text.find('\'', pos);
      if (close == std::string_view::npos) {
        pos = text.size();
      } else {
        // Steps over the closing quote and the one character after it, the H or B of a literal
        // such as 'FF'H. The content is dropped, and a fixed '' token stands in its place.
        pos = close + 1;
        if (pos < text.size()) core::next_code_point(text, pos);
      }
      out.push_back({Type::word, "''"});
      continue;
    }
    if (c == '-' && pos < text.size() && text[pos] == '-') {
      // Moves past the second dash so that it is not taken for the start of the closing pair. A
      // comment ends at the line break or at the next "--", whichever comes first; in "-- a -- b"
      // the b is read as a token.
      pos += 1;
      const auto lf = text.find('\n', pos);
      const auto dashes = text.find("--", pos);
      if (lf == std::string_view::npos && dashes == std::string_view::npos)
        pos = text.size();
      else if (dashes == std::string_view::npos || (lf != std::string_view::npos && lf < dashes))
        pos = lf + 1;
      else
        pos = dashes + 2;
      continue;
    }
    if (c == ':' && text.substr(start).starts_with("::=")) {
      out.push_back({Type::symbol, "::="});
      pos = start + 3;
      continue;
    }
    if (c == '.' && pos < text.size() && text[pos] == '.') {
      out.push_back({Type::symbol, ".."});
      pos += 1;
      continue;
    }
    if (c < 0x80 &&
        std::string_view("{}()[]|,;").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back({Type::symbol, std::string(1, static_cast<char>(c))});
      continue;
    }
    if (is_word_start(c)) {
      std::size_t end = pos;
      while (end < text.size()) {
        if (text[end] == '-') {
          // A single hyphen belongs to the word, as in mib-2, but a double one starts a comment
          // and ends the word before it.
          if (end + 1 < text.size() && text[end + 1] == '-') break;
          ++end;
          continue;
        }
        std::size_t next = end;
        const char32_t d = core::next_code_point(text, next);
        if (!is_word_start(d)) break;
        end = next;
      }
      out.push_back({Type::word, std::string(text.substr(start, end - start))});
      pos = end;
      continue;
    }
    // Anything else, a lone "." or ":" or "-" among them, is dropped.
  }
  return out;
}

// Works in stages that depend on each other: read every file, index the names, build the objects,
// settle rows and columns, sort. A definition whose parents lead to no known OID goes to
// unresolved and takes no part in the later stages.
MibSet parse_mib_files(const std::vector<MibFile>& files) {
  MibSet set;
  std::vector<Definition> defs;
  for (const auto& file : files) read_file(file, set, defs);

  Resolver resolver;
  // Taken after the last file is read, since growing defs would invalidate these pointers. A name
  // defined more than once is resolved by its last definition.
  for (const auto& def : defs) resolver.by_name.insert_or_assign(def.name, &def);

  struct Built {
    Object object;
    std::optional<std::string> parent;
    std::vector<std::string> augments;
    std::vector<std::uint64_t> numbers;
  };
  std::vector<Built> built;
  for (const auto& def : defs) {
    auto oid = resolver.resolve(def.name, 0);
    if (!oid) {
      set.unresolved.push_back({def.name, def.module, def.parent.value_or("")});
      continue;
    }
    Built b;
    b.parent = def.parent;
    Object& o = b.object;
    o.name = def.name;
    o.module = def.module;
    o.oid = *oid;
    if (auto syntax = clause(def.body, "SYNTAX")) o.syntax = syntax_text(*syntax);
    auto access = clause(def.body, "MAX-ACCESS");
    // MAX-ACCESS is the SMIv2 form and ACCESS the SMIv1 form; the newer one wins if both are
    // present.
    if (!access) access = clause(def.body, "ACCESS");
    if (access && !access->empty() && access->front()->type == Type::word)
      o.access = access->front()->text;
    if (auto units = clause(def.body, "UNITS");
        units && !units->empty() && units->front()->type == Type::quoted)
      o.units = units->front()->text;
    if (auto description = clause(def.body, "DESCRIPTION");
        description && !description->empty() && description->front()->type == Type::quoted)
      o.description = collapse_white_space(description->front()->text);
    o.index = clause_words(clause(def.body, "INDEX"));
    b.augments = clause_words(clause(def.body, "AUGMENTS"));
    if (def.macro == "TRAP-TYPE" || def.macro == "NOTIFICATION-TYPE") {
      o.kind = Kind::notification;
    } else if (def.macro == "OBJECT-GROUP" || def.macro == "NOTIFICATION-GROUP" ||
               def.macro == "MODULE-COMPLIANCE" || def.macro == "AGENT-CAPABILITIES") {
      o.kind = Kind::conformance;
    } else if (def.macro == "OBJECT-TYPE") {
      // A table is known by its syntax, and a row by its INDEX or AUGMENTS clause. What is left
      // counts as a scalar for now; the pass over the rows below may still make it a column.
      if (o.syntax && o.syntax->starts_with("SEQUENCE OF"))
        o.kind = Kind::table;
      else if (!o.index.empty() || !b.augments.empty())
        o.kind = Kind::row;
      else
        o.kind = Kind::scalar;
    }
    b.numbers = oid_numbers(o.oid);
    built.push_back(std::move(b));
  }

  // The index of every row is collected first, because an augmenting row can stand before the row
  // it extends.
  std::unordered_map<std::string, std::vector<std::string>> rows;
  for (const auto& b : built)
    if (b.object.kind == Kind::row) rows.insert_or_assign(b.object.name, b.object.index);
  // A row with AUGMENTS shares the index of its base row: if ifEntry is indexed by ifIndex,
  // ifXEntry gets ifIndex too. An unknown base leaves the index empty.
  for (const auto& b : built) {
    if (b.object.kind != Kind::row || b.augments.empty()) continue;
    auto base = rows.find(b.augments.front());
    std::vector<std::string> index = base != rows.end() ? base->second : std::vector<std::string>{};
    rows.insert_or_assign(b.object.name, std::move(index));
  }
  for (auto& b : built) {
    if (b.object.kind == Kind::row) b.object.index = rows[b.object.name];
    // A column is a scalar whose direct parent is a row. The test uses the parent's name, so it
    // needs the complete set of rows.
    if (b.object.kind == Kind::scalar && b.parent && rows.contains(*b.parent))
      b.object.kind = Kind::column;
  }

  // Equal OIDs are ordered by name, and the stable sort leaves full ties in reading order, so the
  // same input gives the same list.
  std::stable_sort(built.begin(), built.end(), [](const Built& a, const Built& b) {
    if (a.numbers != b.numbers) return a.numbers < b.numbers;
    return a.object.name < b.object.name;
  });
  set.objects.reserve(built.size());
  for (auto& b : built) set.objects.push_back(std::move(b.object));
  return set;
}

// Optional members and an empty index are left out of the object instead of being written as null
// or [].
boost::json::object object_json(const Object& o) {
  boost::json::object out;
  out["name"] = o.name;
  out["module"] = o.module;
  out["oid"] = o.oid;
  out["kind"] = kind_text(o.kind);
  if (o.syntax) out["syntax"] = *o.syntax;
  if (o.access) out["access"] = *o.access;
  if (o.units) out["units"] = *o.units;
  if (!o.index.empty()) {
    boost::json::array index;
    for (const auto& name : o.index) index.emplace_back(name);
    out["index"] = std::move(index);
  }
  if (o.description) out["description"] = *o.description;
  return out;
}

namespace {

// Keeps the order of the request, and a name asked for twice is reported twice.
UnknownNames unknown_names(const MibSet& set, const std::vector<std::string>& names) {
  std::set<std::string_view> known;
  for (const auto& o : set.objects) known.insert(o.name);
  UnknownNames out;
  for (const auto& name : names)
    if (!known.contains(name)) out.push_back(name);
  return out;
}

}  // namespace

// Returns each named object with everything below it; no names means the whole set. The pointers
// refer into set, which must outlive them.
td::Result<std::vector<const Object*>, UnknownNames> select_mib_objects(
    const MibSet& set, const std::vector<std::string>& names) {
  if (auto unknown = unknown_names(set, names); !unknown.empty())
    return std::unexpected(std::move(unknown));
  std::vector<const Object*> out;
  if (names.empty()) {
    for (const auto& o : set.objects) out.push_back(&o);
    return out;
  }
  std::vector<std::string_view> tops;
  for (const auto& name : names) {
    // The check at the top guarantees a match, so first can be used without comparing it to end().
    auto first = std::find_if(set.objects.begin(), set.objects.end(),
                              [&](const Object& o) { return o.name == name; });
    tops.push_back(first->oid);
  }
  // Walking the set, not the names, keeps the result in OID order and lists an object once even
  // when two requested subtrees overlap.
  for (const auto& o : set.objects)
    if (std::any_of(tops.begin(), tops.end(),
                    [&](std::string_view top) { return at_or_below(o.oid, top); }))
      out.push_back(&o);
  return out;
}

// Appends one field block, ended by a blank line. A scalar's value is held at instance 0, so its
// OID gets ".0": 1.3.6.1.2.1.1.3 is written as 1.3.6.1.2.1.1.3.0. A column keeps its plain OID, as
// its instances come from the table index.
void write_snmp_field_block(std::string& out, std::string_view header, const Object& object,
                            bool scalar, bool column) {
  out += header;
  out += '\n';
  out += "name = " + json_literal(object.name) + "\n";
  out += "oid = " + json_literal(scalar ? object.oid + ".0" : object.oid) + "\n";
  const std::string_view syntax = object.syntax ? std::string_view(*object.syntax) : "";
  // Cuts off size limits and ranges, so DisplayString (SIZE (0..255)) is judged as DisplayString.
  // Without a blank or parenthesis the whole syntax is the word.
  const auto first_word = syntax.substr(0, syntax.find_first_of(" ("));
  if (column && (first_word == "DisplayString" || first_word == "SnmpAdminString"))
    out += "is_tag = true\n";
  if (first_word == "IpAddress") out += "conversion = \"ipaddr\"\n";
  if (first_word == "MacAddress" || first_word == "PhysAddress") out += "conversion = \"hwaddr\"\n";
  std::vector<std::string> parts;
  if (!syntax.empty()) parts.emplace_back(syntax);
  if (object.units) parts.push_back("units: " + *object.units);
  if (!parts.empty()) {
    out += "# ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += "; ";
      out += parts[i];
    }
    out += '\n';
  }
  out += '\n';
}

// Sorts the request into scalars and tables, then writes the scalars first. Scalars follow the
// order of the request, tables the order of their names, and the columns of a table the order of
// their OIDs.
td::Result<std::string, UnknownNames> render_snmp_options(const MibSet& set,
                                                          const std::vector<std::string>& names,
                                                          std::string_view instance) {
  if (auto unknown = unknown_names(set, names); !unknown.empty())
    return std::unexpected(std::move(unknown));
  std::unordered_map<std::string_view, const Object*> by_name;
  for (const auto& o : set.objects) by_name.insert_or_assign(o.name, &o);

  std::vector<const Object*> scalars;
  std::map<std::string, std::vector<std::string>> tables;  // empty: every readable column
  // Finds the table that a row or column belongs to by OID. When there is none, the callers add
  // nothing for that name.
  const auto table_at_or_above = [&](const Object& o) -> const Object* {
    for (const auto& t : set.objects)
      if (t.kind == Kind::table && at_or_below(o.oid, t.oid)) return &t;
    return nullptr;
  };
  for (const auto& name : names) {
    const Object& o = *by_name.at(name);
    switch (o.kind) {
      case Kind::node:
        // A node brings in the tables and readable scalars below it. Columns are not collected
        // here, since an empty list for their table already stands for them.
        for (const auto& below : set.objects) {
          if (!at_or_below(below.oid, o.oid)) continue;
          if (below.kind == Kind::table)
            tables.insert_or_assign(below.name, std::vector<std::string>{});
          if (below.kind == Kind::scalar && readable(below)) scalars.push_back(&below);
        }
        break;
      case Kind::scalar: scalars.push_back(&o); break;
      case Kind::table: tables.insert_or_assign(o.name, std::vector<std::string>{}); break;
      case Kind::row:
        if (const auto* t = table_at_or_above(o))
          tables.insert_or_assign(t->name, std::vector<std::string>{});
        break;
      case Kind::column:
        if (const auto* t = table_at_or_above(o)) {
          auto& columns = tables[t->name];
          if (std::find(columns.begin(), columns.end(), o.name) == columns.end())
            columns.push_back(o.name);
        }
        break;
      // Notifications and conformance statements hold no value to poll, so naming one is accepted
      // but writes nothing.
      case Kind::notification:
      case Kind::conformance: break;
    }
  }

  const std::string quoted_instance = json_literal(instance);
  std::string out;
  std::set<std::string_view> written;
  for (const auto* s : scalars) {
    // A scalar can be named directly and also lie below a requested node; it is written at its
    // first place.
    if (!written.insert(s->name).second) continue;
    write_snmp_field_block(out, "[[spec.instances." + quoted_instance + ".options.field]]", *s,
                           true, false);
  }
  for (const auto& [table_name, columns] : tables) {
    const Object& table = *by_name.at(table_name);
    out += "[[spec.instances." + quoted_instance + ".options.table]]\n";
    out += "name = " + json_literal(table.name) + "\n";
    out += "oid = " + json_literal(table.oid) + "\n";
    out += "index_as_tag = true\n\n";
    // In TOML a nested table.field block belongs to the latest table block above it, so the
    // columns have to follow their own table before the next one starts.
    const std::string column_header =
        "[[spec.instances." + quoted_instance + ".options.table.field]]";
    const auto wanted = [&](const Object& c) {
      return columns.empty() || std::find(columns.begin(), columns.end(), c.name) != columns.end();
    };
    for (const auto& c : set.objects) {
      // Access is tested for named columns as well, so one that is not-accessible is left out even
      // when asked for.
      if (c.kind != Kind::column || !at_or_below(c.oid, table.oid) || !readable(c) || !wanted(c))
        continue;
      write_snmp_field_block(out, column_header, c, false, true);
    }
  }
  return out;
}

}  // namespace td::mib
