#pragma once
// The assistant's providers and models as the API answers them, and the
// stored form of a provider's models. Answers are written member by
// member: the provider list's entity tag is taken over these exact bytes.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/api/assistant.hpp"

namespace td::api {

// One provider in an answer; the API key itself is never part of it.
struct LlmProvider {
  std::string name;
  ProviderKind kind = ProviderKind::openai_compatible;
  std::string base_url;
  bool api_key_set = false;
  std::vector<ModelApi> models;
  bool enabled = true;
};

// One entry of the model list, "<provider>/<model>".
struct LlmModel {
  std::string id;
  std::string provider;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> context_window;
  std::optional<std::int64_t> max_output_tokens;
  std::optional<std::string> thinking;
  bool images = false;
};

struct Models {
  std::optional<std::string> default_model;
  std::vector<LlmModel> items;
};

// id, display_name, context_window, max_output_tokens, protocol (each left
// out when none), thinking (null when none), images (left out when false).
boost::json::object model_api_json(const ModelApi& model);
// name, kind, base_url, api_key_set, models, enabled.
boost::json::object llm_provider_json(const LlmProvider& provider);
boost::json::array llm_provider_list_json(const std::vector<LlmProvider>& providers);
// id, provider, display_name, context_window, max_output_tokens (left out
// when none), thinking (null when none), images.
boost::json::object llm_model_json(const LlmModel& model);
// default (left out when none), items.
boost::json::object models_json(const Models& models);

// The stored models: an array of objects with camel-case keys. Nothing
// when the value is not an array or any element breaks a rule (not an
// object, no string id, a member of the wrong type, an unknown protocol);
// keys outside the form are ignored.
std::optional<std::vector<ModelApi>> read_stored_models(const boost::json::value& stored);
boost::json::array models_to_stored_json(const std::vector<ModelApi>& models);

}  // namespace td::api
