/*
 * Checks a test script without running it and returns its problems as findings. check_test_script
 * first lets installed answers take over; otherwise check_test_script_here compiles the script,
 * and only one that compiles is tokenized and walked by Checker. The walk looks at each identifier
 * that is not a property name, and from app it descends through the method to its arguments and
 * selectors. The rules judge literals and let computed values pass, because their value is unknown
 * before the run. Ordinary messages and key chord messages are collected apart and joined at the
 * end.
 */
#include "td-runner/check/check.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "td-core/unicode.hpp"
#include "td-runner/api/table.hpp"
#include "td-runner/check/tokens.hpp"
#include "td-runner/check/answers.hpp"
#include "td-runner/engine/compile.hpp"

namespace td::runner {
namespace {

constexpr std::string_view kScriptCode = "test.script";
constexpr std::string_view kShellKeyCode = "test.desktop_shell_key";

// Names of other test tools. They are reported only where they are used like an object or a
// function and the script has not bound them itself.
constexpr std::array<std::string_view, 6> kFrameworks = {"cy",         "page",      "browser",
                                                         "puppeteer",  "playwright", "driver"};
constexpr std::array<std::string_view, 23> kUnavailableGlobals = {
    "fetch",        "XMLHttpRequest", "WebSocket",  "EventSource",     "Worker",
    "setTimeout",   "setInterval",    "setImmediate", "clearTimeout",  "clearInterval",
    "queueMicrotask", "eval",         "Function",   "require",         "process",
    "globalThis",   "Deno",           "Bun",        "os",              "std",
    "WebAssembly",  "SharedArrayBuffer", "Atomics"};
// Two lists because the rules differ: params counts as the script's own also when it names a
// function, a framework name only when const, let or var binds it.
constexpr std::array<std::string_view, 4> kDeclarations = {"function", "const", "let", "var"};
constexpr std::array<std::string_view, 3> kBindings = {"const", "let", "var"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These lookups answer false past the end of the tokens, so the rules can look several tokens
// ahead without checking the length first.
bool is_punct(const ScriptTokens& t, std::size_t i, std::string_view text) {
  return i < t.size() && t[i].kind == ScriptTokenKind::Punct && *t[i].text == text;
}
bool is_ident(const ScriptTokens& t, std::size_t i) {
  return i < t.size() && t[i].kind == ScriptTokenKind::Ident;
}
bool is_kind(const ScriptTokens& t, std::size_t i, ScriptTokenKind kind) {
  return i < t.size() && t[i].kind == kind;
}

std::string at_line(std::uint32_t line, std::string_view text) {
  return fmt::format("line {}: {}", line, text);
}

// A declaration token (one of `words`) directly followed by `name` before
// the token at `before`.
template <std::size_t N>
bool is_declared_before(const ScriptTokens& t, std::size_t before, std::string_view name,
                        const std::array<std::string_view, N>& words) {
  // The name must stand before the token in question. In "let browser = 1; browser.x" the use is
  // token 5 and the pair let, browser is found at 0, so the use is accepted. Scopes play no part,
  // and only the name directly after the word is compared.
  for (std::size_t i = 0; i + 1 < before; ++i)
    if (is_ident(t, i) && listed(words, *t[i].text) && is_ident(t, i + 1) &&
        *t[i + 1].text == name)
      return true;
  return false;
}

// Whether the range is exactly one bracketed literal opened by `open`.
bool is_exactly(const ScriptTokens& t, TokenRange r, std::string_view open) {
  if (!is_punct(t, r.first, open)) return false;
  auto close = matching_close(t, r.first);
  // The range ends one past its last token, so the closing bracket must be at second - 1.
  // Something like [a].concat(b) opens with a bracket but goes on after it, and is therefore not
  // taken for a literal.
  return close && *close == r.second - 1;
}

class Checker {
 public:
  Checker(const ScriptTokens& tokens, const std::optional<ScriptCheckContext>& context,
          ScriptTarget target)
      : t_(tokens), context_(context), target_(target) {}

  void run() {
    for (std::size_t i = 0; i < t_.size(); ++i) {
      if (t_[i].kind != ScriptTokenKind::Ident) continue;
      // A name after a dot is a property of something else: x.app.clik() and a.fetch() give no
      // finding.
      if (i > 0 && (is_punct(t_, i - 1, ".") || is_punct(t_, i - 1, "?."))) continue;
      examine(i);
    }
  }

  // Callable on an rvalue only, because it moves the messages out and leaves the checker spent.
  std::vector<ScriptFinding> finish() && {
    std::vector<ScriptFinding> out;
    for (auto& m : messages_) {
      // Drops a message equal to the one before it. The text includes the line, so two app.clik()
      // calls on one line give one finding and a third on the next line gives another. The
      // comparison has to come before the move below.
      if (!out.empty() && out.back().message == m) continue;
      out.push_back({std::move(m), std::string(kScriptCode)});
    }
    // Chords follow all other findings, whatever their line, and carry their own code.
    for (auto& m : chords_) out.push_back({std::move(m), std::string(kShellKeyCode)});
    return out;
  }

 private:
  void add(std::uint32_t line, std::string_view text) { messages_.push_back(at_line(line, text)); }

  void examine(std::size_t i) {
    const std::string& name = *t_[i].text;
    const std::uint32_t line = t_[i].line;
    // True for a property name in an object literal, such as fetch in { a: 1, fetch: 2 }. Such a
    // name refers to no global, so the params and globals rules leave it alone.
    const bool is_key = i > 0 && (is_punct(t_, i - 1, "{") || is_punct(t_, i - 1, ",")) &&
                        is_punct(t_, i + 1, ":");

    if (name == "app") {
      if ((is_punct(t_, i + 1, ".") || is_punct(t_, i + 1, "?.")) && is_ident(t_, i + 2))
        app_member(i, i + 2);
      // With brackets the method name may be computed, so none of the method rules could be
      // applied to it. Even app["click"] is refused.
      if (is_punct(t_, i + 1, "[")) add(line, "dynamic access to app is not allowed");
    }
    // Property names are not exempt here: { await: 1 } is reported too.
    if (name == "await" || name == "async")
      add(line, fmt::format("{} is not supported; the test API is synchronous", name));
    if (name == "import" || name == "export")
      add(line, "modules are not available in test scripts");
    if (name == "console" && is_punct(t_, i + 1, ".") && is_ident(t_, i + 2) &&
        *t_[i + 2].text != "log")
      add(line, fmt::format("console.{} is not available; use console.log or print",
                            *t_[i + 2].text));
    // Without a context there is no list of parameters to compare with.
    if (name == "params" && !is_key && context_) params_use(i);
    // A bare mention is not enough; a dot or an opening parenthesis must follow. That lets "const
    // page = app" through, and the binding then covers later uses such as page.click(x).
    if (listed(kFrameworks, name) && (is_punct(t_, i + 1, ".") || is_punct(t_, i + 1, "(")) &&
        !is_declared_before(t_, i, name, kBindings))
      add(line, fmt::format("{} is not defined: test scripts use the test API, app.* "
                            "(app.click({{ role: \"button\", name: \"\u2026\" }}); see "
                            "/catalog/test/api.d.ts)",
                            name));
    if (!is_key && listed(kUnavailableGlobals, name))
      add(line, fmt::format("{} is not available in test scripts", name));
  }

  void params_use(std::size_t i) {
    // Stays empty when the name can't be read from the tokens. params.user, params?.user and
    // params["user"] give a name; params[key] and params["a" + b] do not and are passed over.
    std::optional<std::string> used;
    if ((is_punct(t_, i + 1, ".") || is_punct(t_, i + 1, "?.")) && is_ident(t_, i + 2))
      used = *t_[i + 2].text;
    else if (is_punct(t_, i + 1, "[") && is_kind(t_, i + 2, ScriptTokenKind::Str) &&
             is_punct(t_, i + 3, "]"))
      used = *t_[i + 2].text;
    if (!used || contains(context_->param_names, *used)) return;
    // The script declared its own params, so the test's parameter names say nothing about it.
    if (is_declared_before(t_, i, "params", kDeclarations)) return;
    add(t_[i].line, fmt::format("params.{} is not a parameter of this test", *used));
  }

  void app_member(std::size_t app, std::size_t m) {
    const std::string& method = *t_[m].text;
    // The line of app itself, also when the method name stands on a later line of a chained call.
    const std::uint32_t line = t_[app].line;
    if (!is_test_api_method(method))
      add(line, fmt::format("app.{} is not part of the test API", method));
    // An unspecified target matches neither this test nor the next, so methods of both kinds are
    // accepted.
    if (target_ == ScriptTarget::Desktop && listed(BROWSER_ONLY_METHODS, method))
      add(line, fmt::format("app.{} is for browser tests", method));
    if (target_ == ScriptTarget::Browser && listed(DESKTOP_ONLY_METHODS, method))
      add(line, fmt::format("app.{} is for desktop tests", method));
    // Arguments are looked at only in a direct call; a method that is merely mentioned has none.
    if (is_punct(t_, m + 1, "(")) call_rules(method, m + 1, line);
  }

  void call_rules(const std::string& method, std::size_t paren, std::uint32_t line) {
    const auto args = split_bracket_items(t_, paren);
    if (is_selector_method(method)) {
      if (!args.empty()) selector_argument(method, args[0], line);
      // A drag names two elements, so its second argument follows the selector rules as well.
      if (method == "drag" && args.size() > 1) selector_argument(method, args[1], line);
    }
    if (method == "click" && args.size() >= 2 && is_exactly(t_, args[1], "{")) {
      // Only a button written as a string can be compared. The comparison is by case: "Right" is
      // reported.
      auto button = object_literal_string_value(t_, args[1].first, "button");
      if (button && *button != "left" && *button != "right" && *button != "middle")
        add(line, fmt::format("click: unknown button {} (expected \"left\", \"right\", or "
                              "\"middle\")",
                              quote_value(*button)));
    }
    // upload is left out for desktop targets because app_member has already reported the method
    // itself there; a second finding about its file would add nothing.
    if (context_ && (method == "expectImage" ||
                     (method == "upload" && target_ != ScriptTarget::Desktop))) {
      for (const auto& file : second_argument_strings(t_, paren))
        if (!contains(context_->file_names, file))
          add(line, fmt::format("{} is not one of the test's files", quote_value(file)));
    }
    // The string must be the whole argument, hence the check for a comma or closing parenthesis
    // after it. In "Alt+" + k the first token alone does not tell which key is pressed.
    if (method == "press" && target_ == ScriptTarget::Desktop &&
        is_kind(t_, paren + 1, ScriptTokenKind::Str) &&
        (is_punct(t_, paren + 2, ",") || is_punct(t_, paren + 2, ")"))) {
      if (auto reason = shell_key_reason(*t_[paren + 1].text))
        chords_.push_back(at_line(
            line, fmt::format("press: {}; desktop tests send keys to the app only", *reason)));
    }
    if (method == "assert" && is_literal_condition(paren))
      add(line,
          "app.assert with a literal condition never fails; assert on a value, e.g. "
          "app.assert(app.find({ text: \"monatlich\" }), \"price missing\")");
  }

  // A string or number counts when it is the whole first argument: assert(1) is reported, assert(1
  // < x) is not. An opening brace is enough by itself, since an object is truthy. An array such as
  // [1] is let through.
  bool is_literal_condition(std::size_t paren) const {
    const std::size_t c = paren + 1;
    if ((is_kind(t_, c, ScriptTokenKind::Str) || is_kind(t_, c, ScriptTokenKind::Other)) &&
        (is_punct(t_, c + 1, ",") || is_punct(t_, c + 1, ")")))
      return true;
    return is_punct(t_, c, "{");
  }

  void selector_argument(const std::string& method, TokenRange arg, std::uint32_t line) {
    // Anything but an array literal is treated as one selector, reported at the line of the call.
    if (!is_exactly(t_, arg, "[")) {
      selector(method, arg, false, line);
      return;
    }
    const auto items = split_bracket_items(t_, arg.first);
    if (items.empty()) add(line, "selector array must not be empty");
    if (items.size() > SELECTOR_ARRAY_MAX)
      add(line, fmt::format("selector array has at most {} selectors", SELECTOR_ARRAY_MAX));
    for (const auto& item : items) selector(method, item, true, t_[item.first].line);
  }

  void selector(const std::string& method, TokenRange r, bool in_array, std::uint32_t line) {
    // Exactly one string token. "a" + b is three tokens and falls through without a finding.
    if (r.second - r.first == 1 && t_[r.first].kind == ScriptTokenKind::Str) {
      // As with its files, a selector given to upload is not judged on desktop, where the method
      // is already reported.
      if (target_ == ScriptTarget::Desktop && method != "upload")
        add(line,
            "CSS selector string is for browser tests; desktop tests select by { role, name }, "
            "{ text }, { automationId } or { ocr }");
      return;
    }
    if (is_exactly(t_, r, "{")) {
      object_selector(method, r.first, in_array, line);
      return;
    }
    // Variables, calls and other expressions reach this point and pass. An array outside an array
    // can't get here, because selector_argument has taken it apart.
    if (in_array && is_exactly(t_, r, "[")) add(line, "nested selector arrays are not allowed");
  }

  void object_selector(const std::string& method, std::size_t open, bool in_array,
                       std::uint32_t line) {
    const auto keys = object_literal_keys(t_, open);
    // waitFor also accepts conditions that are not selectors, such as { url } or { window }, but
    // only as its direct argument. Inside an array the same object is an ordinary selector.
    const bool lone_wait = method == "waitFor" && !in_array;
    if (target_ == ScriptTarget::Desktop) {
      // Wait keys and selector fields have separate messages: on desktop, waitFor({ url: "x",
      // frame: "f" }) gives one finding of each kind, wait keys first.
      if (lone_wait)
        for (const auto& k : keys)
          if (listed(BROWSER_WAIT_KEYS, k))
            add(line, fmt::format("app.waitFor({{ {} }}) is for browser tests", k));
      if (method != "upload")
        for (const auto& k : keys)
          if (listed(BROWSER_SELECTOR_FIELDS, k))
            add(line, fmt::format("selector field {} is for browser tests", k));
    } else if (target_ == ScriptTarget::Browser) {
      // Waiting for a window by itself is allowed in a browser test. As soon as another key joins
      // it, as in { window: "Save", ocr: "x" }, the object is judged as a selector and both fields
      // are reported.
      const bool window_alone = lone_wait && keys.size() == 1 && keys[0] == "window";
      if (!window_alone)
        for (const auto& k : keys)
          if (listed(DESKTOP_SELECTOR_FIELDS, k))
            add(line, fmt::format("selector field {} is for desktop tests", k));
    }
    if (context_) {
      auto image = object_literal_string_value(t_, open, "image");
      if (image && !contains(context_->file_names, *image))
        add(line, fmt::format("{} is not one of the test's files", quote_value(*image)));
    }
  }

  // Held by reference, like the context below, so both must outlive the checker.
  const ScriptTokens& t_;
  const std::optional<ScriptCheckContext>& context_;
  ScriptTarget target_;
  std::vector<std::string> messages_;
  std::vector<std::string> chords_;
};

// Changes A to Z only; the bytes of other characters stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Splits the chord at each plus sign into trimmed, lowercase pieces. The last piece is the main
// key and those before it are modifiers; a reason results when the main key, a modifier or a
// certain pair of both belongs to the shell.
std::optional<std::string> shell_key_reason(std::string_view key) {
  std::vector<std::string> pieces;
  // A lone plus sign is the key itself. Splitting it would give two empty pieces.
  if (core::trim_white_space(key) == "+") {
    pieces.emplace_back("+");
  } else {
    std::size_t start = 0;
    for (;;) {
      auto plus = key.find('+', start);
      auto piece = key.substr(start, plus == std::string_view::npos ? key.npos : plus - start);
      // Pushed before the loop can end, so there is at least one piece and back() below is valid.
      // "ctrl++" gives ctrl and two empty pieces; its main key is empty and no reason follows.
      pieces.push_back(lower_ascii(core::trim_white_space(piece)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  const std::string& main = pieces.back();
  bool control = false, alt = false, shell_modifier = false;
  // Stops before the last piece, which is the main key and not a modifier.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& m = pieces[i];
    if (m == "control" || m == "ctrl" || m == "controlormeta") control = true;
    if (m == "alt") alt = true;
    if (m == "os" || m == "win" || m == "super" || m == "meta") shell_modifier = true;
  }
  // A shell key counts alone or anywhere in the chord, so "Meta" and "shift+OS+x" both match. The
  // others need their modifiers: escape with control or alt, tab with alt, delete with control and
  // alt together. Ctrl+Tab and Ctrl+Del therefore give no reason.
  const bool reason = main == "os" || main == "win" || main == "meta" || main == "super" ||
                      shell_modifier || ((main == "esc" || main == "escape") && (control || alt)) ||
                      (main == "tab" && alt) || ((main == "del" || main == "delete") && control && alt);
  if (!reason) return std::nullopt;
  return fmt::format("{} goes to the Windows shell, not the app", quote_value(key));
}

std::string quote_value(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Advances pos past the character, which ends the loop and gives the length for the copy
    // below. Whole characters are needed because U+0085 takes two bytes, and its second byte value
    // also occurs inside ordinary characters.
    const char32_t c = core::next_code_point(text, pos);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

std::vector<ScriptFinding> check_test_script(std::string_view script,
                                             const std::optional<ScriptCheckContext>& context,
                                             ScriptTarget target) {
  // An answer here, even an empty list, ends the call; nothing means that the check runs in this
  // thread.
  if (auto findings = answer_from_scope(script, context, target)) return std::move(*findings);
  return check_test_script_here(script, context, target);
}

std::vector<ScriptFinding> check_test_script_here(std::string_view script,
                                                  const std::optional<ScriptCheckContext>& context,
                                                  ScriptTarget target) {
  if (auto failure = compile_script(script)) {
    std::vector<ScriptFinding> out;
    // Some failures belong to no line, such as a NUL byte in the script, and then the line prefix
    // is left out.
    out.push_back({failure->line ? fmt::format("line {}: syntax error: {}", *failure->line,
                                               failure->text)
                                 : fmt::format("syntax error: {}", failure->text),
                   std::string(kScriptCode)});
    // Await outside an async function fails to compile, so the rule in Checker would not get to
    // see it; this adds the hint about the synchronous API. If the tokenizer fails as well, the
    // syntax finding stands alone.
    if (auto tokens = tokenize_script(script)) {
      for (const auto& t : *tokens) {
        if (t.kind == ScriptTokenKind::Ident && (*t.text == "await" || *t.text == "async")) {
          out.push_back({at_line(t.line,
                                 "the test API is synchronous: no async or await "
                                 "(app.click(sel), not await page.click(sel); see "
                                 "/catalog/test/api.d.ts)"),
                         std::string(kScriptCode)});
          // One hint is enough, however many awaits follow.
          break;
        }
      }
    }
    return out;
  }
  auto tokens = tokenize_script(script);
  // The tokenizer can refuse a script that compiled; its error is then the single finding, and no
  // rule runs.
  if (!tokens)
    return {{at_line(tokens.error().line, tokens.error().message), std::string(kScriptCode)}};
  Checker checker(*tokens, context, target);
  checker.run();
  return std::move(checker).finish();
}

std::vector<ScriptFinding> check_test_script_findings(std::string_view script,
                                                      const TestScriptNames& names) {
  // A test is one of two kinds, so the unspecified target does not occur on this path.
  return check_test_script(script, ScriptCheckContext{names.param_names, names.file_names},
                           names.desktop ? ScriptTarget::Desktop : ScriptTarget::Browser);
}

}  // namespace td::runner
