/*
 * Checks JSON values against JSON Schema documents in two stages. The first walks the schema,
 * rejects malformed keywords, compiles regular expressions and resolves references, loading
 * further documents through the caller's resolver. The second walks schema and instance together
 * and collects violations. It reads keyword values without testing their kind and looks up
 * references and patterns by their text, so it relies on the shapes and tables the first stage
 * established. A keyword added to the validator therefore needs its shape check in the compiler
 * too.
 */
#include "td-spec/check/json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/json.hpp>

#include "td-core/json_write.hpp"
#include "td-core/unicode.hpp"

namespace td::spec {

namespace json = boost::json;

namespace {

constexpr std::string_view kTypeNames[] = {"null",   "boolean", "integer", "number",
                                           "string", "array",   "object"};

bool is_type_name(std::string_view name) {
  return std::find(std::begin(kTypeNames), std::end(kTypeNames), name) != std::end(kTypeNames);
}

bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Integers beyond 2^53 may be rounded here, so compare_numbers and the multipleOf check handle
// integer pairs before falling back to this.
double number_value(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// A double without a fraction counts as an integer: 2.0 passes and 2.5 does not. The isfinite test
// is needed because the floor of infinity equals infinity.
bool is_integral(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// -1, 0, 1; exact between integers, through double otherwise.
int compare_numbers(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) {
    auto x = a.get_int64(), y = b.get_int64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_uint64() && b.is_uint64()) {
    auto x = a.get_uint64(), y = b.get_uint64();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // A negative signed value is below every unsigned one; otherwise the cast loses nothing and the
  // unsigned branch decides. Signed 7 against unsigned 5 gives 1. Signed -1 must be settled before
  // the cast, which would turn it into a huge number.
  if (a.is_int64() && b.is_uint64())
    return a.get_int64() < 0
               ? -1
               : compare_numbers(json::value(static_cast<std::uint64_t>(a.get_int64())), b);
  if (a.is_uint64() && b.is_int64()) return -compare_numbers(b, a);
  double x = number_value(a), y = number_value(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares by JSON meaning, for enum, const and uniqueItems. Numbers are settled before kinds are
// compared, since 1 and 1.0 are stored as different kinds but must be equal.
bool json_equal(const json::value& a, const json::value& b) {
  if (is_number(a) && is_number(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      if (x.size() != y.size()) return false;
      // Member order does not matter. With equal sizes and unique keys, finding each member of x
      // in y is enough, so y need not be searched for extras.
      for (const auto& member : x) {
        const auto* other = y.if_contains(member.key());
        if (other == nullptr || !json_equal(member.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

std::string type_of(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "null";
}

bool has_type(const json::value& v, std::string_view type) {
  if (type == "integer") return is_integral(v);
  if (type == "number") return is_number(v);
  return type_of(v) == type;
}

std::string text_of(const json::value& v) { return core::to_json_text(v); }

// The value at a JSON pointer, or nullptr.
const json::value* resolve_pointer(const json::value& root, std::string_view pointer) {
  const json::value* at = &root;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    auto end = pointer.find('/', pos);
    // Splitting comes before decoding, so an escaped slash stays inside its token: "/a~1b" is one
    // step to the member "a/b", not two. A trailing slash gives an empty token, which in an object
    // names the member with the empty key.
    std::string token(
        pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    std::string decoded;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Each tilde escape is decoded once and its output is not read again, so "~01" becomes "~1"
      // and not "/".
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        decoded += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else if (token[i] == '%' && i + 2 < token.size()) {
        auto hex = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = hex(token[i + 1]), lo = hex(token[i + 2]);
        if (hi < 0 || lo < 0) return nullptr;
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        decoded += token[i];
      }
    }
    if (at->is_object()) {
      at = at->get_object().if_contains(decoded);
    } else if (at->is_array()) {
      // An array step must be decimal digits without a leading zero: "0" and "10" can name an
      // item, while "01", "-1" and the empty token cannot.
      if (decoded.empty() ||
          !std::all_of(decoded.begin(), decoded.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      if (decoded.size() > 1 && decoded[0] == '0') return nullptr;
      std::size_t index = std::stoull(decoded);
      const auto& array = at->get_array();
      at = index < array.size() ? &array[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr || end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

}  // namespace

// Escapes one key for use as a single pointer step, the reverse of the tilde decoding in
// resolve_pointer. Replacing character by character keeps the added tildes from being escaped
// again: "a/b~c" becomes "a~1b~0c".
std::string json_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

// Owns the schema documents together with the lookup tables into them. Targets hold raw pointers
// into the documents, so no document may be changed or dropped once a reference to it is recorded.
// Each one sits behind its own shared_ptr, which keeps those addresses valid when the vector
// grows.
class CompiledSchema {
 public:
  // The root document is documents[0]; referenced ones follow.
  std::vector<std::shared_ptr<const json::value>> documents;
  // Keyed by the URI part of a reference as written. The root is not entered, since it is compiled
  // without a URI.
  std::map<std::string, std::size_t, std::less<>> document_by_uri;
  std::map<std::string, std::shared_ptr<const RE2>, std::less<>> patterns;

  // The document index says where the target's own references are to be read; the pointer is the
  // fragment as written, reused as the schema location in violations.
  struct Target {
    std::size_t document = 0;
    std::string pointer;
    const json::value* schema = nullptr;
  };
  // $ref text (as written) and its document to the schema it names.
  std::map<std::pair<std::size_t, std::string>, Target> refs;
};

namespace {

// Walks schemas depth first and stops at the first problem. The tables of out_ fill up along the
// way, so after an error they are incomplete and must not be used for validation.
class Compiler {
 public:
  Compiler(CompiledSchema& out, const SchemaResolver& resolver) : out_(out), resolver_(resolver) {}

  td::Result<void> compile_document(std::size_t document) {
    return walk(*out_.documents[document], document, "");
  }

 private:
  CompiledSchema& out_;
  const SchemaResolver& resolver_;
  // Places already walked as reference targets. Different texts can lead to one place, such as
  // "b.json#/x" from the root and "#/x" inside that document, which the keys of refs would not
  // reveal.
  std::set<std::pair<std::size_t, std::string>> walked_;

  static td::Error fail(std::string_view at, std::string message) {
    return td::Error{{}, fmt::format("at {}: {}", at.empty() ? "/" : std::string(at), message)};
  }

  td::Result<void> pattern(std::string_view text, std::string_view at) {
    if (out_.patterns.contains(text)) return {};
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<RE2>(std::string(text), options);
    if (!re->ok())
      return std::unexpected(fail(at, fmt::format("pattern does not compile: {}", re->error())));
    out_.patterns.emplace(std::string(text), std::move(re));
    return {};
  }

  // Resolves one $ref and records its target under the document it appears in.
  // "b.json#/definitions/x" splits at the hash into the URI "b.json" and the fragment
  // "/definitions/x". Without a URI the target lies in the current document, and without a hash it
  // is the whole document.
  td::Result<void> reference(std::string_view ref, std::size_t document, std::string_view at) {
    auto key = std::make_pair(document, std::string(ref));
    if (out_.refs.contains(key)) return {};
    auto hash = ref.find('#');
    std::string_view uri = ref.substr(0, hash);
    std::string_view fragment = hash == std::string_view::npos ? "" : ref.substr(hash + 1);
    std::size_t target_document = document;
    if (!uri.empty()) {
      auto known = out_.document_by_uri.find(uri);
      if (known != out_.document_by_uri.end()) {
        target_document = known->second;
      } else {
        std::optional<json::value> found;
        if (resolver_) found = resolver_(uri);
        if (!found)
          return std::unexpected(fail(at, fmt::format("reference {} cannot be resolved", ref)));
        target_document = out_.documents.size();
        out_.documents.push_back(std::make_shared<const json::value>(std::move(*found)));
        // The URI is registered before the new document is walked. A reference inside it to its
        // own URI, or two loaded documents naming each other, then finds this entry and does not
        // load the document again without end.
        out_.document_by_uri.emplace(std::string(uri), target_document);
        if (auto walked = compile_document(target_document); !walked) return walked;
      }
    }
    const auto* target = resolve_pointer(*out_.documents[target_document], fragment);
    if (target == nullptr)
      return std::unexpected(fail(at, fmt::format("reference {} cannot be resolved", ref)));
    // Recording the target before walking it ends the recursion: a tree schema whose child is
    // {"$ref": "#"} meets its own key on the second pass and returns at once.
    out_.refs.emplace(std::move(key),
                      CompiledSchema::Target{target_document, std::string(fragment), target});
    // The target may sit where no keyword leads (a remote document's
    // member), so its own references are compiled from here.
    if (!walked_.insert({target_document, std::string(fragment)}).second) return {};
    return walk(*target, target_document, std::string(fragment));
  }

  // Serves keywords whose value maps names to schemas. The names are data, so a property called
  // "type" has its value walked as a schema and is not taken for the keyword.
  td::Result<void> schema_map(const json::value& value, std::size_t document, std::string_view at) {
    if (!value.is_object()) return std::unexpected(fail(at, "must be an object of schemas"));
    for (const auto& member : value.get_object()) {
      auto r = walk(member.value(), document,
                    fmt::format("{}/{}", at, json_pointer_token(member.key())));
      if (!r) return r;
    }
    return {};
  }

  td::Result<void> schema_list(const json::value& value, std::size_t document, std::string_view at,
                               bool non_empty) {
    if (!value.is_array() || (non_empty && value.get_array().empty()))
      return std::unexpected(fail(
          at, non_empty ? "must be a non-empty list of schemas" : "must be a list of schemas"));
    std::size_t i = 0;
    for (const auto& item : value.get_array()) {
      auto r = walk(item, document, fmt::format("{}/{}", at, i++));
      if (!r) return r;
    }
    return {};
  }

  // Checks one schema and those nested in its keywords, where at is its pointer inside the
  // document. Unknown keywords match no branch and are accepted unread; const has no branch
  // because any value suits it. Keywords beside $ref are checked here too, although the validator
  // does not apply them.
  td::Result<void> walk(const json::value& schema, std::size_t document, std::string at) {
    if (schema.is_bool()) return {};
    if (!schema.is_object()) return std::unexpected(fail(at, "a schema is an object or a boolean"));
    const auto& object = schema.get_object();
    for (const auto& member : object) {
      const std::string_view key = member.key();
      const auto& value = member.value();
      const std::string here = fmt::format("{}/{}", at, json_pointer_token(key));
      td::Result<void> r;
      if (key == "$ref") {
        if (!value.is_string()) return std::unexpected(fail(here, "must be a string"));
        r = reference(value.get_string(), document, here);
      } else if (key == "type") {
        bool ok = value.is_string() ? is_type_name(value.get_string()) : value.is_array();
        if (value.is_array())
          for (const auto& t : value.get_array())
            ok = ok && t.is_string() && is_type_name(t.get_string());
        if (!ok) return std::unexpected(fail(here, "must be a type name or a list of them"));
      } else if (key == "pattern") {
        if (!value.is_string()) return std::unexpected(fail(here, "must be a string"));
        r = pattern(value.get_string(), here);
      } else if (key == "patternProperties") {
        if (!value.is_object()) return std::unexpected(fail(here, "must be an object of schemas"));
        for (const auto& p : value.get_object()) {
          // These keys are regular expressions and need an entry in patterns, where check_object
          // looks them up by text.
          r = pattern(p.key(), here);
          if (!r) return r;
        }
        r = schema_map(value, document, here);
      } else if (key == "properties" || key == "definitions" || key == "$defs") {
        r = schema_map(value, document, here);
      } else if (key == "dependencies") {
        if (!value.is_object()) return std::unexpected(fail(here, "must be an object"));
        for (const auto& d : value.get_object()) {
          auto place = fmt::format("{}/{}", here, json_pointer_token(d.key()));
          if (d.value().is_array()) {
            for (const auto& name : d.value().get_array())
              if (!name.is_string()) return std::unexpected(fail(place, "must list strings"));
          } else {
            r = walk(d.value(), document, place);
            if (!r) return r;
          }
        }
      } else if (key == "items") {
        r = value.is_array() ? schema_list(value, document, here, false)
                             : walk(value, document, here);
      } else if (key == "additionalItems" || key == "additionalProperties" ||
                 key == "propertyNames" || key == "contains" || key == "not" || key == "if" ||
                 key == "then" || key == "else") {
        r = walk(value, document, here);
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        r = schema_list(value, document, here, true);
      } else if (key == "required") {
        if (!value.is_array()) return std::unexpected(fail(here, "must be a list of strings"));
        for (const auto& name : value.get_array())
          if (!name.is_string()) return std::unexpected(fail(here, "must be a list of strings"));
      } else if (key == "enum") {
        if (!value.is_array()) return std::unexpected(fail(here, "must be a list"));
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
                 key == "exclusiveMaximum") {
        if (!is_number(value)) return std::unexpected(fail(here, "must be a number"));
      } else if (key == "multipleOf") {
        // check_number relies on this: a zero divisor would divide by zero there, and a negative
        // integer would change its value when cast to unsigned.
        if (!is_number(value) || number_value(value) <= 0)
          return std::unexpected(fail(here, "must be a number greater than 0"));
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                 key == "maxItems" || key == "minProperties" || key == "maxProperties") {
        // A limit written as 3.0 is accepted, so the validator has to read these limits through
        // number_value and not as a stored integer.
        if (!is_integral(value) || number_value(value) < 0)
          return std::unexpected(fail(here, "must be a non-negative integer"));
      } else if (key == "uniqueItems") {
        if (!value.is_bool()) return std::unexpected(fail(here, "must be a boolean"));
      }
      if (!r) return r;
    }
    return {};
  }
};

// A $ref chain that never reaches a keyword would loop forever.
td::Result<void> check_reference_cycles(const CompiledSchema& schema) {
  // Starts from each recorded reference and follows targets that are themselves references. With a
  // = {"$ref": "#/definitions/b"} and b pointing back to a, the chain sees b, a, then b again and
  // fails. A root whose property refers to "#" is accepted, because the root itself has no $ref
  // and the chain ends there.
  for (const auto& [key, target] : schema.refs) {
    std::set<const json::value*> seen;
    const CompiledSchema::Target* at = &target;
    while (at != nullptr) {
      if (!seen.insert(at->schema).second)
        return std::unexpected(
            td::Error{{}, fmt::format("reference {} refers to itself", key.second)});
      const auto* object = at->schema->if_object();
      const json::value* next_ref = object != nullptr ? object->if_contains("$ref") : nullptr;
      if (next_ref == nullptr || !next_ref->is_string()) break;
      auto it = schema.refs.find({at->document, std::string(next_ref->get_string())});
      at = it == schema.refs.end() ? nullptr : &it->second;
    }
  }
  return {};
}

// Appends findings to out and keeps no position of its own: the two locations and the document
// index travel as arguments, so a nested check cannot disturb its caller.
struct Validator {
  const CompiledSchema& compiled;
  std::vector<SchemaViolation>& out;

  void add(std::string kind, json::value data, std::string_view instance_at,
           std::string_view schema_at, const json::value& instance, std::string text) {
    out.push_back(SchemaViolation{std::move(kind), std::move(data), std::string(instance_at),
                                  std::string(schema_at), instance, std::move(text)});
  }

  // Answers yes or no by running a full check into a scratch list, for keywords where a failing
  // subschema is not itself a finding. The locations are left empty because the list is thrown
  // away.
  bool valid(const json::value& schema, std::size_t document, const json::value& instance) {
    std::vector<SchemaViolation> scratch;
    Validator inner{compiled, scratch};
    inner.check(schema, document, "", "", instance);
    return scratch.empty();
  }

  // Goes on after a failure, so one value can give several violations: 7 against type "string" and
  // enum ["a"] yields two.
  void check(const json::value& schema, std::size_t document, const std::string& schema_at,
             const std::string& instance_at, const json::value& instance) {
    if (schema.is_bool()) {
      if (!schema.get_bool())
        add("false", nullptr, instance_at, schema_at, instance, "no value is allowed here");
      return;
    }
    const auto& s = schema.get_object();
    auto at = [&](std::string_view keyword) {
      return fmt::format("{}/{}", schema_at, json_pointer_token(keyword));
    };

    if (const auto* ref = s.if_contains("$ref")) {
      // Beside $ref, other keywords are ignored.
      auto it = compiled.refs.find({document, std::string(ref->get_string())});
      if (it == compiled.refs.end()) return;
      const auto& target = it->second;
      // The schema location restarts at the target's pointer, and lookups switch to the target's
      // document so that its own "#/..." references are read against the document holding them.
      // The instance location carries on unchanged.
      check(*target.schema, target.document, target.pointer, instance_at, instance);
      return;
    }

    if (const auto* type = s.if_contains("type")) {
      bool ok = false;
      if (type->is_string()) {
        ok = has_type(instance, type->get_string());
      } else {
        for (const auto& t : type->get_array()) ok = ok || has_type(instance, t.get_string());
      }
      if (!ok)
        add("type", *type, instance_at, at("type"), instance,
            fmt::format("{} is not of type {}", text_of(instance), text_of(*type)));
    }
    if (const auto* values = s.if_contains("enum")) {
      const auto& list = values->get_array();
      if (std::none_of(list.begin(), list.end(),
                       [&](const json::value& v) { return json_equal(v, instance); }))
        add("enum", *values, instance_at, at("enum"), instance,
            fmt::format("{} is not one of {}", text_of(instance), text_of(*values)));
    }
    if (const auto* expected = s.if_contains("const")) {
      if (!json_equal(*expected, instance))
        add("const", *expected, instance_at, at("const"), instance,
            fmt::format("{} is not {}", text_of(instance), text_of(*expected)));
    }
    // Keywords for one kind of value say nothing about the others: {"minLength": 3} accepts the
    // number 1. Rejecting the kind itself is left to keywords such as type.
    if (is_number(instance)) check_number(s, at, instance_at, instance);
    if (instance.is_string()) check_string(s, at, instance_at, instance);
    if (instance.is_array()) check_array(s, document, at, instance_at, instance);
    if (instance.is_object()) check_object(s, document, at, instance_at, instance);

    // Branches of allOf report into the real list with their own details, whereas anyOf, oneOf and
    // not each give a single violation for the whole value.
    if (const auto* all = s.if_contains("allOf")) {
      std::size_t i = 0;
      for (const auto& sub : all->get_array())
        check(sub, document, fmt::format("{}/{}", at("allOf"), i++), instance_at, instance);
    }
    if (const auto* any = s.if_contains("anyOf")) {
      const auto& list = any->get_array();
      if (std::none_of(list.begin(), list.end(),
                       [&](const json::value& sub) { return valid(sub, document, instance); }))
        add("anyOf", nullptr, instance_at, at("anyOf"), instance,
            fmt::format("{} matches none of the schemas of anyOf", text_of(instance)));
    }
    if (const auto* one = s.if_contains("oneOf")) {
      // Zero matches and two or more matches share the kind "oneOf" and differ only in the text.
      std::size_t matched = 0;
      for (const auto& sub : one->get_array()) matched += valid(sub, document, instance) ? 1 : 0;
      if (matched != 1)
        add("oneOf", nullptr, instance_at, at("oneOf"), instance,
            matched == 0
                ? fmt::format("{} matches none of the schemas of oneOf", text_of(instance))
                : fmt::format("{} matches more than one schema of oneOf", text_of(instance)));
    }
    if (const auto* negated = s.if_contains("not")) {
      if (valid(*negated, document, instance))
        add("not", nullptr, instance_at, at("not"), instance,
            fmt::format("{} must not match the schema of not", text_of(instance)));
    }
    // A failed condition is no violation; it only selects else. If the chosen branch is absent the
    // if adds nothing, and then or else without an if is not looked at.
    if (const auto* condition = s.if_contains("if")) {
      bool holds = valid(*condition, document, instance);
      std::string_view branch = holds ? "then" : "else";
      if (const auto* sub = s.if_contains(branch))
        check(*sub, document, at(branch), instance_at, instance);
    }
  }

  template <class At>
  void check_number(const json::object& s, At&& at, const std::string& instance_at,
                    const json::value& instance) {
    // The fails argument receives the comparison of instance with limit, so the four bounds differ
    // only in the signs they refuse. With minimum 10, the value 9 compares as -1 and is reported,
    // while 10 compares as 0 and passes; exclusiveMinimum refuses the 0 too.
    auto bound = [&](std::string_view keyword, auto fails, std::string_view relation) {
      const auto* limit = s.if_contains(keyword);
      if (limit == nullptr || !fails(compare_numbers(instance, *limit))) return;
      add(std::string(keyword), *limit, instance_at, at(keyword), instance,
          fmt::format("{} is {} {}", text_of(instance), relation, text_of(*limit)));
    };
    bound(
        "minimum", [](int c) { return c < 0; }, "less than the minimum of");
    bound(
        "maximum", [](int c) { return c > 0; }, "greater than the maximum of");
    bound(
        "exclusiveMinimum", [](int c) { return c <= 0; }, "less than or equal to");
    bound(
        "exclusiveMaximum", [](int c) { return c >= 0; }, "greater than or equal to");
    if (const auto* divisor = s.if_contains("multipleOf")) {
      bool ok;
      if ((instance.is_int64() || instance.is_uint64()) &&
          (divisor->is_int64() || divisor->is_uint64())) {
        std::uint64_t d = divisor->is_int64() ? static_cast<std::uint64_t>(divisor->get_int64())
                                              : divisor->get_uint64();
        std::uint64_t v = instance.is_uint64() ? instance.get_uint64() : 0;
        if (instance.is_int64()) {
          auto x = instance.get_int64();
          // Takes the magnitude without overflow, since the smallest int64 has no positive
          // counterpart. For -6 it computes 5, casts, and adds 1. The sign does not affect
          // divisibility.
          v = x < 0 ? static_cast<std::uint64_t>(-(x + 1)) + 1 : static_cast<std::uint64_t>(x);
        }
        ok = v % d == 0;
      } else {
        // The tolerance absorbs binary rounding: 0.3 / 0.1 comes out just below 3, far closer than
        // 1e-9, so 0.3 counts as a multiple of 0.1. For 0.35 the quotient is about 3.5 and fails.
        double q = number_value(instance) / number_value(*divisor);
        ok = std::isfinite(q) && std::fabs(q - std::round(q)) < 1e-9;
      }
      if (!ok)
        add("multipleOf", *divisor, instance_at, at("multipleOf"), instance,
            fmt::format("{} is not a multiple of {}", text_of(instance), text_of(*divisor)));
    }
  }

  template <class At>
  void check_string(const json::object& s, At&& at, const std::string& instance_at,
                    const json::value& instance) {
    std::string_view text = instance.get_string();
    auto length = core::count_code_points(text);
    if (const auto* min = s.if_contains("minLength"); min && length < number_value(*min))
      add("minLength", *min, instance_at, at("minLength"), instance,
          fmt::format("{} is shorter than {} characters", text_of(instance), text_of(*min)));
    if (const auto* max = s.if_contains("maxLength"); max && length > number_value(*max))
      add("maxLength", *max, instance_at, at("maxLength"), instance,
          fmt::format("{} is longer than {} characters", text_of(instance), text_of(*max)));
    if (const auto* p = s.if_contains("pattern")) {
      // PartialMatch searches anywhere in the text, so the pattern "b" accepts "abc"; matching the
      // whole text takes ^ and $ in the pattern.
      auto re = compiled.patterns.find(std::string_view(p->get_string()));
      if (re != compiled.patterns.end() &&
          !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re->second))
        add("pattern", *p, instance_at, at("pattern"), instance,
            fmt::format("{} does not match {}", text_of(instance), text_of(*p)));
    }
  }

  template <class At>
  void check_array(const json::object& s, std::size_t document, At&& at,
                   const std::string& instance_at, const json::value& instance) {
    const auto& items = instance.get_array();
    if (const auto* min = s.if_contains("minItems"); min && items.size() < number_value(*min))
      add("minItems", *min, instance_at, at("minItems"), instance,
          fmt::format("{} has fewer than {} items", text_of(instance), text_of(*min)));
    if (const auto* max = s.if_contains("maxItems"); max && items.size() > number_value(*max))
      add("maxItems", *max, instance_at, at("maxItems"), instance,
          fmt::format("{} has more than {} items", text_of(instance), text_of(*max)));
    // Compares pairs until the first repeat, so the cost grows with the square of the length.
    // Through json_equal, [1, 1.0] has a repeat, as do two objects with the same members in
    // different order.
    if (const auto* unique = s.if_contains("uniqueItems"); unique && unique->get_bool()) {
      bool repeated = false;
      for (std::size_t i = 0; i < items.size() && !repeated; ++i)
        for (std::size_t j = i + 1; j < items.size() && !repeated; ++j)
          repeated = json_equal(items[i], items[j]);
      if (repeated)
        add("uniqueItems", true, instance_at, at("uniqueItems"), instance,
            fmt::format("{} has repeated items", text_of(instance)));
    }
    auto item_at = [&](std::size_t i) { return fmt::format("{}/{}", instance_at, i); };
    if (const auto* item_schema = s.if_contains("items")) {
      if (item_schema->is_array()) {
        // A list gives one schema per position. With two schemas and three items, items 0 and 1
        // use their own and item 2 goes to additionalItems. A shorter array passes, and
        // additionalItems has no effect unless items is a list.
        const auto& tuple = item_schema->get_array();
        for (std::size_t i = 0; i < items.size() && i < tuple.size(); ++i)
          check(tuple[i], document, fmt::format("{}/{}", at("items"), i), item_at(i), items[i]);
        if (const auto* extra = s.if_contains("additionalItems"))
          for (std::size_t i = tuple.size(); i < items.size(); ++i)
            check(*extra, document, at("additionalItems"), item_at(i), items[i]);
      } else {
        for (std::size_t i = 0; i < items.size(); ++i)
          check(*item_schema, document, at("items"), item_at(i), items[i]);
      }
    }
    if (const auto* contains = s.if_contains("contains")) {
      // An empty array fails here, because none_of holds when there is nothing to test.
      if (std::none_of(items.begin(), items.end(),
                       [&](const json::value& v) { return valid(*contains, document, v); }))
        add("contains", nullptr, instance_at, at("contains"), instance,
            fmt::format("{} has no item that matches the schema of contains", text_of(instance)));
    }
  }

  template <class At>
  void check_object(const json::object& s, std::size_t document, At&& at,
                    const std::string& instance_at, const json::value& instance) {
    const auto& members = instance.get_object();
    auto member_at = [&](std::string_view key) {
      return fmt::format("{}/{}", instance_at, json_pointer_token(key));
    };
    if (const auto* min = s.if_contains("minProperties");
        min && members.size() < number_value(*min))
      add("minProperties", *min, instance_at, at("minProperties"), instance,
          fmt::format("{} has fewer than {} properties", text_of(instance), text_of(*min)));
    if (const auto* max = s.if_contains("maxProperties");
        max && members.size() > number_value(*max))
      add("maxProperties", *max, instance_at, at("maxProperties"), instance,
          fmt::format("{} has more than {} properties", text_of(instance), text_of(*max)));
    if (const auto* required = s.if_contains("required")) {
      // Each missing name gives its own violation with the name as data. The location is the
      // object, since an absent member has no place of its own.
      for (const auto& name : required->get_array())
        if (!members.contains(name.get_string()))
          add("required", name, instance_at, at("required"), instance,
              fmt::format("{} is a required property", text_of(name)));
    }
    const auto* properties = s.if_contains("properties");
    const auto* patterns = s.if_contains("patternProperties");
    const auto* additional = s.if_contains("additionalProperties");
    json::array unexpected;
    for (const auto& member : members) {
      const std::string_view key = member.key();
      // A member can fall under properties and several patterns at once, and each of those schemas
      // applies. Matching any of them exempts it from additionalProperties, even if its value then
      // fails.
      bool matched = false;
      if (properties != nullptr) {
        if (const auto* sub = properties->get_object().if_contains(key)) {
          matched = true;
          check(*sub, document, fmt::format("{}/{}", at("properties"), json_pointer_token(key)),
                member_at(key), member.value());
        }
      }
      if (patterns != nullptr) {
        for (const auto& p : patterns->get_object()) {
          auto re = compiled.patterns.find(std::string_view(p.key()));
          if (re == compiled.patterns.end() ||
              !RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re->second))
            continue;
          matched = true;
          check(p.value(), document,
                fmt::format("{}/{}", at("patternProperties"), json_pointer_token(p.key())),
                member_at(key), member.value());
        }
      }
      if (matched || additional == nullptr) continue;
      // Members refused by a plain false are gathered into one violation at the object after the
      // loop; any other schema is checked per member and reports at that member.
      if (additional->is_bool() && !additional->get_bool())
        unexpected.emplace_back(key);
      else
        check(*additional, document, at("additionalProperties"), member_at(key), member.value());
    }
    if (!unexpected.empty()) {
      std::string names;
      for (const auto& name : unexpected) {
        if (!names.empty()) names += ", ";
        names += text_of(name);
      }
      add("additionalProperties", std::move(unexpected), instance_at, at("additionalProperties"),
          instance, fmt::format("unexpected properties {}", names));
    }
    if (const auto* names = s.if_contains("propertyNames")) {
      // Each key is checked as a string value but reported at the object's location, because a
      // JSON pointer addresses a member's value and not its key.
      for (const auto& member : members)
        check(*names, document, at("propertyNames"), instance_at, json::value(member.key()));
    }
    if (const auto* dependencies = s.if_contains("dependencies")) {
      for (const auto& d : dependencies->get_object()) {
        // A dependency takes effect only when its key is present. With "a": ["b"], the object
        // {"a": 1} is reported for "b", while {} passes.
        if (!members.contains(d.key())) continue;
        auto here = fmt::format("{}/{}", at("dependencies"), json_pointer_token(d.key()));
        if (d.value().is_array()) {
          for (const auto& name : d.value().get_array())
            if (!members.contains(name.get_string()))
              add("dependencies", name, instance_at, here, instance,
                  fmt::format("{} is required when {} is set", text_of(name),
                              text_of(json::value(d.key()))));
        } else {
          check(d.value(), document, here, instance_at, instance);
        }
      }
    }
  }
};

}  // namespace

td::Result<std::shared_ptr<const CompiledSchema>> compile_json_schema(
    const boost::json::value& schema, const SchemaResolver& resolver) {
  auto compiled = std::make_shared<CompiledSchema>();
  // The schema is copied, so the compiled result does not depend on the caller's value afterwards.
  compiled->documents.push_back(std::make_shared<const json::value>(schema));
  Compiler compiler(*compiled, resolver);
  if (auto r = compiler.compile_document(0); !r) return std::unexpected(std::move(r.error()));
  // This needs the finished refs table, so it follows the walk. Without it, check would recurse
  // without end on such a chain.
  if (auto r = check_reference_cycles(*compiled); !r) return std::unexpected(std::move(r.error()));
  return std::shared_ptr<const CompiledSchema>(std::move(compiled));
}

// An empty result means that no keyword was violated. Both locations start as the empty pointer,
// which names the whole document, and grow by one or more tokens with each step down.
std::vector<SchemaViolation> validate_json_schema(const CompiledSchema& schema,
                                                  const boost::json::value& instance) {
  std::vector<SchemaViolation> out;
  Validator validator{schema, out};
  validator.check(*schema.documents[0], 0, "", "", instance);
  return out;
}

}  // namespace td::spec
