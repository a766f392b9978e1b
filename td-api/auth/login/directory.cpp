/*
 * Signs a user in against the directories a tenant has set up, and ties OpenID Connect users to
 * their directory entries. A password login runs in two halves around a wait:
 * start_directory_login asks the throttle, finds the tenant and tries each directory in turn, and
 * finish_directory_login counts the failure or writes the user, membership, teams and audit event
 * in one transaction. The DirectoryAttempt passed between them holds a match, an error, or
 * neither, which means refused. Database transactions are closed before directory traffic begins.
 * link_oidc_user_to_directories runs apart from this and reports failures only to the log.
 */
#include "td-api/auth/login/directory.hpp"

#include <algorithm>

#include "td-api/auth/login/oidc_login.hpp"
#include "td-api/auth/tenant_context.hpp"
#include "td-api/directory/filter.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-core/log.hpp"
#include "td-core/unicode.hpp"
#include "td-store/audit.hpp"
#include "td-store/identity.hpp"

namespace td::api::auth::login {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("td_api::login");
  return instance;
}

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

}  // namespace

bool offers_sign_in(const store::ConnectionRecord& connection) {
  if (!connection.enabled || connection.kind != store::ConnectionKind::directory) return false;
  const auto* object = connection.config.if_object();
  if (!object) return false;
  const auto* sign_in = object->if_contains("sign_in");
  // Only the JSON boolean counts: the string "true" or a missing key leaves sign-in off. The type
  // test must stay ahead of get_bool, which requires a boolean value.
  return sign_in && sign_in->is_bool() && sign_in->get_bool();
}

td::Result<std::vector<store::ConnectionRecord>, ApiError> list_sign_in_directories(
    const state::AppState& state, const core::Uuid& tenant) {
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(db_error(tx.error()));
  auto rows = store::list_connections(*tx, tenant);
  if (!rows) return std::unexpected(db_error(rows.error()));
  // The transaction ends here, so none is held open while the callers talk to directories.
  if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  std::vector<store::ConnectionRecord> out;
  // Filtering keeps the order of the listing, and start_directory_login depends on it, since the
  // first directory that matches wins.
  for (auto& row : *rows)
    if (offers_sign_in(row)) out.push_back(std::move(row));
  return out;
}

// A failed listing reads as "not offered", so the caller gets a plain yes or no and the database
// error goes no further.
bool directory_sign_in_offered(LoginService& service, const core::Uuid& tenant) {
  auto listed = list_sign_in_directories(*service.state, tenant);
  return listed && !listed->empty();
}

td::Result<DirectoryAccess, ApiError> open_directory_for_sign_in(
    const state::AppState& state, const core::Uuid& tenant, const store::ConnectionRecord& row) {
  return connections::open_directory_access(state, tenant, row);
}

td::Result<std::optional<DirectoryMatch>, directory::DirectoryError> try_directory(
    const DirectoryAccess& access, const store::ConnectionRecord& row, std::string_view username,
    std::string_view password) {
  using Out = std::optional<DirectoryMatch>;
  const std::string_view name = core::trim_white_space(username);
  // An empty password has to stop here: LDAP treats a simple bind with a DN and no password as an
  // unauthenticated bind, which a server may accept without proving anything. Returning before the
  // connect also means such input causes no directory traffic.
  if (name.empty() || password.empty()) return Out();
  const auto& config = access.config;

  auto service = directory::DirectorySession::connect(access.target, access.password);
  if (!service) return std::unexpected(std::move(service.error()));
  auto found =
      service->search(config.user_base, directory::SearchScope::one_level,
                      directory::build_user_filter(config.user_filter, name),
                      {config.id_attribute, config.email_attribute, config.name_attribute});
  if (!found) return std::unexpected(std::move(found.error()));
  // Zero entries and several entries are both "no match". With two hits there is no telling which
  // entry the password should be checked against.
  if (found->size() != 1) return Out();
  const directory::SearchEntry& entry = found->front();
  auto entry_id = directory::ldap_entry_attr_first(entry, config.id_attribute);
  // The entry id becomes the subject of the user record, so an entry without one cannot sign in,
  // even with the right password.
  if (!entry_id) return Out();

  // The password is checked on a connection of its own, so that the
  // service account's session keeps its identity for the group checks.
  auto as_user = directory::DirectorySession::connect(access.target, std::nullopt);
  if (!as_user) return std::unexpected(std::move(as_user.error()));
  auto bound = as_user->bind(entry.dn, password);
  // The bind has three outcomes: an error means the directory could not answer, false means it
  // refused the password, and true means the entry is proven. Only the first is passed up as an
  // error.
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!*bound) return Out();

  DirectoryMatch match;
  match.connection = row;
  match.entry_id = std::move(*entry_id);
  match.dn = entry.dn;
  match.email = directory::ldap_entry_attr_stored_text(entry, config.email_attribute);
  match.name = directory::ldap_entry_attr_stored_text(entry, config.name_attribute);
  // Membership is asked of the entry itself: a base search on its DN returns that one entry if the
  // group filter holds, and nothing otherwise. The attribute list "1.1" is LDAP's way of
  // requesting no attributes, as only the presence of a result matters.
  for (const auto& mapping : config.teams) {
    auto in_group =
        service->search(entry.dn, directory::SearchScope::base,
                        directory::format_member_of_filter(config.nested, mapping.group), {"1.1"});
    // One failed group check discards the whole match. A shortened team list would make
    // finish_directory_login take the user out of teams they still belong to.
    if (!in_group) return std::unexpected(std::move(in_group.error()));
    if (!in_group->empty()) match.teams.push_back(mapping.team);
  }
  return Out(std::move(match));
}

DirectoryStart start_directory_login(LoginService& service, const http::Request& request,
                                     const LocalLogin& body,
                                     std::chrono::steady_clock::time_point& started) {
  state::AppState& state = *service.state;
  const auto address = read_client_address(state, request);
  // The throttle comes first, so a refused caller costs no database or directory work, and
  // `started` is left untouched.
  if (auto verdict = service.throttle.check_login(body.username, address); verdict.refused)
    return throttled_error(verdict.retry_after);
  // The clock starts after the throttle and before the tenant lookup, so the caller's wait covers
  // the database and directory time spent below.
  started = std::chrono::steady_clock::now();

  const ApiError disabled =
      make_api_error(404, "auth.directory_disabled", "no directory offers sign-in");
  std::optional<store::TenantRecord> tenant;
  {
    // The tenant is not known yet, so the lookup runs in platform scope; later reads use the
    // tenant's own scope.
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return db_error(tx.error());
    auto found = find_installation_tenant(*tx);
    if (!found) return db_error(found.error());
    if (auto done = tx->commit(); !done) return db_error(done.error());
    tenant = std::move(*found);
  }
  if (!tenant || tenant->state != core::TenantState::active) return disabled;

  DirectoryAttempt attempt;
  auto directories = list_sign_in_directories(state, tenant->id);
  if (!directories) {
    // A listing failure travels inside the attempt and not as a bare ApiError, which puts it among
    // the answers given after the wait.
    attempt.error = std::move(directories.error());
    return attempt;
  }
  if (directories->empty()) return disabled;
  for (const auto& row : *directories) {
    auto access = open_directory_for_sign_in(state, tenant->id, row);
    if (!access) {
      logger().warn("directory sign-in",
                    {{"connection", row.name},
                     {"error", access.error().detail.value_or(access.error().code)}});
      // A directory that cannot be opened is logged and passed over, so one bad connection does
      // not block sign-in through the others.
      continue;
    }
    auto tried = try_directory(*access, row, body.username, body.password);
    if (!tried) {
      logger().warn("directory sign-in",
                    {{"connection", row.name}, {"error", tried.error().text()}});
      continue;
    }
    // An empty result moves on to the next directory: the same user name may exist in several,
    // with the password fitting only a later one.
    if (*tried) {
      attempt.match = std::move(**tried);
      break;
    }
  }
  // If no directory matched, the attempt carries neither match nor error, and
  // finish_directory_login refuses it.
  return attempt;
}

LoginAnswer finish_directory_login(LoginService& service, const http::Request& request,
                                   const LocalLogin& body, DirectoryAttempt attempt) {
  state::AppState& state = *service.state;
  const auto address = read_client_address(state, request);
  // This stands before any use of `refuse`, so a database failure is returned as it is and does
  // not count as a failed login.
  if (attempt.error) return std::unexpected(std::move(*attempt.error));
  // Every refusal below goes through here, so an unknown name, a wrong password and a disabled
  // account give the same answer and are all counted.
  const auto refuse = [&]() -> LoginAnswer {
    service.throttle.record_failure(body.username, address);
    return std::unexpected(unauthenticated_error());
  };
  if (!attempt.match) return refuse();
  const DirectoryMatch& match = *attempt.match;

  store::UserRecord user;
  {
    auto tx = store::begin_platform_tx(state.db);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto tenant = find_installation_tenant(*tx);
    if (!tenant) return std::unexpected(db_error(tenant.error()));
    if (!*tenant) return refuse();
    const core::Uuid tenant_id = (*tenant)->id;
    // A user is keyed by the pair of issuer "ldap:<connection id>" and entry id. The same person
    // found through two connections therefore becomes two users. The DN stands in when the entry
    // has no name.
    auto upserted =
        store::upsert_oidc_user(*tx, "ldap:" + match.connection.id.to_string(), match.entry_id,
                                match.email, match.name.value_or(match.dn));
    if (!upserted) return std::unexpected(db_error(upserted.error()));
    user = std::move(*upserted);
    // The user record is written in platform scope; membership, link and teams belong to the
    // tenant, so the transaction is narrowed before they are touched.
    if (auto scoped = store::scope_tx_to_tenant(*tx, tenant_id); !scoped)
      return std::unexpected(db_error(scoped.error()));
    if (auto added = store::add_tenant_member(*tx, tenant_id, user.id, "ldap"); !added)
      return std::unexpected(db_error(added.error()));
    if (auto linked = store::link_directory_member(*tx, tenant_id, match.connection.id, user.id,
                                                   match.entry_id, match.dn);
        !linked) {
      logger().error("recording a directory link", {{"error", linked.error().message}});
      return std::unexpected(make_internal_error(linked.error().message));
    }
    auto teams = store::list_teams(*tx, tenant_id);
    if (!teams) return std::unexpected(db_error(teams.error()));
    // Teams follow the directory at each login, but only those bound to this connection. With
    // match.teams = {admins} and bound teams admins and staff, the user is added to admins and
    // removed from staff; a team of another connection or a local one is skipped.
    for (const auto& team : *teams) {
      if (team.connection_id != match.connection.id) continue;
      const bool in =
          std::find(match.teams.begin(), match.teams.end(), team.slug) != match.teams.end();
      auto changed = in ? store::add_team_member(*tx, tenant_id, team.id, user.id)
                        : store::remove_team_member(*tx, tenant_id, team.id, user.id);
      if (!changed) return std::unexpected(db_error(changed.error()));
    }
    // Refusals drop the transaction: nothing of this login stays.
    if (user.disabled_at) return refuse();
    // The membership is read back because the user may already have had one that was since
    // disabled, and adding a member does not show that.
    auto member = store::find_tenant_member(*tx, tenant_id, user.id);
    if (!member) return std::unexpected(db_error(member.error()));
    if (!*member || (*member)->disabled_at) return refuse();
    boost::json::array team_slugs;
    for (const auto& slug : match.teams) team_slugs.emplace_back(slug);
    boost::json::object details;
    details["directory"] = match.connection.name;
    details["teams"] = std::move(team_slugs);
    // The audit event shares the transaction with the changes, so a login that cannot be audited
    // changes nothing.
    if (auto audited = audit_user_login(*tx, tenant_id, user.id, std::move(details)); !audited)
      return std::unexpected(std::move(audited.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
  }
  // Failures are forgotten only after the commit, so a login that fell over on the way keeps its
  // count.
  service.throttle.clear_failures(body.username);
  auto finished = finish_login(state, user);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return session_cookie_answer(finished->first.cookie);
}

void link_oidc_user_to_directories(const state::AppState& state, const core::Uuid& tenant,
                                   const core::Uuid& user, const std::optional<std::string>& email,
                                   const boost::json::object& claims) {
  const auto give_up = [](std::string_view failure) {
    logger().warn("linking to a directory entry", {{"error", failure}});
  };
  std::vector<store::ConnectionRecord> rows;
  {
    auto tx = store::begin_tenant_tx(state.db, tenant);
    if (!tx) return give_up(tx.error().message);
    auto listed = store::list_connections(*tx, tenant);
    if (!listed) return give_up(listed.error().message);
    if (auto done = tx->commit(); !done) return give_up(done.error().message);
    rows = std::move(*listed);
  }
  for (const auto& row : rows) {
    // `sign_in` is not asked for here: a directory can serve linking alone.
    if (!row.enabled || row.kind != store::ConnectionKind::directory) continue;
    auto config = directory::read_directory_config(row.config);
    // Settings that cannot be read, or that have no link rule, skip this connection without ending
    // the step.
    if (!config || !config->link) continue;
    std::optional<std::string> value;
    // The address is taken from the `email` argument and not from the raw claims, so the caller
    // decides whether it may be used. Any other standard claim leaves `value` empty and links
    // nothing.
    if (config->link->claim == "email") {
      value = email;
    } else if (!is_standard_claim(config->link->claim)) {
      if (const auto* claim = claims.if_contains(config->link->claim); claim && claim->is_string())
        value = std::string(claim->get_string());
    }
    if (!value || value->empty()) continue;

    {
      auto tx = store::begin_tenant_tx(state.db, tenant);
      if (!tx) return give_up(tx.error().message);
      auto linked = store::has_directory_link(*tx, tenant, row.id, user);
      if (!linked) return give_up(linked.error().message);
      if (auto done = tx->commit(); !done) return give_up(done.error().message);
      // An existing link ends the work for this connection before any directory traffic, so
      // repeated logins stay cheap.
      if (*linked) continue;
    }

    auto access = open_directory_for_sign_in(state, tenant, row);
    if (!access) return give_up(access.error().detail.value_or(access.error().code));
    std::optional<directory::SearchEntry> entry;
    {
      auto session = directory::DirectorySession::connect(access->target, access->password);
      if (!session) {
        logger().error(session.error().text());
        // The directory's own error text goes to the error log, while the warning carries only a
        // general phrase.
        return give_up("internal error");
      }
      const std::string filter = "(&" + directory::build_all_users_filter(config->user_filter) + "(" +
                                 config->link->attribute + "=" +
                                 directory::escape_filter_value(*value) + "))";
      // This searches the whole subtree, wider than the one level used for sign-in, so an entry
      // can be linked without being able to sign in.
      auto found = session->search(config->user_base, directory::SearchScope::subtree, filter,
                                   {config->id_attribute});
      if (!found) {
        logger().error(found.error().text());
        return give_up("internal error");
      }
      // Several entries sharing the value leave `entry` empty, as picking one could link the user
      // to someone else.
      if (found->size() == 1) entry = std::move(found->front());
    }
    if (!entry) continue;
    auto entry_id = directory::ldap_entry_attr_first(*entry, config->id_attribute);
    if (!entry_id) continue;

    auto tx = store::begin_tenant_tx(state.db, tenant);
    if (!tx) return give_up(tx.error().message);
    auto made = store::link_directory_member(*tx, tenant, row.id, user, *entry_id, entry->dn);
    if (!made) return give_up(made.error().message);
    // False means no new link was recorded, for instance because another login made it since the
    // check above, so no second event is written.
    if (*made) {
      store::NewAuditEvent event = store::default_audit_event();
      event.actor_kind = "system";
      event.action = "connection.link";
      event.object_kind = "connection";
      event.object_id = row.id.to_string();
      boost::json::object details;
      details["user"] = user.to_string();
      details["dn"] = entry->dn;
      details["claim"] = config->link->claim;
      event.details = std::move(details);
      // Returning here drops the transaction, and the new link with it. Links already committed
      // for earlier connections stay.
      if (auto appended = store::append_audit_event(*tx, tenant, event); !appended)
        return give_up(appended.error().message);
    }
    if (auto done = tx->commit(); !done) return give_up(done.error().message);
  }
}

}  // namespace td::api::auth::login
