/*
 * Enrolls an agent with an enrollment token, or re-enrolls one that is already known. The token,
 * host name and client certificate are checked first; then a single tenant transaction uses the
 * token, binds the host, finds or inserts the instance, binds its identity, sets or clears its
 * credential and writes the audit events. An error at any step returns before the commit, so none
 * of those changes stay. Cached entries for the agent are dropped after the commit. The coroutine
 * at the end runs this blocking work through run_blocking_fetching_crls.
 */
#include "td-api/agent/enroll.hpp"

#include <boost/json.hpp>

#include "td-api/agent/credentials.hpp"
#include "td-api/agent/enroll_checks.hpp"
#include "td-api/agent/status.hpp"
#include "td-api/auth/principal.hpp"
#include "td-api/error_map.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/trust/anchors.hpp"
#include "td-api/trust/crl_wait.hpp"
#include "td-core/time.hpp"
#include "td-core/unicode.hpp"
#include "td-store/agents_enroll.hpp"
#include "td-store/audit.hpp"
#include "td-store/connections.hpp"
#include "td-store/connector_agent.hpp"
#include "td-store/credentials.hpp"
#include "td-store/reconcile.hpp"

namespace td::api::agent {

namespace {

using Outcome = AuthResult<EnrollmentOutcome>;

ApiError class_token_error() {
  return make_api_error(401, "enroll.class_token", "class tokens do not enroll");
}
ApiError host_name_error() { return make_api_error(400, "enroll.hostname", "invalid host name"); }
ApiError identity_mismatch_error() {
  return make_api_error(409, "enroll.identity_mismatch",
                        "the instance is bound to a different certificate");
}
ApiError replace_token_error() {
  return make_api_error(409, "enroll.replace_token",
                        "an agent with this id is enrolled; re-enrollment needs its replace_token");
}
ApiError agent_limit_error() {
  return make_api_error(403, "tenant.limit_exceeded", "the tenant's agent limit is reached");
}

// A store failure as the API answers it, carried out of the transaction.
struct Failed {
  ApiError error;
};
// The result type of the helpers below. enroll_in_tx unwraps Failed into the plain ApiError that
// its own callers expect.
template <class T>
using Step = td::Result<T, Failed>;

// Converts a store error to its API form at the point of failure, so callers handle one error
// type. The void case is apart because there is no value to move out.
template <class T>
Step<T> check(store::StoreResult<T> r) {
  if (!r) return std::unexpected(Failed{convert_db_error_to_api_error(r.error())});
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Declares `var` as a reference into a local result, or returns the error from the enclosing
// function, which must therefore return a Step. It expands to several statements, so it cannot be
// the body of an if without braces, and each `var` must be unique in its scope.
#define TRY_STEP(var, expr)                                         \
  auto var##_r = (expr);                                            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto& var = *var##_r

// Keeps only string values: {"env":"prod","n":5} gives just env=prod. Anything but an object gives
// no labels and no error.
store::LabelMap token_labels(const boost::json::value& labels) {
  store::LabelMap out;
  if (const auto* object = labels.if_object())
    for (const auto& [key, value] : *object)
      if (const auto* text = value.if_string()) out.emplace(std::string(key), std::string(*text));
  return out;
}

// A connector token needs a connector id, and any other token must come without one. Both sides
// true or both false fits; a mix does not.
bool mode_fits(const store::EnrollmentToken& token, const EnrollmentInput& input) {
  return (token.mode == "connector") == input.connector_id.has_value();
}

// The host the agent lives on: found by name in any letter case, else the
// one free inventory host whose record matches, else a new one.
Step<store::HostRecord> bind_host(store::Tx& tx, const core::Uuid& tenant,
                                  const store::EnrollmentToken& token, const EnrollmentInput& input,
                                  std::string_view host_name) {
  TRY_STEP(found, check(store::find_host_by_name(tx, tenant, host_name)));
  std::optional<store::HostRecord> host = std::move(found);
  if (!host) {
    TRY_STEP(claim,
             check(store::find_connection_records_to_match(tx, tenant, host_name, input.facts)));
    core::Uuid id;
    // A matching inventory host is taken over by giving it the agent's host name, so the next
    // lookup by name finds it and no second host is made.
    if (claim) {
      if (auto renamed = check(store::rename_host(tx, tenant, *claim, host_name)); !renamed)
        return std::unexpected(std::move(renamed.error()));
      id = *claim;
    } else {
      TRY_STEP(created, check(store::upsert_host(tx, tenant, host_name, token.host_kind,
                                                 token.host_availability, std::nullopt)));
      id = created.id;
    }
    TRY_STEP(refreshed, check(store::refresh_host_labels(tx, tenant, {id})));
    (void)refreshed;
    TRY_STEP(read, check(store::find_host_by_id(tx, tenant, id)));
    // The id was claimed or created in this same transaction, so a missing row is an internal
    // error and not something the agent can correct.
    if (!read) return std::unexpected(Failed{make_internal_error("expected host vanished")});
    host = std::move(read);
  }
  const core::Uuid id = host->id;
  // The token's labels are written under the source "enrollment" and the agent's own under
  // "agent", which keeps the two sets apart on the host.
  TRY_STEP(replaced, check(store::replace_host_labels(tx, tenant, id, "enrollment",
                                                      token_labels(token.labels))));
  (void)replaced;
  // A token without a team leaves the host's owner as it is.
  if (token.owner_team_id) {
    TRY_STEP(owner,
             check(store::set_host_owner(tx, tenant, id, token.owner_team_id, "enrollment")));
    (void)owner;
  }
  if (auto labels = agent_labels_that_fit(input.agent_labels); !labels.empty()) {
    TRY_STEP(patched, check(store::patch_host_labels(tx, tenant, id, "agent", labels, {})));
    (void)patched;
  }
  // One recompute covers the token's labels, a new owner and the agent's
  // labels.
  TRY_STEP(refreshed, check(store::refresh_host_labels(tx, tenant, {id})));
  (void)refreshed;
  // This record was read before the label and owner changes above and does not show them.
  // enroll_in_tx uses only its id; a caller that needs the labels has to read the host again.
  return std::move(*host);
}

// Remembers how the instance was found, because a match by host name proves less than one by
// instance id. The flag decides whether a missing replace token is refused, and whether a
// take-over is audited and may lose its approval.
struct Existing {
  store::AgentInstance instance;
  bool by_instance_id = false;
};

Step<std::optional<Existing>> find_existing(store::Tx& tx, const core::Uuid& tenant,
                                            const EnrollmentInput& input,
                                            const core::Uuid& host_id) {
  // The instance id comes first. An id that is not known does not end the search: it goes on to
  // the host, so an agent with a new id can still match an instance of its kind there.
  if (input.instance_id) {
    TRY_STEP(by_id, check(store::find_agent_instance_by_external_id(
                        tx, tenant, core::enum_text(input.kind), *input.instance_id)));
    if (by_id) return Existing{std::move(*by_id), true};
  }
  TRY_STEP(on_host, check(store::list_agent_instances_of_host(tx, tenant, host_id)));
  // The first instance of the same kind on the host is taken, in the order the store lists them.
  for (auto& instance : on_host)
    if (instance.kind == input.kind) return Existing{std::move(instance), false};
  return std::nullopt;
}

#undef TRY_STEP

// Does the database part of an enrollment inside the caller's open transaction and never commits
// it; on an error the caller drops the transaction. It expects the token's kind and mode to be
// checked, the host name to be trimmed and valid, and any certificate to be matched already.
Outcome enroll_in_tx(state::AppState& state, store::Tx& tx, const store::TenantRecord& tenant_row,
                     const store::EnrollmentToken& token, const EnrollmentInput& input,
                     std::string_view host_name, const std::optional<CertIdentity>& identity) {
  const core::Uuid tenant = tenant_row.id;
  auto fail = [](Failed f) -> Outcome { return std::unexpected(std::move(f.error)); };
  auto db = [](const store::StoreError& e) -> Outcome {
    return std::unexpected(convert_db_error_to_api_error(e));
  };

  // A use of the token, taken first: the guarded increment holds the
  // token's row to the end of the transaction, so enrollments with one
  // token pass here one after the other, and one that finds the token
  // spent, revoked or expired by then is refused before anything else. A
  // connector's pods spend none, but a revoked or expired token enrolls no
  // pod either.
  if (!input.connector_id) {
    auto spent = store::consume_enrollment_token_use(tx, token.id);
    if (!spent) return db(spent.error());
    if (!*spent) return std::unexpected(auth::unauthenticated_error());
  } else {
    // Read again because the token passed in was loaded before this transaction and may have been
    // revoked since. An expiry equal to the current time counts as expired.
    auto current = store::find_enrollment_token_by_id(tx, tenant, token.id);
    if (!current) return db(current.error());
    if (!*current || (*current)->revoked_at ||
        ((*current)->expires_at && *(*current)->expires_at <= core::now()))
      return std::unexpected(auth::unauthenticated_error());
  }

  // The rows of the instance this may take over first, then the host's.
  if (auto locked = store::lock_enrolling_agent_instances(tx, tenant, core::enum_text(input.kind),
                                                          input.instance_id, host_name);
      !locked)
    return db(locked.error());
  // Must come before find_existing, which needs the host's id to search by host.
  auto host = bind_host(tx, tenant, token, input, host_name);
  if (!host) return fail(std::move(host.error()));
  const auto version = parse_agent_version_text(input.version_text);

  auto found = find_existing(tx, tenant, input, host->id);
  if (!found) return fail(std::move(found.error()));
  std::optional<Existing> existing = std::move(*found);

  const core::Timestamp now = core::now();
  // While the bound certificate is still valid, only the same fingerprint may take the instance
  // over; coming with no certificate is refused too. Once its end time is reached, this check no
  // longer applies, so a renewed certificate with a new fingerprint can be bound below.
  if (existing && existing->instance.identity_fingerprint &&
      existing->instance.identity_not_after && *existing->instance.identity_not_after > now &&
      (!identity || identity->fingerprint != *existing->instance.identity_fingerprint))
    return std::unexpected(identity_mismatch_error());

  // Hashed once for two uses: to compare with the stored hash, and to store as the new one further
  // down. The token itself is never written.
  std::optional<core::Bytes> replace_digest;
  if (input.replace_token) replace_digest = credential_digest(*input.replace_token);
  bool replace_token_matched = false;
  if (input.kind == core::AgentKind::elastic_agent && existing) {
    const auto& row = existing->instance;
    // A certificate vouches for the agent if it is the one already bound, or if the instance
    // already lives on the host being enrolled, whose name was given when the certificate was
    // matched. Without a certificate this is false and the replace token decides.
    const bool vouched =
        identity &&
        ((row.identity_fingerprint && identity->fingerprint == *row.identity_fingerprint) ||
         row.host_id == host->id);
    if (!vouched) {
      auto stored = store::select_replace_token_hash(tx, tenant, row.id);
      if (!stored) return db(stored.error());
      // A match needs both sides: an instance with no stored hash, or a request with no token,
      // does not match.
      replace_token_matched = *stored && replace_digest && **stored == *replace_digest;
      if (!replace_token_matched) {
        // An agent that names the instance by id is refused. One that merely shares its host is
        // treated as a different agent: the match is dropped and a new instance is inserted beside
        // the old one.
        if (existing->by_instance_id) return std::unexpected(replace_token_error());
        existing.reset();
      }
    }
  }

  core::Uuid instance_id;
  if (!existing) {
    // Only a new instance counts against the limit; re-enrolling works even when it is reached.
    // With a limit of 10, a tenant with 9 agents gets one more and a tenant with 10 is refused. No
    // limit set means no count is made.
    if (auto limit = tenant_limit(state, tenant_row, "agents")) {
      auto count = store::count_agent_instances(tx, tenant);
      if (!count) return db(count.error());
      if (*count >= *limit) return std::unexpected(agent_limit_error());
    }
    store::NewAgentInstance n;
    n.host_id = host->id;
    n.kind = input.kind;
    // An agent that sends no id is given a new UUID, so each instance can be found by an external
    // id.
    n.external_id = input.instance_id ? *input.instance_id : core::Uuid::v7().to_string();
    n.version = version;
    n.version_raw = input.version_text;
    n.enrollment_token_id = token.id;
    n.pre_approved = !token.requires_approval;
    n.last_source_ip = input.source_ip;
    n.facts = input.facts;
    auto inserted = store::insert_agent_instance(tx, tenant, n);
    if (!inserted) return db(inserted.error());
    instance_id = inserted->id;
  } else {
    const auto& row = existing->instance;
    instance_id = row.id;
    // An instance found by its id may now report from another host, so it is moved rather than
    // inserted again.
    if (row.host_id != host->id) {
      if (auto moved = store::set_agent_instance_host(tx, tenant, row.id, host->id); !moved)
        return db(moved.error());
    }
    if (auto marked = store::mark_agent_instance_reenrolled(tx, tenant, row.id, token.id); !marked)
      return db(marked.error());
    if (auto v =
            store::update_agent_instance_version(tx, tenant, row.id, version, input.version_text);
        !v)
      return db(v.error());
    // Found by its host name alone, nothing proves this is the same agent:
    // under a token that requires approval it waits for approval again, and
    // every such take-over is audited.
    if (!existing->by_instance_id) {
      // An elastic_agent that gets here is always proven, since an unproven match by host was
      // dropped above. A false value therefore concerns the other kinds, for which a certificate
      // is the only proof.
      const bool proven = identity.has_value() || replace_token_matched;
      if (!proven && token.requires_approval) {
        if (auto cleared = store::clear_agent_approval(tx, tenant, row.id); !cleared)
          return db(cleared.error());
      }
      boost::json::object details;
      details["host"] = host_name;
      details["kind"] = core::enum_text(input.kind);
      details["enrollment_token"] = token.id.to_string();
      details["proven"] = proven;
      auto event = build_agent_audit_event(row.id, "agent.reenroll_by_host_name", details);
      if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
        return db(appended.error());
    }
  }

  // The token sent now becomes the one the next re-enrollment must show. When none is sent, the
  // stored hash is left alone here.
  if (input.kind == core::AgentKind::elastic_agent && replace_digest) {
    if (auto set = store::set_replace_token_hash(tx, tenant, instance_id, *replace_digest); !set)
      return db(set.error());
  }
  // Without a certificate an earlier binding stays as it is; this block does not clear it.
  if (identity) {
    store::AgentIdentity bound{identity->subject, identity->fingerprint, identity->anchor_id,
                               identity->not_after};
    if (auto set = store::set_agent_identity(tx, tenant, instance_id, bound); !set)
      return db(set.error());
  }
  // The host may have been found under another letter case. If the record says WEB-1 and the agent
  // sends web-1, the agent's spelling is the one passed on here.
  if (auto respelled = store::respell_host_name(tx, tenant, host->id, host_name); !respelled)
    return db(respelled.error());
  if (auto facts = store::update_agent_facts(tx, tenant, instance_id, input.facts); !facts)
    return db(facts.error());

  std::string credential;
  // Only the digest is stored, so the outcome returned to the caller is the one place where the
  // new credential can be read. A connector's pod gets none: any earlier one is cleared, the
  // instance is tied to the connector, and the outcome carries an empty string.
  if (!input.connector_id) {
    credential = generate_agent_credential(input.kind);
    // Replaces any earlier credential and announces it at commit.
    if (auto set = store::set_credential_hash(tx, store::CredentialOwner::agent_instance, tenant,
                                              instance_id, credential_digest(credential));
        !set)
      return db(set.error());
  } else {
    if (auto cleared = store::clear_credential_hash(tx, store::CredentialOwner::agent_instance,
                                                    tenant, instance_id);
        !cleared)
      return db(cleared.error());
    if (auto bound =
            store::set_agent_instance_connector(tx, tenant, instance_id, *input.connector_id);
        !bound)
      return db(bound.error());
  }
  if (auto zone =
          store::update_host_zone_labels(tx, tenant, host->id, instance_id, input.source_ip);
      !zone)
    return db(zone.error());

  // Read last, because the steps above change the row. The assurance in the audit event and the
  // approval in the outcome must describe the final state.
  auto row = store::find_agent_instance_by_id(tx, tenant, instance_id);
  if (!row) return db(row.error());
  if (!*row) return std::unexpected(make_internal_error("enrolled instance vanished"));
  boost::json::object details;
  details["host"] = host_name;
  details["kind"] = core::enum_text(input.kind);
  details["enrollment_token"] = token.id.to_string();
  details["assurance"] = core::enum_text((*row)->assurance);
  if (input.connector_id)
    details["connector"] = input.connector_id->to_string();
  else
    details["connector"] = nullptr;
  auto event = build_agent_audit_event(instance_id, "agent.enroll", std::move(details));
  // The event is part of the same transaction, so it is kept only if the enrollment is.
  if (auto appended = store::append_audit_event(tx, tenant, event); !appended)
    return db(appended.error());
  if (auto notified = store::notify_reconcile(tx, tenant); !notified) return db(notified.error());

  EnrollmentOutcome outcome;
  outcome.instance = std::move(**row);
  outcome.credential = std::move(credential);
  // Taken from the stored row, so it covers both a new instance that waits for approval and a
  // known one whose approval was cleared above.
  outcome.pending_approval = !outcome.instance.approved_at.has_value();
  return outcome;
}

}  // namespace

// Blocks while it works, so asynchronous code goes through enroll_agent_instance. A token of the
// wrong kind or mode gets the same general refusal, which does not tell the caller which of the
// two was wrong.
AuthResult<EnrollmentOutcome> enroll_agent_instance_now(state::AppState& state,
                                                        const store::EnrollmentToken& token,
                                                        const EnrollmentInput& input) {
  if (token.agent_kind != input.kind) return std::unexpected(auth::unauthenticated_error());
  if (token.mode == "class") return std::unexpected(class_token_error());
  if (!mode_fits(token, input)) return std::unexpected(auth::unauthenticated_error());
  // A view into input.host_name, so the input must stay alive and unchanged until the transaction
  // is done.
  const std::string_view host_name = core::trim_white_space(input.host_name);
  if (!is_valid_host_name(host_name)) return std::unexpected(host_name_error());

  auto tenant = open_agent_tenant_scope(state, token.tenant_id);
  if (!tenant) return std::unexpected(std::move(tenant.error()));

  // The certificate is judged before the transaction opens: matching may
  // fetch revocation lists, and no fetch runs while a transaction is open.
  std::optional<CertIdentity> identity;
  // An empty chain counts as no certificate. A chain that fails to match ends the enrollment with
  // its error; it does not go on as if none had been sent.
  if (input.client_chain && !input.client_chain->empty()) {
    auto matched =
        load_tenant_trust_anchors(state, token.tenant_id, *input.client_chain, host_name);
    if (!matched) return std::unexpected(std::move(matched.error()));
    identity = std::move(*matched);
  }

  auto tx = store::begin_tenant_tx(state.db, token.tenant_id);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto outcome = enroll_in_tx(state, *tx, *tenant, token, input, host_name, identity);
  if (!outcome) return outcome;  // dropped: rolled back
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  // Must follow the commit: evicting earlier would let another request load the old row into the
  // cache again before the new one is visible.
  evict_agent_cache_entries(state, outcome->instance.id);
  return outcome;
}

boost::asio::awaitable<AuthResult<EnrollmentOutcome>> enroll_agent_instance(
    std::shared_ptr<state::AppState> state, store::EnrollmentToken token, EnrollmentInput input) {
  // Captures the parameters by reference. They are taken by value and live in the coroutine's
  // frame, which lasts until the awaited work is done; reference parameters could dangle here.
  auto work = [&] { return enroll_agent_instance_now(*state, token, input); };
  co_return co_await run_blocking_fetching_crls(*state, work);
}

}  // namespace td::api::agent
