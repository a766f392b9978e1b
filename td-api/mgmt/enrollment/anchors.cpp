#include "td-api/mgmt/enrollment/anchors.hpp"

#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/page.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/enrollment/anchor_checks.hpp"
#include "td-api/mgmt/enrollment/collection_routes.hpp"
#include "td-api/mgmt/enrollment/descriptions.hpp"
#include "td-core/api/page.hpp"
#include "td-core/enum_text.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::enrollment {

namespace {

using access::db_error;
using access::HandlerAnswer;
using access::TenantAuth;
using core::Uuid;

constexpr std::string_view TAG = "enrollment";

HandlerAnswer list_trust_anchors(TenantAuth& auth) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_trust_anchors(*tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  core::api::ItemList<TrustAnchorView> list;
  list.items.reserve(rows->size());
  for (const auto& row : *rows) list.items.push_back(build_trust_anchor_view(row));
  return common::json_record_response(list);
}

HandlerAnswer create_trust_anchor(TenantAuth& auth, const AnchorCreate& body) {
  auto name = access::trimmed_name(body.name);
  if (!name)
    return std::unexpected(
        make_validation_error("trust_anchor.invalid_name", "name must be 1 to 255 characters", {}));
  const HostMapping mapping = body.host_mapping.value_or(HostMapping::san_dns);
  if (auto refusal = check_trust_anchor_pem(body.ca_pem))
    return std::unexpected(
        make_validation_error_with_detail("trust_anchor.invalid_ca", std::move(*refusal), {}));
  // The host is resolved before the transaction opens: no connection waits
  // on the resolver (and the route runs on an outside-call thread, so no
  // blocking thread does either).
  if (body.crl_url)
    if (auto valid = validate_crl_url(*body.crl_url, "trust_anchor.invalid_crl_url",
                                      auth.state->config.egress.deny);
        !valid)
      return std::unexpected(std::move(valid.error()));

  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto existing = store::list_trust_anchors(*tx, auth.tenant_id());
  if (!existing) return std::unexpected(db_error(existing.error()));
  for (const auto& anchor : *existing)
    if (anchor.name == *name)
      return std::unexpected(make_api_error_with_detail(409, "trust_anchor.exists",
                                                        "trust anchor " + *name + " exists"));
  // A second writer of the same name between the check and here loses on
  // the unique constraint, answered as 409 trust_anchor.exists.
  auto row = store::insert_trust_anchor(*tx, Uuid::v7(), auth.tenant_id(), *name, body.ca_pem,
                                        body.crl_url, core::enum_text(mapping));
  if (!row) return std::unexpected(db_error(row.error()));
  TrustAnchorView view = build_trust_anchor_view(*row);
  boost::json::object details;
  details["name"] = view.name;
  details["subject"] = view.subject ? boost::json::value(*view.subject) : nullptr;
  details["host_mapping"] = view.host_mapping;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "trust_anchor.create",
                                                     "trust_anchor", row->id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return common::json_record_response(view, 201);
}

HandlerAnswer delete_trust_anchor(TenantAuth& auth, const Uuid& id) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto rows = store::list_trust_anchors(*tx, auth.tenant_id());
  if (!rows) return std::unexpected(db_error(rows.error()));
  const store::TrustAnchor* anchor = find_trust_anchor_in_list(*rows, id);
  if (!anchor) return std::unexpected(make_not_found_error("trust anchor"));
  if (auto removed = store::remove_trust_anchor(*tx, auth.tenant_id(), id); !removed)
    return std::unexpected(db_error(removed.error()));
  boost::json::object details;
  details["name"] = anchor->name;
  if (auto audited = common::append_audit_and_commit(std::move(*tx), auth, "trust_anchor.delete",
                                                     "trust_anchor", id, std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  return access::no_content();
}

}  // namespace

TrustAnchorView build_trust_anchor_view(const store::TrustAnchor& row) {
  TrustAnchorView view{row.name, row.ca_pem, row.crl_url, row.host_mapping, row.id, {}, {}};
  if (auto summary = summarize_first_certificate(row.ca_pem)) {
    view.subject = std::move(summary->subject);
    view.not_after = summary->not_after;
  }
  return view;
}

const store::TrustAnchor* find_trust_anchor_in_list(std::span<const store::TrustAnchor> rows,
                                                    const core::Uuid& id) {
  for (const auto& row : rows)
    if (row.id == id) return &row;
  return nullptr;
}

void add_trust_anchor_routes(http::Router& router, const std::shared_ptr<state::AppState>& state) {
  add_collection_routes<AnchorCreate>(
      router, state,
      {.path = "/api/v1/trust-anchors",
       .tag = TAG,
       .list = {describe_list_trust_anchors_operation(), collect_list_trust_anchors_schemas,
                list_trust_anchors},
       .create = {describe_create_trust_anchor_operation(), collect_create_trust_anchor_schemas,
                  create_trust_anchor},
       .remove = {describe_delete_trust_anchor_operation(), collect_delete_trust_anchor_schemas,
                  delete_trust_anchor},
       // The CRL URL's host is resolved first.
       .create_waits_outside = true});
}

}  // namespace td::api::mgmt::enrollment
