/*
 * Serves a tenant's secrets: listing and reading their metadata, writing and disabling versions,
 * listing deliveries, and staging values in change sets. Which Secrets exist, and who owns them,
 * comes from the spec tree; versions and staged values come from the store. A handler opens a
 * tenant transaction, finds the Secrets the caller may read, asks for further rights where needed,
 * does its work and commits; events are published after the commit. A value in plain text is
 * sealed before it is stored and then wiped, and the answers carry metadata. The operation
 * descriptions and the route table close the file.
 */
#include "td-api/mgmt/secrets/routes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "td-api/auth/audit_record.hpp"
#include "td-api/auth/checks.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/extract.hpp"
#include "td-api/common/handler_call.hpp"
#include "td-api/common/page.hpp"
#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-api/mgmt/change_sets/change_set_view.hpp"
#include "td-api/mgmt/change_sets/errors.hpp"
#include "td-api/mgmt/common/tenant_work.hpp"
#include "td-api/mgmt/common/wipe.hpp"
#include "td-api/mgmt/secrets/schemas.hpp"
#include "td-api/mgmt/secrets/tenant_events.hpp"
#include "td-api/mgmt/secrets/tenant_step.hpp"
#include "td-api/mgmt/secrets/views.hpp"
#include "td-api/openapi/components.hpp"
#include "td-api/openapi/helpers.hpp"
#include "td-api/openapi/page_parameters.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/views/pages.hpp"
#include "td-api/views/secret_deliveries.hpp"
#include "td-core/api/page.hpp"
#include "td-core/api/secret_values.hpp"
#include "td-core/api/secrets.hpp"
#include "td-core/record/core.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-secrets/sealed.hpp"
#include "td-store/audit.hpp"
#include "td-store/identity.hpp"
#include "td-store/secrets.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

namespace td::api::mgmt::secrets {

namespace {

using auth::Action;
using auth::TenantAuth;
using common::HandlerAnswer;

ApiError secret_not_found() { return make_not_found_error("secret"); }

// The spec names an owner by slug, while authorization works with team ids. An owner that is not
// in auth.teams gives none, and the Secret is then checked as one without a team.
std::optional<core::Uuid> team_id_of(const TenantAuth& auth, std::string_view slug) {
  for (const auto& team : auth.teams)
    if (team.slug == slug) return team.id;
  return std::nullopt;
}

// The authorization checks below on a particular Secret build their resource here, so that
// reading, writing and staging are decided on the same name and team.
authz::AuthzResource secret_resource(const TenantAuth& auth, const SecretObject& object) {
  return authz::AuthzResource::secret(object.name(), team_id_of(auth, object.owner()));
}

// The Secret object of that name at the head revision, when the caller may
// read it; every other case is the same 404.
struct VisibleSecret {
  // Kept beside the object because the object refers into this tree; get_secret also reads the
  // references from it, so both come from one revision.
  render::SharedSpecTree tree;
  SecretObject object;
};

// The handlers that address one existing Secret start here. Holding the result proves the right to
// read and no more; writing or seeing deliveries has to be asked for separately.
td::Result<VisibleSecret, ApiError> load_visible_secret(const TenantAuth& auth, store::Tx& tx,
                                                        std::string_view name) {
  // A name that cannot be a Secret's is turned away before the tree is loaded.
  if (!is_secret_name(name)) return std::unexpected(secret_not_found());
  auto head =
      db(render::get_head_spec_tree(render::process_spec_tree_cache(), tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  render::SharedSpecTree tree = std::move(head->tree);
  const auto objects = secret_objects(*tree);
  auto object = find_secret_object(objects, name);
  if (!object) return std::unexpected(secret_not_found());
  auto allowed =
      auth::check_authz_allowed(auth, Action::secret_read, secret_resource(auth, *object));
  // The outer result tells whether the check could be made, the inner flag what it decided. A
  // failed check is passed on as its own error, while a denial becomes the 404.
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (!*allowed) return std::unexpected(secret_not_found());
  // Moving the shared pointer leaves the tree itself in place, so what the object refers to stays
  // valid.
  return VisibleSecret{std::move(tree), *object};
}

// Takes a set, so that somebody who created several versions is looked up once.
td::Result<ActorMap, ApiError> load_actors(store::Tx& tx, const std::set<core::Uuid>& ids) {
  const std::vector<core::Uuid> list(ids.begin(), ids.end());
  return views::load_actor_map(tx, list);
}

// One query counts for the whole tenant, and the map lets list_secrets look up each Secret without
// asking the store again.
td::Result<std::unordered_map<std::string, std::int64_t>, ApiError> agent_counts(
    store::Tx& tx, const core::Uuid& tenant_id) {
  auto counts = db(store::count_agents_per_secret(tx, tenant_id));
  if (!counts) return std::unexpected(std::move(counts.error()));
  return std::unordered_map<std::string, std::int64_t>(counts->begin(), counts->end());
}

// A Secret without an entry in the counts is one that no agent was counted for, hence 0 and not an
// error.
std::int64_t count_of(const std::unordered_map<std::string, std::int64_t>& counts,
                      const std::string& name) {
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

// Reads the versions of one Secret and the people who created them, then joins these with the
// reference index and agent count that the caller worked out beforehand. It runs inside the
// caller's transaction and leaves the commit to it.
td::Result<Secret, ApiError> build_one(store::Tx& tx, const TenantAuth& auth,
                                       const SecretObject& object,
                                       const SecretReferenceIndex& references,
                                       std::int64_t agents) {
  auto rows = db(store::list_secret_versions(tx, auth.tenant_id(), object.name()));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<core::Uuid> ids;
  // A version may have no creator; it then adds nothing to the lookup.
  for (const auto& row : *rows)
    if (row.created_by) ids.insert(*row.created_by);
  auto actors = load_actors(tx, ids);
  if (!actors) return std::unexpected(std::move(actors.error()));
  return build_secret_view(object, *rows, *actors, references, agents);
}

// Loads what concerns the whole tenant once, then filters, and builds a view for the Secrets that
// remain. Secrets the caller may not read are left out silently instead of failing the list.
HandlerAnswer list_secrets(TenantAuth& auth, const SecretListQuery& query) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto head =
      db(render::get_head_spec_tree(render::process_spec_tree_cache(), *tx, auth.tenant_id()));
  if (!head) return std::unexpected(std::move(head.error()));
  // Refers into head's tree, so head has to live as long as tree and objects are used.
  const spec::SpecTree& tree = *head->tree;
  const auto objects = secret_objects(tree);

  std::vector<authz::AuthzResource> resources;
  for (const auto& object : objects) resources.push_back(secret_resource(auth, object));
  // The answer holds positions in resources, which was filled in the order of objects, so the same
  // index serves for both. With three Secrets and a denied list of {1}, the second is hidden.
  // Filtering objects before this call without resources would break the match.
  auto denied = auth::check_authz_allowed_for_resource(auth, Action::secret_read, resources);
  if (!denied) return std::unexpected(std::move(denied.error()));
  const std::set<std::size_t> hidden(denied->begin(), denied->end());

  const auto references = index_secret_references(tree);
  auto agents = agent_counts(*tx, auth.tenant_id());
  if (!agents) return std::unexpected(std::move(agents.error()));
  std::set<std::string, std::less<>> with_value;
  // The current versions are needed for the unset filter alone and are loaded just for it.
  // unset=false acts like no parameter; it does not select the Secrets that have a value.
  if (query.unset.value_or(false)) {
    auto current = db(store::list_current_secret_versions(*tx, auth.tenant_id()));
    if (!current) return std::unexpected(std::move(current.error()));
    for (const auto& row : *current) with_value.insert(row.secret_name);
  }

  core::api::ItemList<Secret> answer;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& object = objects[i];
    if (hidden.contains(i)) continue;
    if (query.owner && *query.owner != object.owner()) continue;
    if (query.unset.value_or(false)) {
      // A Secret counts as referenced when the spec refers to it or agents were counted for it.
      // One that is referenced and has no current version is listed; one without a value that
      // nothing uses is not.
      const bool referenced = references.contains(object.name()) || agents->contains(object.name());
      if (!referenced || with_value.contains(object.name())) continue;
    }
    // Stands after the filters, since it queries the store for each Secret it is called on.
    auto view = build_one(*tx, auth, object, references, count_of(*agents, object.name()));
    if (!view) return std::unexpected(std::move(view.error()));
    answer.items.push_back(std::move(*view));
  }
  // A failed commit fails the request even though the answer is already built.
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

HandlerAnswer get_secret(TenantAuth& auth, std::string_view name) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto visible = load_visible_secret(auth, *tx, name);
  if (!visible) return std::unexpected(std::move(visible.error()));
  auto agents = agent_counts(*tx, auth.tenant_id());
  if (!agents) return std::unexpected(std::move(agents.error()));
  // Read from the tree in which the Secret was found, so that usage and metadata describe the same
  // revision.
  const auto references = index_secret_references(*visible->tree);
  auto view =
      build_one(*tx, auth, visible->object, references, count_of(*agents, visible->object.name()));
  if (!view) return std::unexpected(std::move(view.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*view);
}

// Every string of a parsed body overwritten, before the value is freed.
void wipe_strings(boost::json::value& value) {
  // Walks down through arrays and objects to the strings; numbers, booleans and null are left as
  // they are.
  if (auto* s = value.if_string()) {
    // OPENSSL_cleanse, unlike a plain memset before a free, is not dropped by the optimizer. Empty
    // strings have nothing to overwrite.
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  } else if (auto* a = value.if_array()) {
    for (auto& element : *a) wipe_strings(element);
  } else if (auto* o = value.if_object()) {
    for (auto& member : *o) wipe_strings(member.value());
  }
}

// The WriteValue body, read like JsonBody, with the parsed copy of the
// value wiped once the record holds it; the work wipes the record's.
struct SecretBody {
  static constexpr bool reads_body = true;
  WriteValue value;

  // Passes on JsonBody's own answer, so both extractors agree on how the body is to be read.
  static const http::BodyReading* body_reading() {
    return common::JsonBody<WriteValue>::body_reading();
  }

  static td::Result<SecretBody, ApiError> extract(const http::Request& request) {
    auto parsed = common::read_json_body_value(request.body, common::BODY_KEY_LIMIT);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // The order matters: the record takes its copy first, then the parsed strings are wiped, and
    // the error is looked at last. A body that does not fit WriteValue is thus wiped as well.
    auto record = core::from_json<WriteValue>(*parsed, common::REQUEST_READING);
    wipe_strings(*parsed);
    if (!record)
      return std::unexpected(
          common::invalid_body_error_for<WriteValue>(record.error()));
    return SecretBody{std::move(*record)};
  }
};

// Name "token" and version 3 give "secret/token/3". The value is sealed under this owner text, so
// the format must not change while sealed values depend on it. Staged values use texts that begin
// with "staged/", so the two kinds cannot coincide.
std::string secret_value_owner(std::string_view name, std::int32_t version) {
  return fmt::format("secret/{}/{}", name, version);
}

// Writes the event in the caller's transaction, so the change and its audit entry are committed
// together or not at all.
td::Result<void, ApiError> append_audit(store::Tx& tx, const TenantAuth& auth,
                                        std::string_view action, std::string_view object_id,
                                        boost::json::object details) {
  auto event = auth::build_audit_event(auth, action, "secret", core::Uuid{}, std::move(details));
  // A Secret is identified by its name, so the name replaces the empty UUID given to
  // build_audit_event above.
  event.object_id = std::string(object_id);
  return db(store::append_audit_event(tx, auth.tenant_id(), event));
}

// Refusals come in a fixed order: 404 for a Secret the caller cannot see, then the missing right
// to write, then 409 for a sourced Secret, then the constraints. Only after these is a version
// number taken and the value sealed, stored, audited and committed.
HandlerAnswer write_secret_version(TenantAuth& auth, std::string_view name, WriteValue& body) {
  // Covers each way out of the function, the early refusals included, where the wipe after sealing
  // is not reached.
  const WipeOnExit wipe_value(body.value);
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto visible = load_visible_secret(auth, *tx, name);
  if (!visible) return std::unexpected(std::move(visible.error()));
  const SecretObject& object = visible->object;
  // Here a denial is answered as forbidden instead of 404, since the caller has already been found
  // able to read the Secret.
  if (auto allowed =
          auth::authorize_or_forbid(auth, Action::secret_write, secret_resource(auth, object));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // A Secret with a source gets its values from that connection, so one written by hand is refused
  // and the connection is named in the answer.
  if (const auto& source = object.secret->source)
    return std::unexpected(make_api_error(409, "secret.sourced",
                                          fmt::format("the values of {} come from connection {}",
                                                      object.name(), source->connection)));
  // Has to happen while the value is still in plain text. The refusal's text becomes the detail of
  // the error.
  if (const auto& constraints = object.secret->constraints) {
    if (auto refusal = check_secret_value(*constraints, body.value))
      return std::unexpected(make_validation_error_with_detail("secret.constraints", *refusal, {}));
  }

  // Fetched before sealing because the number is part of the owner text. The same number must go
  // to the insert below, or the row would not match the owner its value was sealed under.
  auto version = db(store::next_secret_version(*tx, auth.tenant_id(), object.name()));
  if (!version) return std::unexpected(std::move(version.error()));
  // Without loaded keys nothing can be sealed. The request ends here with the wrong-key error,
  // before keys is dereferenced.
  if (!auth.state->keys)
    return std::unexpected(
        convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
  // The span looks at the body's bytes without copying them, so the value must stay intact until
  // this call returns.
  auto sealed = td::secrets::seal_tenant_value(
      *tx, *auth.state->keys, auth.tenant_id(), secret_value_owner(object.name(), *version),
      std::span(reinterpret_cast<const std::uint8_t*>(body.value.data()), body.value.size()));
  // Wipes at the earliest point, before the result is checked, so the plain text does not linger
  // through the store calls that follow, whether sealing worked or not.
  wipe(body.value);
  if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));

  auto row = db(store::insert_written_secret_version(*tx, auth.tenant_id(), object.name(), *version,
                                                     *sealed, body.comment, auth.principal.id()));
  if (!row) return std::unexpected(std::move(row.error()));
  // The caller is the sole actor, being the creator of the new row.
  auto actors = load_actors(*tx, {auth.principal.id()});
  if (!actors) return std::unexpected(std::move(actors.error()));
  const SecretVersion view = build_secret_version_view(*row, row->version, *actors);

  // Goes through the same transaction, ahead of the commit; if it fails, the version is not
  // written either.
  if (auto sent = db(notify_reconcile(*tx, auth.tenant_id())); !sent)
    return std::unexpected(std::move(sent.error()));
  boost::json::object details;
  details["version"] = row->version;
  // The key is present even without a comment, then with a JSON null. The value itself stays out
  // of the audit details.
  details["comment"] = row->comment ? boost::json::value(*row->comment) : boost::json::value();
  if (auto audited = append_audit(*tx, auth, "secret.write", object.name(), std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // Published after the commit, so that a listener who reads at once finds the version, and a
  // failed commit announces nothing.
  publish_tenant_event(*auth.state, auth.tenant_id(), "secrets", "secret.version_created",
                       object.name());
  return common::json_record_response(view, 201);
}

// Follows the same path as a write: visibility, right to write, change, notification, audit,
// commit, event. It takes no account of a source, so versions of a sourced Secret can be disabled
// too.
HandlerAnswer disable_secret_version(TenantAuth& auth, std::string_view name,
                                     std::int32_t version) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto visible = load_visible_secret(auth, *tx, name);
  if (!visible) return std::unexpected(std::move(visible.error()));
  const SecretObject& object = visible->object;
  if (auto allowed =
          auth::authorize_or_forbid(auth, Action::secret_write, secret_resource(auth, object));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // The outer result carries a store error, the inner one is empty when there is no such version;
  // that 404 names the version, not the Secret.
  auto row = db(store::find_secret_version(*tx, auth.tenant_id(), object.name(), version));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(make_not_found_error("secret version"));
  // Disabling twice succeeds without a second audit entry or event. Nothing has been written by
  // now, so there is nothing to commit.
  if ((*row)->disabled_at) return http::Response{.status = 204};

  if (auto changed =
          db(store::disable_secret_version(*tx, auth.tenant_id(), object.name(), version));
      !changed)
    return std::unexpected(std::move(changed.error()));
  if (auto sent = db(notify_reconcile(*tx, auth.tenant_id())); !sent)
    return std::unexpected(std::move(sent.error()));
  boost::json::object details;
  details["version"] = version;
  if (auto audited =
          append_audit(*tx, auth, "secret.disable_version", object.name(), std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  publish_tenant_event(*auth.state, auth.tenant_id(), "secrets", "secret.version_disabled",
                       object.name());
  return http::Response{.status = 204};
}

// ---- deliveries --------------------------------------------------------------------

HandlerAnswer list_secret_deliveries(TenantAuth& auth, std::string_view name,
                                     const core::api::PageQuery& page) {
  // A bad page request is refused before a transaction is opened.
  auto request = views::read_numeric_page_request(page);
  if (!request) return std::unexpected(std::move(request.error()));
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto visible = load_visible_secret(auth, *tx, name);
  if (!visible) return std::unexpected(std::move(visible.error()));
  // Seeing the Secret is not enough here; its deliveries need a right of their own, decided for
  // this Secret.
  if (auto allowed = auth::authorize_or_forbid(auth, Action::secret_deliveries,
                                               secret_resource(auth, visible->object));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  auto answer =
      views::list_secret_delivery_page(*tx, auth.tenant_id(), visible->object.name(), *request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(*answer);
}

// ---- values staged in change sets ------------------------------------------------------

// The Secrets the change set adds (absent from its base revision) without
// a source that the caller may read, by name; with the tree they live in.
struct AddedSecrets {
  // A private copy of the base with the change set's files laid over it. The objects below refer
  // into it, so the two have to be kept together.
  spec::SpecTree tree;
  std::vector<SecretObject> secrets;
};

// Compares the change set with its own base revision and not with the head. A Secret that reached
// the head after that base was taken therefore still counts as added. Listing and staging both
// rely on this, so what the list shows is what can be staged, given the right to write.
td::Result<AddedSecrets, ApiError> load_added_secrets(store::Tx& tx, const TenantAuth& auth,
                                                      const store::ChangeSetRecord& change_set) {
  auto overlay = db(store::select_change_set_file_contents(tx, auth.tenant_id(), change_set.id));
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  auto base = db(render::get_spec_tree_at_revision(render::process_spec_tree_cache(), tx,
                                                   auth.tenant_id(), change_set.base_revision_id));
  if (!base) return std::unexpected(std::move(base.error()));
  AddedSecrets added;
  added.tree = **base;  // the overlay goes on a copy; the shared tree stays
  common::apply_spec_overlay(added.tree, *overlay);
  // Taken from the untouched base, as the copy already contains the additions.
  const auto base_secrets = secret_objects(**base);
  std::vector<SecretObject> candidates;
  for (const auto& object : secret_objects(added.tree)) {
    // Leaves out Secrets with a source, and those the base already has: a change set that merely
    // edits a Secret does not make it stageable.
    if (object.secret->source || find_secret_object(base_secrets, object.name())) continue;
    candidates.push_back(object);
  }
  // Sorted before the resources are built, because the denied positions refer to this order.
  // Sorting later would hide the wrong Secrets.
  std::sort(candidates.begin(), candidates.end(),
            [](const SecretObject& a, const SecretObject& b) { return a.name() < b.name(); });
  std::vector<authz::AuthzResource> resources;
  for (const auto& object : candidates) resources.push_back(secret_resource(auth, object));
  auto denied = auth::check_authz_allowed_for_resource(auth, Action::secret_read, resources);
  if (!denied) return std::unexpected(std::move(denied.error()));
  const std::set<std::size_t> hidden(denied->begin(), denied->end());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!hidden.contains(i)) added.secrets.push_back(candidates[i]);
  return added;
}

// The result is always set; a ChangeSetSecret without a staged value comes from the list, which
// leaves the field empty when no row matches.
std::optional<StagedValueView> staged_view(const store::StagedSecretValue& row,
                                           const ActorMap& actors) {
  StagedValueView view;
  view.comment = row.comment;
  if (row.created_by) view.created_by = views::resolve_actor(actors, *row.created_by);
  view.created_at = row.created_at;
  return view;
}

HandlerAnswer list_change_set_secrets(TenantAuth& auth, std::string_view ref) {
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // The last argument is false because this is a read; staging passes true to lock the change set.
  auto change_set = change_sets::load_change_set_by_ref(*tx, auth.tenant_id(), ref, false);
  if (!change_set) return std::unexpected(std::move(change_set.error()));
  core::api::ItemList<ChangeSetSecret> answer;
  // A merged or closed change set is no error here: the block is skipped and the answer is an
  // empty list.
  if (change_sets::ensure_change_set_open(*change_set)) {
    auto added = load_added_secrets(*tx, auth, *change_set);
    if (!added) return std::unexpected(std::move(added.error()));
    auto staged = db(store::list_staged_secrets(*tx, auth.tenant_id(), change_set->id));
    if (!staged) return std::unexpected(std::move(staged.error()));
    std::set<core::Uuid> ids;
    for (const auto& row : *staged)
      if (row.created_by) ids.insert(*row.created_by);
    auto actors = load_actors(*tx, ids);
    if (!actors) return std::unexpected(std::move(actors.error()));
    // Goes by the Secrets, not by the staged rows. A row whose Secret has since been dropped from
    // the change set matches nothing and is not shown, and a Secret without a row appears with
    // staged empty.
    for (const auto& object : added->secrets) {
      ChangeSetSecret item{object.name(), object.owner(), std::nullopt};
      for (const auto& row : *staged)
        if (row.secret_name == object.name()) item.staged = staged_view(row, *actors);
      answer.items.push_back(std::move(item));
    }
  }
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  return common::json_record_response(answer);
}

// Like write_secret_version, but the value belongs to the change set and gets no version number.
// The change set must be found and open before anything is said about the Secret.
HandlerAnswer stage_change_set_secret(TenantAuth& auth, std::string_view ref, std::string_view name,
                                      WriteValue& body) {
  // Covers the refusals below, which return before the value is sealed.
  const WipeOnExit wipe_value(body.value);
  auto tx = auth::open_tenant_transaction(auth);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Locked like every other write to the change set, so that a close or
  // merge running beside it never leaves a value staged in a change set
  // that is no longer open.
  auto change_set = change_sets::load_change_set_by_ref(*tx, auth.tenant_id(), ref, true);
  if (!change_set) return std::unexpected(std::move(change_set.error()));
  if (auto open = change_sets::ensure_change_set_open(*change_set); !open)
    return change_sets::change_set_fail(std::move(open.error()));
  auto added = load_added_secrets(*tx, auth, *change_set);
  if (!added) return std::unexpected(std::move(added.error()));
  // Searched among the added Secrets, so one that has a source, exists in the base or is hidden
  // from the caller gives the same 404 as an unknown name.
  auto object = find_secret_object(added->secrets, name);
  if (!object) return std::unexpected(secret_not_found());
  if (auto allowed =
          auth::authorize_or_forbid(auth, Action::secret_write, secret_resource(auth, *object));
      !allowed)
    return std::unexpected(std::move(allowed.error()));
  // Judged by the constraints as the change set states them, since the object comes from the tree
  // with the overlay.
  if (const auto& constraints = object->secret->constraints) {
    if (auto refusal = check_secret_value(*constraints, body.value))
      return std::unexpected(make_validation_error_with_detail("secret.constraints", *refusal, {}));
  }
  if (!auth.state->keys)
    return std::unexpected(
        convert_secrets_error_to_api_error(td::secrets::SecretsError::wrong_key()));
  // The owner text holds the change set's UUID and the Secret's name. There is no version to put
  // in yet, and the UUID keeps values staged for one name in two change sets apart.
  auto sealed = td::secrets::seal_tenant_value(
      *tx, *auth.state->keys, auth.tenant_id(),
      fmt::format("staged/{}/{}", change_set->id.to_string(), object->name()),
      std::span(reinterpret_cast<const std::uint8_t*>(body.value.data()), body.value.size()));
  wipe(body.value);
  if (!sealed) return std::unexpected(convert_secrets_error_to_api_error(sealed.error()));
  // Staging again for the same Secret replaces the earlier value, so at most one is pending in a
  // change set.
  auto row = db(store::stage_secret_value(*tx, auth.tenant_id(), change_set->id, object->name(),
                                          *sealed, body.comment, auth.principal.id()));
  if (!row) return std::unexpected(std::move(row.error()));
  auto actors = load_actors(*tx, {auth.principal.id()});
  if (!actors) return std::unexpected(std::move(actors.error()));
  const ChangeSetSecret answer{object->name(), object->owner(), staged_view(*row, *actors)};
  boost::json::object details;
  // The audit entry gives the change set's number, while the event below carries its UUID.
  details["change_set"] = change_set->number;
  details["comment"] = row->comment ? boost::json::value(*row->comment) : boost::json::value();
  if (auto audited = append_audit(*tx, auth, "secret.stage", object->name(), std::move(details));
      !audited)
    return std::unexpected(std::move(audited.error()));
  if (auto done = db(tx->commit()); !done) return std::unexpected(std::move(done.error()));
  // No reconcile is requested, unlike after a write: a staged value is not a version yet, so
  // agents have nothing new to render.
  publish_tenant_event(*auth.state, auth.tenant_id(), "change-sets", "updated",
                       change_set->id.to_string());
  return common::json_record_response(answer);
}

// ---- route descriptions ----------------------------------------------------------------

openapi::Parameter idempotency_key_parameter() {
  // Used by the POST that writes a version. Repeating that call adds a further version, whereas
  // staging again just replaces the value.
  return openapi::header_parameter(
      "Idempotency-Key", false, openapi::or_null(openapi::Type::string),
      "Kept 24 h per principal and tenant (see the API conventions).");
}

// The two parameters describe the filters that list_secrets applies, so a change to either side
// has to be made on both.
http::Operation list_operation() {
  return {.id = "listSecrets",
          .parameters = {{.name = "owner", .schema = openapi::typed(openapi::Type::string)},
                         {.name = "unset",
                          .description = "Only secrets referenced but without a value.",
                          .schema = openapi::typed(openapi::Type::boolean)}},
          .responses = {{"200", openapi::response_with("Secret metadata and state (never values).",
                                                       "application/json",
                                                       openapi::schema_ref("Items_Secret"))}}};
}

// The 404 also stands for a Secret that exists but that the caller may not read.
http::Operation get_operation() {
  return {.id = "getSecret",
          .parameters = {openapi::path_parameter("name", openapi::typed(openapi::Type::string))},
          .responses = {
              {"200", openapi::response_with("Metadata, versions and usage.", "application/json",
                                             openapi::schema_ref("Secret"))},
              {"404", openapi::response_ref(openapi::not_found_response().first)}}};
}

// The codes in the 409 and 422 texts are those that write_secret_version returns; keep them in
// step.
http::Operation write_operation() {
  return {.id = "writeSecretValue",
          .summary =
              "Write a new value. It takes effect immediately; agents that reference the secret "
              "get a new render.",
          .description =
              "The Secret must exist at the latest revision (404 otherwise); its owner "
              "team there decides who may write.",
          .parameters = {openapi::path_parameter("name", openapi::typed(openapi::Type::string)),
                         idempotency_key_parameter()},
          .request_body = openapi::json_body("WriteValue"),
          .responses = {
              {"201", openapi::response_with("Version created and active.", "application/json",
                                             openapi::schema_ref("SecretVersion"))},
              {"404", openapi::response_ref(openapi::not_found_response().first)},
              {"409", openapi::problem_response(
                          "`secret.sourced`: the Secret's values come from its source connection.")},
              {"422", openapi::problem_response(
                          "Validation errors.\n"
                          "`secret.constraints`: the value breaks the Secret's constraints.")}}};
}

// The 204 is also the answer for a version that was disabled before.
http::Operation disable_operation() {
  return {.id = "disableSecretVersion",
          .parameters = {openapi::path_parameter("name", openapi::typed(openapi::Type::string)),
                         openapi::path_parameter("version",
                                                 openapi::typed(openapi::Type::integer, "int32"))},
          .responses = {
              {"204", openapi::Response{.description = "Disabled; agents referencing it get a new "
                                                       "render with the previous active version."}},
              {"404", openapi::response_ref(openapi::not_found_response().first)}}};
}

// Built as a variable so that the shared paging parameters can be appended after the name.
http::Operation deliveries_operation() {
  http::Operation op{
      .id = "listSecretDeliveries",
      .parameters = {openapi::path_parameter("name", openapi::typed(openapi::Type::string))},
      .responses = {{"200", openapi::response_with("Delivery audit.", "application/json",
                                                   openapi::schema_ref("SecretDeliveryPage"))}}};
  openapi::add_page_query_parameters(op.parameters);
  return op;
}

// The id parameter is spelled out in full to carry its description, since both a UUID and a number
// are accepted.
http::Operation list_staged_operation() {
  return {
      .id = "listChangeSetSecrets",
      .description =
          "The Secrets the change set adds whose values do not come from a "
          "source, with the value staged for each; empty once the change set is "
          "merged or closed.",
      .parameters = {{.name = "id",
                      .location = openapi::ParameterLocation::path,
                      .required = true,
                      .description = "Change set uuid or number.",
                      .schema = openapi::typed(openapi::Type::string)}},
      .responses = {{"200", openapi::response_with(
                                "Secrets and their staged values (never the values).",
                                "application/json", openapi::schema_ref("Items_ChangeSetSecret"))},
                    {"404", openapi::response_ref(openapi::not_found_response().first)}}};
}

// Answers 200 and not 201, as the call may replace a value staged earlier. The 404 text sums up
// what load_added_secrets leaves out, and the 409 comes from the check that the change set is
// open.
http::Operation stage_operation() {
  return {
      .id = "stageSecretValue",
      .summary =
          "Stage the first value of a Secret the change set adds; its merge writes it "
          "as version 1, closing discards it.",
      .description =
          "The change set must be open and add the Secret without a `source` (404 "
          "otherwise); the Secret's owner team in the change set decides who may stage. "
          "Staging again replaces the value. Validation and previews of the change set count "
          "it as the Secret's value; the digest does not change.",
      .parameters = {{.name = "id",
                      .location = openapi::ParameterLocation::path,
                      .required = true,
                      .description = "Change set uuid or number.",
                      .schema = openapi::typed(openapi::Type::string)},
                     openapi::path_parameter("name", openapi::typed(openapi::Type::string))},
      .request_body = openapi::json_body("WriteValue"),
      .responses = {{"200", openapi::response_with("Staged.", "application/json",
                                                   openapi::schema_ref("ChangeSetSecret"))},
                    {"404", openapi::response_ref(openapi::not_found_response().first)},
                    {"409", openapi::problem_response(
                                "Conflict (state, base hash, digest).\n"
                                "`change_set.state`: the change set is closed or merged.")},
                    {"422", openapi::problem_response(
                                "Validation errors.\n"
                                "`secret.constraints`: the value breaks the Secret's "
                                "constraints.")}}};
}

}  // namespace

// Rights are asked in two places: gated_tenant_step names an action for the route as a whole, and
// the handler then decides for the particular Secret. The template arguments of tenant_work follow
// the order of the handler's parameters.
http::Router secrets_routes(std::shared_ptr<state::AppState> state) {
  http::Router router;
  router.route("GET", "/api/v1/secrets", list_operation(), "secrets", schemas::secret_list,
               tenant_work<QueryParams<SecretListQuery>>(
                   gated_tenant_step(state, Action::tenant_read), list_secrets));
  router.route(
      "GET", "/api/v1/secrets/{name}", get_operation(), "secrets", schemas::secret,
      tenant_work<PathParam<"name">>(gated_tenant_step(state, Action::tenant_read), get_secret));
  // A value passes through three places: the raw request, the parsed JSON and the record.
  // wiping_request_body sees to the first, SecretBody::extract to the second and the handler to
  // the third, so a new route that takes a value needs the same wrapping.
  router.route("POST", "/api/v1/secrets/{name}/versions", write_operation(), "secrets",
               schemas::secret_version_write,
               wiping_request_body(tenant_work<PathParam<"name">, SecretBody>(
                   gated_tenant_step(state, Action::secret_write), write_secret_version)));
  // Answers without a body, hence no schemas. The version is read as int32, the type that
  // disable_operation documents.
  router.route("POST", "/api/v1/secrets/{name}/versions/{version}/disable", disable_operation(),
               "secrets", {},
               tenant_work<PathParam<"name">, PathParam<"version", std::int32_t>>(
                   gated_tenant_step(state, Action::secret_write), disable_secret_version));
  router.route("GET", "/api/v1/secrets/{name}/deliveries", deliveries_operation(), "secrets",
               schemas::secret_delivery_page,
               // The door decides secret.deliveries before the cursor is read
               // or the Secret looked up; the route's own step asks tenant.read.
               tenant_work<PathParam<"name">, QueryParams<core::api::PageQuery>>(
                   gated_tenant_step(state, Action::tenant_read), list_secret_deliveries));
  // Every secret route of a change set decides per Secret.
  router.route("GET", "/api/v1/change-sets/{id}/secrets", list_staged_operation(), "secrets",
               schemas::change_set_secret_list,
               tenant_work<PathParam<"id">>(state, list_change_set_secrets));
  // A PUT, as repeating it leaves one staged value. It carries the same wrapper and body type as
  // writing a version, because it takes a value in plain text too.
  router.route("PUT", "/api/v1/change-sets/{id}/secrets/{name}", stage_operation(), "secrets",
               schemas::change_set_secret_write,
               wiping_request_body(tenant_work<PathParam<"id">, PathParam<"name">, SecretBody>(
                   gated_tenant_step(state, Action::secret_write), stage_change_set_secret)));
  return router;
}

}  // namespace td::api::mgmt::secrets
