#include "td-runner/engine/compile.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/SourceText.h>
#include <jsapi.h>

#include "td-wasm/engine/engine.hpp"

namespace td::runner {
namespace {

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// The property as text, or nothing when it is missing or cannot be read.
std::optional<std::string> text_property(JSContext* cx, JS::HandleObject object, const char* name) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, object, name, &value) || value.isUndefined()) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  JS::RootedString str(cx, JS::ToString(cx, value));
  if (!str) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
  if (!chars) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  return std::string(chars.get());
}

std::optional<std::uint32_t> integer_property(JSContext* cx, JS::HandleObject object,
                                              const char* name) {
  JS::RootedValue value(cx);
  if (!JS_GetProperty(cx, object, name, &value)) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  if (value.isInt32() && value.toInt32() >= 0) return static_cast<std::uint32_t>(value.toInt32());
  if (value.isDouble()) {
    double d = value.toDouble();
    if (d >= 0 && d <= 4294967295.0 && d == static_cast<double>(static_cast<std::uint32_t>(d)))
      return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

std::string type_name(const JS::Value& v) {
  if (v.isInt32()) return "int";
  if (v.isDouble()) return "float";
  if (v.isBoolean()) return "bool";
  if (v.isNull()) return "null";
  if (v.isUndefined()) return "undefined";
  if (v.isSymbol()) return "symbol";
  if (v.isBigInt()) return "bigint";
  return "value";
}

CompileFailure describe_exception(JSContext* cx, JS::HandleValue thrown) {
  if (thrown.isObject()) {
    JS::RootedObject object(cx, &thrown.toObject());
    std::string message = text_property(cx, object, "message").value_or("");
    std::string name = text_property(cx, object, "name").value_or("");
    std::optional<std::uint32_t> line;
    if (auto stack = text_property(cx, object, "stack")) line = stack_line_number(*stack);
    if (!line) line = integer_property(cx, object, "lineNumber");
    return {describe_error_text(name, message), line};
  }
  if (thrown.isString()) {
    JS::RootedString str(cx, thrown.toString());
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
    return {chars ? std::string(chars.get()) : std::string(), std::nullopt};
  }
  return {"uncaught " + type_name(thrown), std::nullopt};
}

// The engine never returns from a numeric literal in which a separator is
// followed by a character outside ASCII ("1_é", "0xa_é", "0x1_" and a
// stray byte): such a literal is a syntax error, which it then fails to
// report. Only a shortcut: the check of a user's script is bounded by the
// process it runs in (check/worker.hpp), whatever the engine does.
// The text it compiles has a second separator there ("1__é"), which it
// refuses at once as adjacent separators, and which changes nothing where
// the characters are no number (strings, comments, regular expressions,
// names such as "x1_é"): nothing else is refused, nor taken, and no
// line moves. The refusal is then given in the engine's words for the
// separator that ends a number, which is what the script holds.
constexpr std::string_view kAdjacentSeparators =
    "SyntaxError: number cannot contain multiple adjacent underscores";
constexpr std::string_view kTrailingSeparator =
    "SyntaxError: underscore can appear only between digits, not after the last digit in a "
    "number";

struct EngineText {
  std::string text;                     // what the engine compiles
  std::vector<std::uint32_t> doubled;   // lines where a separator was doubled
  std::vector<std::uint32_t> adjacent;  // lines where the script has a digit and two
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_word(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the separator at `at` follows a digit of a number: a decimal
// digit, or a letter digit of a number (its run of ASCII letters, digits
// and separators begins with a decimal digit, as "0xa_" and "0xab_cd_").
bool ends_digit_of_number(std::string_view script, std::size_t at) {
  const char before = script[at - 1];
  if (is_ascii_digit(before)) return true;
  if (!is_hex_letter(before)) return false;
  std::size_t start = at - 1;
  while (start > 0 && is_ascii_word(script[start - 1])) --start;
  return is_ascii_digit(script[start]);
}

void note_line(std::vector<std::uint32_t>& lines, std::uint32_t line) {
  if (lines.empty() || lines.back() != line) lines.push_back(line);
}

// Lines as the engine counts them: LF, CR, CR LF, U+2028 and U+2029 end one.
EngineText engine_text(std::string_view script) {
  EngineText out;
  out.text.reserve(script.size());
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    out.text += c;
    const char next = i + 1 < script.size() ? script[i + 1] : '\0';
    if (c == '\n' || (c == '\r' && next != '\n')) {
      ++line;
    } else if (c == '\xE2' && next == '\x80' && i + 2 < script.size() &&
               (script[i + 2] == '\xA8' || script[i + 2] == '\xA9')) {
      ++line;
    } else if (c == '_' && i > 0 && ends_digit_of_number(script, i)) {
      if (static_cast<unsigned char>(next) >= 0x80) {
        out.text += '_';
        note_line(out.doubled, line);
      } else if (next == '_') {
        note_line(out.adjacent, line);
      }
    }
  }
  return out;
}

bool holds(const std::vector<std::uint32_t>& lines, std::uint32_t line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

std::optional<std::uint32_t> stack_line_number(std::string_view stack) {
  std::string marker(SCRIPT_FILE_NAME);
  marker += ':';
  auto at = stack.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = stack.substr(at + marker.size());
  std::uint32_t line = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return line;
}

std::string describe_error_text(std::string_view name, std::string_view message) {
  if (name.empty() || name == "Error") return std::string(message);
  std::string out(name);
  out += ": ";
  out += message;
  return out;
}

std::optional<CompileFailure> compile_script(std::string_view script) {
  std::string error;
  JSContext* cx = js::thread_context(error);
  if (!cx) return CompileFailure{error, std::nullopt};
  if (script.find('\0') != std::string_view::npos)
    return CompileFailure{"script contains a NUL byte", std::nullopt};
  js::set_heap_limit(cx, SCRIPT_CHECK_MEMORY_LIMIT);
  const EngineText engine = engine_text(script);

  std::optional<CompileFailure> failure;
  {
    JS::RealmOptions options;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) {
      // Outside any realm the pending exception cannot be read; what earlier
      // checks left is collected and the global made once more.
      JS_ClearPendingException(cx);
      JS_GC(cx);
      global = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
      if (!global) {
        JS_ClearPendingException(cx);
        return CompileFailure{"the script engine could not create a global", std::nullopt};
      }
    }
    // The built-in objects come with the global's class, made when a script
    // first names one; compiling names none, so none is made here.
    JSAutoRealm realm(cx, global);
    JS::CompileOptions compile(cx);
    compile.setFileAndLine(SCRIPT_FILE_NAME.data(), 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, engine.text.data(), engine.text.size(), JS::SourceOwnership::Borrowed)) {
      failure = CompileFailure{"the script is too long for the script engine", std::nullopt};
    } else if (JSScript* compiled = JS::Compile(cx, compile, source); !compiled) {
      JS::RootedValue thrown(cx);
      if (JS_GetPendingException(cx, &thrown)) {
        JS_ClearPendingException(cx);
        failure = describe_exception(cx, thrown);
      } else {
        // The engine reports running out of memory without a value.
        failure = CompileFailure{"out of memory", std::nullopt};
      }
    }
  }
  if (failure && failure->line && failure->text == kAdjacentSeparators &&
      holds(engine.doubled, *failure->line) && !holds(engine.adjacent, *failure->line))
    failure->text = kTrailingSeparator;
  // Every call leaves a global and a script behind; collect them well
  // before the heap limit, which the engine does not do by itself.
  if (JS_GetGCParameter(cx, JSGC_BYTES) > SCRIPT_CHECK_MEMORY_LIMIT / 4)
    JS_GC(cx);
  else
    JS_MaybeGC(cx);
  return failure;
}

}  // namespace td::runner
