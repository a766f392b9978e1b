// The export of a Layer's data to a Grafana Cloud stack, one reviewed step
// per call: the writer Secret first, then, once that Secret is merged and
// holds a value, the Route and the Layer's edit. One tenant transaction
// holds the revision counter's row lock throughout, as a merge does, so
// the head revision cannot move under the decision.

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/audit.hpp"
#include "td-api/common/filters.hpp"
#include "td-api/common/page.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/connections/grafana_cloud_config.hpp"
#include "td-api/mgmt/access/common.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/files.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/connections/lookup.hpp"
#include "td-api/mgmt/grafana_cloud/export_files.hpp"
#include "td-api/mgmt/grafana_cloud/handlers.hpp"
#include "td-api/state/app_state.hpp"
#include "td-spec/file/read.hpp"
#include "td-store/audit.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::grafana_cloud {

namespace {

namespace json = boost::json;
using api::CloudSignal;

constexpr std::string_view MIXED_FILTERS =
    "measurement filters apply to Telegraf; stream labels apply to logs";
constexpr std::string_view SIGNAL_CHOICE = "choose Telegraf metrics, or Vector or Alloy metrics/logs";

// Routes 422 through the validation error builder and other statuses through the plain one.
// Returning std::unexpected lets both the void check below and the handler return it directly.
std::unexpected<ApiError> refuse(std::uint16_t status, std::string_view code,
                                 std::string_view detail) {
  if (status == 422) return std::unexpected(make_validation_error(code, detail, {}));
  return std::unexpected(make_api_error(status, code, detail));
}

// The checks of the request against the Layer's agent kind, in order.
td::Result<void, ApiError> check_request_for_kind(api::ExportRequest& request,
                                                  const td::spec::LayerSpec& layer) {
  // Taken before the name checks, which change the lists only by sorting them and dropping
  // duplicates, so emptiness stays the same.
  const bool has_measurements = !request.measurements.empty();
  const bool has_labels = !request.labels.empty();
  switch (layer.agent_kind) {
    // Telegraf sends metrics only and is narrowed by measurement names, so a logs request or
    // stream labels are refused.
    case core::AgentKind::telegraf:
      if (request.signal == CloudSignal::logs) return refuse(422, "grafana.signal", SIGNAL_CHOICE);
      if (has_labels) return refuse(422, "grafana.export", MIXED_FILTERS);
      break;
    case core::AgentKind::vector:
    // Vector and Alloy can send both signals, but labels are accepted for logs only: the metrics
    // outputs built later have no place for them.
    case core::AgentKind::alloy:
      if (has_measurements) return refuse(422, "grafana.export", MIXED_FILTERS);
      if (request.signal == CloudSignal::metrics && has_labels)
        return refuse(422, "grafana.export", MIXED_FILTERS);
      break;
    default:
      return refuse(422, "grafana.signal", SIGNAL_CHOICE);
  }
  // Besides checking, this sorts the list in the request and removes duplicates, which is why the
  // request is taken by non-const reference. The documents built later use the cleaned lists.
  if (auto ok = check_export_names(request.measurements, ExportNames::measurements); !ok)
    return ok;
  if (auto ok = check_export_names(request.inputs, ExportNames::components); !ok) return ok;
  const bool telegraf = layer.agent_kind == core::AgentKind::telegraf;
  // One comparison covers both refusals. Telegraf with inputs gives true != false, and Vector or
  // Alloy without inputs gives false != true; both are refused. Telegraf without inputs and the
  // others with some pass.
  if (telegraf != request.inputs.empty())
    return refuse(422, "grafana.inputs",
                  "Vector and Alloy need existing components to send; Telegraf uses measurements");
  // The Layer edit writes a forward_to entry under each named instance and would create a missing
  // one, so an unknown key has to be stopped here.
  if (layer.agent_kind == core::AgentKind::alloy)
    for (const auto& input : request.inputs)
      if (!layer.instances.contains(input))
        return refuse(422, "grafana.inputs",
                      "Alloy exports name components of the Layer (their instance keys)");
  if (request.labels.size() > 10 || has_invalid_export_label(request.labels))
    return refuse(422, "grafana.labels", "use up to ten static label values");
  return {};
}

}  // namespace

// Carries out one step of the export and reports which one it was. The step is not asked for but
// read from the head revision: while the writer Secret's file is missing there, the call adds only
// that Secret; afterwards it adds the Route and the Layer edit. Changes go into the caller's draft
// or a new change set. Every refusal returns before the commit at the end.
common::HandlerAnswer export_grafana_cloud_change_set(auth::TenantAuth& auth,
                                                      std::string_view connection_ref,
                                                      api::ExportRequest& request) {
  const core::Uuid& tenant_id = auth.tenant_id();
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto connection = connections::load_connection_by_name(*tx, tenant_id, connection_ref, false);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (connection->kind != core::ConnectionKind::grafana_cloud || !connection->enabled)
    return refuse(422, "grafana.connection", "choose an enabled Grafana Cloud connection");
  auto config = api::connections::read_cloud_config(connection->config);
  if (!config) return std::unexpected(std::move(config.error()));
  // Refuses early when the connection has no endpoint for the requested signal, before the
  // revision lock is taken.
  auto endpoint = select_signal_endpoint(*config, request.signal);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  // Must come before the head id and the tree are read; read earlier, they could describe a
  // revision that a merge has since replaced.
  if (auto locked = db(store::lock_revision_counter(*tx, tenant_id)); !locked)
    return std::unexpected(std::move(locked.error()));
  auto head_id = db(store::select_head_revision_id(*tx, tenant_id));
  if (!head_id) return std::unexpected(std::move(head_id.error()));
  auto tree = db(common::load_head_spec_tree(*tx, tenant_id));
  if (!tree) return std::unexpected(std::move(tree.error()));

  std::optional<store::ChangeSetRecord> draft;
  // Maps each path the draft touches to its new content; an entry without content means that the
  // draft deletes the file.
  std::map<std::string, std::optional<std::string>> draft_files;
  if (request.change_set_id) {
    auto found = change_sets::load_change_set_by_ref(*tx, tenant_id, *request.change_set_id, false);
    if (!found) return std::unexpected(std::move(found.error()));
    // Only a draft may take further files; a change set in another state is answered with 409.
    if (found->state != core::ChangeSetState::draft)
      return refuse(409, "grafana.draft", "add the export to a draft change set");
    auto files = db(store::select_change_set_file_contents(*tx, tenant_id, found->id));
    if (!files) return std::unexpected(std::move(files.error()));
    for (auto& entry : *files) draft_files[entry.path] = std::move(entry.content);
    draft = std::move(*found);
  }

  std::string layer_content;
  // The draft's version of the Layer wins over the head's. The edit made later starts from this
  // text, so starting from the head would drop what the draft had already changed in the Layer.
  if (auto in_draft = draft_files.find(request.layer_path); in_draft != draft_files.end()) {
    if (!in_draft->second) return refuse(422, "grafana.layer", "the draft deletes the Layer");
    layer_content = *in_draft->second;
  } else if (auto at_head = tree->objects.find(request.layer_path); at_head != tree->objects.end()) {
    layer_content = at_head->second->canonical;
  } else {
    return refuse(422, "grafana.layer", "no such Layer");
  }
  // The layer pointer and the metadata reference below point into this result, so it has to live
  // until the end of the handler.
  auto layer_file = td::spec::parse_spec_file(request.layer_path, layer_content);
  if (!layer_file) return refuse(422, "grafana.layer", "the Layer is invalid");
  // The path comes from the request and may name a valid file of another kind, which is refused
  // here.
  const auto* layer = std::get_if<td::spec::LayerSpec>(&layer_file->object.spec);
  if (layer == nullptr) return refuse(422, "grafana.layer", "exports attach to Layers");
  const td::spec::Metadata& layer_meta = layer_file->object.metadata;

  // Authorization has to wait until the Layer is read, since the team it is checked for is the one
  // that owns the Layer.
  const auto team = access::find_principal_team_by_slug(auth, layer_meta.owner);
  if (auto allowed = auth::authorize_or_forbid(
          auth, auth::Action::spec_edit, authz::AuthzResource::spec_file(request.layer_path, team));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // A second, separate condition: being allowed to edit the Layer is not enough if the
  // connection's config does not admit the owning team.
  if (!api::connections::team_may_use_cloud_connection(*config, layer_meta.owner))
    return refuse(403, "authz.denied", "this team cannot use the Grafana Cloud connection");
  if (auto checked = check_request_for_kind(request, *layer); !checked)
    return std::unexpected(std::move(checked.error()));

  const std::string_view signal = request.signal == CloudSignal::logs ? "logs" : "metrics";
  // The names depend only on the Layer's name and the signal, which is how a later call finds the
  // Secret an earlier one added. Layer web-01 with metrics gives
  // secrets/grafana_web_01_metrics.toml and routes/grafana-web-01-metrics.toml.
  auto [secret, route] = writer_object_names(layer_meta.name, signal);
  const std::string secret_path = "secrets/" + secret + ".toml";
  const std::string route_path = "routes/" + route + ".toml";
  ExportInputs inputs{.connection = connection->name,
                      .signal = request.signal,
                      .layer_path = request.layer_path,
                      .layer_owner = layer_meta.owner,
                      .layer_grant = core::selector_to_json(layer->selector),
                      .agent_kind = layer->agent_kind,
                      .secret = secret,
                      .route = route,
                      .endpoint = *endpoint,
                      .min_assurance = request.min_assurance,
                      .measurements = request.measurements,
                      .inputs = request.inputs,
                      .labels = request.labels,
                      .managed = config->management.has_value()};

  // Looks at the head only. A Secret that exists just in a change set, even in the caller's own
  // draft, still counts as missing and is caught by the pending check below.
  const bool writer_step = !tree->objects.contains(secret_path);
  std::vector<FileChange> files;
  if (writer_step) {
    auto open = db(store::select_open_change_sets_by_path(*tx, tenant_id, secret_path));
    if (!open) return std::unexpected(std::move(open.error()));
    // The caller's own draft is not exempt here: the Secret has to be merged before the export can
    // go on, so adding it twice would not help.
    if (!open->empty())
      return refuse(409, "grafana.writer_pending",
                    fmt::format("merge CS-{}, which adds {}, first", open->front().second, secret));
    auto file = make_export_file(secret_path, build_writer_secret_document(inputs));
    if (!file) return std::unexpected(std::move(file.error()));
    files.push_back(std::move(*file));
  } else {
    // A merged Secret may still have no value. The Route would then refer to a password that does
    // not exist, so the export waits.
    auto current = db(store::find_current_secret_version(*tx, tenant_id, secret));
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) {
      // Without management someone has to store the token by hand; with it the Secret names the
      // connection as its source, and the caller is told to retry.
      if (!config->management)
        return refuse(409, "grafana.writer_pending",
                      fmt::format("store a {}:write token in Secret {} first", signal, secret));
      return refuse(
          409, "grafana.writer_pending",
          fmt::format("the connection creates the writer of {} shortly after its merge; retry then",
                      secret));
    }
    auto open = db(store::select_open_change_sets_by_path(*tx, tenant_id, route_path));
    if (!open) return std::unexpected(std::move(open.error()));
    // Unlike the check on the Secret, this one lets the caller's own draft through, so a repeated
    // call can write the Route and the Layer edit into it again.
    if (!open->empty() && (!draft || open->front().first != draft->id))
      return refuse(409, "grafana.export_pending",
                    fmt::format("CS-{} already sends this Layer's {} to the stack",
                                open->front().second, signal));
    // The plugin name is handed on to the Layer edit because Alloy components refer to the output
    // by plugin and Route name.
    auto [route_document, plugin] = build_cloud_route_document(inputs);
    auto route_file = make_export_file(route_path, route_document);
    if (!route_file) return std::unexpected(std::move(route_file.error()));
    auto layer_edit = attach_route_to_layer(request.layer_path, layer_content, route, plugin,
                                            layer->agent_kind, request.inputs);
    if (!layer_edit) return std::unexpected(std::move(layer_edit.error()));
    files.push_back(std::move(*route_file));
    files.push_back(std::move(*layer_edit));
  }

  store::ChangeSetRecord change_set;
  if (draft) {
    // Moves the record out of the optional, so the draft must not be read after this point.
    change_set = std::move(*draft);
  } else {
    auto number = db(store::next_tenant_counter(*tx, tenant_id, "change_set"));
    if (!number) return std::unexpected(std::move(number.error()));
    // A tenant without a head revision starts from base 0.
    const std::int64_t base = head_id->value_or(0);
    store::ChangeSetCreate create;
    create.id = core::Uuid::v7();
    create.number = *number;
    create.title = writer_step ? fmt::format("Grafana Cloud {}: {} writer of {}", connection->name,
                                             signal, layer_meta.name)
                               : fmt::format("Grafana Cloud {}: send {} of {}", connection->name,
                                             signal, layer_meta.name);
    create.author_id = auth.principal.id();
    create.base_revision_id = base;
    // Provisional: the digest of the base with no files. It is recomputed below once the files
    // have been added.
    create.digest = store::digest_bytes(store::compute_change_set_digest(base, {}));
    if (auto inserted = db(store::insert_change_set(*tx, tenant_id, create)); !inserted)
      return std::unexpected(std::move(inserted.error()));
    // Read back because the steps below need the full record, while the insert takes only the
    // creation fields.
    auto row = db(store::select_change_set(*tx, tenant_id, create.id));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(make_not_found_error("change set"));
    change_set = std::move(**row);
    // Written for a new change set only. The export itself gets its own audit entry at the end in
    // both cases.
    if (auto audited = db(store::append_audit_event(
            *tx, tenant_id,
            auth::build_audit_event(auth, "change_set.create", "change_set", create.id,
                                    json::object{{"number", create.number}})));
        !audited)
      return std::unexpected(std::move(audited.error()));
  }

  auto applied = change_sets::apply_change_set_file_changes(auth, *tx, change_set, files);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // A non-empty result is reported as an internal error and not as a bad request, since the
  // handler generated these files and has already parsed each of them once.
  if (!applied->empty())
    return std::unexpected(make_internal_error("the generated files failed parsing"));
  // Has to follow the file changes, so that the stored digest covers them.
  if (auto digest = db(store::update_change_set_digest(*tx, tenant_id, change_set.id)); !digest)
    return std::unexpected(std::move(digest.error()));

  const api::CloudExportStep step =
      writer_step ? api::CloudExportStep::writer : api::CloudExportStep::export_;
  // Takes over the transaction, writes the last audit entry and commits, so the entry and the
  // changes are stored together or not at all. The transaction cannot be used afterwards.
  if (auto audited = common::append_audit_and_commit(
          std::move(*tx), auth, "connection.grafana_export", "connection", connection->id,
          json::object{{"step", writer_step ? "writer" : "export"},
                       {"layer", request.layer_path},
                       {"signal", signal},
                       {"change_set", change_set.id.to_string()}});
      !audited)
    return std::unexpected(std::move(audited.error()));
  // Sent only after the commit, so that a listener who reloads the change set finds the new files.
  common::publish_tenant_event_now(*auth.state, tenant_id, "change-sets", "updated",
                                   change_set.id);
  // The route stays empty in the writer step because no Route has been created yet; the Secret's
  // name is given in both steps.
  api::CloudExport answer{.change_set_id = change_set.id,
                          .step = step,
                          .secret = secret,
                          .route = writer_step ? std::nullopt : std::optional<std::string>(route)};
  return common::json_record_response(answer);
}

}  // namespace td::api::mgmt::grafana_cloud
