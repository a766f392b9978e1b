/*
 * Walks a built document and collects the references that resolve to none of its components.
 * unresolved_references drives one ReferenceWalk over the operations, then the schemas, then the
 * responses, and takes the collected list at the end. The walk checks a reference by name and does
 * not follow it; the target is visited in its own right as a component. That is why schemas that
 * refer to themselves or each other do not make it loop.
 */
#pragma once
// Whether a description is whole: every "#/components/…" reference of the
// document's operations, schemas and response components that names no
// component of the document, in the order met. Empty when the document is
// whole.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-api/openapi/document.hpp"
#include "td-api/openapi/model.hpp"

namespace td::testing {

namespace openapi_references_detail {

namespace oa = td::api::openapi;

// Holds the document by reference, so the document must outlive the walk.
class ReferenceWalk {
 public:
  explicit ReferenceWalk(const oa::Document& document) : document_(document) {}

  // Recurses through inline schemas; a reference ends the descent.
  void schema(const oa::Schema& s) {
    if (const auto* r = s.reference()) {
      reference(r->ref);
    } else if (const auto* o = s.object()) {
      for (const auto& [name, property] : o->properties) schema(property);
      if (o->property_names) schema(*o->property_names);
      if (o->additional_properties) schema(*o->additional_properties);
    } else if (const auto* a = s.array()) {
      schema(a->items);
    } else if (const auto* one = s.one_of()) {
      for (const auto& member : one->members) schema(member);
    } else if (const auto* all = s.all_of()) {
      for (const auto& member : all->members) schema(member);
    }
  }

  void response(const oa::Response& r) {
    for (const auto& [name, header] : r.headers) schema(header.schema);
    for (const auto& [type, content] : r.content) schema(content.schema);
  }

  void operation(const oa::Operation& op) {
    for (const auto& parameter : op.parameters) schema(parameter.schema);
    if (op.request_body) {
      for (const auto& [type, content] : op.request_body->content) schema(content.schema);
    }
    for (const auto& [status, answer] : op.responses) {
      // An answer is either a reference to a shared response or a response written in place, whose
      // headers and contents are walked here.
      if (const auto* r = std::get_if<oa::Reference>(&answer)) {
        reference(r->ref);
      } else {
        response(std::get<oa::Response>(answer));
      }
    }
  }

  // Moves the list out, so call it once, after the last visit.
  std::vector<std::string> take() { return std::move(unresolved_); }

 private:
  void reference(const std::string& ref) {
    std::string_view text = ref;
    bool found = false;
    // The prefix decides which component table is searched, and the rest of the text is the name:
    // the schema prefix followed by "Host" looks up "Host" among the schemas. A reference with
    // neither prefix counts as unresolved.
    if (text.starts_with(oa::SCHEMA_REF_PREFIX)) {
      found = document_.schemas.find(text.substr(oa::SCHEMA_REF_PREFIX.size())) != nullptr;
    } else if (text.starts_with(oa::RESPONSE_REF_PREFIX)) {
      found = document_.responses.find(text.substr(oa::RESPONSE_REF_PREFIX.size())) != nullptr;
    }
    // No deduplication: a missing component used in three places is listed three times.
    if (!found) unresolved_.push_back(ref);
  }

  const oa::Document& document_;
  std::vector<std::string> unresolved_;
};

}  // namespace openapi_references_detail

inline std::vector<std::string> unresolved_references(const api::openapi::Document& document) {
  openapi_references_detail::ReferenceWalk walk(document);
  for (const auto& [path, methods] : document.paths) {
    for (const auto& [method, operation] : methods) walk.operation(operation);
  }
  // Components are walked even when no operation uses them, so a broken reference in an unused
  // schema is reported too.
  for (const auto& [name, schema] : document.schemas) walk.schema(schema);
  for (const auto& [name, response] : document.responses) walk.response(response);
  return walk.take();
}

}  // namespace td::testing
