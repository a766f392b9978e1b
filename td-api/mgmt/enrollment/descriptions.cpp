/*
 * Builds the API description of the enrollment token and trust anchor routes. For each route a
 * describe function returns the operation, which names its schemas by reference, and a collect
 * function adds the schemas behind those names to the caller's collection. The two are joined only
 * by the name strings, so a schema renamed or newly referred to in one has to change in the other
 * as well. The functions share no state and can be called in any order.
 */
#include "td-api/mgmt/enrollment/descriptions.hpp"

#include <string>
#include <utility>

#include "td-api/mgmt/spec/spec_schema.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/enum_schema.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/api/enrollment_tokens.hpp"
#include "td-core/api/trust_anchors.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-core/types/host.hpp"

namespace td::api::mgmt::enrollment {

namespace {

using namespace openapi;

// Shared by both list schemas. It fits the list operations below, which describe no paging
// parameters.
constexpr const char* ITEMS_TEXT = "An unpaginated list (bounded by configuration).";


// The token as listed, and the first part of the answer to a creation. It has fifteen properties,
// set in the order in which the JSON answer carries them. Twelve are required; the other three,
// `owner`, `max_uses` and `expires_at`, are the ones that may be null.
ObjectSchema enrollment_token_schema() {
  ObjectSchema s;
  s.properties.set("name", typed(Type::string));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("labels", schema_ref("Labels"));
  s.properties.set("host_kind", schema_ref("HostKind"));
  s.properties.set("host_availability", schema_ref("HostAvailability"));
  s.properties.set("owner", or_null(Type::string, std::nullopt,
                                    "Team slug: the owner of the hosts it enrolls, unless an admin "
                                    "or the inventory set one."));
  // Every stored token: besides the modes tokens are created with, the
  // pairing codes that createExplorePairing issues.
  ObjectSchema mode = typed(Type::string);
  // The values come from the enum's own texts, so a mode added to EnrollmentMode appears here
  // without an edit. The pairing mode is no value that a creation can ask for, so it is appended
  // by hand.
  for (const auto text : core::EnumText<EnrollmentMode>::texts) mode.enumeration.emplace_back(text);
  mode.enumeration.emplace_back("pair");
  mode.description =
      "`class`: Telegraf only; the token is the shared credential of every instance of the "
      "class.\n`pair`: a pairing code of `createExplorePairing`, with which a user's own "
      "computer enrolls as their personal exploration runner.";
  s.properties.set("mode", std::move(mode));
  s.properties.set("requires_approval", typed(Type::boolean));
  s.properties.set("max_uses", or_null(Type::integer, "int32"));
  s.properties.set("expires_at", or_null(Type::string, "date-time"));
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("prefix", typed(Type::string));
  s.properties.set("uses", typed(Type::integer, "int32"));
  s.properties.set("revoked", typed(Type::boolean));
  s.properties.set("created_at", typed(Type::string, "date-time"));
  // A property missing from this list is described as one that may be left out, so a new field
  // that is in every answer belongs here too.
  s.required = {"name",    "agent_kind",        "labels", "host_kind", "host_availability",
                "mode",    "requires_approval", "id",     "prefix",    "uses",
                "revoked", "created_at"};
  return s;
}

// The body of a creation. Only the name and the agent kind must be given; the handler fills in the
// rest, such as mode `enroll` when `mode` is null or left out.
ObjectSchema enrollment_token_create_schema() {
  ObjectSchema s;
  // A closed object takes no other properties: a body that sets `uses`, which only the server
  // counts, is refused with 400.
  s.closed = true;
  s.properties.set("name", typed(Type::string));
  s.properties.set("agent_kind", schema_ref("AgentKind"));
  s.properties.set("labels", ref_or_null("Labels"));
  s.properties.set("host_kind", ref_or_null("HostKind"));
  s.properties.set("host_availability", ref_or_null("HostAvailability"));
  s.properties.set("owner", or_null(Type::string, std::nullopt,
                                    "Team slug: the owner of the hosts the token enrolls, unless "
                                    "an admin\nor the inventory set one."));
  // Refers to the enum itself and not to the longer list in EnrollmentToken, so `pair` is not
  // offered to callers here.
  s.properties.set(
      "mode", ref_or_null("EnrollmentMode",
                          "`class`: Telegraf only; the token is the shared credential of every "
                          "instance of the class.\n`connector`: Vector only; enrolls a Kubernetes "
                          "connector, whose pods\nthen get the token's labels, owner, host kind "
                          "and approval (docs/connector.md §3)."));
  // Unlike the other optional fields this one is not nullable: it may be left out, but null is not
  // described as a value.
  s.properties.set("requires_approval", typed(Type::boolean));
  s.properties.set("max_uses", or_null(Type::integer, "int32"));
  s.properties.set("expires_at", or_null(Type::string, "date-time"));
  s.required = {"name", "agent_kind"};
  return s;
}

// The listed token joined with two more fields, so that a field added to EnrollmentToken shows up
// here by itself. Under allOf each part is checked against the whole object, so neither part may
// forbid unknown properties: it would refuse the fields of the other.
AllOfSchema enrollment_token_created_schema() {
  ObjectSchema secret;
  secret.properties.set("token", with_text(typed(Type::string), "Shown once."));
  secret.properties.set(
      "agent_url", with_text(typed(Type::string),
                             "The agent listener (`server.agent_url`) the install commands point "
                             "at."));
  secret.required = {"token", "agent_url"};
  return AllOfSchema{{schema_ref("EnrollmentToken"), std::move(secret)},
                     "A new enrollment token with its secret, shown once."};
}

// EnrollmentToken and the five schemas it refers to.
void add_enrollment_token_schemas(NamedSchemas& out) {
  // The names written out here must equal those given to schema_ref letter for letter. Those of
  // the enums come from named_enum_schema.
  out.emplace_back("EnrollmentToken", enrollment_token_schema());
  out.push_back(named_enum_schema<core::AgentKind>());
  out.emplace_back("Labels", spec::describe_labels_schema());
  out.push_back(named_enum_schema<core::HostKind>());
  out.push_back(named_enum_schema<core::HostAvailability>());
  // It is EnrollmentTokenCreate that refers to this schema; EnrollmentToken spells out its mode
  // values in place.
  out.push_back(named_enum_schema<EnrollmentMode>());
}

// The anchor as stored, with `subject` and `not_after` added. These two are neither required nor
// nullable, so they are described as left out, not null, when there is no value for them.
ObjectSchema trust_anchor_schema() {
  ObjectSchema s;
  s.properties.set("name", typed(Type::string));
  s.properties.set("ca_pem", typed(Type::string));
  s.properties.set("crl_url", or_null(Type::string));
  s.properties.set("host_mapping", schema_ref("HostMapping"));
  s.properties.set("id", typed(Type::string, "uuid"));
  s.properties.set("subject",
                   with_text(typed(Type::string), "From the CA certificate, when it parses."));
  s.properties.set("not_after", typed(Type::string, "date-time"));
  s.required = {"name", "ca_pem", "host_mapping", "id"};
  return s;
}

// The body of a creation: closed, and without the fields the server supplies (`id`, `subject`,
// `not_after`). `host_mapping` is optional here although the stored anchor always shows one.
ObjectSchema trust_anchor_create_schema() {
  ObjectSchema s;
  s.closed = true;
  s.properties.set("name", typed(Type::string));
  s.properties.set("ca_pem", typed(Type::string));
  s.properties.set("crl_url", or_null(Type::string));
  s.properties.set("host_mapping", ref_or_null("HostMapping"));
  s.required = {"name", "ca_pem"};
  return s;
}

}  // namespace

// ------------------------------------------------------- enrollment tokens

Operation describe_list_enrollment_tokens_operation() {
  return {.id = "listEnrollmentTokens",
          .responses = {
              {"200", response_with("Enrollment tokens (values are never returned after creation).",
                                    "application/json", schema_ref("Items_EnrollmentToken"))}}};
}

// The codes listed under 422 are those that create_enrollment_token answers with. They are plain
// text here, so a check added or renamed there needs its line changed by hand. Bodies that do not
// read at all get 400, which is not listed here.
Operation describe_create_enrollment_token_operation() {
  return {
      .id = "createEnrollmentToken",
      .request_body = json_body("EnrollmentTokenCreate"),
      .responses = {
          {"201", response_with("Created; `token` is returned once.", "application/json",
                                schema_ref("EnrollmentTokenCreated"))},
          {"422", response_with(
                      "Invalid fields; `labels` may not set built-in labels (spec-format.md "
                      "§2).\n"
                      "`enrollment_token.invalid_name`: `name` is not 1 to 255 characters;\n"
                      "`enrollment_token.connector_mode`: mode `connector` is for Vector only;\n"
                      "`enrollment_token.class_mode`: mode `class` is for Telegraf only;\n"
                      "`label.invalid`: `labels` do not read as labels or set built-in labels "
                      "(spec-format.md §2);\n"
                      "`enrollment_token.invalid_max_uses`: `max_uses` is below 1;\n"
                      "`enrollment_token.expired`: `expires_at` is in the past;\n"
                      "`enrollment_token.unknown_team`: `owner` names no team of the caller.",
                      "application/problem+json", schema_ref("Problem"))}}};
}

// The 404 is a reference to a shared response: of the pair that not_found_response returns, only
// the name is used.
Operation describe_revoke_enrollment_token_operation() {
  return {.id = "revokeEnrollmentToken",
          .parameters = {id_parameter()},
          .responses = {{"204", bare_response("Revoked. Already enrolled agents are unaffected.")},
                        {"404", response_ref(not_found_response().first)}}};
}

// Items_EnrollmentToken refers to EnrollmentToken, so the token's own schemas are added along with
// the list.
void collect_list_enrollment_tokens_schemas(NamedSchemas& out) {
  add_enrollment_token_schemas(out);
  out.emplace_back("Items_EnrollmentToken", items_of("EnrollmentToken", ITEMS_TEXT));
}

// Adds the token schemas again, though the list route adds them too, so that each route's
// collector is complete by itself. The Problem schemas are here for the 422 answer.
void collect_create_enrollment_token_schemas(NamedSchemas& out) {
  out.emplace_back("EnrollmentTokenCreate", enrollment_token_create_schema());
  out.emplace_back("EnrollmentTokenCreated", enrollment_token_created_schema());
  add_enrollment_token_schemas(out);
  add_problem_schemas(out);
}

// Nothing to add: 204 has no body and the 404 names a shared response. The function exists because
// each CollectionRoute carries a collector.
void collect_revoke_enrollment_token_schemas(NamedSchemas&) {}

// ----------------------------------------------------------- trust anchors

Operation describe_list_trust_anchors_operation() {
  return {.id = "listTrustAnchors",
          .responses = {{"200", response_with("CAs accepted for agent mTLS.", "application/json",
                                              schema_ref("Items_TrustAnchor"))}}};
}

// Describes an Idempotency-Key header, which createEnrollmentToken does not: a replayed answer
// there would need the token's text to be kept.
Operation describe_create_trust_anchor_operation() {
  return {.id = "createTrustAnchor",
          .parameters = {{.name = "Idempotency-Key",
                          .location = ParameterLocation::header,
                          .required = false,
                          .description =
                              "Kept 24 h per principal and tenant (see the API conventions).",
                          .schema = or_null(Type::string)}},
          .request_body = json_body("TrustAnchorCreate"),
          .responses = {
              {"201", response_with("Created.", "application/json", schema_ref("TrustAnchor"))},
              {"409", problem_response("Conflict (state, base hash, digest).\n"
                                       "`trust_anchor.exists`: a trust anchor of this name "
                                       "exists.")},
              {"422", problem_response("Validation errors.\n"
                                       "`trust_anchor.invalid_name`: `name` is not 1 to 255 "
                                       "characters;\n"
                                       "`trust_anchor.invalid_ca`: the CA does not read as a CA "
                                       "certificate.")}}};
}

// Deletion can be refused with 409 while a connector identity names the anchor, a case that
// revoking an enrollment token does not have.
Operation describe_delete_trust_anchor_operation() {
  return {.id = "deleteTrustAnchor",
          .parameters = {id_parameter()},
          .responses = {{"204", bare_response("Deleted. Agents identified by it lose their "
                                              "certificate binding and drop to assurance `low`.")},
                        {"404", response_ref(not_found_response().first)},
                        {"409", problem_response("`conflict.referenced`: a connector identity "
                                                 "still names the anchor.")}}};
}

// Items_TrustAnchor refers to TrustAnchor, which refers to HostMapping, so all three are needed.
void collect_list_trust_anchors_schemas(NamedSchemas& out) {
  out.emplace_back("Items_TrustAnchor", items_of("TrustAnchor", ITEMS_TEXT));
  out.emplace_back("TrustAnchor", trust_anchor_schema());
  out.push_back(named_enum_schema<HostMapping>());
}

// HostMapping is referred to by both the request and the answer, but added once.
void collect_create_trust_anchor_schemas(NamedSchemas& out) {
  out.emplace_back("TrustAnchorCreate", trust_anchor_create_schema());
  out.emplace_back("TrustAnchor", trust_anchor_schema());
  out.push_back(named_enum_schema<HostMapping>());
}

void collect_delete_trust_anchor_schemas(NamedSchemas&) {}

}  // namespace td::api::mgmt::enrollment
