#pragma once
// The API descriptions of the member and team routes: one operation per
// route and the collectors of the component schemas each one refers to.

#include <string_view>

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::access {

inline constexpr std::string_view USERS_TAG = "users-teams";

openapi::Operation list_users_operation();
openapi::Operation add_local_member_operation();
openapi::Operation get_user_operation();
openapi::Operation update_membership_operation();
openapi::Operation list_teams_operation();
openapi::Operation create_team_operation();
openapi::Operation get_team_operation();
openapi::Operation update_team_operation();
openapi::Operation delete_team_operation();
openapi::Operation add_team_member_operation();
openapi::Operation remove_team_member_operation();

void user_list_schemas(openapi::NamedSchemas& out);
void add_member_schemas(openapi::NamedSchemas& out);
void user_schemas(openapi::NamedSchemas& out);
void membership_update_schemas(openapi::NamedSchemas& out);
void team_list_schemas(openapi::NamedSchemas& out);
void team_create_schemas(openapi::NamedSchemas& out);
void team_schemas(openapi::NamedSchemas& out);
void team_update_schemas(openapi::NamedSchemas& out);
// The team delete and the member changes refer to no schema.
void no_user_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::access
