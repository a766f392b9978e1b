#pragma once
// The API descriptions of the access routes: one operation per route and
// the collectors of the component schemas each one refers to.

#include <optional>
#include <string>
#include <string_view>

#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::access {

openapi::Operation list_tokens_operation();
openapi::Operation create_token_operation();
openapi::Operation revoke_token_operation();
openapi::Operation list_platform_tokens_operation();
openapi::Operation create_platform_token_operation();
openapi::Operation revoke_platform_token_operation();
openapi::Operation list_role_bindings_operation();
openapi::Operation create_role_binding_operation();
openapi::Operation delete_role_binding_operation();
openapi::Operation review_role_binding_operation();
openapi::Operation list_service_accounts_operation();
openapi::Operation create_service_account_operation();
openapi::Operation delete_service_account_operation();

void token_list_schemas(openapi::NamedSchemas& out);
void token_create_schemas(openapi::NamedSchemas& out);
void platform_token_create_schemas(openapi::NamedSchemas& out);
void role_binding_list_schemas(openapi::NamedSchemas& out);
void role_binding_create_schemas(openapi::NamedSchemas& out);
void role_binding_review_schemas(openapi::NamedSchemas& out);
void service_account_list_schemas(openapi::NamedSchemas& out);
void service_account_create_schemas(openapi::NamedSchemas& out);
// Pieces the descriptions of the member and team routes share (with
// those of td-api/openapi/helpers.hpp).
openapi::Parameter idempotency_key_parameter();
openapi::Response empty_response(std::string description);

// The kind of a role binding's subject: a string of "user" or "team".
openapi::ObjectSchema subject_kind_schema();
// What an ApiToken refers to, in this order: ActorRef, Role, UserKind.
void add_api_token_references(openapi::NamedSchemas& out);

// Deletes refer to no schema.
void no_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::access
