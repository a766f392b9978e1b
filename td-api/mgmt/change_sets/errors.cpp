/*
 * Turns change-set failures into display text and into API problems. Both conversions visit the
 * same variant: the text is produced first, then the problem visitor picks a status and code and
 * usually moves that text in as the detail. Wrapped service failures and failed authorization
 * evaluations go to shared builders instead, which do not receive the text made here. The state
 * guard at the end produces one of these failures for change sets that are already finished.
 */
#include "td-api/mgmt/change_sets/errors.hpp"

#include <fmt/format.h>

#include "td-core/enum_text.hpp"
#include "td-core/text.hpp"

namespace td::api::mgmt::change_sets {

namespace {

// Database messages pass through unchanged, while the other two kinds get a prefix that tells them
// apart in a log.
std::string store_error_text(const store::StoreError& error) {
  switch (error.kind) {
    case store::StoreError::Kind::Database: return error.message;
    case store::StoreError::Kind::Internal: return "corrupt stored data: " + error.message;
    case store::StoreError::Kind::Conflict: return "concurrent write: " + error.message;
  }
  // Reached only if kind holds a value outside the enumerators.
  return error.message;
}

}  // namespace

std::string service_error_text(const ServiceError& error) {
  struct Visit {
    std::string operator()(const store::StoreError& e) const { return store_error_text(e); }
    std::string operator()(const secrets::SecretsError& e) const { return e.text(); }
    std::string operator()(const EgressDenied& e) const { return e.message; }
    std::string operator()(const CatalogFailure& e) const { return e.text(); }
    std::string operator()(const OtherFailure& e) const { return e.message; }
    std::string operator()(const InvalidRequest& e) const { return e.message; }
    std::string operator()(const ServiceConflict& e) const { return e.message; }
  };
  // The visitor has no catch-all, so a new alternative of ServiceError needs its own overload
  // here.
  return std::visit(Visit{}, error);
}

// Kinds without a payload have fixed wording; the others use what the producer supplied. The
// function leaves the error intact, so it can be called before the error is consumed.
std::string ChangeSetError::text() const {
  struct Visit {
    std::string operator()(const cs_error::State& e) const { return e.message; }
    std::string operator()(const cs_error::DigestMismatch&) const {
      return "the change set changed since you read it";
    }
    std::string operator()(const cs_error::NotValidated&) const {
      return "the current digest has no successful validation";
    }
    std::string operator()(const cs_error::StaleBase& e) const {
      // A base of 7 with a latest revision of 9 reads "the base r7 is not the latest revision r9;
      // rebase".
      return fmt::format("the base r{} is not the latest revision r{}; rebase", e.base, e.latest);
    }
    std::string operator()(const cs_error::Invalid&) const {
      return "validation fails against the current state";
    }
    std::string operator()(const cs_error::NotApproved&) const {
      return "the approvals do not satisfy the requirements";
    }
    std::string operator()(const cs_error::Denied& e) const { return e.message; }
    std::string operator()(const cs_error::RolloutPolicy& e) const { return e.message; }
    std::string operator()(const cs_error::Rebase&) const {
      return "rebase onto a later existing revision";
    }
    std::string operator()(const cs_error::InvalidPath& e) const {
      // Quoting escapes quotes, backslashes and line breaks, so an odd path stays on one line and
      // its ends remain visible.
      return "invalid path " + core::debug_quote(e.path);
    }
    std::string operator()(const cs_error::BaseHash& e) const { return e.message; }
    std::string operator()(const cs_error::AuthorizationFailed& e) const {
      return "authorization: " + e.cause;
    }
    std::string operator()(const cs_error::Service& e) const { return service_error_text(e.error); }
  };
  return std::visit(Visit{}, value);
}

ApiError problem_from_change_set_error(ChangeSetError error) {
  // Must run before the visit, which moves the diagnostics out of the error.
  std::string text = error.text();
  struct Visit {
    // Held by reference so that the const call operators can still move the string into the
    // answer. Only one overload runs per visit, so it is moved at most once.
    std::string& text;
    ApiError operator()(cs_error::State&) const {
      return make_api_error_with_detail(409, "change_set.state", std::move(text));
    }
    ApiError operator()(cs_error::DigestMismatch&) const {
      return make_api_error_with_detail(409, "change_set.digest_mismatch", std::move(text));
    }
    ApiError operator()(cs_error::NotValidated& e) const {
      return make_validation_error_with_detail("change_set.not_validated", std::move(text),
                                               std::move(e.diagnostics));
    }
    ApiError operator()(cs_error::StaleBase&) const {
      return make_api_error_with_detail(409, "change_set.stale_base", std::move(text));
    }
    ApiError operator()(cs_error::Invalid& e) const {
      return make_validation_error_with_detail("change_set.invalid", std::move(text),
                                               std::move(e.diagnostics));
    }
    ApiError operator()(cs_error::NotApproved&) const {
      return make_api_error_with_detail(409, "change_set.not_approved", std::move(text));
    }
    ApiError operator()(cs_error::Denied&) const {
      return make_api_error_with_detail(403, "authz.denied", std::move(text));
    }
    ApiError operator()(cs_error::RolloutPolicy&) const {
      // Policy failures share the validation error shape but have no findings to list, hence the
      // empty list.
      return make_validation_error_with_detail("rollout.policy", std::move(text), {});
    }
    ApiError operator()(cs_error::Rebase&) const {
      return make_api_error_with_detail(400, "change_set.rebase", std::move(text));
    }
    ApiError operator()(cs_error::InvalidPath&) const {
      return make_api_error_with_detail(400, "spec.invalid_path", std::move(text));
    }
    ApiError operator()(cs_error::BaseHash&) const {
      return make_api_error_with_detail(409, "change_set.base_hash", std::move(text));
    }
    ApiError operator()(cs_error::AuthorizationFailed& e) const {
      // Passes the bare cause, not the prefixed text, to the shared builder, which logs it and
      // answers with a fixed detail.
      return make_authz_evaluation_error(e.cause);
    }
    // The text computed above is dropped here; the shared mapping chooses status, code and detail
    // from the wrapped error.
    ApiError operator()(cs_error::Service& e) const { return problem_from_service_error(e.error); }
  };
  return std::visit(Visit{text}, error.value);
}

ChangeSetResult<void> ensure_change_set_open(const store::ChangeSetRecord& row) {
  // Merged and closed are the final states for edits. The state's own name completes the message,
  // giving for example "change set is merged".
  if (row.state == core::ChangeSetState::merged || row.state == core::ChangeSetState::closed)
    return std::unexpected(
        ChangeSetError::state(fmt::format("change set is {}", core::enum_text(row.state))));
  return {};
}

}  // namespace td::api::mgmt::change_sets
