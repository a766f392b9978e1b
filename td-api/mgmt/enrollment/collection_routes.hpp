#pragma once
// The three routes of a collection the tenant's administrators keep
// (enrollment tokens, trust anchors): its list, a new member from a JSON
// body and the removal of one by id. Each checks tenant administration
// before a body is read and runs its work on the blocking pool.

#include <memory>
#include <string>
#include <string_view>

#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/http/router.hpp"
#include "td-api/mgmt/access/common.hpp"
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
};

template <class Create>
void add_collection_routes(http::Router& router, const std::shared_ptr<state::AppState>& state,
                           CollectionRoutes<Create> routes) {
  namespace asio = boost::asio;
  using access::HandlerAnswer;
  using access::TenantAuth;
  using Id = common::PathParam<"id", core::Uuid>;
  auto context = access::admin_context_step(state);
  router.route(
      "GET", routes.path, std::move(routes.list.operation), routes.tag, routes.list.schemas,
      common::handler_call<>(
          context, [work = routes.list.work](TenantAuth auth) -> asio::awaitable<HandlerAnswer> {
            co_return co_await access::on_blocking_pool(auth, [&] { return work(auth); });
          }));
  router.route(
      "POST", routes.path, std::move(routes.create.operation), routes.tag, routes.create.schemas,
      common::handler_call<common::JsonBody<Create>>(
          context,
          [work = routes.create.work](
              TenantAuth auth, common::JsonBody<Create> body) -> asio::awaitable<HandlerAnswer> {
            co_return co_await access::on_blocking_pool(auth,
                                                        [&] { return work(auth, body.value); });
          }));
  router.route(
      "DELETE", routes.path + "/{id}", std::move(routes.remove.operation), routes.tag,
      routes.remove.schemas,
      common::handler_call<Id>(
          context,
          [work = routes.remove.work](TenantAuth auth, Id id) -> asio::awaitable<HandlerAnswer> {
            co_return co_await access::on_blocking_pool(auth, [&] { return work(auth, id.value); });
          }));
}

}  // namespace td::api::mgmt::enrollment
