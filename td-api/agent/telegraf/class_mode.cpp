/*
 * Works out which configuration a machine calling with a shared class token gets. The version from
 * the User-Agent comes first, then one tenant transaction covers the rest: the class default for
 * that token and version is found or rendered, and a member is looked up by host name, then by
 * address, whose own configuration may replace the default. Resolving also writes: a new default,
 * sync marks and status events are committed together with the answer or not at all.
 */
#include "td-api/agent/telegraf/class_mode.hpp"

#include <boost/json/object.hpp>

#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/telegraf/enroll.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-render/lib.hpp"
#include "td-render/reconcile/context.hpp"
#include "td-render/reconcile/inputs.hpp"
#include "td-render/reconcile/tree_cache.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/agents_actions.hpp"
#include "td-store/agents_enrollment.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/reconcile_rows.hpp"
#include "td-store/rollouts.hpp"
#include "td-store/telegraf_class.hpp"

namespace td::api::agent::telegraf {

namespace {

using Resolved = td::Result<TelegrafConfigResolution, ApiError>;

ApiError db_error(const store::StoreError& error) { return convert_db_error_to_api_error(error); }

struct ClassDefault {
  std::optional<core::Bytes> artifact;
  std::optional<core::Timestamp> since;
};

// Returns the stored default for this token and version, or renders one from the tenant's Telegraf
// release and stores it. Later calls with the same pair then take the short way out and do not
// render.
td::Result<ClassDefault, ApiError> class_default(state::AppState& state, store::Tx& tx,
                                                 const store::EnrollmentToken& token,
                                                 const std::string& version) {
  const core::Uuid tenant = token.tenant_id;
  auto stored = store::find_class_default(tx, tenant, token.id, version);
  if (!stored) return std::unexpected(db_error(stored.error()));
  // A row without an artifact does not count as an answer; rendering goes ahead and fills it.
  if (*stored && (*stored)->desired_artifact)
    return ClassDefault{(*stored)->desired_artifact, (*stored)->desired_since};

  auto release = store::select_release_by_agent_kind(tx, tenant, core::AgentKind::telegraf);
  if (!release) return std::unexpected(db_error(release.error()));
  // A tenant that never released a Telegraf configuration has nothing to
  // render yet: a normal state, not a failure.
  if (!*release)
    return std::unexpected(make_api_error(503, "config.not_rendered", "no config rendered yet"));
  auto& cache = render::process_spec_tree_cache();
  // The tree is taken at the released revision, not at the head, so changes that are not yet
  // released do not reach the class.
  auto tree = render::get_spec_tree_at_revision(cache, tx, tenant, **release);
  if (!tree) return std::unexpected(convert_store_error_to_api_error(tree.error()));
  auto inputs = render::load_render_inputs(cache, tx, tenant);
  if (!inputs) return std::unexpected(convert_store_error_to_api_error(inputs.error()));

  // A synthetic member of the class.
  render::AgentRenderContext context;
  // No real instance stands behind this context: its labels and class id come from the token, so
  // the result suits the whole class and not one machine.
  context.kind = core::AgentKind::telegraf;
  context.agent_version = version;
  context.labels = render::class_token_labels(token);
  context.class_id = token.id.to_string();
  auto rendered =
      render::render_for_agent_kind(**tree, context, *inputs, state.config.server.agent_url);
  if (!rendered) {
    // The messages are joined into one detail text, for example "a; b" for two diagnostics.
    std::string detail;
    for (const auto& diagnostic : rendered.error()) {
      if (!detail.empty()) detail += "; ";
      detail += diagnostic.message;
    }
    return std::unexpected(make_api_error_with_detail(503, "config.render_error", detail));
  }
  // The artifact has to be stored first, because the default's row refers to it by the hash
  // returned here.
  auto hash = store::insert_artifact(tx, tenant, core::AgentKind::telegraf, rendered->content,
                                     rendered->secrets);
  if (!hash) return std::unexpected(convert_store_error_to_api_error(hash.error()));
  const core::Bytes artifact(hash->begin(), hash->end());
  if (auto upserted =
          store::upsert_class_default(tx, tenant, token.id, version, **release, artifact);
      !upserted)
    return std::unexpected(db_error(upserted.error()));
  // The row is read back because the time since when the artifact is desired comes from the store
  // and is not known here.
  auto reread = store::find_class_default(tx, tenant, token.id, version);
  if (!reread) return std::unexpected(db_error(reread.error()));
  if (!*reread) return std::unexpected(make_internal_error("class default vanished"));
  return ClassDefault{(*reread)->desired_artifact, (*reread)->desired_since};
}

// An approved member that is not quarantined and has an artifact of its own. If one of these
// fails, the member is served the class default.
bool has_own_configuration(const store::AgentInstance& member) {
  return member.approved_at && !member.quarantined_at && member.desired_artifact;
}

td::Result<void, ApiError> clear_ambiguity_mark(store::Tx& tx, const store::AgentInstance& member) {
  // Only a mark set for a shared address is lifted; a member out of sync for another reason keeps
  // its state.
  if (member.sync_reason != core::SyncReason::ambiguous_address) return {};
  auto set = store::set_agent_sync_state(tx, member.tenant_id, member.id, core::Sync::updating,
                                         std::nullopt);
  if (!set) return std::unexpected(db_error(set.error()));
  return {};
}

// 10 heartbeat intervals of the tenant's Telegraf settings, in seconds.
td::Result<double, ApiError> member_window(store::Tx& tx, const core::Uuid& tenant) {
  auto head = render::get_head_spec_tree(render::process_spec_tree_cache(), tx, tenant);
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));
  spec::TelegrafSettings settings;
  // A tenant without a head tree gets the settings' built-in values. With an interval of 30
  // seconds the window is 300.
  if (head->tree) settings = spec::find_telegraf_settings(*head->tree);
  return 10.0 * static_cast<double>(spec::telegraf_heartbeat_interval(settings).seconds);
}

Resolved resolve_in(state::AppState& state, store::Tx& tx, const ClassCaller& caller,
                    const std::string& version, const std::optional<IpAddress>& address,
                    const std::optional<std::string>& host) {
  const auto& token = caller.token;
  const core::Uuid tenant = token.tenant_id;
  // The default is settled before anyone is looked up, so a class that cannot be rendered answers
  // with an error even to a member that has its own configuration.
  auto defaults = class_default(state, tx, token, version);
  if (!defaults) return std::unexpected(std::move(defaults.error()));

  TelegrafConfigResolution out;
  out.token_id = token.id;
  if (host) {
    auto named = store::find_agent_instance_by_external_id(tx, tenant, "telegraf", *host);
    if (!named) return std::unexpected(db_error(named.error()));
    // A host enrolled under another token is not a member of this class; it is treated like an
    // unknown name and the search goes on by address.
    if (*named && (*named)->enrollment_token_id == token.id) {
      // Wherever it connects from, a member named by host gets its own.
      const auto& member = **named;
      // Being named removes the doubt about who is calling, so the mark goes even if the member
      // then receives the default.
      if (auto cleared = clear_ambiguity_mark(tx, member); !cleared)
        return std::unexpected(std::move(cleared.error()));
      if (has_own_configuration(member)) {
        out.artifact = member.desired_artifact;
        out.since = member.desired_since;
      } else {
        out.artifact = defaults->artifact;
        out.since = defaults->since;
      }
      // For a named member the artifact served last comes from its own row, while the path by
      // address uses the record the class keeps for that address.
      out.served = member.served_artifact;
      out.instance_id = member.id;
      out.key = *class_member_key(token.id, host, address);
      return out;
    }
  }

  // An address is required only from here on, once the host has not led to a member.
  if (!address) return std::unexpected(make_api_error(400, "class.address", "no source address"));
  auto window = member_window(tx, tenant);
  if (!window) return std::unexpected(std::move(window.error()));
  const store::InetAddress inet = inet_host_address(*address);
  // Only members seen at this address within the window are candidates, so a machine long gone
  // does not make the address ambiguous.
  auto members = store::list_class_members_at_address(tx, tenant, token.id, inet, *window);
  if (!members) return std::unexpected(db_error(members.error()));

  out.artifact = defaults->artifact;
  out.since = defaults->since;
  out.address = address;
  out.key = *class_member_key(token.id, host, address);
  // A member without an artifact, or with the same one as the default, does not differ: serving it
  // the default changes nothing.
  auto differs = [&](const store::AgentInstance& member) {
    return member.desired_artifact && member.desired_artifact != defaults->artifact;
  };
  // One member can be told by its address alone. With none the default stands, and with several
  // nobody can say which one is calling, so all get the default and those that wanted something
  // else are marked.
  if (members->size() == 1) {
    const auto& member = members->front();
    if (has_own_configuration(member) && differs(member)) {
      out.artifact = member.desired_artifact;
      out.since = member.desired_since;
      // The instance is named only when its own configuration is served; a sole member that gets
      // the default stays unnamed in the result.
      out.instance_id = member.id;
      if (auto cleared = clear_ambiguity_mark(tx, member); !cleared)
        return std::unexpected(std::move(cleared.error()));
    }
  } else if (members->size() > 1) {
    for (const auto& member : *members) {
      if (!differs(member)) continue;
      // The store hands back the earlier sync state, which becomes the "from" side of the status
      // event. Where it returns none, no event is written.
      auto previous = store::set_agent_sync_state(tx, tenant, member.id, core::Sync::out_of_sync,
                                                  std::string("ambiguous_address"));
      if (!previous) return std::unexpected(db_error(previous.error()));
      if (!*previous) continue;
      boost::json::object detail;
      detail["reason"] = "ambiguous_address";
      detail["address"] = address->to_string();
      auto event = store::insert_agent_status_event(
          tx, tenant, member.id, "sync", std::string(core::enum_text(**previous)), "out_of_sync",
          boost::json::value(std::move(detail)));
      if (!event) return std::unexpected(db_error(event.error()));
    }
  }
  auto served = store::find_class_served(tx, tenant, token.id, inet);
  if (!served) return std::unexpected(db_error(served.error()));
  out.served = std::move(*served);
  return out;
}

// Bytes from 0x80 up are compared as unsigned and so exceed 0x7e, which refuses any UTF-8 letter
// outside ASCII.
bool printable_ascii_or_tab(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

std::optional<std::string> class_caller_version(const http::Headers& headers) {
  auto agent = headers.get("user-agent");
  // The whole header is checked and not just the version word: one odd character anywhere in it
  // means no version, and the request ends in a 400.
  if (!agent || !printable_ascii_or_tab(*agent)) return std::nullopt;
  auto word = telegraf_version_from_user_agent(headers);
  if (!word) return std::nullopt;
  return parse_agent_version_text(word);
}

Resolved resolve_class_config_now(state::AppState& state, const ClassCaller& caller,
                                  const http::Headers& headers,
                                  const std::optional<IpAddress>& address,
                                  const std::optional<std::string>& host) {
  // Read before the transaction opens, so a request without a usable version costs no database
  // work.
  auto version = class_caller_version(headers);
  if (!version)
    return std::unexpected(
        make_api_error(400, "class.version", "User-Agent carries no Telegraf version"));
  auto tx = store::begin_tenant_tx(state.db, caller.token.tenant_id);
  if (!tx) return std::unexpected(db_error(tx.error()));
  // Any failure drops the transaction: nothing rendered or marked stays.
  auto resolved = resolve_in(state, *tx, caller, *version, address, host);
  if (!resolved) return resolved;
  // The answer leaves only after the commit succeeds, so a caller is not given a newly rendered
  // artifact that was never stored.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(db_error(committed.error()));
  return resolved;
}

}  // namespace td::api::agent::telegraf
