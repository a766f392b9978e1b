/*
 * Queues the validation of a change set instead of running it. The POST route hands the database
 * work to `blocking`, where the change set is loaded, refused unless open, and stored as an
 * operation whose params carry the digest and the way the caller authenticated. The transaction
 * commits before the 202 answer is built from the queued operation. The OpenAPI description of the
 * route is built here too.
 */
#include "td-api/mgmt/change_sets/validate.hpp"

#include <utility>

#include <boost/json.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/events/operation_view.hpp"
#include "td-api/mgmt/events/routes.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-core/encoding.hpp"
#include "td-core/enum_text.hpp"
#include "td-store/operations.hpp"

namespace td::api::mgmt::change_sets {

namespace {

namespace asio = boost::asio;

openapi::Operation describe_validate_change_set_operation() {
  using namespace openapi;
  openapi::Operation op{.id = "validateChangeSet"};
  op.summary = "Full validation (L0–L3) and impact computation of the current digest.";
  op.description = op.summary;
  op.parameters = {
      Parameter{.name = "id",
                .location = ParameterLocation::path,
                .required = true,
                .description = "Change set uuid or number.",
                .schema = typed(Type::string)},
      Parameter{.name = "Idempotency-Key",
                .location = ParameterLocation::header,
                .description = "Kept 24 h per principal and tenant (see the API conventions).",
                .schema = or_null(Type::string)},
  };
  op.responses = {{"202", response_ref(accepted_response().first)},
                  {"404", response_ref(not_found_response().first)},
                  {"409", problem_response("`change_set.state`: the change set is closed or "
                                           "merged.\n`idempotency.in_progress`: a request with "
                                           "the same `Idempotency-Key` is still running.")}};
  return op;
}

}  // namespace

// The order of the cases matters: a session is recorded as such even when a role list is set. Null
// stands for no restriction, while an empty array stands for a token that is allowed no role, so
// the two must not be merged.
boost::json::value operation_credential_json(const auth::Principal& principal) {
  boost::json::object credential;
  if (principal.session) {
    credential["session"] = true;
  } else if (!principal.allowed_roles) {
    credential["token"] = nullptr;
  } else {
    boost::json::array roles;
    for (const auto role : *principal.allowed_roles) roles.emplace_back(core::enum_text(role));
    credential["token"] = std::move(roles);
  }
  return credential;
}

common::HandlerAnswer request_change_set_validation(auth::TenantAuth& auth, std::string_view ref) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Loaded without the lock that submit takes: the params record the digest as read here, and a
  // file write that follows can move the row's digest past it.
  auto row = load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto open = ensure_change_set_open(*row); !open)
    return change_set_fail(std::move(open.error()));
  boost::json::object params;
  params["digest"] = core::hex_encode(row->digest);
  params["credential"] = operation_credential_json(auth.principal);
  // The object id is the row's uuid and not `ref`, so requests by number and by uuid meet at the
  // same operation.
  auto queued = db(store::enqueue_operation(*tx, auth.tenant_id(), VALIDATE_OPERATION_KIND,
                                            row->id.to_string(), auth.principal.id(),
                                            boost::json::value(std::move(params))));
  if (!queued) return std::unexpected(std::move(queued.error()));
  // Committed before answering, so that the operation named in the 202 answer is already stored; a
  // failed commit is answered with its error instead.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return events::accepted_operation_response(events::operation_from_record(queued->operation));
}

void add_validate_change_set_route(http::Router& router, std::shared_ptr<state::AppState> state) {
  router.route("POST", "/api/v1/change-sets/{id}/validate",
               describe_validate_change_set_operation(), "change-sets", events::operation_schemas,
               common::handler_call<common::PathParam<"id">>(
                   auth::tenant_context_step(state),
                   [](auth::TenantAuth auth,
                      common::PathParam<"id"> id) -> asio::awaitable<common::HandlerAnswer> {
                     // `auth` and `id` live in this coroutine's frame until the awaited work is
                     // done, which is why the inner lambda may hold them by reference.
                     co_return co_await blocking(
                         auth, [&] { return request_change_set_validation(auth, id.value); });
                   }));
}

}  // namespace td::api::mgmt::change_sets
