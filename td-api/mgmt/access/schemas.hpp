#pragma once
// The API descriptions of the access routes: one operation per route and
// the collectors of the component schemas each one refers to.

#include <optional>
#include <string>
#include <string_view>

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::access {

openapi::Operation list_tokens_operation();
openapi::Operation create_token_operation();
openapi::Operation revoke_token_operation();
openapi::Operation list_role_bindings_operation();
openapi::Operation create_role_binding_operation();
openapi::Operation delete_role_binding_operation();
openapi::Operation review_role_binding_operation();
openapi::Operation list_service_accounts_operation();
openapi::Operation create_service_account_operation();
openapi::Operation delete_service_account_operation();

void token_list_schemas(openapi::NamedSchemas& out);
void token_create_schemas(openapi::NamedSchemas& out);
void role_binding_list_schemas(openapi::NamedSchemas& out);
void role_binding_create_schemas(openapi::NamedSchemas& out);
void role_binding_review_schemas(openapi::NamedSchemas& out);
void service_account_list_schemas(openapi::NamedSchemas& out);
void service_account_create_schemas(openapi::NamedSchemas& out);
// Pieces the descriptions of the member and team routes share.
// A value's type first, null second.
openapi::ObjectSchema or_null(openapi::Type type, std::optional<std::string> format = {},
                              std::optional<std::string> text = {});
// The path parameter `id`, a UUID.
openapi::Parameter id_parameter();
openapi::Parameter idempotency_key_parameter();
// A required JSON body of the component.
openapi::RequestBody json_body(std::string_view component);
openapi::Response empty_response(std::string description);

// Deletes refer to no schema.
void no_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::access
