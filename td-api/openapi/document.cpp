/*
 * Assembles one OpenAPI document from a list of registered routes and writes it as JSON.
 * build_openapi_document first gathers the responses, operations and schemas, refuses conflicting
 * schemas, and then lets three passes change the gathered Document in place: security schemes,
 * optional bodies and reader forms. The passes look schemas up by name, so they need the gathering
 * to be complete. Content problems come out as std::logic_error with the names at fault, and
 * to_json only reads the document it is given.
 */
#include "td-api/openapi/document.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <boost/json/object.hpp>

#include "td-api/http/router.hpp"
#include "td-api/openapi/components.hpp"

namespace td::api::openapi {

namespace {

// Changes the ASCII letters A to Z alone, whatever the locale: "GET" becomes "get", and other
// bytes stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Compares the whole text, so a type with parameters such as "application/json; charset=utf-8"
// does not match, while "application/merge-patch+json" matches by its suffix.
bool is_json_media_type(std::string_view type) {
  return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The management API reads an empty body as the empty object: a JSON body
// whose record requires no member may be left out, and so is not
// required. The agent API refuses an empty body, whatever its record.
void mark_bodies_as_read(Document& document) {
  for (auto& [path, methods] : document.paths) {
    for (auto& [method, operation] : methods) {
      if (!operation.request_body || !operation.request_body->required) continue;
      const bool agent = std::ranges::any_of(
          operation.tags, [](const std::string& tag) { return tag.starts_with("agent-"); });
      const auto& content = operation.request_body->content;
      // `required` belongs to the body as a whole, not to one media type, so a body offered in
      // several types keeps it.
      if (agent || content.size() != 1) continue;
      const auto& [type, body] = *content.begin();
      if (!is_json_media_type(type)) continue;
      const Reference* reference = body.schema.reference();
      if (reference == nullptr || !std::string_view(reference->ref).starts_with(SCHEMA_REF_PREFIX))
        continue;
      // The lookup gives null for a name that no route registered; the body then stays required.
      const Schema* record =
          document.schemas.find(std::string_view(reference->ref).substr(SCHEMA_REF_PREFIX.size()));
      const ObjectSchema* object = record != nullptr ? record->object() : nullptr;
      // A record of named members, none of them required; an open object
      // is read by a reader of its own.
      if (object == nullptr || object->properties.empty() || !object->required.empty()) continue;
      operation.request_body->required = false;
    }
  }
}

// A credential of the Authorization header is taken under every scheme
// word: after an operation's own alternatives come the same alternatives
// under each other word, in the words' order.
void add_scheme_word_alternatives(Operation& operation) {
  // An absent list stays absent. An empty list ends the loop below in its first round and stays
  // empty.
  if (!operation.security) return;
  // The rounds walk this copy while `out` grows, so an alternative added here is not expanded
  // again.
  const std::vector<SecurityRequirement> own = *operation.security;
  std::vector<SecurityRequirement> out = own;
  // One round per word index, over all of the operation's own alternatives: those under one word
  // stand together before those under the next.
  for (std::size_t word = 0;; ++word) {
    bool any_word = false;
    for (const auto& requirement : own) {
      SecurityRequirement other;
      bool changed = false;
      for (const auto& [name, scopes] : requirement) {
        const auto names = authorization_scheme_names(name);
        if (word < names.size()) {
          any_word = true;
          changed = changed || names[word] != name;
          other.emplace(names[word], scopes);
        } else {
          // A name with no word at this index is carried over, so a requirement that combines two
          // credentials still demands both: {agentMtls, vectorBearer} becomes {agentMtls,
          // vectorToken}.
          other.emplace(name, scopes);
        }
      }
      // `changed` leaves out the round that only repeats the operation's own names; the search
      // leaves out an alternative that is already listed.
      if (changed && std::ranges::find(out, other) == out.end()) out.push_back(std::move(other));
    }
    // Once no name has a word at this index, none has one at a higher index either.
    if (!any_word) break;
  }
  operation.security = std::move(out);
}

// Declares each scheme the operations name, from the shared declarations.
void declare_security_schemes(Document& document) {
  // This comes before the lookup below, because the alternatives it adds bring in scheme names
  // that need a declaration too.
  for (auto& [path, methods] : document.paths)
    for (auto& [method, operation] : methods) add_scheme_word_alternatives(operation);
  const auto declared = security_schemes();
  for (const auto& [path, methods] : document.paths) {
    for (const auto& [method, operation] : methods) {
      if (!operation.security) continue;
      for (const auto& requirement : *operation.security) {
        for (const auto& [name, scopes] : requirement) {
          // A name without a shared declaration is passed over here and reported by the check
          // after the loops, which can then list all such names in one message.
          if (auto found = declared.find(name); found != declared.end())
            document.security_schemes.insert(*found);
        }
      }
    }
  }
  if (const auto missing = document.undeclared_security_schemes(); !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw std::logic_error("security schemes used but never declared: " + names);
  }
}

// Declares the forms each route's body reader takes beside the objects
// its schemas describe.
void declare_reader_forms(Document& document, const std::vector<http::RouteInfo>& routes) {
  for (const auto& route : routes) {
    if (route.body == nullptr || route.body->declare == nullptr) continue;
    // The name comes from the reading if it gives one, else from the operation's body; a route
    // with neither declares nothing.
    if (const auto name = read_schema_name(route)) route.body->declare(document.schemas, *name);
  }
}

}  // namespace

std::optional<std::string> body_schema_name(const Operation& operation) {
  if (!operation.request_body) return std::nullopt;
  // The first JSON or form content that refers to a component schema decides; one with an inline
  // schema is passed over.
  for (const auto& [type, content] : operation.request_body->content) {
    if (!is_json_media_type(type) && type != "application/x-www-form-urlencoded" &&
        type != "multipart/form-data")
      continue;
    const Reference* reference = content.schema.reference();
    if (reference == nullptr) {
      // A list of records: the schema of its items.
      if (const ArraySchema* array = content.schema.array()) reference = array->items.reference();
    }
    if (reference == nullptr || !std::string_view(reference->ref).starts_with(SCHEMA_REF_PREFIX))
      continue;
    return std::string(std::string_view(reference->ref).substr(SCHEMA_REF_PREFIX.size()));
  }
  return std::nullopt;
}

std::optional<std::string> read_schema_name(const http::RouteInfo& route) {
  // Without a body reader there is no name, even if the operation describes a body.
  if (route.body == nullptr) return std::nullopt;
  if (!route.body->schema.empty()) return std::string(route.body->schema);
  return body_schema_name(route.operation);
}

void Document::add_operation(std::string_view path, std::string_view method, Operation operation) {
  // Runs before the operation is moved from below. The first response under a name stays, and a
  // later one is dropped without a report.
  for (const auto& [name, response] : operation.response_components) {
    if (responses.find(name) == nullptr) responses.set(name, response);
  }
  AddedOrder<Operation> methods;
  // Starts from a copy of the path's methods: `set` stores the whole map again, and without the
  // copy a POST would drop the GET registered before it.
  if (const auto* present = paths.find(path)) methods = *present;
  methods.set(lower(method), std::move(operation));
  paths.set(path, std::move(methods));
}

void Document::add_schemas(const NamedSchemas& named) {
  for (const auto& [name, schema] : named) {
    // Later schemas are compared with the first one kept, not with each other. Contents A, B, B
    // under one name keep A and list the name once; the caller has to look at the list.
    const Schema* present = schemas.find(name);
    if (present == nullptr) {
      schemas.set(name, schema);
    } else if (!(*present == schema) &&
               std::ranges::find(conflicting_schemas, name) == conflicting_schemas.end()) {
      conflicting_schemas.push_back(name);
    }
  }
}

void Document::add_shared_responses() {
  for (auto& [name, response] : shared_responses()) {
    if (responses.find(name) == nullptr) responses.set(name, std::move(response));
  }
}

std::vector<std::string> Document::undeclared_security_schemes() const {
  std::set<std::string> out;
  for (const auto& [path, methods] : paths) {
    for (const auto& [method, operation] : methods) {
      if (!operation.security) continue;
      for (const auto& requirement : *operation.security) {
        for (const auto& [name, scopes] : requirement) {
          if (!security_schemes.contains(name)) out.insert(name);
        }
      }
    }
  }
  return {out.begin(), out.end()};
}

boost::json::value to_json(const Document& document) {
  boost::json::object paths;
  for (const auto& [path, methods] : document.paths) {
    boost::json::object operations;
    for (const auto& [method, operation] : methods) operations[method] = to_json(operation);
    paths[path] = std::move(operations);
  }
  boost::json::object schemas;
  for (const auto& [name, schema] : document.schemas) schemas[name] = to_json(schema);
  boost::json::object responses;
  for (const auto& [name, response] : document.responses) responses[name] = to_json(response);
  boost::json::object components;
  components["schemas"] = std::move(schemas);
  components["responses"] = std::move(responses);
  // The member is left out when there are no schemes, whereas `schemas` and `responses` are
  // written even when empty.
  if (!document.security_schemes.empty()) {
    boost::json::object schemes;
    for (const auto& [name, scheme] : document.security_schemes) schemes[name] = to_json(scheme);
    components["securitySchemes"] = std::move(schemes);
  }
  boost::json::object out;
  // A boost::json::object keeps insertion order, so these statements fix the order of the members
  // in the text.
  out["openapi"] = "3.1.0";
  out["info"] = boost::json::object{{"title", document.title}, {"version", document.version}};
  out["paths"] = std::move(paths);
  out["components"] = std::move(components);
  return out;
}

Document build_openapi_document(const std::vector<http::RouteInfo>& routes) {
  Document document;
  // The shared components first: an area's own component never takes one
  // of their names.
  document.add_shared_responses();
  for (const auto& route : routes) {
    document.add_operation(route.path, route.method, route.operation);
    document.add_schemas(route.schemas);
  }
  // Checked after the loop, so that one error names all the conflicting schemas.
  if (!document.conflicting_schemas.empty()) {
    std::string names;
    for (const auto& name : document.conflicting_schemas) names += (names.empty() ? "" : ", ") + name;
    throw std::logic_error("component schemas registered again with other content: " + names);
  }
  declare_security_schemes(document);
  // Looks for the object form of each record, so it runs before declare_reader_forms hands the
  // schemas to the readers to be changed.
  mark_bodies_as_read(document);
  declare_reader_forms(document, routes);
  return document;
}

}  // namespace td::api::openapi
