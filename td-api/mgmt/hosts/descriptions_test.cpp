// The inventory operations as the API document shows them: ids, summaries,
// parameters and the answers each declares itself (the document adds the
// shared ones, 404 among them, to every tenant route).

#include "td-api/mgmt/hosts/descriptions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/named_schemas.hpp"

namespace td::api::mgmt::hosts {
namespace {

using namespace openapi;

// Walks one table of expectations: each case builds its operation, flattens parameters and answers
// to plain strings, and compares whole vectors. A parameter or answer that is added, dropped or
// reordered therefore fails, not only one that changed its text.
TEST(InventoryDescriptions, OperationsDeclareTheirOwnAnswersOnly) {
  struct Case {
    // A plain function pointer, so a describe function goes into the table by its name and is
    // called only inside the loop.
    Operation (*describe)();
    std::string id;
    std::string summary;
    // One string per parameter, such as "key query required", in the order the operation lists
    // them.
    std::vector<std::string> parameters;                       // name in, required
    // The second text is the description of an answer written in place, or the $ref of a shared
    // one. Both kinds share the field because a reference is recognisable by its "#/components/"
    // start.
    std::vector<std::pair<std::string, std::string>> answers;  // status, text or reference
  };
  // Shared by the host routes that take an id in the path.
  const std::string host_id = "id path required";
  const std::vector<Case> cases = {
      {describe_list_hosts_operation,
       "listHosts",
       "",
       {"selector query optional", "kind query optional", "sort query optional"},
       {{"200", "Hosts visible to the caller."}}},
      {describe_get_host_operation,
       "getHost",
       "",
       {host_id},
       {{"200", "Host with labels by source and its agent instances."},
        {"404", "#/components/responses/NotFound"}}},
      {describe_update_host_operation,
       "updateHost",
       "Set or remove manual labels, change kind, availability or owner.",
       {host_id, "If-Match header optional"},
       {{"200", "Updated."},
        {"404", "#/components/responses/NotFound"},
        {"412", "#/components/responses/PreconditionFailed"},
        {"422", "#/components/responses/ValidationFailed"}}},
      {describe_delete_host_operation,
       "deleteHost",
       "Forget a host and revoke its agent credentials.",
       {host_id},
       {{"204", "Forgotten."}}},
      {describe_set_host_owners_operation,
       "setHostOwners",
       "Set or clear the owner team of every host a selector matches, as an admin's "
       "assignment; audited per host.",
       {},
       {{"200", "The hosts whose owner changed."},
        {"422", "#/components/responses/ValidationFailed"}}},
      {describe_bulk_hosts_operation,
       "bulkHosts",
       "Change the manual labels of many hosts or forget them, each as its own operation "
       "(authorization, audit, effects); a failure for one does not stop the others.",
       {},
       {{"200", "The result per host."}}},
      {describe_list_label_keys_operation,
       "listLabelKeys",
       "",
       {},
       {{"200", "Label keys with host counts."}}},
      {describe_list_label_values_operation,
       "listLabelValues",
       "",
       {"key query required", "selector query optional"},
       {{"200", "Values with host counts."}}},
      {describe_list_network_zones_operation,
       "listNetworkZones",
       "",
       {},
       {{"200", "CIDR to zone mapping."}}},
      {describe_create_network_zone_operation,
       "createNetworkZone",
       "",
       {"Idempotency-Key header optional"},
       {{"201", "Created."},
        {"409", "`network_zone.exists`: a network zone with this CIDR exists."},
        {"422", "#/components/responses/ValidationFailed"}}},
      {describe_delete_network_zone_operation,
       "deleteNetworkZone",
       "",
       {"id path required"},
       {{"204", "Deleted."}}},
      {describe_list_placements_operation,
       "listPlacements",
       "",
       {},
       {{"200",
         "Placements at the latest revision with their current picks (spec-format.md "
         "§3.8)."}}},
  };
  for (const auto& c : cases) {
    // Adds the operation id to each failure message, since all the cases run through the same
    // expectations.
    SCOPED_TRACE(c.id);
    const Operation op = c.describe();
    // An absent id, summary or description reads as an empty text here, so a case with "" accepts
    // a missing summary as well as an empty one.
    EXPECT_EQ(op.id.value_or(""), c.id);
    EXPECT_EQ(op.summary.value_or(""), c.summary);
    // No inventory operation carries a description; its text belongs in the summary.
    EXPECT_EQ(op.description.value_or(""), "");
    std::vector<std::string> parameters;
    for (const auto& parameter : op.parameters) {
      // The parameter is checked through its JSON form, so the expectation covers what a reader of
      // the document gets and not the C++ members behind it.
      const auto written = to_json(parameter).as_object();
      // "required" may be missing from the JSON. A missing member and an explicit false both count
      // as optional.
      const auto* required = written.if_contains("required");
      parameters.push_back(std::string(written.at("name").as_string()) + " " +
                           std::string(written.at("in").as_string()) +
                           (required && required->as_bool() ? " required" : " optional"));
    }
    EXPECT_EQ(parameters, c.parameters);
    std::vector<std::pair<std::string, std::string>> answers;
    for (const auto& [status, answer] : op.responses) {
      // An answer held as a Response gives its description. Otherwise it is written as JSON and
      // must have "$ref"; at() throws if it does not, which fails the test.
      if (const auto* inline_answer = std::get_if<Response>(&answer))
        answers.emplace_back(status, inline_answer->description);
      else
        answers.emplace_back(status, std::string(to_json(answer).at("$ref").as_string()));
    }
    EXPECT_EQ(answers, c.answers);
  }
}

// Collects the schemas of the create route alone and compares parts of NetworkZoneWrite with their
// exact JSON text, so the order of the members counts too.
TEST(InventoryDescriptions, AZoneWriteIdIsReadOnlyAndMayBeLeftOut) {
  NamedSchemas schemas;
  collect_create_network_zone_schemas(schemas);
  const Schema* write = testing::named_schema(schemas, "NetworkZoneWrite");
  // ASSERT stops the test here, because the next step dereferences the pointer.
  ASSERT_NE(write, nullptr);
  const boost::json::value document = to_json(*write);
  const auto& object = document.as_object();
  // The type list with "null" lets a client send a null id, and readOnly marks the value as the
  // server's to choose.
  EXPECT_EQ(td::core::to_json_text(object.at("properties").at("id")),
            R"({"type":["string","null"],"format":"uuid","readOnly":true})");
  // "id" is absent from the required names, so a body with only cidr and labels fits the schema.
  EXPECT_EQ(td::core::to_json_text(object.at("required")), R"(["cidr","labels"])");
}

}  // namespace
}  // namespace td::api::mgmt::hosts
