/*
 * Decides, before a handler runs, whether the caller may perform the action its endpoint requires.
 * A static table assigns operation ids to an access class and actions; build_route_access_map
 * turns it into rules keyed by method and route, and check_route_access reports routes that the
 * table does not cover. The layer from require_endpoint_access looks up the matched route,
 * resolves the caller's context, and then either answers with the refusal or stores the context in
 * the request for the handler to reuse. Routes without a single deciding action pass through
 * undecided.
 */
#include "td-api/common/endpoint_access.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>

#include "td-api/auth/checks.hpp"
#include "td-api/server/layers.hpp"
#include "td-api/state/app_state.hpp"

namespace td::api::common {

namespace asio = boost::asio;
using auth::Action;

// Gives the one action the door can decide without knowing the object concerned. An action rule
// yields its first listed action. A delegated rule yields tenant_read whatever it lists:
// createRollout lists rollout_write and rollout_operate, yet the door asks only for tenant_read.
// The other classes yield none, and so does an action rule with an empty list.
std::optional<Action> EndpointAccess::required_action() const {
  if (access == AccessClass::action && !actions.empty()) return actions.front();
  if (access == AccessClass::delegated) return Action::tenant_read;
  return std::nullopt;
}

namespace {

// Owned by the row: a member initializer list would refer to an array that
// lives only as long as the expression that built the row.
using Ids = std::vector<std::string_view>;

// One rule shared by many operations: each id in `ids` gets the same class and the same actions.
struct Row {
  AccessClass access;
  std::vector<Action> actions;
  Ids ids;
};

// Built on the first call and kept for the life of the program. The ids are views of string
// literals, so the table made from them can hold the views without copying the text.
const std::vector<Row>& access_rows() {
  // In an action row the first action is the one enforced at the door, so its position matters. In
  // a delegated row the door does not read the list; adding an action there does not make the door
  // stricter. An operation belongs in one row only, since a second entry for the same id would
  // have no effect.
  static const std::vector<Row> rows = {
      {AccessClass::public_,
       {},
       {"healthLive", "healthReady", "getVersion", "listAuthProviders", "oidcLogin", "oidcCallback",
        "localLogin", "directoryLogin", "getSpecSchema"}},
      {AccessClass::personal,
       {},
       {"logout", "listSessionChoices", "chooseSession", "getMe", "getMcpRequest",
        "approveMcpRequest", "denyMcpRequest", "listChats", "getChat", "renameChat", "deleteChat",
        "openChat", "getChatLog", "commitChat", "listExploreSessions", "closeExploreSession"}},
      {AccessClass::owner,
       {},
       {"listTokens", "createToken", "revokeToken", "listMcpGrants", "revokeMcpGrant",
        "updateChangeSet", "closeChangeSet", "cancelSuiteRun"}},
      {AccessClass::filtered,
       {},
       {"listHosts", "listLabelKeys", "listLabelValues", "listAgents", "agentSummary",
        "agentHistory", "agentFacets", "rankAgentPipelines", "listChangeSetSecrets",
        "listExploreRunners"}},
      {AccessClass::platform,
       {},
       {"listTenants", "getTenantById", "updateTenant", "deleteTenant", "listPlatformAuditEvents",
        "importCatalogBundle", "listPlatformTokens", "createPlatformToken",
        "revokePlatformToken"}},
      {AccessClass::action,
       {Action::tenant_read},
       {"getWindowsInstaller", "streamEvents", "getOperation", "getTenant", "listRevisions",
        "getRevision", "listRevisionFiles", "getRevisionArchive", "diffRevisions", "specHistory",
        "previewValidate", "getChangeSet", "listChangeSetFiles", "validateChangeSet",
        "listReviews", "listReleases", "listRollouts", "getRollout", "listPins",
        "listTargetSets", "listPipelines", "getPipeline", "getTargetSet",
        "listTargetSetVersions", "getTargetSetVersion", "diffTargetSetVersions",
        "listCatalogBundles", "listCatalogPlugins", "getCatalogPlugin", "getCatalogWasm",
        "telegrafParse", "vectorVrl", "importConfig", "listAssistantModels",
        "assistantLlmStream", "listTests", "getTest", "listTestRuns", "getTestRun",
        "getTestHistory", "listEnvironments", "getEnvironment", "listMonitors", "getMonitor",
        "listMonitorRuns", "importChromeRecording", "listSuiteRuns", "getSuiteRun",
        "getSuiteRunJunit", "getSuiteRunReport"}},
      {AccessClass::action,
       {Action::tenant_admin},
       {"listUsers", "addLocalMember", "getUser", "updateMembership", "listTeams", "createTeam",
        "getTeam", "updateTeam", "deleteTeam", "addTeamMember", "removeTeamMember",
        "listRoleBindings", "createRoleBinding", "deleteRoleBinding", "reviewRoleBinding",
        "forgetConnector", "createConnection", "discoverGrafanaCloud", "manageGrafanaCloud",
        "getGrafanaCloudConnection", "updateConnection", "deleteConnection",
        "listServiceAccounts", "createServiceAccount", "deleteServiceAccount", "setHostOwners",
        "listNetworkZones", "createNetworkZone", "deleteNetworkZone", "listEnrollmentTokens",
        "createEnrollmentToken", "revokeEnrollmentToken", "listTrustAnchors",
        "createTrustAnchor", "deleteTrustAnchor", "listAuditSinks", "createAuditSink",
        "updateAuditSink", "deleteAuditSink", "listAssistantProviders",
        "replaceAssistantProviders"}},
      {AccessClass::action,
       {Action::host_read},
       {"getHost", "getAgent", "listAgentEvents", "listAgentLogs", "listAgentComponents",
        "getAgentConfig", "getAgentPipeline", "getAgentLive", "listAgentActions",
        "listAgentDiagnostics"}},
      {AccessClass::action,
       {Action::host_operate},
       {"restartAgent", "createAgentAction", "quarantineAgent", "releaseAgentQuarantine",
        "drainAgent", "resumeAgent", "revokeAgentCredential", "deleteAgentDiagnostics"}},
      {AccessClass::action,
       {Action::connection_run},
       {"listConnections", "getConnection", "pushInventory", "listConnectionRuns",
        "runConnection", "listInventoryRecords", "listTargetSetRuns", "pushTargets"}},
      {AccessClass::action,
       {Action::host_explore},
       {"runMonitor", "openExploreSession", "exploreDo", "tryTest", "startSuiteRun"}},
      {AccessClass::action,
       {Action::spec_edit},
       {"listGrafanaCloudDestinations", "exportToGrafanaCloud", "updateChangeSetFiles",
        "rebaseChangeSet"}},
      {AccessClass::action,
       {Action::connector_read},
       {"listConnectors", "getConnector", "listWorkloads"}},
      {AccessClass::action,
       {Action::secret_write},
       {"writeSecretValue", "stageSecretValue", "disableSecretVersion"}},
      // Decided at the door, before the handler reads the cursor or looks
      // the Secret up; the handler then decides on the Secret itself.
      {AccessClass::action, {Action::secret_deliveries}, {"listSecretDeliveries"}},
      {AccessClass::action, {Action::host_delete}, {"deleteHost", "forgetAgent"}},
      {AccessClass::action, {Action::host_tap}, {"startAgentTap", "getAgentTap"}},
      {AccessClass::action, {Action::host_diagnostics}, {"downloadAgentDiagnostics"}},
      {AccessClass::action, {Action::explore_pair}, {"createExplorePairing"}},
      {AccessClass::delegated,
       {Action::tenant_read, Action::host_read},
       {"getTenantMetrics", "listPlacements", "previewRender", "previewExplain", "previewImpact",
        "diffChangeSet", "getChangeSetImpact", "listRolloutAgents"}},
      {AccessClass::delegated,
       {Action::rollout_write, Action::rollout_operate},
       {"createRollout", "pauseRollout", "resumeRollout", "advanceRollout", "abortRollout",
        "approveRolloutStage", "startRolloutStage", "createPin", "deletePin"}},
      {AccessClass::delegated,
       {Action::host_explore, Action::test_evidence},
       {"createLiveView", "getLiveView", "getLiveViewFrame", "streamLiveView"}},
      {AccessClass::delegated,
       {Action::connection_run, Action::tenant_admin},
       {"applyConnectionRun", "discardConnectionRun"}},
      {AccessClass::delegated, {Action::tenant_read, Action::secret_read}, {"listSecrets", "getSecret"}},
      {AccessClass::delegated,
       {Action::tenant_read, Action::review_approve, Action::review_approve_admin},
       {"listChangeSets"}},
      {AccessClass::delegated, {Action::tenant_read, Action::spec_edit}, {"createChangeSet"}},
      {AccessClass::delegated,
       {Action::review_approve, Action::review_approve_admin},
       {"createReview"}},
      {AccessClass::delegated,
       {Action::spec_edit, Action::secret_write, Action::host_configure},
       {"submitChangeSet"}},
      {AccessClass::delegated,
       {Action::spec_edit, Action::secret_write, Action::host_configure, Action::rollout_write,
        Action::rollout_operate},
       {"mergeChangeSet"}},
      {AccessClass::delegated, {Action::tenant_read, Action::tenant_admin}, {"listAuditEvents"}},
      {AccessClass::delegated, {Action::tenant_read, Action::test_evidence}, {"getTestEvidence"}},
      {AccessClass::delegated, {Action::host_operate, Action::tenant_admin}, {"updateHost"}},
      {AccessClass::delegated, {Action::host_operate, Action::host_delete}, {"bulkHosts"}},
      {AccessClass::delegated, {Action::host_read, Action::tenant_admin}, {"approveAgent"}},
      {AccessClass::delegated,
       {Action::host_read, Action::host_operate, Action::host_delete, Action::tenant_admin},
       {"bulkAgents"}},
  };
  return rows;
}

using Table = std::unordered_map<std::string_view, EndpointAccess>;

// Spreads the rows out into one entry per operation id. The local static is initialized once even
// when several threads arrive together, and is not changed afterwards, so lookups need no lock.
const Table& table() {
  static const Table built = [] {
    Table t;
    // emplace leaves an existing entry alone, so for an id listed twice the earlier row would win
    // without any error. Each entry gets its own copy of the row's actions.
    for (const auto& row : access_rows())
      for (auto id : row.ids) t.emplace(id, EndpointAccess{row.access, row.actions});
    return t;
  }();
  return built;
}

// The metrics scrape, the MCP endpoint and its OAuth server: the metadata
// documents are public, the client registration, authorization, token and
// revocation endpoints check the client and its grant themselves.
constexpr std::string_view SELF_AUTHENTICATING[] = {
    "getInstallationMetrics", "mcpMessage",       "registerMcpClient",
    "authorizeMcpClient",     "mcpToken",         "revokeMcpToken",
    "getMcpResourceMetadata", "getResourceMetadata", "getAuthorizationServerMetadata"};

}  // namespace

// Null means the operation has no rule. Otherwise the pointer leads into the static table and
// stays valid until the program ends, so callers need not copy the rule.
const EndpointAccess* endpoint_access_table(std::string_view operation_id) {
  const auto& t = table();
  auto found = t.find(operation_id);
  return found == t.end() ? nullptr : &found->second;
}

// These operations are not in the access table, so they get no rule in the route map and the door
// lets them through. Listing them here is what keeps check_route_access from reporting them as
// missing.
bool authenticates_itself(std::string_view operation_id) {
  return std::ranges::find(SELF_AUTHENTICATING, operation_id) != std::end(SELF_AUTHENTICATING);
}

// Mixes the two hashes unevenly, so that swapping method and path normally changes the result; a
// plain exclusive or would give both orders the same hash.
std::size_t RouteAccessMap::KeyHash::operator()(const Key& k) const {
  const std::size_t a = std::hash<std::string>{}(k.method);
  const std::size_t b = std::hash<std::string>{}(k.path);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

// A second rule for the same method and path replaces the first, the opposite of the operation
// table, where the first entry stays.
void RouteAccessMap::insert(std::string method, std::string path, EndpointAccess rule) {
  rules_.insert_or_assign(Key{std::move(method), std::move(path)}, std::move(rule));
}

// The path is the route as it was registered, not the address of a particular request, because the
// map is filled from route.path. The pointer returned leads into the map, so the map has to
// outlive its use.
const EndpointAccess* RouteAccessMap::find(std::string_view method, std::string_view path) const {
  // One lookup key per request; the strings are short.
  auto found = rules_.find(Key{std::string(method), std::string(path)});
  // HEAD is served by the GET handler where the route has no HEAD of its
  // own, so it is decided by the GET's rule.
  if (found == rules_.end() && method == "HEAD")
    found = rules_.find(Key{std::string("GET"), std::string(path)});
  return found == rules_.end() ? nullptr : &found->second;
}

// Leaves out routes without an operation id and routes whose id has no rule. The door does not
// refuse such a route but passes it on undecided, so a forgotten entry shows up only through
// check_route_access.
RouteAccessMap build_route_access_map(const http::Router& routes) {
  RouteAccessMap map;
  for (const auto& route : routes.routes()) {
    if (!route.operation.id) continue;
    const auto* rule = endpoint_access_table(*route.operation.id);
    if (rule) map.insert(route.method, route.path, *rule);
  }
  return map;
}

// Succeeds when each route has an operation id that is either in the table or authenticates
// itself. It gathers every failing route before returning, so one run names them all.
Result<void> check_route_access(const http::Router& routes) {
  std::vector<std::string> missing;
  for (const auto& route : routes.routes()) {
    // A missing id and an empty one are treated alike; both are reported as having no operation
    // id.
    const std::string id = route.operation.id.value_or("");
    if (!id.empty() && (endpoint_access_table(id) || authenticates_itself(id))) continue;
    missing.push_back(route.method + " " + route.path +
                      (id.empty() ? std::string(" (no operation id)") : " (" + id + ")"));
  }
  if (missing.empty()) return {};
  std::string text = "management routes without an access rule: ";
  // Puts the separator before every entry but the first. Two failing routes might read "GET /a (no
  // operation id), POST /b (newThing)".
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  return std::unexpected(Error{"endpoint_access.missing", std::move(text)});
}

namespace {

// The caller's context and the door's decision on it.
struct Door {
  // Look at `context` first: when it holds an error no decision was made, and `allowed` still has
  // its initial value, which is success.
  auth::ContextResult context;
  td::Result<void, ApiError> allowed;
};

// Decides `action` on a resolved context and marks the context with it.
Door decide(auth::ContextResult context, Action action) {
  // Starts with `allowed` as success, which counts only once a context is present.
  Door door{std::move(context), {}};
  // Without a context there is nobody to decide about; the failure travels back inside the door
  // for the layer to handle.
  if (!door.context) return door;
  // Records which action this context was decided for, so that a later step reusing the context
  // can tell what has already been checked.
  door.context->action = action;
  door.allowed = auth::require_action_allowed(*door.context, action);
  return door;
}

using DoorResolver = std::function<asio::awaitable<Door>(http::Request&, Action)>;

// Holds the flow shared by both public layers; they differ only in `open`, which resolves the
// context and takes the decision. The map is shared and read-only, so any number of requests can
// use it at once.
http::Layer door_layer(std::shared_ptr<const RouteAccessMap> map, DoorResolver open) {
  return [map = std::move(map), open = std::move(open)](http::Handler next) -> http::Handler {
    // Copies the map pointer and the resolver, because the outer function may wrap more than one
    // handler. The inner lambda is a coroutine that reads its captures through the closure, so the
    // wrapped handler must stay alive until the response is ready.
    return [map, open, next = std::move(next)](
               http::Request& request) -> asio::awaitable<http::Response> {
      // A request that is already refused or matched no route has no rule to look up; what lies
      // further in answers it.
      if (request.refused != 0 || request.route.empty()) co_return co_await next(request);
      const EndpointAccess* rule = map->find(request.method, request.route);
      const std::optional<Action> action = rule ? rule->required_action() : std::nullopt;
      // Covers both a route without a rule and a class without a single action, such as personal
      // or owner. The door makes no decision for these, so whatever access they need has to be
      // settled further in.
      if (!action) co_return co_await next(request);
      // Goes in before `open` is called, since that call receives the same request. If no context
      // can be resolved the mark stays in the request when the handler runs.
      request.extensions.insert(auth::Gated{*action});
      Door door = co_await open(request, *action);
      // The handler meets the same failure and answers it.
      if (!door.context) co_return co_await next(request);
      // The handler does not run after a refusal; the error becomes the response here.
      if (!door.allowed) co_return server::api_error_response(door.allowed.error(), request);
      // The handler's own step may mark a stronger action; the extraction
      // that reuses this context requires that one too.
      (void)request.extensions.take<auth::Gated>();
      // Hands the resolved context to the handler so that it need not be built again. It is moved
      // out, so `door` must not be read after this line.
      request.extensions.insert(std::move(*door.context));
      co_return co_await next(request);
    };
  };
}

}  // namespace

// For callers that bring their own way of resolving the context. The decision is taken in the
// coroutine itself, as soon as the resolver has finished.
http::Layer require_endpoint_access(std::shared_ptr<const RouteAccessMap> map,
                                    ContextResolver resolve) {
  return door_layer(std::move(map),
                    [resolve = std::move(resolve)](http::Request& request,
                                                   Action action) -> asio::awaitable<Door> {
                      // The resolver is awaited in full before decide runs, so decide always
                      // receives a finished result, be it a context or an error.
                      co_return decide(co_await resolve(request), action);
                    });
}

http::Layer require_endpoint_access(std::shared_ptr<const RouteAccessMap> map,
                                    std::shared_ptr<state::AppState> state) {
  // The decision is taken on the blocking thread that built the context, in
  // the same turn: the request goes back to its connection's thread once.
  return door_layer(std::move(map),
                    [app = std::move(state)](http::Request& request, Action action) {
                      // The work captures `request` and `app` by reference although it runs on
                      // another thread. Both last long enough because the door's coroutine is
                      // suspended until the result arrives, keeping the request in place, and the
                      // enclosing handler owns the closure that holds `app`. Starting this work
                      // without awaiting it would break that.
                      return state::run_blocking(*app->blocking, [&request, &app, action] {
                        return decide(auth::build_tenant_context(request, app, true), action);
                      });
                    });
}

}  // namespace td::api::common
