/*
 * Builds the JSON schema of the relation enumeration straight from its `EnumText` table, so a text
 * added there appears here without an edit.
 */
#include "td-spec/relations.hpp"

#include <boost/json/array.hpp>

namespace td::spec {

boost::json::object build_spec_relation_schema() {
  boost::json::array values;
  for (auto text : core::EnumText<SpecRelation>::texts)
    values.emplace_back(boost::json::string(text));
  return boost::json::object{
      {"type", "string"},
      {"enum", std::move(values)},
      {"description", core::enum_schema_description<SpecRelation>()},
  };
}

}  // namespace td::spec
