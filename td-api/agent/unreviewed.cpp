/*
 * Decides which of a set of named secrets a runner may receive for unreviewed code, and explains
 * the refusals. Names are first filtered by allow_in_unreviewed in the tenant's head spec tree.
 * The rest go through resolve_deliverable_secrets twice: a trial over all of them, then a
 * recording pass over those the trial delivered. Refused names get their text from
 * secret_delivery_refusal_reason, and each value handed over is audited in the caller's
 * transaction before it is returned.
 */
#include "td-api/agent/unreviewed.hpp"

#include <fmt/format.h>

#include "td-api/common/spec_tree.hpp"
#include "td-api/error_map.hpp"
#include "td-spec/objects/secret.hpp"
#include "td-store/runners.hpp"

namespace td::api::agent {

namespace {

// Null covers both a name with no Secret file and a file whose body is not a Secret. The pointer
// leads into head, so the tree must outlive it.
const spec::Secret* head_secret(const spec::SpecTree& head, std::string_view name) {
  const auto* file = spec::find_spec_object_body(head, core::SpecKind::Secret, name);
  return file ? std::get_if<spec::Secret>(&file->object.spec) : nullptr;
}

}  // namespace

// Explains a refusal that was already decided; it does not decide one. The first matching branch
// wins, so the branch order is the order of precedence. The missing current value is what remains
// when nothing else applies, so calling this for a deliverable secret would produce a false
// reason.
std::string secret_delivery_refusal_reason(const spec::SpecTree& head, std::string_view name,
                                           const core::Labels& host_labels,
                                           bool request_assurance_high,
                                           const store::AgentInstance& agent, bool desktop) {
  const auto* secret = head_secret(head, name);
  // why is only a view. The one text built at run time needs an owner that lives until the final
  // format call, so assurance is declared outside the branches.
  std::string_view why;
  std::string assurance;
  if (agent_reports_admin_desktop(agent)) {
    why =
        "this runner reported an administrator as its desktop account, and it receives no "
        "secrets until it is enrolled again";
  } else if (!secret) {
    why = "it does not exist";
  } else if (desktop && store::agent_allows_untrusted_desktop(agent) &&
             !secret->allow_in_unreviewed) {
    why =
        "this runner's desktop is untrusted (it explores desktop apps, or did since it was "
        "enrolled) and gets only secrets with allowInUnreviewed = true";
  } else if (core::selector_matches_labels(secret->grant, host_labels)) {
    if (secret->min_assurance == core::Assurance::high && !request_assurance_high) {
      assurance = "the runner's request does not meet its minAssurance " +
                  std::string(core::enum_text(secret->min_assurance));
      why = assurance;
    } else {
      why = "it has no current value";
    }
  } else {
    why = "its grant does not select this runner";
  }
  return fmt::format("secret {} was not delivered: {}", name, why);
}

store::NewAuditEvent build_system_audit_event(std::string_view action, std::string_view object_kind,
                                              std::string_view object_id,
                                              boost::json::object details) {
  store::NewAuditEvent event = store::default_audit_event();
  event.actor_kind = "system";
  event.action = std::string(action);
  event.object_kind = std::string(object_kind);
  event.object_id = std::string(object_id);
  event.details = std::move(details);
  return event;
}

// A refused secret is a normal result, while the error side is for store, delivery and audit
// failures. request.agent must be set whenever names is not empty.
td::Result<UnreviewedSecrets, ApiError> resolve_unreviewed_secrets(
    state::AppState& state, store::Tx& tx, const UnreviewedSecretsRequest& request) {
  UnreviewedSecrets out;
  if (request.names.empty()) return out;
  const auto& agent = *request.agent;
  auto head = common::load_head_spec_tree(tx, agent.tenant_id);
  if (!head) return std::unexpected(convert_store_error_to_api_error(head.error()));

  RequestedSecrets allowed;
  for (const auto& name : request.names) {
    const auto* secret = head_secret(*head, name);
    if (secret && secret->allow_in_unreviewed) {
      allowed.emplace(name, 0);
    } else {
      // A filtered name gets a reason but no refusal, so it does not trigger the strict rule
      // below. A name missing from the head tree lands here too.
      out.reasons.emplace(name, UNREVIEWED_FILTER_REASON);
    }
  }
  if (allowed.empty()) return out;

  SecretDeliveryRequest trial;
  trial.channel = "case";
  trial.agent = &agent;
  trial.host_labels = request.host_labels;
  trial.requested = allowed;
  if (request.desktop)
    for (const auto& [name, version] : allowed) trial.desktop_names.insert(name);
  trial.request_assurance_high = request.request_assurance_high;
  trial.count_requested_as_referenced = true;
  RequestedSecrets deliverable;
  {
    // The trial settles refusals and the strict rule before anything is
    // recorded; its values are wiped when it goes out of scope.
    auto tried = resolve_deliverable_secrets(state, tx, trial);
    if (!tried) return std::unexpected(std::move(tried.error()));
    for (const auto& [name, version] : allowed) {
      if (tried->contains(name)) {
        deliverable.emplace(name, 0);
        continue;
      }
      auto reason = secret_delivery_refusal_reason(
          *head, name, request.host_labels, request.request_assurance_high, agent, request.desktop);
      out.refusals.emplace_back(name, reason);
      out.reasons.emplace(name, std::move(reason));
    }
  }
  // Nothing has been recorded yet at this point. With names a and c where only c is refused, a
  // strict request returns c's refusal and no values, while a lenient one goes on with a alone.
  if (request.strict && !out.refusals.empty()) return out;
  if (deliverable.empty()) return out;

  // Copying the trial keeps agent, labels and assurance identical, so the second pass differs in
  // the names asked for and in being recorded.
  SecretDeliveryRequest delivery = trial;
  delivery.requested = deliverable;
  delivery.record = true;
  auto delivered = resolve_deliverable_secrets(state, tx, delivery);
  if (!delivered) return std::unexpected(std::move(delivered.error()));
  for (const auto& [name, value] : *delivered) {
    boost::json::object details;
    details["agent_id"] = agent.id.to_string();
    details["context"] = request.context;
    details["assurance"] = request.request_assurance_high ? "high" : "low";
    details["unreviewed"] = true;
    details["sandbox"] = true;
    // A failed audit write turns the whole call into an error, so no value leaves without its
    // event.
    if (auto appended =
            store::append_audit_event(tx, agent.tenant_id,
                                      build_system_audit_event("secret.deliver_unreviewed",
                                                               "secret", name, std::move(details)));
        !appended)
      return std::unexpected(convert_db_error_to_api_error(appended.error()));
  }
  out.values = std::move(*delivered);
  return out;
}

}  // namespace td::api::agent
