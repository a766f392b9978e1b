#pragma once
// Strict validation of policies and templates against a schema: every
// policy is type-checked for each request environment (principal type,
// action, resource type) its scope admits.

#include <string>
#include <vector>

#include "td-authz/cedar/policy.hpp"
#include "td-authz/cedar/schema.hpp"

namespace td::authz::cedar {

struct ValidationIssue {
  std::string policy_id;
  std::string message;
};

struct ValidationReport {
  std::vector<ValidationIssue> errors;
  std::vector<ValidationIssue> warnings;

  bool ok() const { return errors.empty(); }
  // Every error, then every warning, one per line:
  // "error in policy four-eyes: ...", "warning in policy x: ...".
  std::string text() const;
};

// Validates the static policies and the templates of `policies` (links share
// their template's tree).
ValidationReport validate_policies(const Schema& schema, const PolicySet& policies);

}  // namespace td::authz::cedar
