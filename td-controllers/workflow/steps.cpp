/*
 * Implements the separate decisions and conversions a merge is built from. Most functions work
 * only on the records and trees passed in; authorization also puts questions to the acting
 * principal. Objects are compared by looking up the same path in the base and the proposed tree,
 * where a null on one side means the path is added or deleted. The conversions at the end produce
 * the tree hash, the index entry of a file and the owner text for staged secrets.
 */
#include "td-controllers/workflow/steps.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "td-core/encoding.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-spec/objects/values.hpp"

namespace td::controllers::workflow {

namespace {

using Action = authz::TenantAction;
using authz::AuthzResource;
using core::SpecKind;

// Upper limit on the hosts in one authorization question. An impact of 4500 agents is asked as
// 2000, 2000 and 500.
constexpr std::size_t HOST_CHUNK = 2000;

std::unexpected<ChangeSetError> denied(std::string message) {
  return std::unexpected(ChangeSetError::denied(std::move(message)));
}

// The first denied resource of the action, as its position.
ChangeSetResult<std::optional<std::size_t>> first_denied(const ActingPrincipal& principal,
                                                         Action action,
                                                         std::span<const AuthzResource> resources) {
  // With nothing to ask about, the principal is not consulted and nothing counts as denied.
  if (resources.empty()) return std::nullopt;
  auto refused = principal.denied_among(action, resources);
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (refused->empty()) return std::nullopt;
  // Positions come in ascending order, so the front is the earliest denied resource and the error
  // message names the same one each time.
  return refused->front();
}

// The pointer is borrowed from the tree and is valid only while the tree keeps the file; null
// means the path is absent.
const spec::SpecObjectFile* object_at(const spec::SpecTree& tree, const std::string& path) {
  auto it = tree.objects.find(path);
  return it == tree.objects.end() ? nullptr : it->second.get();
}

// Gives null when the spec holds another type. The callers below dereference the result directly,
// so they rely on the object's kind matching the spec it holds.
template <class T>
const T* spec_as(const spec::SpecObject& object) {
  return std::get_if<T>(&object.spec);
}

std::optional<boost::json::value> selector_json(const core::Selector& selector) {
  return boost::json::value(core::selector_to_json(selector));
}

// An absent selector stays absent in the index and does not become a JSON null. The two overloads
// let the index code treat required and optional selectors alike.
std::optional<boost::json::value> selector_json(const std::optional<core::Selector>& selector) {
  if (!selector) return std::nullopt;
  return selector_json(*selector);
}

}  // namespace

ChangeSetResult<void> check_change_set_digest(const store::ChangeSetRecord& change_set,
                                              std::string_view expected) {
  // The stored bytes are encoded for the comparison, so malformed text from the caller is simply a
  // mismatch and needs no parsing error.
  if (core::hex_encode(change_set.digest) == expected) return {};
  return std::unexpected(ChangeSetError::digest_mismatch());
}

ApprovalEvaluation evaluate_change_set_approvals(
    const store::ChangeSetRecord& change_set, std::span<const api::StoredReq> requirements,
    std::span<const store::ChangeSetReviewRecord> reviews) {
  // The latest review of each reviewer at the current digest, by reviewer
  // id bytes.
  std::map<Uuid, const store::ChangeSetReviewRecord*> latest;
  // Later reviews overwrite earlier ones, so this depends on the reviews arriving oldest first. A
  // reviewer who approved and then rejected the current digest counts as rejecting, and a review
  // of an older digest is ignored even if it was written last.
  for (const auto& review : reviews)
    if (review.digest == change_set.digest) latest[review.reviewer_id] = &review;

  const bool rejected = std::ranges::any_of(
      latest, [](const auto& entry) { return entry.second->decision == "reject"; });
  // four_eyes acts as a modifier of the other requirements: it removes the author from the
  // approvers and is not reported as a requirement of its own.
  const bool four_eyes = std::ranges::any_of(
      requirements, [](const api::StoredReq& req) { return req.kind == "four_eyes"; });
  std::vector<const store::ChangeSetReviewRecord*> approvers;
  for (const auto& [reviewer, review] : latest) {
    if (review->decision != "approve") continue;
    // Only the author's approval is dropped. A reject by the author was already counted above and
    // still blocks.
    if (four_eyes && reviewer == change_set.author_id) continue;
    approvers.push_back(review);
  }

  ApprovalEvaluation out;
  bool all_satisfied = true;
  for (const auto& req : requirements) {
    if (req.kind == "four_eyes") continue;
    EvaluatedRequirement e;
    e.kind = req.kind;
    e.reasons = req.reasons;
    e.hosts = req.hosts;
    e.files = req.files;
    e.team = req.team;
    e.pattern = req.pattern;
    e.host_count = req.host_count;
    e.four_eyes = four_eyes;
    // An external reference is judged from the change set's own field against the pattern, so no
    // reviewer is listed as satisfying it.
    if (req.kind == "external_ref") {
      e.satisfied = spec::external_ref_matches(
          req.pattern ? std::optional<std::string_view>(*req.pattern) : std::nullopt,
          change_set.external_ref ? std::optional<std::string_view>(*change_set.external_ref)
                                  : std::nullopt);
    } else {
      const std::string acting =
          req.kind == "admin" ? std::string("@admin") : req.team.value_or("");
      // An approval counts for the teams recorded in the review as acting, so one review can
      // satisfy several requirements. The reviewers are added in id order because the approvers
      // were taken from the ordered map.
      for (const auto* review : approvers) {
        if (std::ranges::find(review->acting_teams, acting) != review->acting_teams.end())
          e.satisfied_by.push_back(review->reviewer_id);
      }
      e.satisfied = !e.satisfied_by.empty();
    }
    all_satisfied = all_satisfied && e.satisfied;
    out.requirements.push_back(std::move(e));
  }
  // With no requirements everything counts as satisfied, but approval still needs the in_review
  // state, no standing reject, and a validation made for exactly the current digest. Content
  // changed after validation is therefore not approved.
  out.approved = change_set.state == core::ChangeSetState::in_review && !rejected &&
                 all_satisfied && change_set.validated_digest &&
                 *change_set.validated_digest == change_set.digest;
  return out;
}

ChangeSetResult<void> authorize_change_set_merge(const ActingPrincipal& principal,
                                                 const spec::SpecTree& base,
                                                 const ProposedChange& change) {
  // Stands in when the check produced no proposed tree; every changed path then looks absent on
  // the proposed side.
  const spec::SpecTree empty;
  const spec::SpecTree& proposed = change.proposed ? *change.proposed : empty;
  auto owner = [&](const spec::SpecObjectFile& file) {
    return principal.team_id_by_slug(file.object.metadata.owner);
  };

  // Each name list runs parallel to its resource list, so a denied position leads straight to the
  // name for the message. Every push to one needs a push to the other.
  std::vector<AuthzResource> files;
  std::vector<std::string> file_paths;
  std::vector<AuthzResource> secrets;
  std::vector<std::string> secret_names;
  auto add_secret = [&](const spec::SpecObjectFile* file) {
    if (!file || file->object.kind != SpecKind::Secret) return;
    secrets.push_back(AuthzResource::secret(file->object.metadata.name, owner(*file)));
    secret_names.push_back(file->object.metadata.name);
  };
  for (const auto& path : change.changed_paths) {
    const auto* before = object_at(base, path);
    const auto* after = object_at(proposed, path);
    const spec::SpecObjectFile* first = before ? before : after;
    // The first entry asks with the base owner, or the new owner for an added file. A path present
    // on both sides gets a second entry with the proposed owner, so moving a file between teams
    // needs permission for both.
    files.push_back(AuthzResource::spec_file(path, first ? owner(*first) : std::optional<Uuid>()));
    file_paths.push_back(path);
    if (before && after) {
      files.push_back(AuthzResource::spec_file(path, owner(*after)));
      file_paths.push_back(path);
    }
    // Both sides are looked at, so adding, deleting or changing a Secret asks for secret.write, as
    // does turning it into another kind.
    add_secret(before);
    add_secret(after);
  }

  auto file_denied = first_denied(principal, Action::spec_edit, files);
  if (!file_denied) return std::unexpected(std::move(file_denied.error()));
  // The outer dereference takes the optional out of the result, the inner one takes the position
  // out of the optional.
  if (*file_denied) return denied("not allowed to edit " + file_paths[**file_denied]);

  auto secret_denied = first_denied(principal, Action::secret_write, secrets);
  if (!secret_denied) return std::unexpected(std::move(secret_denied.error()));
  if (*secret_denied)
    return denied(fmt::format("changing Secret {} needs secret-admin of its owner team",
                              secret_names[**secret_denied]));

  for (std::size_t start = 0; start < change.impact.size(); start += HOST_CHUNK) {
    const std::size_t end = std::min(change.impact.size(), start + HOST_CHUNK);
    std::vector<AuthzResource> hosts;
    hosts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      const auto& agent = change.impact[i];
      hosts.push_back(AuthzResource::host(agent.host_id, agent.owner_team, agent.labels));
    }
    auto host_denied = first_denied(principal, Action::host_configure, hosts);
    if (!host_denied) return std::unexpected(std::move(host_denied.error()));
    if (*host_denied)
      return denied("not allowed to change the config of host " +
                    change.impact[start + **host_denied].host);
  }
  return {};
}

std::optional<core::AgentKind> object_agent_kind(const spec::SpecObject& object) {
  using core::AgentKind;
  // Some kinds carry their agent kind in the spec, some belong to one fixed agent kind, and
  // Settings is resolved by its name. The rest imply none.
  switch (object.kind) {
    case SpecKind::Layer: return spec_as<spec::LayerSpec>(object)->agent_kind;
    case SpecKind::Route: return spec_as<spec::RouteSpec>(object)->agent_kind;
    case SpecKind::Template: return spec_as<spec::TemplateSpec>(object)->agent_kind;
    case SpecKind::Attachment: return spec_as<spec::Attachment>(object)->agent_kind;
    case SpecKind::Pipeline: return AgentKind::vector;
    case SpecKind::Test:
    case SpecKind::Monitor:
    case SpecKind::Usage:
    case SpecKind::TestModule: return AgentKind::taldrin_agent;
    case SpecKind::Settings: return core::agent_kind_of_settings_name(object.metadata.name);
    default: return std::nullopt;
  }
}

std::set<std::string> collect_merge_agent_kinds(const spec::SpecTree& base,
                                                const ProposedChange& change) {
  std::set<std::string> kinds;
  for (const auto& agent : change.impact) kinds.insert(agent.kind);
  const spec::SpecTree empty;
  const spec::SpecTree& proposed = change.proposed ? *change.proposed : empty;
  for (const auto& path : change.changed_paths) {
    // Looking at both sides means that an object moved from one agent kind to another adds both
    // kinds, and a deleted object still adds its old one.
    for (const auto* file : {object_at(base, path), object_at(proposed, path)}) {
      if (!file) continue;
      if (auto kind = object_agent_kind(file->object))
        kinds.insert(std::string(core::enum_text(*kind)));
    }
  }
  return kinds;
}

core::Sha256Digest compute_merge_tree_hash(const spec::SpecTree& tree) {
  std::vector<store::SpecTreeEntry> entries;
  entries.reserve(tree.objects.size());
  for (const auto& [path, file] : tree.objects)
    entries.push_back({path, core::sha256(file->canonical)});
  return store::compute_spec_tree_hash(entries);
}

store::SpecFileWrite build_spec_file_write(const spec::SpecObjectFile& file) {
  const spec::SpecObject& object = file.object;
  store::SpecFileWrite write;
  write.canonical_text = file.canonical;
  store::SpecObjectIndex& index = write.object;
  index.kind = object.kind;
  index.name = object.metadata.name;
  index.owner_team = object.metadata.owner;
  // Fills only what the object's spec itself carries. Agent kinds that object_agent_kind derives
  // from the object's kind or name are not set here.
  switch (object.kind) {
    case SpecKind::Layer: {
      const auto& layer = *spec_as<spec::LayerSpec>(object);
      index.agent_kind = layer.agent_kind;
      if (layer.agent_versions) index.agent_versions = layer.agent_versions->text;
      index.precedence = layer.precedence;
      index.selector = selector_json(layer.selector);
      break;
    }
    case SpecKind::Route: index.agent_kind = spec_as<spec::RouteSpec>(object)->agent_kind; break;
    case SpecKind::Template:
      index.agent_kind = spec_as<spec::TemplateSpec>(object)->agent_kind;
      break;
    case SpecKind::Attachment: {
      const auto& attachment = *spec_as<spec::Attachment>(object);
      index.agent_kind = attachment.agent_kind;
      index.selector = selector_json(attachment.selector);
      break;
    }
    case SpecKind::Test:
      index.selector = selector_json(spec_as<spec::Test>(object)->selector);
      break;
    case SpecKind::Monitor:
      index.selector = selector_json(spec_as<spec::Monitor>(object)->selector);
      break;
    case SpecKind::Usage:
      index.selector = selector_json(spec_as<spec::Usage>(object)->selector);
      break;
    case SpecKind::Suite:
      index.selector = selector_json(spec_as<spec::Suite>(object)->selector);
      break;
    case SpecKind::Environment:
      index.selector = selector_json(spec_as<spec::Environment>(object)->selector);
      break;
    // Other kinds are indexed by kind, name and owner team alone.
    default: break;
  }
  return write;
}

// Staging and committing must build the same text, since it is the owner a value is sealed under.
// Including the change set id keeps a value staged in one change set from opening for another,
// even when the secret's name is the same.
std::string format_staged_secret_owner(const Uuid& change_set_id, std::string_view name) {
  return fmt::format("staged/{}/{}", change_set_id.to_string(), name);
}

}  // namespace td::controllers::workflow
