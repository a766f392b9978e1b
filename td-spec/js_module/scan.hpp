#pragma once
// Finds the top-level `import` and `export` statements of a test script or
// a TestModule source without running or fully parsing it.
//
// A lexical tokenizer (exact about comments, strings, template literals
// with nested substitutions, regular expressions versus division, brace
// depth and lines) feeds a small grammar of the statement forms. The source
// is never changed: the linker puts replacement text into the recorded
// spans. Every pass is linear in the source; destructuring patterns nest at
// most kMaxPatternNesting deep.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/result.hpp"
#include "td-core/unicode.hpp"
#include "td-spec/js_module/error.hpp"

namespace td::spec {

// The characters of a script as its tokenizers read them: the code point
// at a byte offset and its length in bytes. Both this scan and the test
// script check's tokenizer read through it.
class ScriptChars {
 public:
  explicit ScriptChars(std::string_view source) : src_(source) {}

  // The character at `at` and its length in bytes (0 at the end).
  char32_t peek(std::size_t at, std::size_t& len) const {
    if (at >= src_.size()) {
      len = 0;
      return 0;
    }
    auto byte = static_cast<unsigned char>(src_[at]);
    if (byte < 0x80) {
      len = 1;
      return byte;
    }
    std::size_t next = at;
    char32_t c = core::next_code_point(src_, next);
    len = next - at;
    return c;
  }
  char32_t peek(std::size_t at) const {
    std::size_t len = 0;
    return peek(at, len);
  }
  bool at_char(std::size_t at, char c) const { return at < src_.size() && src_[at] == c; }

 private:
  std::string_view src_;
};

enum class TokenKind {
  Identifier,  // names and keywords alike
  String,      // a quoted string literal
  Punctuator,  // one character, or "..." or "?."
  Literal,     // a number, a regular expression, or one segment of a template literal
};

struct ScriptToken {
  TokenKind kind = TokenKind::Punctuator;
  // Identifier: the source text; String: the decoded value; Punctuator: its
  // characters; Literal: empty.
  std::string text;
  std::size_t start = 0;  // byte offsets, end exclusive
  std::size_t end = 0;
  // Curly-brace depth at the token; `{` and `}` carry the depth after them.
  std::size_t depth = 0;
  std::uint32_t line = 1;

  friend bool operator==(const ScriptToken&, const ScriptToken&) = default;
};

struct ImportBinding {
  enum class Kind { Default, Namespace, Named };
  Kind kind = Kind::Default;
  std::string imported;  // Named only
  std::string local;

  friend bool operator==(const ImportBinding&, const ImportBinding&) = default;
};

struct ImportStatement {
  std::string specifier;
  std::vector<ImportBinding> bindings;  // empty: imported for its side effects
  std::size_t start = 0;                // the `import` keyword
  std::size_t end = 0;                  // after the module string, or the `;` right after it
  std::uint32_t line = 1;

  friend bool operator==(const ImportStatement&, const ImportStatement&) = default;
};

struct ExportEntry {
  std::string local;
  std::string exported;

  friend bool operator==(const ExportEntry&, const ExportEntry&) = default;
};

namespace export_form {
// export const|let|var|function|class ...
struct Declaration {
  std::vector<std::string> names;
  friend bool operator==(const Declaration&, const Declaration&) = default;
};
// export default function|class <name>
struct DefaultDeclaration {
  std::string name;
  friend bool operator==(const DefaultDeclaration&, const DefaultDeclaration&) = default;
};
// export default <anything else>
struct DefaultExpression {
  friend bool operator==(const DefaultExpression&, const DefaultExpression&) = default;
};
// export { a, b as c }
struct List {
  std::vector<ExportEntry> entries;
  friend bool operator==(const List&, const List&) = default;
};
// export { a, b as c } from 'm'
struct ListFrom {
  std::string module;
  std::vector<ExportEntry> entries;
  friend bool operator==(const ListFrom&, const ListFrom&) = default;
};
// export * as name from 'm'
struct NamespaceFrom {
  std::string module;
  std::string name;
  friend bool operator==(const NamespaceFrom&, const NamespaceFrom&) = default;
};
// export * from 'm'
struct AllFrom {
  std::string module;
  friend bool operator==(const AllFrom&, const AllFrom&) = default;
};
}  // namespace export_form

// The alternative's index tells the forms apart.
using ExportForm =
    std::variant<export_form::Declaration, export_form::DefaultDeclaration,
                 export_form::DefaultExpression, export_form::List, export_form::ListFrom,
                 export_form::NamespaceFrom, export_form::AllFrom>;

struct ExportStatement {
  ExportForm form;
  // The span the linker replaces: the `export` keyword of a declaration,
  // `export default` of the default forms, the whole statement otherwise.
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint32_t line = 1;

  friend bool operator==(const ExportStatement&, const ExportStatement&) = default;
};

struct ModuleScan {
  std::vector<ImportStatement> imports;
  std::vector<ExportStatement> exports;
  // Distinct valid module names of imports and re-exports, in order of
  // first mention.
  std::vector<std::string> modules;

  friend bool operator==(const ModuleScan&, const ModuleScan&) = default;
};

inline constexpr std::size_t kMaxPatternNesting = 128;

// Scans one source: a TestModule's (`origin` set, `allow_exports` true) or
// a Test's script (no origin, exports refused). A tokenizer error is the
// only error; statement errors are all collected, in source order.
td::Result<ModuleScan, std::vector<TestModuleError>> scan_test_module_source(
    std::string_view source, const std::optional<ModuleOrigin>& origin, bool allow_exports);

// The tokens of a source, or the tokenizer's Syntax error (without origin).
td::Result<std::vector<ScriptToken>, TestModuleError> tokenize_script(std::string_view source);

// The grammar routines. Each takes the tokens and a cursor that it moves.

// Moves the cursor to the token that ends the expression starting there
// (or to the end of the tokens).
void skip_expression(std::span<const ScriptToken> tokens, std::size_t& cursor);
// `{ a, b as c }` or `* as ns` at the cursor; appends the bindings.
td::Result<void, TestModuleError> parse_import_clause(std::span<const ScriptToken> tokens,
                                                      std::size_t& cursor,
                                                      std::vector<ImportBinding>& bindings,
                                                      const std::optional<ModuleOrigin>& origin,
                                                      std::uint32_t line);
// A name or a destructuring pattern at the cursor; appends the bound names.
td::Result<void, TestModuleError> parse_binding_pattern(std::span<const ScriptToken> tokens,
                                                        std::size_t& cursor,
                                                        std::vector<std::string>& names,
                                                        const std::optional<ModuleOrigin>& origin,
                                                        std::uint32_t line);
bool is_from_keyword(const ScriptToken* token);
// The end offset of the statement whose last token precedes the cursor; a
// `;` at the cursor is taken into the statement.
std::size_t statement_end(std::span<const ScriptToken> tokens, std::size_t& cursor);

}  // namespace td::spec
