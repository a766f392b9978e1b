// The rollout read routes through the management application.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "td-api/mgmt/rollouts/descriptions.hpp"
#include "td-api/mgmt/rollouts/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/document.hpp"
#include "td-core/json_write.hpp"
#include "td-store/rollouts.hpp"
#include "testing/api_app.hpp"
#include "testing/openapi_references.hpp"
#include "testing/rollout_app.hpp"

namespace td::api::mgmt::rollouts {
namespace {

using core::Uuid;
namespace json = boost::json;

// Gives the tests a viewer caller with revisions to roll out between, and inserts rollouts
// straight into the store. The read routes are thus tested without the create or action routes,
// and with no more than the viewer role.
class RolloutRoutes : public td::testing::RolloutAppTest {
 protected:
  void SetUp() override {
    // The base fixture comes up first, since the two calls after it build on what it holds.
    RolloutAppTest::SetUp();
    start_with_caller("viewer");
    revisions(tenant_, 9);
  }

  // The complete Authorization header line, ready to go into the header list of a request.
  std::string bearer() const { return caller_.bearer(); }

  // A one-stage rollout of the tenant in the given state.
  Uuid rollout(const Uuid& tenant, std::int64_t number, core::AgentKind kind, std::int64_t from,
               std::int64_t to, std::string_view state = "running") {
    // Revisions run from `from` to `to`. The number is chosen by the test, so expected lists can
    // name rollouts by it.
    auto create = td::testing::new_rollout(number, kind, from, to);
    // Replaces whatever stages new_rollout gave with a single one named "all", which the progress
    // record test reads back.
    create.stages = {{"all", json::object(), 0, json::object()}};
    insert_rollout(tenant, create);
    // The state is set by SQL after the insert, so a test can have a rollout in any state without
    // going through the actions that lead there. The CASE has no ELSE: "completed" and "aborted"
    // get a finish time, while "paused", for example, leaves finished_at null.
    sql("UPDATE rollout SET state = $2::rollout_state, finished_at = CASE WHEN $2 IN "
        "('completed', 'aborted') THEN now() END WHERE id = $1",
        create.id, state);
    return create.id;
  }

  // Uses EXPECT, because ASSERT cannot be used in a function that returns a value. After a wrong
  // status the body is therefore still parsed, and a body that is not JSON throws and fails the
  // test.
  json::value get_json(std::string_view target, int status = 200) {
    auto reply = get(target, {bearer()});
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    return json::parse(reply.body);
  }

  // The numbers of the rollouts on the page.
  static std::vector<std::int64_t> numbers(const json::value& page) {
    // The order of the page is kept, so comparing the result checks the sorting as well as the
    // selection.
    std::vector<std::int64_t> out;
    for (const auto& item : page.at("items").as_array())
      out.push_back(item.at("number").as_int64());
    return out;
  }
};

// A rollout answers to its UUID, its number and its number after "RO-". A malformed name, an
// unused number and another tenant's rollout give the same 404, so the answer does not tell
// whether a foreign rollout exists.
TEST_F(RolloutRoutes, ReadsOneRolloutByAnyOfItsNames) {
  const Uuid id = rollout(*caller_.tenant, 42, core::AgentKind::vector, 2, 5);
  // A second rollout in the tenant, so that a lookup which ignored the identifier could not pass
  // by finding the sole row.
  rollout(*caller_.tenant, 7, core::AgentKind::alloy, 1, 2);
  // The other tenant has a rollout 42 too: numbers are per tenant, and "42" must find the caller's
  // own. The foreign UUID is among the names that must not be found.
  auto other = seed_tenant_caller("other", "viewer");
  revisions(*other.tenant, 3);
  const Uuid foreign = rollout(*other.tenant, 42, core::AgentKind::vector, 1, 3);

  struct Case {
    std::string identifier;
    bool found;
  };
  // The prefix is case-sensitive and may be repeated, and what follows is read as a number, so
  // "+42" and "RO-042" both mean 42. The number of twenty nines is beyond the int64 maximum of
  // 9223372036854775807 and counts as not found, not as a bad request.
  const std::vector<Case> cases = {
      {"RO-42", true},
      {"42", true},
      {"+42", true},
      {"RO-RO-42", true},
      {"RO-042", true},
      {id.to_string(), true},
      {"ro-42", false},
      {"RO-", false},
      {"RO-x", false},
      {"RO-99999999999999999999", false},
      {"43", false},
      {foreign.to_string(), false},
      {Uuid::v7().to_string(), false},
  };
  for (const auto& c : cases) {
    auto reply = get("/api/v1/rollouts/" + c.identifier, {bearer()});
    if (c.found) {
      // A wrong status ends the test here, as the reads below would throw on a problem body that
      // has no id.
      ASSERT_EQ(reply.status, 200) << c.identifier << ": " << reply.body;
      auto body = json::parse(reply.body);
      EXPECT_EQ(body.at("id").as_string(), id.to_string()) << c.identifier;
      EXPECT_EQ(body.at("number").as_int64(), 42) << c.identifier;
    } else {
      EXPECT_EQ(reply.status, 404) << c.identifier;
      auto body = json::parse(reply.body);
      EXPECT_EQ(body.at("code").as_string(), "not_found") << c.identifier;
      EXPECT_EQ(body.at("detail").as_string(), "rollout not found") << c.identifier;
    }
  }
}

TEST_F(RolloutRoutes, AnswersWithTheProgressRecord) {
  const Uuid id = rollout(*caller_.tenant, 3, core::AgentKind::alloy, 2, 5, "paused");
  auto body = get_json("/api/v1/rollouts/RO-3");
  // Boost.JSON objects iterate in insertion order, so this comparison fixes the order of the
  // fields too. The rollout is paused, with finished_at null in its row, and the key must be in
  // the answer nevertheless.
  std::vector<std::string> keys;
  for (const auto& member : body.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "number", "agent_kind", "change_sets", "from_revision",
                                      "to_revision", "policy", "state", "current_stage", "stages",
                                      "halt_reason", "created_by", "created_at", "finished_at"}));
  EXPECT_EQ(body.at("id").as_string(), id.to_string());
  EXPECT_EQ(body.at("agent_kind").as_string(), "alloy");
  EXPECT_EQ(body.at("state").as_string(), "paused");
  EXPECT_EQ(body.at("from_revision").as_int64(), 2);
  EXPECT_EQ(body.at("to_revision").as_int64(), 5);
  // Stages are counted from zero: 0 is the index of the first and here sole stage.
  EXPECT_EQ(body.at("current_stage").as_int64(), 0);
  // Asserted, since at(0) below throws on an empty array.
  ASSERT_EQ(body.at("stages").as_array().size(), 1u);
  EXPECT_EQ(body.at("stages").at(0).at("name").as_string(), "all");
}

TEST_F(RolloutRoutes, ListFilters) {
  using K = core::AgentKind;
  const Uuid& t = *caller_.tenant;
  // The five states differ, and the revision ranges meet at their ends (1 to 3, then 3 to 6), so
  // that the cases below can tell an excluded lower end from an included upper one.
  rollout(t, 1, K::vector, 1, 3, "completed");
  rollout(t, 2, K::alloy, 1, 4, "aborted");
  rollout(t, 3, K::vector, 3, 6, "halted");
  rollout(t, 4, K::alloy, 4, 6, "paused");
  rollout(t, 5, K::telegraf, 6, 8, "running");

  struct Case {
    std::string query;
    std::vector<std::int64_t> numbers;
  };
  // A rollout matches a revision above its from and up to its to. For 4 that is rollout 2 (1 to 4)
  // and rollout 3 (3 to 6), but not rollout 4 (4 to 6). Values in one list widen the result and
  // separate filters narrow it. List items are trimmed and empty ones dropped, so "?state=,"
  // filters nothing, and a parameter the query does not know is ignored.
  const std::vector<Case> cases = {
      {"", {5, 4, 3, 2, 1}},
      {"?state=running,%20paused,", {5, 4}},
      {"?state=", {5, 4, 3, 2, 1}},
      {"?state=,", {5, 4, 3, 2, 1}},
      {"?agent_kind=alloy", {4, 2}},
      {"?agent_kind=alloy,vector&state=completed,aborted", {2, 1}},
      {"?revision=6", {4, 3}},  // 6 is rollout 5's from revision: not delivered by it
      // 3 is rollout 3's from revision and the to revision of rollout 1.
      {"?revision=3", {2, 1}},
      {"?revision=4", {3, 2}},
      {"?revision=4&agent_kind=vector", {3}},
      {"?revision=9", {}},
      {"?unknown=1&state=halted", {3}},
  };
  for (const auto& c : cases) {
    auto page = get_json("/api/v1/rollouts" + c.query);
    EXPECT_EQ(numbers(page), c.numbers) << c.query;
    // Five rollouts fit on a page of the default size, so no case has a next page.
    EXPECT_TRUE(page.at("next_cursor").is_null()) << c.query;
  }
}

TEST_F(RolloutRoutes, RefusedLists) {
  struct Case {
    std::string query;
    std::string code;
    // Unset where the test fixes the error code but leaves the wording open.
    std::optional<std::string> detail;
  };
  // Names are matched by case, and one unknown name refuses the whole list even between known
  // ones. It is quoted after trimming: "%20bogus%20" is reported as "bogus". Several states go
  // into one comma-separated parameter; repeating the parameter is refused.
  const std::vector<Case> cases = {
      {"?state=Running", "invalid_state", "unknown rollout state Running"},
      {"?state=running,%20bogus%20,halted", "invalid_state", "unknown rollout state bogus"},
      {"?agent_kind=VECTOR", "invalid_agent_kind", "unknown agent kind VECTOR"},
      // Kinds are checked before states, and both before the cursor.
      {"?state=nope&agent_kind=nope&cursor=%25", "invalid_agent_kind", "unknown agent kind nope"},
      {"?state=nope&cursor=%25", "invalid_state", "unknown rollout state nope"},
      {"?cursor=not-a-cursor", "invalid_cursor", "invalid cursor"},
      {"?revision=x", "invalid_query", std::nullopt},
      {"?state=running&state=paused", "invalid_query", std::nullopt},
      {"?limit=ten", "invalid_query", std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = get_json("/api/v1/rollouts" + c.query, 400);
    EXPECT_EQ(body.at("code").as_string(), c.code) << c.query;
    if (c.detail) {
      EXPECT_EQ(body.at("detail").as_string(), *c.detail) << c.query;
    }
  }
}

// Pages run from the highest number down, and the cursor marks a place by number instead of
// counting rows.
TEST_F(RolloutRoutes, PagesByNumber) {
  const Uuid& t = *caller_.tenant;
  for (std::int64_t n = 1; n <= 5; ++n) rollout(t, n, core::AgentKind::vector, 1, 2, "completed");

  // A limit below one still gives pages of one.
  for (const char* limit : {"0", "-3"}) {
    // Both limits act as 1: the page holds rollout 5 alone, and a cursor is given because four
    // more follow.
    auto page = get_json(std::string("/api/v1/rollouts?limit=") + limit);
    EXPECT_EQ(numbers(page), std::vector<std::int64_t>{5}) << limit;
    EXPECT_TRUE(page.at("next_cursor").is_string()) << limit;
  }

  auto first = get_json("/api/v1/rollouts?limit=2");
  EXPECT_EQ(numbers(first), (std::vector<std::int64_t>{5, 4}));
  // The cursor is put into the next URL as it stands, so its text must need no escaping.
  const std::string cursor(first.at("next_cursor").as_string());
  // Rollouts created meanwhile do not shift the following pages.
  rollout(t, 6, core::AgentKind::vector, 1, 2, "completed");
  // The first page ended at 4, so this one goes on with 3 and 2. Skipping two rows instead would
  // give 4 and 3, because rollout 6 now heads the list.
  auto second = get_json("/api/v1/rollouts?limit=2&cursor=" + cursor);
  EXPECT_EQ(numbers(second), (std::vector<std::int64_t>{3, 2}));
  auto last = get_json("/api/v1/rollouts?limit=2&cursor=" +
                       std::string(second.at("next_cursor").as_string()));
  // One rollout is left for a limit of 2, and a page that is not full ends the list.
  EXPECT_EQ(numbers(last), std::vector<std::int64_t>{1});
  EXPECT_TRUE(last.at("next_cursor").is_null());

  // A page ending exactly at the last rollout has no next page.
  auto exact = get_json("/api/v1/rollouts?limit=6");
  // Six rollouts fill the limit of 6 exactly, so a full page alone must not produce a cursor.
  EXPECT_EQ(numbers(exact), (std::vector<std::int64_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(exact.at("next_cursor").is_null());
}

// The rollout exists, so a 401 on its path shows that the caller is checked before the lookup
// could answer. A missing header and an unknown token are refused alike.
TEST_F(RolloutRoutes, NeedAnAuthenticatedTenantCaller) {
  rollout(*caller_.tenant, 1, core::AgentKind::vector, 1, 2);
  for (const char* target : {"/api/v1/rollouts", "/api/v1/rollouts/RO-1"}) {
    EXPECT_EQ(get(target).status, 401) << target;
    EXPECT_EQ(get(target, {"Authorization: Bearer tdk_unknown"}).status, 401) << target;
  }
}

// The references that neither the document's schemas nor the shared
// response components (whose own schemas are not the routes') resolve.
std::vector<std::string> own_unresolved_references(const openapi::Document& document) {
  std::vector<std::string> out;
  for (auto& ref : td::testing::unresolved_references(document)) {
    bool shared = false;
    // A reference is shared when it equals the prefix plus a shared response's name, as
    // "#/components/responses/Conflict" does. Such a reference is dropped from the result; the
    // rest are reported in the order found.
    for (const auto& [name, response] : openapi::shared_responses())
      shared = shared || ref == std::string(openapi::RESPONSE_REF_PREFIX) + name;
    if (!shared) out.push_back(std::move(ref));
  }
  return out;
}

// The keys come in the map's own iteration order, so a comparison with a list checks the order
// too.
template <class V>
std::vector<std::string> keys_of(const openapi::AddedOrder<V>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// The document of the routes without the shared response components: what
// the routes themselves bring.
openapi::Document routes_document(const std::vector<http::RouteInfo>& routes) {
  // Several routes bring the same schema, Rollout among them, so add_schemas meets names that the
  // document already holds.
  openapi::Document document;
  for (const auto& route : routes) {
    document.add_operation(route.path, route.method, route.operation);
    document.add_schemas(route.schemas);
  }
  return document;
}

// Checks the table as data: the names, order and tags of the operations, and that their references
// resolve. No handler is called, so the table is built without a state.
TEST(RolloutRouteDescriptions, OperationsAndTheirReferences) {
  const auto router = register_rollout_routes(nullptr);
  ASSERT_TRUE(router.check());
  std::vector<std::string> routes;
  for (const auto& route : router.routes()) {
    // A route without an operation id would show up as an entry ending in a space, and so fail the
    // comparison below.
    routes.push_back(route.method + " " + route.path + " " + route.operation.id.value_or(""));
    EXPECT_EQ(route.operation.tags, std::vector<std::string>{"rollouts"}) << route.path;
    // In OpenAPI an operation without its own security falls under the document's, so setting it
    // on a route would replace that default.
    EXPECT_FALSE(route.operation.security.has_value()) << route.path;
    EXPECT_FALSE(route.operation.description.has_value()) << route.path;
    // Each route brings every schema it refers to; shared responses are
    // named, never copied.
    EXPECT_EQ(own_unresolved_references(routes_document({route})), std::vector<std::string>{})
        << route.path;
  }
  // This is the order of registration; the six actions stand where register_rollout_routes merges
  // them. A new route has to be added here at its place.
  EXPECT_EQ(
      routes,
      (std::vector<std::string>{
          "GET /api/v1/releases listReleases", "GET /api/v1/rollouts listRollouts",
          "POST /api/v1/rollouts createRollout", "GET /api/v1/rollouts/{id} getRollout",
          "GET /api/v1/rollouts/{id}/agents listRolloutAgents",
          "POST /api/v1/rollouts/{id}/pause pauseRollout",
          "POST /api/v1/rollouts/{id}/resume resumeRollout",
          "POST /api/v1/rollouts/{id}/advance advanceRollout",
          "POST /api/v1/rollouts/{id}/abort abortRollout",
          "POST /api/v1/rollouts/{id}/approve approveRolloutStage",
          "POST /api/v1/rollouts/{id}/start-stage startRolloutStage", "GET /api/v1/pins listPins",
          "POST /api/v1/pins createPin", "DELETE /api/v1/pins/{id} deletePin"}));

  // Two methods on one path are one path item with two operations.
  auto document = routes_document(router.routes());
  EXPECT_EQ(own_unresolved_references(document), std::vector<std::string>{});
  // The actions' answer is one response component that they bring along.
  EXPECT_EQ(keys_of(document.responses), std::vector<std::string>{"RolloutUpdated"});
  std::vector<std::string> items;
  // Path items key their operations by lower-case method, as OpenAPI spells them, while the routes
  // register "GET" and "POST".
  for (const auto& [path, operations] : document.paths) {
    std::string item = path;
    for (const auto& [method, operation] : operations) item += " " + method;
    items.push_back(item);
  }
  EXPECT_EQ(items,
            (std::vector<std::string>{
                "/api/v1/releases get", "/api/v1/rollouts get post", "/api/v1/rollouts/{id} get",
                "/api/v1/rollouts/{id}/agents get", "/api/v1/rollouts/{id}/pause post",
                "/api/v1/rollouts/{id}/resume post", "/api/v1/rollouts/{id}/advance post",
                "/api/v1/rollouts/{id}/abort post", "/api/v1/rollouts/{id}/approve post",
                "/api/v1/rollouts/{id}/start-stage post", "/api/v1/pins get post",
                "/api/v1/pins/{id} delete"}));

  // Throws on an unknown id, as there would be no operation to return a reference to.
  auto operation = [&](std::string_view id) -> const openapi::Operation& {
    for (const auto& route : router.routes())
      if (route.operation.id == id) return route.operation;
    throw std::runtime_error("no operation " + std::string(id));
  };
  auto parameter_names = [](const openapi::Operation& op) {
    std::vector<std::string> out;
    for (const auto& p : op.parameters) out.push_back(p.name);
    return out;
  };
  // The filters come first and the paging parameters after them.
  EXPECT_EQ(parameter_names(operation("listRollouts")),
            (std::vector<std::string>{"state", "agent_kind", "revision", "limit", "cursor"}));
  // None is required, which fits the list call without a query that ListFilters makes.
  for (const auto& p : operation("listRollouts").parameters) {
    EXPECT_EQ(p.location, openapi::ParameterLocation::query) << p.name;
    EXPECT_FALSE(p.required) << p.name;
  }
  // The rollout id takes a UUID or a number; the pin id is a UUID.
  const auto& rollout_id = operation("getRollout").parameters.at(0);
  EXPECT_EQ(rollout_id.name, "id");
  EXPECT_TRUE(rollout_id.required);
  EXPECT_EQ(rollout_id.location, openapi::ParameterLocation::path);
  EXPECT_EQ(rollout_id.description, "Rollout uuid or number.");
  // No uuid format here: it would rule out the "RO-42" and "42" that the route accepts.
  EXPECT_EQ(core::to_json_text(openapi::to_json(rollout_id.schema)), R"({"type":"string"})");
  const auto& pin_id = operation("deletePin").parameters.at(0);
  EXPECT_EQ(core::to_json_text(openapi::to_json(pin_id.schema)),
            R"({"type":"string","format":"uuid"})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(operation("deletePin").responses.at("204"))),
            R"({"description":"Removed; affected agents follow the release again."})");

  // Creations document the idempotency header, required though it admits null.
  for (const char* id : {"createRollout", "createPin"}) {
    // The header is the first parameter, since neither creation has a path parameter before it.
    const auto& header = operation(id).parameters.at(0);
    EXPECT_EQ(header.name, "Idempotency-Key") << id;
    EXPECT_EQ(header.location, openapi::ParameterLocation::header) << id;
    EXPECT_TRUE(header.required) << id;
    EXPECT_EQ(core::to_json_text(openapi::to_json(header.schema)), R"({"type":["string","null"]})")
        << id;
  }
  // The 201 is written out in the operation, while 409 and 422 are references into the shared
  // responses.
  const auto& create = operation("createRollout");
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("201"))),
            R"({"description":"Started.","content":{"application/json":{"schema":)"
            R"({"$ref":"#/components/schemas/Rollout"}}}})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("409"))),
            R"({"$ref":"#/components/responses/Conflict"})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(create.responses.at("422"))),
            R"({"$ref":"#/components/responses/ValidationFailed"})");

  const auto& agents = operation("listRolloutAgents");
  EXPECT_EQ(parameter_names(agents), (std::vector<std::string>{"id", "stage", "limit", "cursor"}));
  EXPECT_EQ(core::to_json_text(openapi::to_json(agents.parameters.at(1).schema)),
            R"({"type":"integer","format":"int32"})");
  EXPECT_EQ(core::to_json_text(openapi::to_json(agents.responses.at("200"))),
            R"({"description":"Assigned agents with baseline and current state.","content":)"
            R"({"application/json":{"schema":{"$ref":"#/components/schemas/AgentPage"}}}})");
  // A reference rather than an inline response, which is why the routes' document must hold
  // RolloutUpdated.
  EXPECT_EQ(core::to_json_text(openapi::to_json(operation("pauseRollout").responses.at("200"))),
            R"({"$ref":"#/components/responses/RolloutUpdated"})");
}

TEST(RolloutRouteDescriptions, RecordSchemas) {
  const auto router = register_rollout_routes(nullptr);
  // Uses the full document builder, unlike routes_document above, which leaves out the shared
  // response components.
  const auto document = openapi::build_openapi_document(router.routes());
  // A missing schema is reported by name and gives an empty text, so the comparisons that follow
  // fail readably instead of dereferencing null.
  auto schema = [&](std::string_view name) {
    const auto* found = document.schemas.find(name);
    EXPECT_NE(found, nullptr) << name;
    return found ? core::to_json_text(openapi::to_json(*found)) : std::string();
  };
  // rollout_id admits null and is not among the required fields: a release need not come from a
  // rollout.
  EXPECT_EQ(schema("Release"),
            R"({"type":"object","description":"The revision an agent kind runs outside rollouts )"
            R"(and pins.","properties":{"agent_kind":{"$ref":"#/components/schemas/AgentKind"},)"
            R"("revision":{"type":"integer","format":"int64"},"rollout_id":{"type":["string",)"
            R"("null"],"format":"uuid","description":"The rollout that set it."},"set_at":)"
            R"({"type":"string","format":"date-time"}},"required":["agent_kind","revision",)"
            R"("set_at"]})");
  EXPECT_EQ(
      schema("Items_Pin"),
      R"({"type":"object","description":"An unpaginated list (bounded by configuration).",)"
      R"("properties":{"items":{"type":"array","items":{"$ref":"#/components/schemas/Pin"}}},)"
      R"("required":["items"]})");
  // For the longer schemas the test looks for telling fragments instead of fixing the whole text.
  // A pin is composed from PinTarget by allOf, and its agent count has a minimum of 0.
  const std::string pin = schema("Pin");
  EXPECT_NE(pin.find(R"("allOf":[{"$ref":"#/components/schemas/PinTarget"})"), std::string::npos)
      << pin;
  EXPECT_NE(pin.find(R"("agents":{"type":"integer","description":"Agents the pin applies to )"
                     R"(now.","minimum":0})"),
            std::string::npos)
      << pin;
  // A target takes one of two forms: a selector together with agent kinds, or a single agent id.
  const std::string target = schema("PinTarget");
  EXPECT_NE(target.find(R"("oneOf":[)"), std::string::npos) << target;
  EXPECT_NE(target.find(R"("required":["selector","agent_kinds"])"), std::string::npos) << target;
  EXPECT_NE(target.find(R"("required":["agent_id"])"), std::string::npos) << target;
  // Only the pin body refuses properties it does not list.
  const std::string pin_create = schema("PinCreate");
  EXPECT_NE(pin_create.find(R"("required":["revision","reason"],"additionalProperties":false})"),
            std::string::npos)
      << pin_create;
  // PinCreate is skipped because the check above demands the very text that this loop forbids in
  // the others.
  for (const auto& [name, other] : document.schemas) {
    if (name == "PinCreate") continue;
    EXPECT_EQ(core::to_json_text(openapi::to_json(other)).find("additionalProperties\":false"),
              std::string::npos)
        << name;
  }
  // Names the schemas reached through others, such as the stage parts and the agent's facts, so
  // that a collector which leaves one out is noticed.
  for (const char* name :
       {"Rollout",         "RolloutStage", "Guardrail",     "StageWindow",   "StageWaiting",
        "ActorRef",        "UserKind",     "Selector",      "AgentKind",     "RolloutState",
        "StageState",      "RolloutPage",  "CreateRollout", "Items_Release", "Problem",
        "Diagnostic",      "AgentPage",    "AgentInstance", "ArtifactRef",   "RunnerFacts",
        "TaldrinAgentLoad"})
    EXPECT_NE(document.schemas.find(name), nullptr) << name;

  // The actions' body, and their answer that names the rollout.
  openapi::NamedSchemas reason;
  add_reason_schemas(reason);
  // Asserted before reason[0] is read, which would be undefined on an empty list.
  ASSERT_EQ(reason.size(), 1u);
  EXPECT_EQ(reason[0].first, "Reason");
  EXPECT_EQ(core::to_json_text(openapi::to_json(reason[0].second)),
            R"({"type":"object","properties":{"reason":{"type":["string","null"]}}})");
  // A pair of component name and response; the name is the last part of the reference checked on
  // pauseRollout.
  const auto updated = describe_rollout_updated_response();
  EXPECT_EQ(updated.first, "RolloutUpdated");
  EXPECT_EQ(core::to_json_text(openapi::to_json(openapi::ResponseOrRef(updated.second))),
            R"({"description":"New rollout state.","content":{"application/json":{"schema":)"
            R"({"$ref":"#/components/schemas/Rollout"}}}})");
}

}  // namespace
}  // namespace td::api::mgmt::rollouts
