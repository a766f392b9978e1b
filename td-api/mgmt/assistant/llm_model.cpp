/*
 * Builds the schema entry for a selectable model. Properties are written out in the order of the
 * set calls, so moving a call changes the generated description, which the test compares as exact
 * text.
 */
#include "td-api/mgmt/assistant/llm_model.hpp"

namespace td::api::mgmt::assistant {

openapi::ObjectSchema build_llm_model_schema() {
  using openapi::Type;
  openapi::ObjectSchema model;
  model.description = "A model the assistant can use, `<provider>/<model>`.";
  auto id = openapi::typed(Type::string);
  id.description = "`<provider>/<model>`: the provider name and the model id of the provider list.";
  model.properties.set("id", std::move(id));
  model.properties.set("provider", openapi::typed(Type::string));
  model.properties.set("display_name", openapi::typed(Type::string));
  model.properties.set("context_window", openapi::typed(Type::integer, "int64"));
  model.properties.set("max_output_tokens", openapi::typed(Type::integer, "int64"));
  model.properties.set("thinking", openapi::nullable(openapi::typed(Type::string)));
  auto images = openapi::typed(Type::boolean);
  images.description = "The model takes images.";
  model.properties.set("images", std::move(images));
  // The other four members may be missing from an answer, as for a model stored without limits.
  model.required = {"id", "provider", "images"};
  return model;
}

}  // namespace td::api::mgmt::assistant
