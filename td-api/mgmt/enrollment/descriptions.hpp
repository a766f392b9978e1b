#pragma once
// The API description of the enrollment routes: each operation and the
// collector of the component schemas it refers to.

#include "td-api/openapi/model.hpp"

namespace td::api::mgmt::enrollment {

openapi::Operation describe_list_enrollment_tokens_operation();
openapi::Operation describe_create_enrollment_token_operation();
openapi::Operation describe_revoke_enrollment_token_operation();
// EnrollmentToken and what it refers to, Items_EnrollmentToken.
void collect_list_enrollment_tokens_schemas(openapi::NamedSchemas& out);
// EnrollmentTokenCreate, EnrollmentTokenCreated, EnrollmentToken and what
// they refer to, Problem and its schemas.
void collect_create_enrollment_token_schemas(openapi::NamedSchemas& out);
void collect_revoke_enrollment_token_schemas(openapi::NamedSchemas& out);

openapi::Operation describe_list_trust_anchors_operation();
openapi::Operation describe_create_trust_anchor_operation();
openapi::Operation describe_delete_trust_anchor_operation();
// Items_TrustAnchor, TrustAnchor, HostMapping.
void collect_list_trust_anchors_schemas(openapi::NamedSchemas& out);
// TrustAnchorCreate, TrustAnchor, HostMapping.
void collect_create_trust_anchor_schemas(openapi::NamedSchemas& out);
void collect_delete_trust_anchor_schemas(openapi::NamedSchemas& out);

}  // namespace td::api::mgmt::enrollment
