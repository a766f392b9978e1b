#pragma once
// The validation run of a change set, queued as an operation of kind
// "change_set.validate": the change set's files checked over its base
// revision, the affected agents' new artifacts stored, and, only while
// the change set's digest is still the one checked, its validation,
// impact and requirements written (the validated digest only when the
// run passed).

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "td-api/mgmt/change_sets/validate.hpp"
#include "td-api/blob/store.hpp"
#include "td-api/state/app_state.hpp"
#include "td-controllers/changeset/check.hpp"
#include "td-controllers/context.hpp"
#include "td-core/api/change_set_records.hpp"
#include "td-store/operations.hpp"

namespace td::controllers::changeset {

inline constexpr std::string_view VALIDATE_KIND = api::mgmt::change_sets::VALIDATE_OPERATION_KIND;

// The "validation.error" problem (500) with the text as its detail.
boost::json::value validation_failure_problem(std::string_view text);

api::ValidationResult validation_result_of(std::span<const core::Diagnostic> diagnostics);

// The impact set grouped by the owner team's slug (among all the tenant's
// teams) and the host label "stage".
api::ImpactSummary summarize_validation_impact(const ChangeCheck& check,
                                               const api::TeamSlugMap& teams);

struct ValidationRunOptions {
  CheckSettings check;
  // Where the outside validators come from; without a blob store every
  // entry is skipped.
  std::shared_ptr<api::blob::BlobStore> blobs;
  std::filesystem::path validator_cache;
  // Called after a commit that stored the results.
  std::function<void(const core::Uuid& tenant, const core::Uuid& change_set)> on_stored;
};

// What a run ends with: the result object of the operation ({ok,
// diagnostics, impact, digest, stored}) and, when the change set's content
// changed while the run worked and the change set is still open, the
// digest it has now: that content needs a run of its own.
struct ValidationRunOutcome {
  boost::json::value result;
  std::optional<store::Bytes> changed_to;
};

// Blocking. The run's outcome, or why the run could not be made.
td::Result<ValidationRunOutcome, std::string> run_change_set_validation(
    const store::StorePool& pool, const core::Uuid& tenant, const core::Uuid& change_set,
    const ValidationRunOptions& options);

// The creator check of the operation: none when the creator may still read
// the tenant with the credential the request recorded, else the problem
// that fails the operation.
std::optional<boost::json::value> check_validation_creator(
    const authz::AuthzPackage* policies, const store::StorePool& pool,
    const store::ClaimedOperation& operation);

// The handler of the operation kind. A run that ended on content the
// change set no longer has names a follow-up with the same params (the
// digest the current one), which the worker queues as it finishes this
// run: whoever follows this run, and whoever asks to validate meanwhile,
// finds the next one validating what the change set holds now.
boost::asio::awaitable<store::OperationOutcome> validate_change_set_handler(
    std::shared_ptr<api::state::AppState> state, ControllerContext& context,
    const store::ClaimedOperation& operation);

}  // namespace td::controllers::changeset
