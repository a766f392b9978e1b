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
      {"description",
       "How the referring object refers to the other: `route` (a layer's `routes`, an Elastic Agent input's "
       "`use_output`), `secret` (`secretRef`), `placement` (a selector of the label a placement sets), `template` "
       "(a layer's `uses`), `targets` (a use's `{ targets = \u2026 }`), `layer` (a pipeline's layer), `pipeline` (an "
       "attachment's pipeline), `test` (a monitor's test, each test a suite's entries match), `test_module` (a "
       "test's or test module's `import`s), `environment` (a suite's or monitor's environment)."},
  };
}

}  // namespace td::spec
