#pragma once
// The sandbox level of a change-set validation: each rendered Alloy,
// Vector or Telegraf configuration checked by that agent's own validator
// program, taken from the catalog bundle of the agent's version, its
// verdict turned into diagnostics of level "sandbox". An entry that cannot
// be checked becomes one "sandbox.skipped" note per kind, version and
// reason, after all other findings.
//
// Blocking (validator processes, blob reads).

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "td-controllers/sandbox/sandbox.hpp"
#include "td-core/diagnostic.hpp"
#include "td-core/hash.hpp"
#include "td-store/pg/db.hpp"

namespace td::controllers::sandbox {

struct RenderedArtifact {
  std::string agent_kind;
  std::string agent_version;
  core::Sha256Digest hash{};
  std::string_view text;
};

inline constexpr std::string_view SKIP_NO_BUNDLE = "no catalog bundle for this version";
inline constexpr std::string_view SKIP_NO_VALIDATOR =
    "the bundle has no validator for this server's platform";

// Database errors of the bundle look-ups end the call. Each entry's
// look-ups take a transaction of `scope` of their own; the validator's
// download and run hold none, nor a pooled session.
store::StoreResult<std::vector<core::Diagnostic>> run_outside_validation(
    const store::StorePool& pool, const store::TxScope& scope, const ValidatorSource& source,
    std::span<const RenderedArtifact> artifacts);

std::string prepare_alloy_config_for_validation(std::string_view text);
std::string prepare_vector_config_for_validation(std::string_view text, std::string_view hash);
std::string prepare_telegraf_config_for_validation(std::string_view text, std::string_view hash);
std::string summarize_vector_output(std::string_view text);

// The Alloy validator's arguments before the file: "validate", the
// stability level ("// stability: " line, else generally-available) and
// the community flag when a line reads "// community components: enabled".
std::vector<std::string> alloy_validator_arguments(std::string_view text);

core::Diagnostic make_sandbox_diagnostic(core::AgentKind kind, std::string_view version,
                                         std::optional<std::string> artifact_hash,
                                         core::Severity severity, std::string code,
                                         std::string message);

}  // namespace td::controllers::sandbox
