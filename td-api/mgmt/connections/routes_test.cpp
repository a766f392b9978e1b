// The connection routes' table and their API description.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/connections/descriptions.hpp"
#include "td-api/mgmt/connections/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "testing/openapi_references.hpp"

namespace td::api::mgmt::connections {
namespace {

// The references that neither the route's schemas nor the shared response
// components resolve.
std::vector<std::string> own_unresolved_references(const openapi::Document& document) {
  std::vector<std::string> out;
  for (auto& ref : td::testing::unresolved_references(document)) {
    // The flag gathers over the shared responses, so one match is enough to excuse a reference.
    // Whole strings are compared, prefix included, so a schema reference that merely ends in the
    // same name as a shared response still counts as unresolved.
    bool shared = false;
    for (const auto& [name, response] : openapi::shared_responses())
      shared = shared || ref == std::string(openapi::RESPONSE_REF_PREFIX) + name;
    if (!shared) out.push_back(std::move(ref));
  }
  return out;
}

// Holds one route and the schemas that route brings. Checked against the full document instead, a
// schema missing from this route could go unnoticed because another route supplies it.
openapi::Document route_document(const http::RouteInfo& route) {
  openapi::Document document;
  document.add_operation(route.path, route.method, route.operation);
  document.add_schemas(route.schemas);
  return document;
}

// Comparing serialized text makes the order of members part of the expectation, so reordering a
// described field fails the tests even when the schema means the same.
std::string json_of(const openapi::Schema& schema) {
  return core::to_json_text(openapi::to_json(schema));
}

// Gives each test a fresh router and the document built from it. Tests reach an operation by its
// id and a component schema by its name, which keeps most of them independent of the order of
// registration.
class ConnectionRouteDescriptions : public ::testing::Test {
 protected:
  // Searches the routes in order and returns a reference to the operation held there. An unknown
  // id throws, since a reference cannot stand for "none"; GoogleTest reports the exception as a
  // failure of the test that asked.
  const openapi::Operation& operation(std::string_view id) const {
    for (const auto& route : router_.routes())
      if (route.operation.id == id) return route.operation;
    throw std::runtime_error("no operation " + std::string(id));
  }

  std::string schema(std::string_view name) const {
    const auto* found = document_.schemas.find(name);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A missing schema is recorded as a failure and yields an empty string, so
    // the test goes on without dereferencing null.
    EXPECT_NE(found, nullptr) << name;
    return found ? json_of(*found) : std::string();
  }

  // Null state is enough because these tests read the table and send no request through it. This
  // member must stay declared before `document_`, whose initializer reads it: members are
  // initialized in the order of their declaration.
  http::Router router_ = register_connection_routes(nullptr);
  openapi::Document document_ = openapi::build_openapi_document(router_.routes());
};

TEST_F(ConnectionRouteDescriptions, RoutesAndWhatEachBrings) {
  // A table that fails its own check ends the test here, before its routes are compared one by
  // one.
  ASSERT_TRUE(router_.check());
  std::vector<std::string> routes;
  for (const auto& route : router_.routes()) {
    // A route without an operation id would end in a bare space here and so fail the comparison
    // with the full list below.
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    // The expected tag follows from the path: `/api/v1/targets/{name}/push` gives "targets", the
    // other paths give "connections". A route registered under the wrong one of the two tags fails
    // with its path in the message.
    const std::string tag = route.path.starts_with("/api/v1/targets/") ? "targets" : "connections";
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{tag}) << route.path;
    EXPECT_EQ(own_unresolved_references(route_document(route)), std::vector<std::string>{})
        << route.path;
  }
  // The list is compared whole and in order of registration, so a route that is added, removed or
  // moved has to be changed here too.
  EXPECT_EQ(routes, (std::vector<std::string>{
                        "GET /api/v1/connections listConnections",
                        "POST /api/v1/connections createConnection",
                        "GET /api/v1/connections/{id} getConnection",
                        "PATCH /api/v1/connections/{id} updateConnection",
                        "DELETE /api/v1/connections/{id} deleteConnection",
                        "POST /api/v1/connections/{id}/push pushInventory",
                        "GET /api/v1/connections/{id}/runs listConnectionRuns",
                        "POST /api/v1/connections/{id}/run runConnection",
                        "POST /api/v1/connections/{id}/runs/{run}/apply applyConnectionRun",
                        "POST /api/v1/connections/{id}/runs/{run}/discard discardConnectionRun",
                        "GET /api/v1/connections/{id}/records listInventoryRecords",
                        "POST /api/v1/targets/{name}/push pushTargets",
                    }));
}

TEST_F(ConnectionRouteDescriptions, Operations) {
  for (const char* id : {"getConnection", "listConnectionRuns", "listInventoryRecords"}) {
    // The path parameter is expected first. `at` throws when an operation has no parameters, which
    // fails the test instead of reading past the end.
    const auto& param = operation(id).parameters.at(0);
    EXPECT_EQ(param.name, "id") << id;
    EXPECT_EQ(param.location, openapi::ParameterLocation::path) << id;
    EXPECT_TRUE(param.required) << id;
    EXPECT_EQ(param.description, "Connection uuid or name.") << id;
  }
  // The runs page documents its query in the answer's description only.
  EXPECT_EQ(operation("listConnectionRuns").parameters.size(), 1u);
  // The adjacent raw strings are joined into one text by the compiler, so a break between them is
  // not part of the expected JSON. The page's default, its maximum and how long runs are kept
  // appear in this description as prose, so changing that wording means changing this text.
  EXPECT_EQ(
      core::to_json_text(openapi::to_json(operation("listConnectionRuns").responses.at("200"))),
      R"({"description":"Runs, newest first (`limit` default 50, at most 200); kept 90 )"
      R"(days, held runs until decided.","content":{"application/json":{"schema":)"
      R"({"$ref":"#/components/schemas/ConnectionRunPage"}}}})");

  const auto& records = operation("listInventoryRecords");
  EXPECT_EQ(records.summary,
            "The coverage of an inventory: its records and whether their hosts report.");
  // Index 1, because the path parameter `id` comes first.
  const auto& missing = records.parameters.at(1);
  EXPECT_EQ(missing.name, "missing");
  EXPECT_EQ(missing.location, openapi::ParameterLocation::query);
  EXPECT_FALSE(missing.required);
  // The line break inside the description is kept in the document as it stands, so rewrapping that
  // text changes the result.
  EXPECT_EQ(missing.description,
            "Only records whose host has never reported: unmatched records and\nexpected hosts.");
  // The query member is an optional bool, yet its schema is a plain boolean: leaving the filter
  // out is expressed by `required` being false, not by a null. The Idempotency-Key header below
  // differs, with null among its types.
  EXPECT_EQ(json_of(missing.schema), R"({"type":"boolean"})");

  const auto& create = operation("createConnection");
  const auto& header = create.parameters.at(0);
  EXPECT_EQ(header.name, "Idempotency-Key");
  EXPECT_EQ(header.location, openapi::ParameterLocation::header);
  EXPECT_EQ(header.description, "Kept 24 h per principal and tenant (see the API conventions).");
  EXPECT_EQ(json_of(header.schema), R"({"type":["string","null"]})");
  // A create without the header is not replayed, and still created.
  EXPECT_FALSE(header.required);
  // The component is named `Connection`, although the C++ record describes itself as
  // `ConnectionView`; clients of the document see the shorter name.
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("201"))),
            R"({"description":"Created.","content":{"application/json":{"schema":)"
            R"({"$ref":"#/components/schemas/Connection"}}}})");
  // Conflict and validation answers point to shared response components. The per-route reference
  // check excuses such references, so it is here that the exact names are pinned down.
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("409"))),
            R"({"$ref":"#/components/responses/Conflict"})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("422"))),
            R"({"$ref":"#/components/responses/ValidationFailed"})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(operation("listConnections").responses.at("200"))),
            R"({"description":"Connections with their last and held runs.","content":)"
            R"({"application/json":{"schema":{"$ref":"#/components/schemas/Items_Connection"}}}})");
}

TEST_F(ConnectionRouteDescriptions, ChangingRunningAndDecidingOperations) {
  // Generic, so that one helper serializes both request bodies and responses through the matching
  // `to_json` overload.
  const auto text = [](const auto& value) { return core::to_json_text(openapi::to_json(value)); };
  for (const char* id : {"updateConnection", "deleteConnection", "runConnection",
                         "applyConnectionRun", "discardConnectionRun"})
    EXPECT_EQ(operation(id).parameters.at(0).description, "Connection uuid or name.") << id;

  const auto& update = operation("updateConnection");
  EXPECT_EQ(update.summary, std::nullopt);
  // The media type is part of the expectation: an update is sent as a merge patch, not as plain
  // `application/json`. The dereference relies on the operation having a request body.
  EXPECT_EQ(text(*update.request_body),
            R"({"content":{"application/merge-patch+json":{"schema":)"
            R"({"$ref":"#/components/schemas/ConnectionUpdate"}}},"required":true})");
  EXPECT_EQ(text(update.responses.at("200")),
            R"({"description":"Updated.","content":{"application/json":{"schema":)"
            R"({"$ref":"#/components/schemas/Connection"}}}})");
  // Unlike create and delete, the update describes its conflict in its own words instead of
  // referring to the shared response. Just the telling fragment is searched for, so the rest of
  // the wording may change freely.
  EXPECT_NE(text(update.responses.at("409")).find("`connection.changed` when a Grafana Cloud"),
            std::string::npos)
      << text(update.responses.at("409"));
  // Null leaves the settings and the limits as they are; the update is
  // read in its array form too, of the object's members in their order.
  const boost::json::value update_schema = boost::json::parse(schema("ConnectionUpdate"));
  // The schema is parsed rather than compared as one text because the second form is checked
  // against a value built from the first.
  const auto& update_forms = update_schema.at("oneOf").as_array();
  // Fatal, because the lines below index both forms.
  ASSERT_EQ(update_forms.size(), 2u);
  // The object form has no `required` list, so a patch may name just the members it changes, while
  // `additionalProperties` false turns unknown ones away. The large maximum is the greatest 64-bit
  // unsigned value, matching the unsigned limit counts; the percent is bounded to 0 through 100.
  EXPECT_EQ(core::to_json_text(update_forms[0]),
            R"({"type":"object","properties":{"config":{"anyOf":[)"
            R"({"$ref":"#/components/schemas/InventoryConnectionConfig"},)"
            R"({"$ref":"#/components/schemas/DirectoryConfig"},)"
            R"({"$ref":"#/components/schemas/VaultConfig"},)"
            R"({"$ref":"#/components/schemas/CyberArkConfig"},)"
            R"({"$ref":"#/components/schemas/GitConfig"},)"
            R"({"$ref":"#/components/schemas/GrafanaCloudConfig"},)"
            R"({"$ref":"#/components/schemas/InfobloxConfig"},)"
            R"({"$ref":"#/components/schemas/GrafanaConfig"},{"type":"null"}],"description":"The )"
            R"(settings, in )"
            R"(whole, of the connection's kind: the schema that its\n`kind` names.\n`null` leaves )"
            R"(them as they are."},"credential":)"
            R"({"type":["string","null"],"description":"`null` removes it."},"label_keys":)"
            R"({"type":["array","null"],"items":{"type":"string"},"description":"Replaces the )"
            R"(keys; a removed key's labels leave the hosts."},"limits":{"type":["object","null"],)"
            R"("description":"Omitted limits take their defaults; `null` leaves them as they )"
            R"(are.","properties":)"
            R"({"agents_changed_percent":{"type":"number","format":"double","minimum":0,)"
            R"("maximum":100},"agents_changed_min":{"type":"integer","minimum":0,)"
            R"("maximum":18446744073709551615},"hosts_losing_labels":{"type":"integer",)"
            R"("minimum":0,"maximum":18446744073709551615},"members_removed":{"type":)"
            R"("integer","description":"Directory connections: team members removed in one )"
            R"(run.","minimum":0,"maximum":18446744073709551615}},"additionalProperties":false},)"
            R"("enabled":{"type":["boolean","null"]}},"additionalProperties":false})");
  // The expected array form is derived from the object form's properties, in their order, so the
  // two cannot drift apart. The members are config, credential, label_keys, limits and enabled:
  // five elements, hence 5 as both the least and the greatest length.
  boost::json::array update_elements;
  for (const auto& member : update_forms[0].at("properties").as_object())
    update_elements.push_back(member.value());
  EXPECT_EQ(update_forms[1], boost::json::value(boost::json::object{{"type", "array"},
                                                                    {"prefixItems", update_elements},
                                                                    {"minItems", 5},
                                                                    {"maxItems", 5}}));

  const auto& removal = operation("deleteConnection");
  EXPECT_EQ(removal.summary,
            "Delete a connection with its labels, records and runs; the hosts it created that "
            "never got an agent go too.");
  // The 204 answer carries no content, which fits the route being registered without a schema
  // collector.
  EXPECT_EQ(text(removal.responses.at("204")), R"({"description":"Deleted."})");
  EXPECT_EQ(text(removal.responses.at("409")), R"({"$ref":"#/components/responses/Conflict"})");

  const auto& run = operation("runConnection");
  EXPECT_EQ(run.summary,
            "Run a pulled connection now (directory: a team sync); scheduled runs follow its "
            "interval.");
  // The answer itself is a shared component, so its text shows nothing of the body. The lookup
  // after it makes sure that the `Operation` schema is in the document as well.
  EXPECT_EQ(text(run.responses.at("202")), R"({"$ref":"#/components/responses/Accepted"})");
  EXPECT_NE(document_.schemas.find("Operation"), nullptr);

  const auto& apply = operation("applyConnectionRun");
  EXPECT_EQ(apply.summary,
            "Apply a held run: its effect is recomputed against the current state and applied "
            "whatever the limits.");
  EXPECT_EQ(operation("discardConnectionRun").summary, std::nullopt);
  // Both decisions take the connection first and the run second. They document a 403 because the
  // gate demands just the tenant's read, and the handler can still refuse a caller who may not
  // decide this run.
  for (const char* id : {"applyConnectionRun", "discardConnectionRun"}) {
    const auto& param = operation(id).parameters.at(1);
    EXPECT_EQ(param.name, "run") << id;
    EXPECT_EQ(param.description, std::nullopt) << id;
    EXPECT_EQ(text(operation(id).responses.at("403")),
              R"({"$ref":"#/components/responses/Forbidden"})")
        << id;
  }

  const auto& push = operation("pushTargets");
  // One sentence serves as both summary and description here; the next check then pins its wording
  // for the two at once.
  EXPECT_EQ(push.summary, push.description);
  EXPECT_EQ(push.description,
            "Replace a pushed target set's targets: a run of its connection that writes the next "
            "version within the limits and holds it above.");
  EXPECT_EQ(push.parameters.at(0).name, "name");
  EXPECT_EQ(push.parameters.at(0).description, std::nullopt);
  // Index 1 is the push query's parameter, after the path's `name`; this is the switch for a dry
  // run.
  EXPECT_EQ(push.parameters.at(1).description, "Compute the effect only; nothing is written.");
  EXPECT_EQ(text(push.responses.at("404")), R"({"$ref":"#/components/responses/NotFound"})");
  // Both pushes say what each body form holds; the targets' CSV is read
  // into the records the JSON form gives.
  EXPECT_EQ(text(*push.request_body),
            R"({"description":"JSON records, or CSV with a header row naming `address`, )"
            R"(optionally `name`, and the columns the set's attrs read.","content":)"
            R"({"application/json":{"schema":{"$ref":"#/components/schemas/TargetRecords"}},)"
            R"("text/csv":{"schema":{"$ref":"#/components/schemas/TargetRecords"}}},"required":true})");
  // The inventory's CSV is described as a bare string, because its columns are label keys and vary
  // from one push to the next; the targets' CSV above refers to the record schema instead.
  EXPECT_EQ(text(*operation("pushInventory").request_body),
            R"({"description":"JSON records, or CSV with a header row `key,<label key>,…` )"
            R"((an optional `name` column names the host a record creates).","content":)"
            R"({"application/json":{"schema":{"$ref":"#/components/schemas/InventoryRecords"}},)"
            R"("text/csv":{"schema":{"type":"string"}}},"required":true})");
  // A record is an open object: the extra columns depend on the set's attrs, so the schema admits
  // other properties with values of whatever type and leaves the naming of `address` to the
  // description. Of the document itself, `records` must be present.
  EXPECT_EQ(schema("TargetRecords"),
            R"({"type":"object","description":"Pushed targets.","properties":{"records":)"
            R"({"type":"array","items":{"type":"object","propertyNames":{"type":"string"},)"
            R"("additionalProperties":{}},"description":"Each with `address`, optionally )"
            R"(`name`, and the columns the set's\n`attrs` name (strings, numbers or )"
            R"(booleans)."}},"required":["records"]})");
}

TEST_F(ConnectionRouteDescriptions, RecordSchemas) {
  // These are the names used in requests and answers; note the dash in `grafana-cloud`. The same
  // names key the discriminator mapping checked below.
  EXPECT_EQ(schema("ConnectionKind"),
            R"({"type":"string","enum":["inventory","directory","vault","cyberark","git",)"
            R"("grafana-cloud","infoblox","grafana"]})");
  // The percent may be null and is still required: an answer shows it as null instead of leaving
  // it out. Null arises when build_limits_view finds a stored value that is not finite. The other
  // three limits are unsigned counts, so they start at 0 and cannot be null.
  EXPECT_EQ(schema("Limits"),
            R"({"type":"object","description":"The limits of a connection (docs/schema.md )"
            R"(`connection.limits`).","properties":{"agents_changed_percent":{"type":)"
            R"(["number","null"],"format":"double","description":"Null when the stored value )"
            R"(is no finite number."},"agents_changed_min":{"type":"integer","minimum":0,)"
            R"("maximum":18446744073709551615},)"
            R"("hosts_losing_labels":{"type":"integer","minimum":0,)"
            R"("maximum":18446744073709551615},"members_removed":{"type":)"
            R"("integer","description":"Directory connections: team members removed in one )"
            R"(run.","minimum":0,"maximum":18446744073709551615}},)"
            R"("required":["agents_changed_percent","agents_changed_min",)"
            R"("hosts_losing_labels","members_removed"]})");
  // Revision and commit may be null or absent; the lag is what a client can count on.
  EXPECT_EQ(schema("GitExport"),
            R"({"type":"object","properties":{"revision":{"type":["integer","null"],"format":)"
            R"("int64"},"commit":{"type":["string","null"]},"lag":{"type":"integer","format":)"
            R"("int64"}},"required":["lag"]})");
  EXPECT_EQ(schema("Items_InventoryRecord"),
            R"({"type":"object","description":"An unpaginated list (bounded by configuration).",)"
            R"("properties":{"items":{"type":"array","items":{"$ref":)"
            R"("#/components/schemas/InventoryRecord"}}},"required":["items"]})");

  // One whole object per kind, chosen by `kind`.
  const std::string kinds =
      R"({"propertyName":"kind","mapping":{"inventory":"#/components/schemas/Inventory@",)"
      R"("directory":"#/components/schemas/Directory@","vault":"#/components/schemas/Vault@",)"
      R"("cyberark":"#/components/schemas/CyberArk@","git":"#/components/schemas/Git@",)"
      R"("grafana-cloud":"#/components/schemas/GrafanaCloud@",)"
      R"("infoblox":"#/components/schemas/Infoblox@","grafana":"#/components/schemas/Grafana@"}})";
  // The template serves both records: for `Connection`, `Inventory@` becomes
  // `InventoryConnection`, and for `ConnectionCreate` it becomes `InventoryConnectionCreate`.
  for (const char* record : {"Connection", "ConnectionCreate"}) {
    std::string mapping = kinds;
    // Searches from the start after each replacement. It ends because neither record name contains
    // an `@`, so each round leaves one fewer: eight kinds, eight rounds.
    for (auto at = mapping.find('@'); at != std::string::npos; at = mapping.find('@'))
      mapping.replace(at, 1, record);
    EXPECT_NE(schema(record).find(R"("discriminator":)" + mapping), std::string::npos)
        << schema(record);
  }

  // Git is the kind examined because its description also covers the export state. The parts are
  // searched for one at a time, so text between them may change. The expected `required` list ends
  // at `updated_at`: the last run, the held run and the export are not in it.
  const std::string connection = schema("GitConnection");
  for (const char* part :
       {R"({"type":"object","title":"git","properties":{"id":{"type":"string","format":"uuid"},)"
        R"("name":{"type":"string"},"kind":{"type":"string","enum":["git"]},"config":)"
        R"({"$ref":"#/components/schemas/GitConfig","description":"The settings of its kind, )"
        R"(never credentials: InventoryConnectionConfig,\nDirectoryConfig, VaultConfig, )"
        R"(CyberArkConfig, GitConfig,\nGrafanaConfig, GrafanaCloudConfig or InfobloxConfig."},)",
        R"("required":["id","name","kind","config","credential_set","label_keys","limits",)"
        R"("enabled","created_at","updated_at"])",
        R"("A credential is set (it is never returned).")",
        R"("The label keys the connection owns: its runs write only these.")",
        R"("held_run":{"oneOf":[{"$ref":"#/components/schemas/ConnectionRun"},{"type":"null"}],)"
        R"("description":"The run waiting for a decision, if any."})",
        R"("Git connections: the revision exported up to, its commit and the\nrevisions not )"
        R"(exported yet.")"}) {
    EXPECT_NE(connection.find(part), std::string::npos) << part << "\n" << connection;
  }

  // In the object form of a create, name and kind suffice; the remaining members may be left out.
  const std::string create = schema("VaultConnectionCreate");
  EXPECT_NE(create.find(R"("required":["name","kind"],"additionalProperties":false})"),
            std::string::npos)
      << create;
  EXPECT_NE(create.find(R"("kind":{"type":"string","enum":["vault"]},"config":{"$ref":)"
                        R"("#/components/schemas/VaultConfig","description":"The settings of )"
                        R"(its kind (docs/how-it-works.md §6); omitted, every default."})"),
            std::string::npos)
      << create;
  EXPECT_NE(create.find(R"("credential":{"type":["string","null"],"description":"Stored )"
                        R"(encrypted, never returned."})"),
            std::string::npos)
      << create;
  // A create is read in its array form too: each kind's object stands
  // beside the array of its members, the kind's own `kind` and `config`
  // among them; the first four must be there.
  EXPECT_EQ(create.find(R"({"oneOf":[{"type":"object","title":"vault",)"), 0u) << create;
  // Position stands in for the member's name here: first the name, then the kind, then the config
  // of that same kind.
  EXPECT_NE(create.find(R"({"type":"array","prefixItems":[{"type":"string","description":)"
                        R"("Lowercase letters, digits and dashes."},{"type":"string","enum":)"
                        R"(["vault"]},{"$ref":"#/components/schemas/VaultConfig",)"),
            std::string::npos)
      << create;
  // An array cannot skip a member in the middle. Config has a default but stands before
  // credential, so its place must be filled, and four elements are the least: name, kind, config,
  // credential. Label keys and limits close the list and may be left off, which gives 4 to 6.
  EXPECT_NE(create.find(R"("minItems":4,"maxItems":6}]})"), std::string::npos) << create;

  const std::string run = schema("ConnectionRun");
  // `created_by` is absent from this list and may also be null, as the next check shows, so a
  // client has to cope with a run that names no actor.
  EXPECT_NE(run.find(R"("required":["id","trigger","state","effect","exceeded","created_at"])"),
            std::string::npos)
      << run;
  EXPECT_NE(run.find(R"("created_by":{"oneOf":[{"$ref":"#/components/schemas/ActorRef"},)"
                     R"({"type":"null"}]})"),
            std::string::npos)
      << run;
  EXPECT_EQ(schema("RunState"),
            R"({"type":"string","enum":["applied","held","discarded","replaced","failed"]})");
  EXPECT_EQ(schema("RunTrigger"),
            R"({"type":"string","enum":["push","schedule","manual","merge"]})");
  // The cursor is required in the page's schema, so a client can look for it on the last page as
  // well.
  EXPECT_NE(schema("ConnectionRunPage").find(R"("required":["items","next_cursor"])"), std::string::npos);

  const std::string record = schema("InventoryRecord");
  EXPECT_NE(record.find(R"("labels":{"type":"object","propertyNames":{"type":"string"},)"
                        R"("additionalProperties":{"type":"string"}})"),
            std::string::npos)
      << record;
  // These three are the members of InventoryRecord that are not optional in C++. Name, owner, host
  // id, host and last-seen time may be missing, as for a record that matched no host.
  EXPECT_NE(record.find(R"("required":["key","labels","agents"])"), std::string::npos) << record;

  // For these schemas presence in the document is enough; their contents are not compared here.
  for (const char* name : {"Effect", "HostChange", "LabelChange", "RecordProblem", "MemberChange",
                           "SecretResult", "RuleGroupResult", "TargetsEffect", "TargetChange",
                           "ActorRef", "UserKind", "Items_Connection"})
    EXPECT_NE(document_.schemas.find(name), nullptr) << name;
}

// Needs no router, so it stands outside the fixture and fills a schema list of its own through the
// function that collects the dry run's schemas.
TEST(RunPreviewSchema, NamesTheEffectAndWhoWouldDecide) {
  openapi::NamedSchemas schemas;
  add_run_preview_schemas(schemas);
  // Fatal, because calling `front` on an empty list is undefined.
  ASSERT_FALSE(schemas.empty());
  // The order matters: the preview's own schema has to come first in the list.
  EXPECT_EQ(schemas.front().first, "RunPreview");
  // The effect is given by reference, so its own schema has to be collected too, while the
  // exceeded limits are plain strings. All three members are required: a dry run that exceeds
  // nothing still carries the `exceeded` array and an approver.
  EXPECT_EQ(json_of(schemas.front().second),
            R"({"type":"object","description":"A dry run: the effect, the limits it exceeds and )"
            R"(who would decide.","properties":{"effect":{"$ref":"#/components/schemas/Effect"},)"
            R"("exceeded":{"type":"array","items":{"type":"string"},"description":"The limits )"
            R"(the effect exceeds (`agents_changed`, `hosts_losing_labels`)."},"approver":)"
            R"({"type":"string","description":"`operator` or `admin`, should the run be )"
            R"(held."}},"required":["effect","exceeded","approver"]})");
}

}  // namespace
}  // namespace td::api::mgmt::connections
