#pragma once
// The three routes of a collection the tenant's administrators keep
// (enrollment tokens, trust anchors): its list, a new member from a JSON
// body and the removal of one by id. Each checks tenant administration
// before a body is read and runs its work on the blocking pool; a creation
// that first waits on an outside party (a name to resolve) runs on the
// outside-call threads instead (td-api/mgmt/common/outside_work.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/router.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/common/outside_work.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/uuid.hpp"

namespace td::api::mgmt::enrollment {

// One route's description, the collector of the schemas it refers to, and
// its work.
template <class Work>
struct CollectionRoute {
  openapi::Operation operation;
  void (*schemas)(openapi::NamedSchemas&);
  Work* work;
};

template <class Create>
struct CollectionRoutes {
  std::string path;  // such as "/api/v1/trust-anchors"; DELETE is on path/{id}
  std::string_view tag;
  CollectionRoute<access::HandlerAnswer(access::TenantAuth&)> list;
  CollectionRoute<access::HandlerAnswer(access::TenantAuth&, const Create&)> create;
  CollectionRoute<access::HandlerAnswer(access::TenantAuth&, const core::Uuid&)> remove;
  bool create_waits_outside = false;
};

template <class Create>
void add_collection_routes(http::Router& router, const std::shared_ptr<state::AppState>& state,
                           CollectionRoutes<Create> routes) {
  using Id = common::PathParam<"id", core::Uuid>;
  auto context = access::admin_context_step(state);
  router.route("GET", routes.path, std::move(routes.list.operation), routes.tag,
               routes.list.schemas, tenant_work<>(context, routes.list.work));
  router.route("POST", routes.path, std::move(routes.create.operation), routes.tag,
               routes.create.schemas,
               routes.create_waits_outside
                   ? outside_work<common::JsonBody<Create>>(context, routes.create.work)
                   : tenant_work<common::JsonBody<Create>>(context, routes.create.work));
  router.route("DELETE", routes.path + "/{id}", std::move(routes.remove.operation), routes.tag,
               routes.remove.schemas, tenant_work<Id>(context, routes.remove.work));
}

}  // namespace td::api::mgmt::enrollment
