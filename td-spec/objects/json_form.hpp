#pragma once
// Typed spec objects written back as JSON: the form canonical spec files are
// made from, and in which API handlers and controllers look for secretRef
// members. Members come in each record's declaration order; what a record
// leaves out (absent, empty, false) is missing from canonical files.

#include <map>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-spec/objects/envelope.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/objects/route.hpp"
#include "td-spec/objects/template.hpp"

namespace td::spec {

// The whole object: apiVersion "v1", kind, metadata, spec.
boost::json::object spec_object_document_json(const SpecObject& object);

// The spec member alone: an object for every kind.
boost::json::value spec_object_spec_to_json(const TypedSpec& spec);

// One member per instance, in byte order of the names: `ensure` only when
// absent, `options`, `merge` (keys in byte order) only when not empty, `raw`
// and `notes` only when present. An instance with none of them is an empty
// object.
boost::json::object instances_to_json(const std::map<std::string, LayerInstance>& instances);

boost::json::object layer_spec_to_json(const LayerSpec& layer);
boost::json::object route_spec_to_json(const RouteSpec& route);
boost::json::object template_spec_to_json(const TemplateSpec& tmpl);

// The template version: a fingerprint of what a template's alert rules
// depend on (useTag, the first for-each tag in instance-name order, the
// names of alert parameters and the alerts), as 12 lower-case hex digits of
// the SHA-256 of their compact JSON with sorted keys.
std::string compute_template_version(const TemplateSpec& tmpl);

}  // namespace td::spec
