/*
 * Decides whether a principal may act on tenant resources, and whether a secret may be delivered
 * to an agent, by turning both questions into Cedar requests. A table of actions and roles
 * generates the schema and one permit template per role; these texts, with a few static policies,
 * are parsed and validated into a package. For a tenant request the principal's role bindings are
 * linked to the templates in a private copy of the package's policies, and entities are built so
 * that scope matching becomes membership. Secret deliveries use the package's policies directly.
 * Failures to build or evaluate come back as errors, apart from denials.
 */
#include "td-authz/engine.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "td-authz/cedar/validator.hpp"
#include "td-core/release.hpp"

namespace td::authz {
namespace {

using cedar::Entity;
using cedar::EntityUid;
using cedar::RecordValue;
using cedar::SetValue;
using cedar::Value;

// A role or action value outside its enumeration (a bad cast, a stray
// decode) grants nothing rather than indexing past a table.
constexpr bool known_role(Role r) { return static_cast<std::size_t>(r) < core::enum_count<Role>(); }
constexpr bool known_action(TenantAction a) {
  return static_cast<std::size_t>(a) < core::enum_count<TenantAction>();
}
// An unknown role gives 0, which matches no mask and also avoids a shift by an out-of-range
// amount.
constexpr unsigned bit(Role r) { return known_role(r) ? 1u << static_cast<unsigned>(r) : 0u; }
// A literal mask of the six lowest bits: a role with the value 6 or above would not be covered
// until it is widened.
constexpr unsigned kAll = 0x3f;
constexpr unsigned kOps = bit(Role::operator_) | bit(Role::admin);
constexpr unsigned kAuthors = bit(Role::author) | bit(Role::admin);
constexpr unsigned kExplorers = bit(Role::author) | bit(Role::operator_) | bit(Role::admin);
constexpr unsigned kAdmin = bit(Role::admin);
constexpr unsigned kSecretAdmin = bit(Role::secret_admin);
constexpr unsigned kApprovers = bit(Role::approver) | bit(Role::admin);

// The resource kind an action applies to and a mask of the roles that grant it, one bit(role) for
// each.
struct ActionRow {
  ResourceKind kind;
  unsigned roles;
};

// Which role grants which action, in TenantAction order. admin does not
// hold the secret-admin powers (diagnostics, secret writes, deliveries).
constexpr ActionRow kActions[] = {
    {ResourceKind::Host, kAll},               // host.read
    {ResourceKind::Host, kOps},               // host.operate
    {ResourceKind::Host, kAdmin},             // host.delete
    {ResourceKind::Host, kSecretAdmin},       // host.diagnostics
    {ResourceKind::Host, kOps},               // host.tap
    {ResourceKind::Host, kExplorers},         // host.explore
    {ResourceKind::TenantData, kExplorers},   // explore.pair
    {ResourceKind::Host, kAuthors},           // host.configure
    {ResourceKind::Host, kOps},               // rollout.operate
    {ResourceKind::TenantData, kOps},         // rollout.write
    {ResourceKind::SpecFile, kAll},           // spec.read
    {ResourceKind::SpecFile, kAuthors},       // spec.edit
    {ResourceKind::Secret, kAll},             // secret.read
    {ResourceKind::Secret, kSecretAdmin},     // secret.write
    {ResourceKind::Secret, kSecretAdmin},     // secret.deliveries
    {ResourceKind::Requirement, kApprovers},  // review.approve
    {ResourceKind::Requirement, kAdmin},      // review.approve_admin
    {ResourceKind::Test, kAll},               // test.evidence
    {ResourceKind::TenantData, kAll},         // tenant.read
    {ResourceKind::TenantObject, kOps},       // connection.run
    {ResourceKind::TenantObject, kOps},       // connector.read
    {ResourceKind::TenantObject, kAdmin},     // tenant.admin
};
// Catches a missing or extra row, but not two rows in the wrong order: the position alone ties a
// row to its action.
static_assert(std::size(kActions) == core::enum_count<TenantAction>());

constexpr std::size_t kRoles = core::enum_count<Role>();
constexpr std::size_t kTenantActions = core::enum_count<TenantAction>();

std::string role_name(Role r) { return std::string(core::enum_text(r)); }

// The action declarations are generated from kActions, so the schema and the table agree on the
// resource kind of an action. The enum text of a kind used there must match an entity name
// declared here, or the schema will not parse.
std::string build_schema_text() {
  std::string s =
      "namespace Td {\n"
      "  entity Tenant;\n"
      "  entity Team { tenant: Tenant };\n"
      "  entity User in [Team] { tenant: Tenant };\n"
      "  entity ServiceAccount { tenant: Tenant };\n"
      "  entity Agent { tenant: Tenant };\n"
      "  entity Scope { tenant: Tenant };\n"
      "  entity Host in [Scope] { tenant: Tenant };\n"
      "  entity SpecFile in [Scope] { tenant: Tenant };\n"
      "  entity Secret in [Scope] { tenant: Tenant };\n"
      "  entity Requirement in [Scope] { tenant: Tenant, fourEyesAuthor?: User };\n"
      "  entity Test in [Scope] { tenant: Tenant };\n"
      "  entity TenantObject in [Scope] { tenant: Tenant };\n"
      "  entity TenantData in [Scope] { tenant: Tenant };\n"
      "  entity Delivery { tenant: Tenant };\n"
      "  type Ctx = { tenant: Tenant, allowedRoles: Set<String> };\n"
      "  type DeliveryCtx = {\n"
      "    tenant: Tenant, referenced: Bool, secretExists: Bool, grantMatches: Bool,\n"
      "    requestAssurance: String, minAssurance: String, quarantined: Bool, classInstance: Bool,\n"
      "    adminDesktop: Bool, untrustedDesktop: Bool, desktopRun: Bool, allowInUnreviewed: Bool\n"
      "  };\n";
  // The first row becomes: action "host.read" appliesTo { principal: [User, ServiceAccount],
  // resource: [Host], context: Ctx }. Doubled braces are fmt's escape for single ones.
  for (std::size_t i = 0; i < kTenantActions; ++i) {
    auto a = static_cast<TenantAction>(i);
    s += fmt::format(
        "  action \"{}\" appliesTo {{ principal: [User, ServiceAccount], resource: [{}], context: Ctx }};\n",
        core::enum_text(a), core::enum_text(kActions[i].kind));
  }
  s +=
      "  action \"secret.deliver\" appliesTo { principal: [Agent], resource: [Delivery], context: DeliveryCtx };\n";
  s += "}\n";
  return s;
}

// The two slots are filled when a binding is linked: ?principal with the user, service account or
// team, ?resource with the binding's scope entity. The when clause enforces the role ceiling,
// since a linked role that is absent from context.allowedRoles permits nothing.
std::string build_template_text(Role role) {
  std::vector<std::string> actions;
  for (std::size_t i = 0; i < kTenantActions; ++i) {
    auto a = static_cast<TenantAction>(i);
    if (role_grants(role, a))
      actions.push_back(fmt::format("Td::Action::\"{}\"", core::enum_text(a)));
  }
  return fmt::format(
      "permit (\n"
      "    principal in ?principal,\n"
      "    action in [{}],\n"
      "    resource in ?resource\n"
      ")\n"
      "when {{ context.allowedRoles.contains(\"{}\") }};",
      fmt::join(actions, ", "), core::enum_text(role));
}

// A forbid overrides any permit, so the first three policies restrict what the role templates
// grant. The tenant check applies to secret.deliver as well, so principals, resources and contexts
// of both kinds of request need a tenant. In secret-delivery, an untrusted desktop matters only
// for a desktop run: with both true, allowInUnreviewed must be true as well. A minimum assurance
// of "low" accepts any request; any other minimum needs a request of "high".
PackageTexts build_tenant_texts() {
  PackageTexts t;
  t.schema = build_schema_text();
  t.static_policies = {
      {"tenant-consistency",
       "forbid (principal, action, resource)\n"
       "unless { principal.tenant == context.tenant && resource.tenant == context.tenant };"},
      {"service-accounts-do-not-approve",
       "forbid (principal is Td::ServiceAccount,\n"
       "        action in [Td::Action::\"review.approve\", Td::Action::\"review.approve_admin\"], resource);"},
      {"four-eyes",
       "forbid (principal is Td::User,\n"
       "        action in [Td::Action::\"review.approve\", Td::Action::\"review.approve_admin\"],\n"
       "        resource is Td::Requirement)\n"
       "when { resource has fourEyesAuthor && resource.fourEyesAuthor == principal };"},
      {"secret-delivery",
       "permit (principal is Td::Agent, action == Td::Action::\"secret.deliver\", resource is Td::Delivery)\n"
       "when {\n"
       "  context.referenced && context.secretExists && context.grantMatches &&\n"
       "  !context.quarantined && !context.classInstance && !context.adminDesktop &&\n"
       "  (!context.untrustedDesktop || !context.desktopRun || context.allowInUnreviewed) &&\n"
       "  (context.minAssurance == \"low\" || context.requestAssurance == \"high\")\n"
       "};"},
  };
  // These ids must be spelled as in kTemplateIds, which the linking step uses to find the template
  // of a role.
  for (std::size_t i = 0; i < kRoles; ++i) {
    auto r = static_cast<Role>(i);
    t.templates.emplace_back("role:" + role_name(r), build_template_text(r));
  }
  return t;
}

// Folds one text into a running FNV-1a hash; h carries the state from text to text.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= 0;  // the zero byte after each text
  // This extra multiplication marks the end of the text, so that "ab" followed by "c" does not
  // feed the hash the same steps as "a" followed by "bc".
  h *= 0x100000001b3ULL;
  return h;
}

// Prefixing the tenant keeps equal local ids in different tenants apart as entities.
std::string scope_text(const Uuid& tenant, std::string_view local) {
  return tenant.to_string() + "/" + std::string(local);
}

std::string join_errors(const std::vector<std::string>& errors) {
  return fmt::format("{}", fmt::join(errors, "; "));
}

AuthzDecision failed(std::string text) { return AuthzDecision::failure(std::move(text)); }

std::string resource_type(ResourceKind k) { return "Td::" + std::string(core::enum_text(k)); }

// Indexed by the numeric value of Role and built once, so linking a binding needs no new string
// for the template id.
const std::array<std::string, kRoles> kTemplateIds = [] {
  std::array<std::string, kRoles> ids;
  for (std::size_t i = 0; i < kRoles; ++i) ids[i] = "role:" + role_name(static_cast<Role>(i));
  return ids;
}();

}  // namespace

// Indexes the table without a range check, so the action must be a known one; granting_bindings
// tests that before it calls this.
ResourceKind action_resource_kind(TenantAction action) {
  return kActions[static_cast<std::size_t>(action)].kind;
}

// Unknown values are refused before the table is indexed. Both the template texts and
// granting_bindings rely on this lookup, so a change to kActions reaches both.
bool role_grants(Role role, TenantAction action) {
  if (!known_role(role) || !known_action(action)) return false;
  return (kActions[static_cast<std::size_t>(action)].roles & bit(role)) != 0;
}

AuthzResource AuthzResource::host(const Uuid& id, std::optional<Uuid> owner, core::Labels labels) {
  return {ResourceKind::Host, id.to_string(), owner, std::move(labels), std::nullopt};
}
AuthzResource AuthzResource::spec_file(std::string path, std::optional<Uuid> owner) {
  return {ResourceKind::SpecFile, std::move(path), owner, {}, std::nullopt};
}
AuthzResource AuthzResource::secret(std::string name, std::optional<Uuid> owner) {
  return {ResourceKind::Secret, std::move(name), owner, {}, std::nullopt};
}
// The team serves both as the local id and as the owner, so an owner-scoped binding for that team
// covers the requirement.
AuthzResource AuthzResource::requirement(const Uuid& team, std::optional<Uuid> four_eyes_author) {
  return {ResourceKind::Requirement, team.to_string(), team, {}, four_eyes_author};
}
AuthzResource AuthzResource::test(std::string name, std::optional<Uuid> owner) {
  return {ResourceKind::Test, std::move(name), owner, {}, std::nullopt};
}
// Has neither id nor owner. Only tenant-wide bindings cover this kind, see binding_scope_covers.
AuthzResource AuthzResource::tenant_object() {
  return {ResourceKind::TenantObject, {}, std::nullopt, {}, std::nullopt};
}
AuthzResource AuthzResource::tenant_data() {
  return {ResourceKind::TenantData, {}, std::nullopt, {}, std::nullopt};
}

// Built on the first call and kept for the life of the process; later calls return the same
// object.
const PackageTexts& tenant_package_texts() {
  static const PackageTexts texts = build_tenant_texts();
  return texts;
}

// The hash covers the schema, then the static policies, then the templates, in list order. The ids
// are not hashed: reordering differing texts feeds the hash differently, but renaming an id does
// not. It is padded to 16 hex digits.
std::string package_version(const PackageTexts& texts, std::string_view release_version) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  h = fnv1a(h, texts.schema);
  for (const auto& [id, text] : texts.static_policies) h = fnv1a(h, text);
  for (const auto& [id, text] : texts.templates) h = fnv1a(h, text);
  return fmt::format("{}+{:016x}", release_version, h);
}

// Only errors make this fail; warnings are not passed on to the caller.
td::Result<void> validate_policy_set(const cedar::Schema& schema,
                                     const cedar::PolicySet& policies) {
  auto report = cedar::validate_policies(schema, policies);
  if (!report.ok()) return td::fail(report.text());
  return {};
}

// Returns a package only if the schema and all policies parse, are added and validate. The schema
// comes first because the policies are checked against it.
td::Result<AuthzPackage> build_tenant_authz_package(const PackageTexts& texts,
                                                    std::string_view release_version) {
  AuthzPackage pkg;
  auto schema = cedar::parse_schema(texts.schema);
  if (!schema) return std::unexpected(schema.error());
  pkg.schema_ = std::move(*schema);
  for (const auto& [id, text] : texts.static_policies) {
    auto p = cedar::parse_policy(text);
    if (!p) return td::fail(id + ": " + p.error().message);
    if (auto r = pkg.policies_.add_static(id, *p); !r) return std::unexpected(r.error());
  }
  for (const auto& [id, text] : texts.templates) {
    auto p = cedar::parse_template(text);
    // Messages name the bare role, so "role:admin" is reported as "role admin: ...". An id without
    // the prefix is used whole.
    std::string_view role =
        std::string_view(id).starts_with("role:") ? std::string_view(id).substr(5) : id;
    if (!p) return td::fail(fmt::format("role {}: {}", role, p.error().message));
    if (auto r = pkg.policies_.add_template(id, *p); !r) return std::unexpected(r.error());
  }
  // Runs once all policies are in the set. Warnings do not stop the build but are kept in the
  // package.
  auto report = cedar::validate_policies(pkg.schema_, pkg.policies_);
  if (!report.ok()) return td::fail(report.text());
  for (const auto& w : report.warnings)
    pkg.warnings_.push_back(fmt::format("policy {}: {}", w.policy_id, w.message));
  pkg.version_ = package_version(texts, release_version);
  return pkg;
}

td::Result<AuthzPackage> load_tenant_authz_package() {
  return build_tenant_authz_package(tenant_package_texts(), core::kReleaseVersion);
}

EntityUid tenant_entity_uid(const Uuid& tenant) { return {"Td::Tenant", tenant.to_string()}; }

// Gives the same "tenant/id" text as the uid helper in evaluate_tenant_requests; keep the two
// alike.
EntityUid authz_entity_uid(std::string_view type, const Uuid& tenant, const Uuid& id) {
  return {std::string(type), scope_text(tenant, id.to_string())};
}

EntityUid action_entity_uid(TenantAction action) {
  return {"Td::Action", std::string(core::enum_text(action))};
}

// Returns the bindings that apply to the principal, before any role ceiling. The pointers lead
// into p.role_bindings, so p must outlive the result and its bindings must not be changed
// meanwhile.
std::vector<const RoleBinding*> effective_bindings(const Principal& p) {
  std::vector<const RoleBinding*> out;
  for (const auto& b : p.role_bindings) {
    // Team bindings do not reach service accounts, even when one lists team ids.
    bool subject = b.subject_kind == SubjectKind::user
                       ? b.subject_id == p.id
                       : !p.service_account && std::find(p.team_ids.begin(), p.team_ids.end(),
                                                         b.subject_id) != p.team_ids.end();
    if (!subject || !validate_role_binding_scope(b.role, b.scope)) continue;
    // The first binding with a given id wins. The ids later name both links and scope entities, so
    // a repeat must not get through.
    if (std::any_of(out.begin(), out.end(), [&](const RoleBinding* k) { return k->id == b.id; }))
      continue;
    out.push_back(&b);
  }
  return out;
}

// Without a ceiling all roles are allowed. An empty ceiling is different: it allows none, so no
// role template can permit anything.
std::vector<Role> effective_roles(const Principal& p) {
  std::vector<Role> out;
  for (std::size_t i = 0; i < kRoles; ++i) {
    auto r = static_cast<Role>(i);
    if (!p.role_ceiling ||
        std::find(p.role_ceiling->begin(), p.role_ceiling->end(), r) != p.role_ceiling->end())
      out.push_back(r);
  }
  return out;
}

// The order of the tests matters. Tenant data is covered by any scope and a tenant object only by
// a tenant-wide one, so both are settled before owners and selectors are looked at. A resource
// without an owner is outside every owner scope, and a selector covers only hosts whose labels
// match.
bool binding_scope_covers(const RoleBindingScope& scope, const AuthzResource& r) {
  if (std::holds_alternative<TenantWideScope>(scope)) return true;
  if (r.kind == ResourceKind::TenantData) return true;
  if (r.kind == ResourceKind::TenantObject) return false;
  if (const auto* o = std::get_if<OwnerScope>(&scope))
    return r.owner_team && *r.owner_team == o->team;
  const auto& sel = std::get<SelectorScope>(scope);
  return r.kind == ResourceKind::Host && core::selector_matches_labels(sel.selector, r.labels);
}

// Answers from roles and scope kinds alone, before a resource is known, so a result is not yet a
// decision. A service account bound as approver is listed for review.approve, for example, though
// a static policy forbids it that action.
std::vector<const RoleBinding*> granting_bindings(const Principal& p, TenantAction action) {
  std::vector<const RoleBinding*> out;
  if (!known_action(action)) return out;
  ResourceKind kind = action_resource_kind(action);
  for (const RoleBinding* b : effective_bindings(p)) {
    if (!role_grants(b->role, action)) continue;
    if (p.role_ceiling &&
        std::find(p.role_ceiling->begin(), p.role_ceiling->end(), b->role) == p.role_ceiling->end())
      continue;
    // Repeats the rules of binding_scope_covers for a resource kind instead of a resource; change
    // both together. A selector scope can cover hosts and tenant data, but no secret.
    bool can_cover =
        std::holds_alternative<TenantWideScope>(b->scope) ||
        (std::holds_alternative<OwnerScope>(b->scope) && kind != ResourceKind::TenantObject) ||
        (std::holds_alternative<SelectorScope>(b->scope) &&
         (kind == ResourceKind::Host || kind == ResourceKind::TenantData));
    if (can_cover) out.push_back(b);
  }
  return out;
}

bool has_granting_binding(const Principal& p, TenantAction action) {
  return !granting_bindings(p, action).empty();
}

AuthzDecision evaluate_cedar_request(const cedar::PolicySet& policies,
                                     const cedar::Request& request,
                                     const cedar::Entities& entities) {
  auto response = cedar::is_authorized(request, policies, entities);
  // An evaluation error outranks the decision: even an allow is turned into a failure, since a
  // policy that could not be evaluated might have been a forbid.
  if (!response.errors.empty()) return failed(join_errors(response.errors));
  AuthzDecision d;
  if (response.decision == cedar::Decision::allow) {
    d.kind = AuthzDecision::allow;
    d.policy_ids = std::move(response.reasons);
    // Sorting comes first because std::unique removes only neighbouring repeats.
    std::sort(d.policy_ids.begin(), d.policy_ids.end());
    d.policy_ids.erase(std::unique(d.policy_ids.begin(), d.policy_ids.end()), d.policy_ids.end());
  }
  return d;
}

// Returns one decision per resource, in the order given. The bindings are linked and the entities
// built once for the whole batch, then a request is evaluated for each resource. An outer error
// means no decision was reached at all; a request that does not fit the schema fails only its own
// entry.
td::Result<std::vector<AuthzDecision>> evaluate_tenant_requests(
    const AuthzPackage& pkg, const Principal& p, TenantAction action,
    std::span<const AuthzResource> resources) {
  if (!known_action(action)) return td::fail("unknown action");
  auto bindings = effective_bindings(p);
  EntityUid tenant = tenant_entity_uid(p.tenant_id);
  // The tenant attributes and the context copy this value and so share one stored reference, which
  // Value::same_entity can recognise without comparing texts.
  Value tenant_value(tenant);
  // Every id text below starts with the tenant: write it once.
  const std::string prefix = tenant.id + "/";
  auto uid = [&](const char* type, const Uuid& local) {
    return EntityUid{type, prefix + local.to_string()};
  };
  EntityUid principal = uid(p.service_account ? "Td::ServiceAccount" : "Td::User", p.id);

  std::vector<std::string> binding_ids;
  std::vector<EntityUid> scopes;
  binding_ids.reserve(bindings.size());
  scopes.reserve(bindings.size());
  for (const RoleBinding* b : bindings) {
    binding_ids.push_back(b->id.to_string());
    scopes.push_back(EntityUid{"Td::Scope", prefix + binding_ids.back()});
  }

  // The package's set is shared and read-only: link into a private copy.
  cedar::PolicySet policies = pkg.policy_set();
  // Each binding becomes a link of its role's template, with the binding id as the link id. A team
  // binding is linked to the team entity and reaches the user through the user's parents.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const RoleBinding& b = *bindings[i];
    EntityUid subject =
        b.subject_kind == SubjectKind::team ? uid("Td::Team", b.subject_id) : principal;
    if (auto r = policies.link(kTemplateIds[static_cast<std::size_t>(b.role)], binding_ids[i],
                               std::move(subject), scopes[i]);
        !r)
      return std::unexpected(r.error());
  }

  std::vector<Entity> entities;
  entities.reserve(3 + p.team_ids.size() + bindings.size() + resources.size());
  entities.push_back({tenant, {}, {}, {}});
  std::vector<EntityUid> teams;
  if (!p.service_account) {
    // The set drops repeated team ids, so a team becomes one entity only. Service accounts get no
    // teams, in line with effective_bindings.
    std::set<Uuid> distinct(p.team_ids.begin(), p.team_ids.end());
    for (const Uuid& t : distinct) {
      teams.push_back(uid("Td::Team", t));
      entities.push_back({teams.back(), {{"tenant", tenant_value}}, {}});
    }
  }
  entities.push_back({principal, {{"tenant", tenant_value}}, teams});
  for (const auto& s : scopes) entities.push_back({s, {{"tenant", tenant_value}}, {}});
  std::vector<EntityUid> resource_uids;
  resource_uids.reserve(resources.size());
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const AuthzResource& r = resources[i];
    // The index keeps resources distinct even when their local ids are equal or empty: two
    // tenant_data() entries end in "/#0" and "/#1". Their attributes and parents can differ, so
    // they must not merge.
    EntityUid ruid{resource_type(r.kind), fmt::format("{}{}#{}", prefix, r.local_id, i)};
    RecordValue attrs{{"tenant", tenant_value}};
    // The attribute is left out when there is no author; the four-eyes policy tests for it with
    // has.
    if (r.kind == ResourceKind::Requirement && r.four_eyes_author)
      attrs.emplace("fourEyesAuthor", Value(uid("Td::User", *r.four_eyes_author)));
    std::vector<EntityUid> parents;
    // This is where scopes take effect. The resource is made a child of the scope entity of each
    // binding that covers it, so "resource in ?resource" holds in just those links. The policies
    // themselves know nothing of owners or label selectors.
    for (std::size_t k = 0; k < bindings.size(); ++k)
      if (binding_scope_covers(bindings[k]->scope, r)) parents.push_back(scopes[k]);
    resource_uids.push_back(ruid);
    entities.push_back({std::move(ruid), std::move(attrs), std::move(parents), {}});
  }
  auto entity_set = cedar::Entities::create(std::move(entities), &pkg.schema());
  if (!entity_set) return std::unexpected(entity_set.error());

  SetValue roles;
  // Feeds the when clause of the role templates. These are the roles the ceiling allows, whether
  // or not the principal is bound to them.
  for (Role r : effective_roles(p)) roles.emplace_back(role_name(r));
  Value context(RecordValue{{"tenant", tenant_value}, {"allowedRoles", Value(std::move(roles))}});

  EntityUid action_uid = action_entity_uid(action);
  std::vector<AuthzDecision> out;
  out.reserve(resources.size());
  // Principal, action and context stay the same for the batch; only the resource is replaced in
  // the loop.
  cedar::Request request{principal, action_uid, {}, context};
  for (auto& r : resource_uids) {
    request.resource = std::move(r);
    if (auto v = cedar::validate_request(request, pkg.schema()); !v) {
      // Recording the failure keeps out aligned with resources, as callers match the two by index.
      out.push_back(failed(v.error().message));
      continue;
    }
    out.push_back(evaluate_cedar_request(policies, request, *entity_set));
  }
  return out;
}

// The span holds one resource, so a successful result has exactly one decision to take.
AuthzDecision authorize_request(const AuthzPackage& pkg, const Principal& p, TenantAction action,
                                const AuthzResource& resource) {
  auto r = evaluate_tenant_requests(pkg, p, action, std::span(&resource, 1));
  if (!r) return failed(r.error().message);
  return std::move((*r)[0]);
}

// Denials are collected as indexes into resources, while a single error fails the whole batch.
// With allow, deny, allow the result has denied = [1] and the merged, sorted policy ids of entries
// 0 and 2. An empty batch gives an empty outcome.
td::Result<AuthzBatchOutcome> authorize_resources(const AuthzPackage& pkg, const Principal& p,
                                                  TenantAction action,
                                                  std::span<const AuthzResource> resources) {
  auto r = evaluate_tenant_requests(pkg, p, action, resources);
  if (!r) return std::unexpected(r.error());
  AuthzBatchOutcome out;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < r->size(); ++i) {
    auto& d = (*r)[i];
    switch (d.kind) {
      case AuthzDecision::allow: ids.insert(d.policy_ids.begin(), d.policy_ids.end()); break;
      case AuthzDecision::deny: out.denied.push_back(i); break;
      case AuthzDecision::error: return td::fail(fmt::format("resource {}: {}", i, d.message));
    }
  }
  out.policy_ids.assign(ids.begin(), ids.end());
  return out;
}

// Agent and delivery share the same id text and differ only in type. No bindings are involved, so
// the package's policies are used without a copy or links.
AuthzDecision decide_secret_delivery(const AuthzPackage& pkg, const SecretDeliveryFacts& f) {
  EntityUid tenant = tenant_entity_uid(f.tenant);
  Value tenant_value(tenant);
  EntityUid agent = authz_entity_uid("Td::Agent", f.tenant, f.agent);
  EntityUid delivery = authz_entity_uid("Td::Delivery", f.tenant, f.agent);
  auto entities = cedar::Entities::create({{tenant, {}, {}},
                                           {agent, {{"tenant", tenant_value}}, {}},
                                           {delivery, {{"tenant", tenant_value}}, {}}},
                                          &pkg.schema());
  if (!entities) return failed(entities.error().message);
  // The enum texts have to match the "low" and "high" literals in the secret-delivery policy.
  auto assurance = [](Assurance a) { return Value(std::string(core::enum_text(a))); };
  // The keys and value types must follow DeliveryCtx in the schema, since the request is validated
  // against it before any policy runs.
  Value context(RecordValue{
      {"tenant", tenant_value},
      {"referenced", Value(f.referenced)},
      {"secretExists", Value(f.secret_exists)},
      {"grantMatches", Value(f.grant_matches)},
      {"requestAssurance", assurance(f.request_assurance)},
      {"minAssurance", assurance(f.min_assurance)},
      {"quarantined", Value(f.quarantined)},
      {"classInstance", Value(f.class_instance)},
      {"adminDesktop", Value(f.admin_desktop)},
      {"untrustedDesktop", Value(f.untrusted_desktop)},
      {"desktopRun", Value(f.desktop_run)},
      {"allowInUnreviewed", Value(f.allow_in_unreviewed)},
  });
  cedar::Request request{agent, EntityUid{"Td::Action", "secret.deliver"}, delivery,
                         std::move(context)};
  if (auto v = cedar::validate_request(request, pkg.schema()); !v) return failed(v.error().message);
  return evaluate_cedar_request(pkg.policy_set(), request, *entities);
}

}  // namespace td::authz
