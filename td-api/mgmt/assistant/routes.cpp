/*
 * Registers the assistant's HTTP routes and answers those for providers, models and the model
 * stream. Each handler here works in one tenant transaction and returns early on an error, before
 * the commit. A provider row ties the routes together: its name is the first part of a model
 * reference, its id names the sealed API key, and its stored JSON lists the models. The stream
 * route reads that row, commits, checks the base URL again and only then hands a client and a call
 * to the streaming code.
 */
#include "td-api/mgmt/assistant/routes.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/conditional.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/assistant/chat_routes.hpp"
#include "td-api/mgmt/assistant/llm_model.hpp"
#include "td-api/mgmt/assistant/providers.hpp"
#include "td-api/mgmt/assistant/settings.hpp"
#include "td-api/mgmt/assistant/stream.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/common/wipe.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/outbound.hpp"
#include "td-core/json_write.hpp"
#include "td-core/log.hpp"
#include "td-llm/proxy_request.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/assistant_providers.hpp"
#include "td-store/audit.hpp"
#include "td-store/chats.hpp"
#include "td-store/secrets.hpp"

namespace td::api::mgmt::assistant {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;
using common::RawJsonBody;

// The tag is computed from the bare list, not from the object with "items" around it. The save
// computes its comparison tag the same way, so a client can send back the tag it got from a
// listing.
http::Response list_answer(const std::vector<LlmProvider>& providers) {
  json::object body;
  body["items"] = llm_provider_list_json(providers);
  return common::set_etag_header(http::json_response(200, core::to_json_text(body)),
                                 compute_provider_list_etag(providers));
}

// Shared by the listing, the save and the model list, so that all three read the tenant's rows
// alike and report a store error as an ApiError.
td::Result<std::vector<store::LlmProvider>, ApiError> provider_rows(store::Tx& tx,
                                                                    const TenantAuth& auth) {
  return db(store::select_llm_provider(tx, auth.tenant_id()));
}

// ---- providers

HandlerAnswer list_assistant_providers(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = provider_rows(*tx, auth);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  std::vector<LlmProvider> providers;
  for (const auto& row : *rows) providers.push_back(llm_provider_from_row(row));
  return list_answer(providers);
}

// Replaces the whole list: checks the body, locks, compares the tag, plans each row while sealing
// new keys, then deletes, writes and audits in one transaction. A provider is recognised by its
// name, so renaming one amounts to removing it and adding another, and its stored key does not
// carry over.
HandlerAnswer save_assistant_providers(TenantAuth& auth, const http::Headers& headers,
                                       ProvidersIn& body) {
  // Every base URL is resolved before the transaction and its lock.
  if (auto checked = check_provider_list(body, auth.state->config.egress.deny); !checked)
    return std::unexpected(std::move(checked.error()));

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const core::Uuid tenant = auth.tenant_id();
  // Taken before the rows are read, so that two saves can't both compare their tag with the same
  // old list and then overwrite each other.
  if (auto locked = db(store::lock_tenant_llm_providers(*tx, tenant)); !locked)
    return std::unexpected(std::move(locked.error()));
  auto current = provider_rows(*tx, auth);
  if (!current) return std::unexpected(std::move(current.error()));
  // The stored rows go through the same conversion as in a listing; hashing anything else would
  // give a tag no client has seen.
  std::vector<LlmProvider> current_view;
  for (const auto& row : *current) current_view.push_back(llm_provider_from_row(row));
  if (auto matched =
          common::check_if_match_header(headers, compute_provider_list_etag(current_view));
      !matched)
    return std::unexpected(std::move(matched.error()));

  // A row ready to be written, and the sealed key to delete once the row no longer names it.
  // drop_key stays empty when there was no key to clear.
  struct Planned {
    store::LlmProvider row;
    std::optional<core::Uuid> drop_key;
  };
  std::vector<Planned> planned;
  std::vector<core::Uuid> kept;
  // Holds provider names for the audit event, never the keys themselves. A cleared key counts as
  // changed too.
  json::array changed_keys;
  for (auto& p : body.items) {
    Planned plan;
    // Points into the rows read above, which stay untouched until the end of the save. Names in
    // the body were checked to be unique, so two items can't claim the same row.
    const store::LlmProvider* existing = nullptr;
    for (const auto& row : *current)
      if (row.name == p.name) existing = &row;
    // The id has to survive a replacement because the API key is sealed under it: with a fresh id,
    // a key that is kept could not be opened under its old name.
    plan.row.id = existing ? existing->id : core::Uuid::v4();
    kept.push_back(plan.row.id);
    plan.row.name = p.name;
    plan.row.kind = p.kind;
    plan.row.base_url = p.base_url;
    // Starts from the stored key, which is what an item without api_key keeps. The branch below
    // changes it only when the body has that member.
    plan.row.api_key_id = existing ? existing->api_key_id : std::nullopt;
    // Three cases: absent keeps the stored key, an empty string clears it, and other text is
    // sealed as the new key. With a stored key K, "" moves K to drop_key and leaves the row
    // without one.
    if (p.api_key) {
      changed_keys.push_back(json::value(p.name));
      if (p.api_key->empty()) {
        // Copied before the reset on the next line; afterwards the id of the value to delete would
        // be lost.
        plan.drop_key = plan.row.api_key_id;
        plan.row.api_key_id.reset();
      } else {
        // Reached only for a non-empty key, so a list that keeps or clears its keys can be saved
        // even when the server has no sealing keys loaded.
        if (!auth.state->keys) {
          wipe(*p.api_key);
          return std::unexpected(
              convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
        }
        // The value is sealed under "llm_provider/" and the row's id. prepare_call builds the same
        // name to open it, so the two must change together, and values sealed before would need
        // sealing again.
        auto sealed = td::secrets::seal_tenant_value(
            *tx, *auth.state->keys, tenant, "llm_provider/" + plan.row.id.to_string(),
            std::span(reinterpret_cast<const std::uint8_t*>(p.api_key->data()), p.api_key->size()));
        // Done before the result is looked at, so the clear text goes on failure as well as on
        // success.
        wipe(*p.api_key);
        if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
        plan.row.api_key_id = *sealed;
      }
    }
    plan.row.models = models_to_stored_json(p.models);
    // An omitted enabled means true, not the stored value: a disabled provider stays disabled only
    // if the request says so.
    plan.row.enabled = p.enabled.value_or(true);
    planned.push_back(std::move(plan));
  }

  // The kept ids include those of new providers, which match no stored row yet. With an empty
  // items list there is no id to keep.
  auto gone = db(store::delete_other_llm_providers(*tx, tenant, kept));
  if (!gone) return std::unexpected(std::move(gone.error()));
  // The ids returned here are the sealed keys of the removed rows. They are deleted in the same
  // transaction, so a removed provider leaves no key behind.
  for (const auto& key : *gone)
    if (auto dropped = db(store::delete_sealed_value(*tx, tenant, key)); !dropped)
      return std::unexpected(std::move(dropped.error()));
  std::vector<LlmProvider> saved;
  json::array names;
  for (const auto& plan : planned) {
    // Writes the row without its key before the sealed value is deleted below, so the row never
    // names a value that is gone.
    if (auto written = db(store::upsert_llm_provider(*tx, tenant, plan.row)); !written)
      return std::unexpected(std::move(written.error()));
    if (plan.drop_key)
      if (auto dropped = db(store::delete_sealed_value(*tx, tenant, *plan.drop_key)); !dropped)
        return std::unexpected(std::move(dropped.error()));
    // Builds the answer from the row as written rather than from the body, so it shows whether a
    // key is set and can't repeat the key.
    saved.push_back(llm_provider_from_row(plan.row));
    names.push_back(json::value(plan.row.name));
  }

  json::object details;
  details["providers"] = std::move(names);
  details["api_keys_changed"] = std::move(changed_keys);
  auto event = auth::build_audit_event(auth, "assistant.providers_replace", "llm_provider",
                                       core::Uuid(), std::move(details));
  // The event concerns the whole list and not one provider, so "*" replaces the id made from the
  // empty Uuid.
  event.object_id = "*";
  // Appended before the commit, so the change and its audit event are stored together or not at
  // all.
  if (auto appended = db(store::append_audit_event(*tx, tenant, event)); !appended)
    return std::unexpected(std::move(appended.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return list_answer(saved);
}

// The keys of the body wiped however the save ends.
HandlerAnswer replace_assistant_providers(TenantAuth& auth, const http::Headers& headers,
                                          ProvidersIn& body) {
  auto answer = save_assistant_providers(auth, headers, body);
  // Covers the early returns of the save, such as a refused base URL or a tag that doesn't match,
  // where the keys were never reached. Keys already sealed were wiped there, and are passed to
  // wipe again.
  for (auto& p : body.items) wipe(p.api_key);
  return answer;
}

// ---- models

HandlerAnswer list_assistant_models(TenantAuth& auth) {
  // Lists the models of enabled providers as flat entries. The specification tree is read in the
  // same transaction, because the default model is a setting and not a column of a provider.
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto tree = common::load_head_spec_tree(*tx, auth.tenant_id());
  if (!tree) return std::unexpected(convert_db_error_to_api_error(tree.error()));
  auto rows = provider_rows(*tx, auth);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Models answer;
  for (const auto& row : *rows) {
    if (!row.enabled) continue;
    auto models = read_stored_models(row.models);
    // One provider with unreadable models is left out, and the others are still listed.
    if (!models) continue;
    for (auto& m : *models)
      answer.items.push_back({row.name + "/" + m.id, row.name, std::move(m.display_name),
                              m.context_window, m.max_output_tokens, std::move(m.thinking),
                              m.images});
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // Passed on as the settings have it; nothing here checks that the default is among the listed
  // models.
  answer.default_model = read_assistant_settings(*tree).default_model;
  return http::json_response(200, core::to_json_text(models_json(answer)));
}

// ---- the stream

struct PreparedCall {
  // The client and the call belong together: the client is made for the host, port and addresses
  // that were checked for this call's base URL.
  core::HttpClient client;
  llm::ProviderCall call;
};

// Used alike for a reference without a slash, a missing or disabled provider and a model the
// provider doesn't list, so the caller gets the same error in each case.
ApiError unknown_model(std::string_view reference) {
  return make_validation_error_with_detail(
      "assistant.unknown_model",
      fmt::format("model {} is not offered by an enabled provider", reference), {});
}

// Turns the request body into everything the stream needs. Failures found here become ordinary
// error answers, because no event has been sent yet.
td::Result<PreparedCall, ApiError> prepare_call(TenantAuth& auth, const json::value& body) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::string reference;
  // The model may be a string or an object with a string id. For other shapes, or a body that is
  // no object, the reference stays empty and is refused below for lack of a slash.
  if (const auto* model = body.is_object() ? body.as_object().if_contains("model") : nullptr) {
    if (model->is_string())
      reference = model->get_string();
    else if (const auto* id = model->is_object() ? model->as_object().if_contains("id") : nullptr;
             id && id->is_string())
      reference = id->get_string();
  }
  // The first slash divides, since a provider name can't contain one but a model id can: "a/b/c"
  // means model "b/c" of provider "a".
  const auto slash = reference.find('/');
  if (slash == std::string::npos) return std::unexpected(unknown_model(reference));
  const std::string provider_name = reference.substr(0, slash);
  const std::string model_id = reference.substr(slash + 1);

  // Read before the provider is looked up, so malformed messages give 400 even if the model turns
  // out to be unknown. A reference without a slash has already given 422 by then.
  auto request = llm::read_proxy_request(body);
  if (!request)
    return std::unexpected(make_api_error_with_detail(400, "assistant.request", request.error()));
  auto row = db(store::select_llm_provider_by_name(*tx, auth.tenant_id(), provider_name));
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result reports a store error, the inner optional a name without a row; the first
  // test in this condition guards the access in the second.
  if (!*row || !(*row)->enabled) return std::unexpected(unknown_model(reference));
  const store::LlmProvider& provider = **row;
  // Unreadable stored models count as an empty list and so end as an unknown model.
  auto models = read_stored_models(provider.models).value_or(std::vector<ModelApi>{});
  // Points into the local list above, so the fields needed later are copied into the call before
  // this function returns.
  const ModelApi* model = nullptr;
  for (const auto& m : models)
    if (m.id == model_id) {
      model = &m;
      break;
    }
  if (model == nullptr) return std::unexpected(unknown_model(reference));

  llm::ProviderCall call;
  // A provider without a key is allowed: the call then goes on with api_key unset.
  if (provider.api_key_id) {
    if (!auth.state->keys)
      return std::unexpected(
          convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
    auto opened = td::secrets::open_tenant_value(*tx, *auth.state->keys, auth.tenant_id(),
                                                 *provider.api_key_id,
                                                 "llm_provider/" + provider.id.to_string());
    if (!opened) return std::unexpected(convert_secrets_error_to_api_error(opened.error()));
    call.target.api_key = std::string(opened->begin(), opened->end());
  }
  auto tree = common::load_head_spec_tree(*tx, auth.tenant_id());
  if (!tree) return std::unexpected(convert_db_error_to_api_error(tree.error()));
  // Ends the transaction before the host is resolved, so a slow name lookup doesn't hold it open.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));

  call.tenant_instructions = read_assistant_settings(*tree).prompt_addendum;
  call.anthropic = provider.kind == ProviderKind::anthropic;
  // A model stored without a protocol is treated as "auto".
  call.model_protocol = model->protocol ? std::string(core::enum_text(*model->protocol)) : "auto";
  call.target.id = model->id;
  call.target.max_output_tokens = model->max_output_tokens;
  call.target.thinking = model->thinking;
  call.target.images = model->images;
  call.request = std::move(*request);

  // The URL passed this check when it was saved, but the host's addresses or the deny list may
  // have changed since. The failure is therefore reported as 502, about the provider, and not as a
  // fault in the request.
  auto checked = check_provider_base_url(provider.base_url, auth.state->config.egress.deny);
  if (!checked)
    return std::unexpected(make_api_error_with_detail(502, "assistant.egress", checked.error()));
  // The call goes to the URL as it was checked, not to the text as stored.
  call.target.base_url = checked->url;
  // Gets the addresses that were just checked; resolving the name afresh for the connection could
  // lead to one that was not.
  auto client = pinned_http_client(checked->host, checked->port, checked->addresses,
                                   std::chrono::milliseconds(0));
  if (!client) return std::unexpected(make_internal_error(client.error()));
  return PreparedCall{std::move(*client), std::move(call)};
}

// ---- descriptions

void provider_schemas(openapi::NamedSchemas& out) {
  using openapi::ArraySchema;
  using openapi::ObjectSchema;
  using openapi::schema_ref;
  using openapi::Type;
  using openapi::typed;
  using openapi::or_null;
  using openapi::ref_or_null;
  ObjectSchema provider;
  provider.description = "An LLM provider of the tenant; API keys are write-only.";
  provider.properties.set("name", typed(Type::string));
  provider.properties.set("kind", schema_ref("ProviderKind"));
  provider.properties.set("base_url", typed(Type::string));
  provider.properties.set("api_key_set", typed(Type::boolean));
  provider.properties.set("models", ArraySchema{schema_ref("ModelApi"), std::nullopt});
  provider.properties.set("enabled", typed(Type::boolean));
  // Every member is required in an answer, whereas the write schema leaves api_key, api_key_set
  // and enabled optional.
  provider.required = {"name", "kind", "base_url", "api_key_set", "models", "enabled"};
  out.emplace_back("LlmProvider", std::move(provider));
  out.emplace_back(
      "Items_LlmProvider",
      openapi::items_of("LlmProvider", "An unpaginated list (bounded by configuration)."));
  out.push_back(openapi::named_enum_schema<ProviderKind>());

  ObjectSchema model;
  model.description = "A model as the API shows it (`LlmProvider.models[]`).";
  // The same schema describes models in requests, where only the id is required and unknown
  // members are not part of the contract.
  model.closed = true;
  model.properties.set("id", typed(Type::string));
  // A request may give null for none; answers leave such keys out.
  model.properties.set("display_name", or_null(Type::string));
  model.properties.set("context_window", or_null(Type::integer, "int64"));
  model.properties.set("max_output_tokens", or_null(Type::integer, "int64"));
  model.properties.set("protocol", ref_or_null("ModelProtocol"));
  ObjectSchema thinking = typed(Type::string);
  thinking.types = {Type::string, Type::null};
  thinking.description =
      "Reasoning level (`low`, `medium`, `high`, `xhigh`), `off` to ask the model not to reason, "
      "or\nnull to send no reasoning setting.";
  model.properties.set("thinking", std::move(thinking));
  ObjectSchema images = typed(Type::boolean);
  images.description = "The model takes images (screenshots in tool results).";
  model.properties.set("images", std::move(images));
  model.required = {"id"};
  out.emplace_back("ModelApi", std::move(model));
  out.push_back(openapi::named_enum_schema<ModelProtocol>());
}

void provider_write_schemas(openapi::NamedSchemas& out) {
  using openapi::ArraySchema;
  using openapi::ObjectSchema;
  using openapi::schema_ref;
  using openapi::Type;
  using openapi::typed;
  ObjectSchema in;
  in.properties.set("items", ArraySchema{schema_ref("LlmProviderWrite"), std::nullopt});
  in.required = {"items"};
  in.closed = true;
  out.emplace_back("ProvidersIn", std::move(in));
  ObjectSchema write;
  write.properties.set("name", typed(Type::string));
  write.properties.set("kind", schema_ref("ProviderKind"));
  write.properties.set("base_url", typed(Type::string));
  ObjectSchema key = typed(Type::string);
  key.types = {Type::string, Type::null};
  key.description = "Omitted on replace keeps the stored key.";
  write.properties.set("api_key", std::move(key));
  // Described here so that a provider taken from a listing can be sent back within this closed
  // schema. The save doesn't read it; only api_key changes a key.
  ObjectSchema key_set = typed(Type::boolean);
  key_set.types = {Type::boolean, Type::null};
  write.properties.set("api_key_set", std::move(key_set));
  write.properties.set("models", ArraySchema{schema_ref("ModelApi"), std::nullopt});
  ObjectSchema enabled = typed(Type::boolean);
  enabled.types = {Type::boolean, Type::null};
  write.properties.set("enabled", std::move(enabled));
  write.required = {"name", "kind", "base_url", "models"};
  write.closed = true;
  out.emplace_back("LlmProviderWrite", std::move(write));
  // The write route refers to the answer's schemas too: its 200 response is the saved list, and
  // both directions share ModelApi and ProviderKind.
  provider_schemas(out);
  openapi::add_problem_schemas(out);
}

void model_list_schemas(openapi::NamedSchemas& out) {
  using openapi::ArraySchema;
  using openapi::ObjectSchema;
  using openapi::Type;
  ObjectSchema models;
  ObjectSchema def = openapi::typed(Type::string);
  def.description = "The tenant's default model.";
  models.properties.set("default", std::move(def));
  models.properties.set("items", ArraySchema{openapi::schema_ref(LLM_MODEL_SCHEMA), std::nullopt});
  // The default is left out, so an answer for a tenant without one still fits.
  models.required = {"items"};
  out.emplace_back("Models", std::move(models));
  out.emplace_back(std::string(LLM_MODEL_SCHEMA), build_llm_model_schema());
}

void stream_schemas(openapi::NamedSchemas& out) {
  // The proxy request is described only as an object; its model and messages are examined in
  // prepare_call.
  out.emplace_back("AnyObject", openapi::typed(openapi::Type::object));
  openapi::add_problem_schemas(out);
}

openapi::Response with_etag(openapi::Response response) {
  response.headers["ETag"] = openapi::Header{openapi::typed(openapi::Type::string)};
  return response;
}

// Tenant routes without an action of their own.
auto tenant_step(std::shared_ptr<state::AppState> state) {
  // The closure owns a share of the state, so the state lives as long as the route that holds it.
  return [state = std::move(state)](http::Request& request) {
    return auth::extract_tenant_context_cached(request, state);
  };
}

}  // namespace

// Each step gets its own copy of the state pointer. It must not be moved into an earlier route,
// because the later ones and the chat routes still use it.
http::Router assistant_routes(std::shared_ptr<state::AppState> state) {
  using common::handler_call;
  using openapi::response_ref;
  using openapi::response_with;
  using openapi::schema_ref;
  http::Router router;

  router.route(
      "GET", "/api/v1/assistant/models",
      {.id = "listAssistantModels",
       .responses = {{"200", response_with("Models the caller may select; `default` comes from "
                                           "the `assistant` Settings object.",
                                           "application/json", schema_ref("Models"))}}},
      "assistant", model_list_schemas, tenant_work<>(tenant_step(state), list_assistant_models));

  router.route(
      "GET", "/api/v1/assistant/providers",
      {.id = "listAssistantProviders",
       .responses = {{"200", with_etag(response_with(
                                 "Provider configuration (admins; API keys are write-only).",
                                 "application/json", schema_ref("Items_LlmProvider")))}}},
      "assistant", provider_schemas,
      tenant_work<>(gated_tenant_step(state, Action::tenant_admin), list_assistant_providers));

  // Replaced in the block below by a schema that also admits null; the types are set on the object
  // schema before it is assigned here.
  openapi::Schema if_match = openapi::typed(openapi::Type::string);
  {
    openapi::ObjectSchema s = openapi::typed(openapi::Type::string);
    s.types = {openapi::Type::string, openapi::Type::null};
    if_match = std::move(s);
  }
  // The template arguments name, in order, what the handler takes after the tenant: headers, then
  // the parsed body. The body wrapper goes around the whole step, because wiping the parsed keys
  // alone would leave them in the raw request text.
  router.route("PUT", "/api/v1/assistant/providers",
               {.id = "replaceAssistantProviders",
                .parameters = {{.name = "If-Match",
                                .location = openapi::ParameterLocation::header,
                                .schema = std::move(if_match)}},
                .request_body = openapi::json_body("ProvidersIn"),
                .responses = {{"200", with_etag(response_with(
                                          "Saved; the provider configuration as `GET` returns it.",
                                          "application/json", schema_ref("Items_LlmProvider")))},
                              {"412", response_ref(openapi::precondition_failed_response().first)},
                              {"422", response_ref(openapi::validation_failed_response().first)}}},
               "assistant", provider_write_schemas,
               // The body holds the keys in the clear.
               wiping_request_body(tenant_work<RequestHeaders, JsonBody<ProvidersIn>>(
                   gated_tenant_step(state, Action::tenant_admin), replace_assistant_providers)));

  // The schema calls the stream a plain string; the single events are not described.
  openapi::Response events{.description = "Pi proxy event stream."};
  events.content.set("text/event-stream", openapi::Content{openapi::typed(openapi::Type::string)});
  openapi::RequestBody proxy_body = openapi::json_body("AnyObject");
  proxy_body.description = "Pi proxy request (model, messages, tools, options).";
  router.route(
      "POST", "/api/v1/assistant/llm/stream",
      {.id = "assistantLlmStream",
       .summary = "Pi `streamProxy` endpoint. The server resolves the model, adds the tenant's "
                  "prompt addendum (`assistant` Settings), and relays the provider stream as Pi "
                  "proxy events.",
       .request_body = std::move(proxy_body),
       .responses = {{"200", std::move(events)},
                     {"400", openapi::bare_response(
                                 "`assistant.request`: `messages` (of `context` when the body "
                                 "has one) is neither an array nor null.")},
                     {"422", response_ref(openapi::validation_failed_response().first)},
                     {"502", openapi::problem_response(
                                 "`assistant.egress`: the provider's base URL no longer "
                                 "passes its check or the egress policy; the detail is the "
                                 "check's message.")}}},
      "assistant", stream_schemas,
      handler_call<RawJsonBody>(
          tenant_step(state),
          [](TenantAuth auth, RawJsonBody body) -> asio::awaitable<HandlerAnswer> {
            // The provider's host is resolved and checked after the
            // transaction: an outside wait, off the blocking pool.
            auto prepared = co_await outside(auth, [&] { return prepare_call(auth, body.value); });
            // Past this point the answer is an event stream, so this is the last place where an
            // error can still become a status of its own.
            if (!prepared) co_return std::unexpected(std::move(prepared.error()));
            const auto executor = co_await asio::this_coro::executor;
            http::Response response;
            // Events are of use only as they arrive: no-cache keeps caches from reusing them, and
            // x-accel-buffering tells proxies that honour it not to collect the response first.
            response.headers.set("content-type", "text/event-stream");
            response.headers.set("cache-control", "no-cache");
            response.headers.set("x-accel-buffering", "no");
            // Client and call are moved into the stream, which goes on after this handler has
            // returned and so can't borrow them from its locals.
            response.stream =
                start_llm_stream(executor, auth.state->outside_calls, caller_flow(auth),
                                 std::move(prepared->client), std::move(prepared->call));
            co_return response;
          }));
  add_chat_routes(router, state);
  return router;
}

}  // namespace td::api::mgmt::assistant
