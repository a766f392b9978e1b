// Authorization decisions: one request, and a batch of 2,000 hosts as the
// inventory checks after its filtered query.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "td-authz/engine.hpp"
#include "td-authz/plan.hpp"

namespace {

using namespace td::authz;

// Times four authorization calls on made-up data: one decision, a batch over many hosts, the SQL
// filter for a list, and the delivery of a secret. Every id is made from a kind in the first byte
// and a number stored big-endian in the last four, so make_id(3, 258) ends in 00 00 01 02. Equal
// arguments give equal ids, which is how the owners drawn in hosts() meet the teams and owner
// scopes of typical_user(). Principals, hosts and facts are prepared before the timed loops, and
// the authorization package is loaded once and shared.
Uuid make_id(std::uint8_t kind, std::uint32_t n) {
  Uuid u;
  u.bytes[0] = kind;
  u.bytes[12] = static_cast<std::uint8_t>(n >> 24);
  u.bytes[13] = static_cast<std::uint8_t>(n >> 16);
  u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = static_cast<std::uint8_t>(n);
  return u;
}

const AuthzPackage& package() {
  static const AuthzPackage pkg = *load_tenant_authz_package();
  return pkg;
}

// A user in three teams with a typical mix of bindings: owner scopes, label
// selectors and one team binding.
Principal typical_user() {
  auto sel = [](std::string_view text) {
    return SelectorScope{*td::core::parse_selector_expression(text)};
  };
  Principal p;
  p.tenant_id = make_id(1, 1);
  p.id = make_id(2, 1);
  p.team_ids = {make_id(3, 1), make_id(3, 2), make_id(3, 3)};
  // Each subject is either this user or one of the three teams above, so no binding belongs to
  // somebody else. Keep it so when changing the ids, or the benchmark would measure fewer bindings
  // that apply.
  p.role_bindings = {
      {make_id(9, 1), SubjectKind::user, p.id, Role::viewer, OwnerScope{make_id(3, 1)}},
      {make_id(9, 2), SubjectKind::team, make_id(3, 2), Role::operator_, OwnerScope{make_id(3, 2)}},
      {make_id(9, 3), SubjectKind::user, p.id, Role::operator_, sel("env=prod,zone~=dmz-*")},
      {make_id(9, 4), SubjectKind::team, make_id(3, 3), Role::author, sel("os in (linux,darwin)")},
      {make_id(9, 5), SubjectKind::user, p.id, Role::approver, OwnerScope{make_id(3, 3)}},
      {make_id(9, 6), SubjectKind::team, make_id(3, 1), Role::secret_admin,
       OwnerScope{make_id(3, 1)}},
  };
  return p;
}

std::vector<AuthzResource> hosts(std::size_t n) {
  // The fixed seed gives the same hosts on every run. Elements of a braced list are evaluated left
  // to right, so the three label draws below also keep their order.
  std::mt19937 rng(7);
  const char* envs[] = {"prod", "staging", "dev"};
  const char* zones[] = {"dmz-1", "dmz-2", "core-1"};
  const char* oses[] = {"linux", "windows", "darwin"};
  std::vector<AuthzResource> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    td::core::Labels labels{{"env", envs[rng() % 3]},
                            {"zone", zones[rng() % 3]},
                            {"os", oses[rng() % 3]},
                            {"host.name", "web-" + std::to_string(i)}};
    std::optional<Uuid> owner;
    // About a quarter of the hosts get no owner. The rest belong to teams 1 to 5, of which the
    // user is in 1 to 3, so about two in five owned hosts belong to a team that isn't the user's.
    if (rng() % 4 != 0) owner = make_id(3, rng() % 5 + 1);
    out.push_back(
        AuthzResource::host(make_id(5, static_cast<std::uint32_t>(i)), owner, std::move(labels)));
  }
  return out;
}

void BM_OneDecision(benchmark::State& state) {
  Principal p = typical_user();
  // Takes a copy of the element, since the vector is a temporary that is gone after this
  // statement.
  auto resource = hosts(1)[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(authorize_request(package(), p, TenantAction::host_read, resource));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneDecision);

void BM_Batch(benchmark::State& state) {
  Principal p = typical_user();
  auto resources = hosts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = authorize_resources(package(), p, TenantAction::host_operate, resources);
    benchmark::DoNotOptimize(out);
  }
  // Items are hosts, not batches: a pass counts 2,000, so the rate can be set against that of
  // single decisions.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Batch)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ListFilter(benchmark::State& state) {
  Principal p = typical_user();
  for (auto _ : state) {
    // A new argument list for each pass, so that nothing from an earlier call is carried over.
    td::core::SqlArgs args;
    benchmark::DoNotOptimize(authz_list_filter_sql(p, TenantAction::host_read, "h", args));
  }
}
BENCHMARK(BM_ListFilter);

void BM_SecretDelivery(benchmark::State& state) {
  SecretDeliveryFacts f;
  f.tenant = make_id(1, 1);
  f.agent = make_id(6, 1);
  f.referenced = f.secret_exists = f.grant_matches = true;
  for (auto _ : state) benchmark::DoNotOptimize(decide_secret_delivery(package(), f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SecretDelivery);

}  // namespace
