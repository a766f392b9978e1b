#pragma once
// The one failure of every change-set operation (validate, impact, submit,
// review, merge, rebase, close and the edits of files, metadata and staged
// values) and its problem answer. Producers name the kind and the situation;
// status, code and wording are decided here alone.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "td-api/error.hpp"
#include "td-api/error_map.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-store/spec_change_sets.hpp"

namespace td::api::mgmt::change_sets {

// The kinds' payloads, one struct each.
namespace cs_error {
struct State {
  std::string message;
};
struct DigestMismatch {};
struct NotValidated {
  std::vector<core::Diagnostic> diagnostics;
};
struct StaleBase {
  std::int64_t base = 0;
  std::int64_t latest = 0;
};
struct Invalid {
  std::vector<core::Diagnostic> diagnostics;
};
struct NotApproved {};
struct Denied {
  std::string message;
};
struct RolloutPolicy {
  std::string message;
};
struct Rebase {};
struct InvalidPath {
  std::string path;
};
struct BaseHash {
  std::string message;
};
struct AuthorizationFailed {
  std::string cause;
};
struct Service {
  ServiceError error;
};
}  // namespace cs_error

// In declaration order of the alternatives.
enum class ChangeSetErrorKind {
  State,
  DigestMismatch,
  NotValidated,
  StaleBase,
  Invalid,
  NotApproved,
  Denied,
  RolloutPolicy,
  Rebase,
  InvalidPath,
  BaseHash,
  AuthorizationFailed,
  Service,
};

struct ChangeSetError {
  using Value =
      std::variant<cs_error::State, cs_error::DigestMismatch, cs_error::NotValidated,
                   cs_error::StaleBase, cs_error::Invalid, cs_error::NotApproved, cs_error::Denied,
                   cs_error::RolloutPolicy, cs_error::Rebase, cs_error::InvalidPath,
                   cs_error::BaseHash, cs_error::AuthorizationFailed, cs_error::Service>;
  Value value;

  static ChangeSetError state(std::string message) { return {cs_error::State{std::move(message)}}; }
  static ChangeSetError digest_mismatch() { return {cs_error::DigestMismatch{}}; }
  static ChangeSetError not_validated(std::vector<core::Diagnostic> diagnostics) {
    return {cs_error::NotValidated{std::move(diagnostics)}};
  }
  static ChangeSetError stale_base(std::int64_t base, std::int64_t latest) {
    return {cs_error::StaleBase{base, latest}};
  }
  static ChangeSetError invalid(std::vector<core::Diagnostic> diagnostics) {
    return {cs_error::Invalid{std::move(diagnostics)}};
  }
  static ChangeSetError not_approved() { return {cs_error::NotApproved{}}; }
  static ChangeSetError denied(std::string message) {
    return {cs_error::Denied{std::move(message)}};
  }
  static ChangeSetError rollout_policy(std::string message) {
    return {cs_error::RolloutPolicy{std::move(message)}};
  }
  static ChangeSetError rebase() { return {cs_error::Rebase{}}; }
  static ChangeSetError invalid_path(std::string path) {
    return {cs_error::InvalidPath{std::move(path)}};
  }
  static ChangeSetError base_hash(std::string message) {
    return {cs_error::BaseHash{std::move(message)}};
  }
  static ChangeSetError authorization_failed(std::string cause) {
    return {cs_error::AuthorizationFailed{std::move(cause)}};
  }
  static ChangeSetError service(ServiceError error) {
    return {cs_error::Service{std::move(error)}};
  }
  static ChangeSetError store(store::StoreError error) {
    return service(ServiceError(std::move(error)));
  }

  ChangeSetErrorKind kind() const { return static_cast<ChangeSetErrorKind>(value.index()); }

  // The human-readable form: the problem's detail for most kinds, and what
  // logs show. For Service the wrapped error's text, which the answer never
  // shows.
  std::string text() const;
};

template <class T>
using ChangeSetResult = td::Result<T, ChangeSetError>;

// The display text of a shared service failure, as logs write it out.
std::string service_error_text(const ServiceError& error);

// Consumes the error; the diagnostics lists move into the answer. A
// Service error is answered exactly as problem_from_service_error answers
// it anywhere else; the cause of AuthorizationFailed is logged, never
// answered.
ApiError problem_from_change_set_error(ChangeSetError error);

// Where a handler returns an ApiError: the problem answer as its failure.
inline std::unexpected<ApiError> change_set_fail(ChangeSetError error) {
  return std::unexpected(problem_from_change_set_error(std::move(error)));
}

// The state guard of operations that edit or move a change set: State
// "change set is merged" / "change set is closed"; every other state passes.
ChangeSetResult<void> ensure_change_set_open(const store::ChangeSetRecord& row);

}  // namespace td::api::mgmt::change_sets
