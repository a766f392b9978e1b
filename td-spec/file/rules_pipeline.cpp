/*
 * Validates single Pipeline, Placement and RolloutPolicy objects, with one independent entry point
 * for each kind. They share no state beyond the Diagnostics list they append to, and an object
 * passes when its check adds nothing. Within an object the rules are mostly independent, so one
 * bad field does not hide the next. Optional fields are examined when they are set and accepted
 * when they are absent.
 */
#include "td-spec/file/rules_pipeline.hpp"

#include <string>

#include <fmt/format.h>

#include "td-core/duration.hpp"
#include "td-core/selector.hpp"
#include "td-core/text.hpp"
#include "td-core/types/names.hpp"

namespace td::spec {
namespace {

std::string q(std::string_view text) { return core::debug_quote(text); }

// The only source type that receives published inputs:
// sources.prometheus_remote_write, optionally with an instance name.
bool is_remote_write_source(std::string_view source) {
  // The whole dotted key is compared part by part, so a longer type name that merely starts the
  // same way is refused, and so is a key with four parts.
  const auto parts = split_dotted(source);
  return (parts.size() == 2 || parts.size() == 3) && parts[0] == "sources" &&
         parts[1] == "prometheus_remote_write";
}

}  // namespace

void check_pipeline_object(std::string_view file, const Pipeline& pipeline, Diagnostics& out) {
  if (pipeline.inputs.empty()) {
    push_syntax_error(out, file, "pipeline.inputs", "a pipeline publishes at least one input",
                      "spec.inputs");
    return;
  }
  for (const auto& [name, input] : pipeline.inputs) {
    // Built from the name as written, before it is checked, so an error about a malformed name
    // still points at the key the user typed.
    const std::string base = "spec.inputs." + name;
    if (!rules_detail::all_bytes(
            name, [](char c) { return rules_detail::is_word_char(c) || c == '-'; })) {
      push_syntax_error(out, file, "pipeline.input_name",
                        fmt::format("input name {} must match [a-z0-9_-]+", q(name)), base);
    }
    if (!is_remote_write_source(input.source)) {
      push_syntax_error(
          out, file, "pipeline.source",
          fmt::format("source {} is not a sources.prometheus_remote_write[.<name>] instance key",
                      q(input.source)),
          base + ".source");
    }
    if (!input.url.starts_with("http://") && !input.url.starts_with("https://")) {
      push_syntax_error(out, file, "pipeline.url",
                        fmt::format("url {} is not an HTTP(S) URL", q(input.url)), base + ".url");
    }
    if (input.username.empty())
      push_syntax_error(out, file, "pipeline.username", "username is empty", base + ".username");
  }
}

void check_placement_object(std::string_view file, const Placement& placement, Diagnostics& out) {
  // Catches both an empty map and one with several keys. The loop below still runs, so a map with
  // two malformed pairs yields three errors.
  if (placement.label.size() != 1) {
    push_syntax_error(out, file, "placement.label", "label sets exactly one key", "spec.label");
  }
  for (const auto& [key, value] : placement.label) {
    // The key and the value are tested together and share one message, which quotes the key even
    // when the value is what failed.
    if (!core::validate_label_key(key) || !core::is_valid_label_text(value)) {
      push_syntax_error(out, file, "placement.label", fmt::format("invalid label {}", q(key)),
                        "spec.label");
    }
  }
  if (placement.grace && !core::parse_duration(*placement.grace)) {
    push_syntax_error(out, file, "spec.invalid_duration",
                      fmt::format("invalid grace {}", q(*placement.grace)), "spec.grace");
  }
  if (placement.spread && !core::validate_label_key(*placement.spread)) {
    push_syntax_error(out, file, "placement.spread",
                      fmt::format("invalid spread key {}", q(*placement.spread)), "spec.spread");
  }
}

void check_rollout_policy_object(std::string_view file, const RolloutPolicy& policy,
                                 Diagnostics& out) {
  // With no stages the loop below has nothing to do, but the guardrails are still checked.
  if (policy.stages.empty()) {
    push_syntax_error(out, file, "rollout.no_stages", "a RolloutPolicy needs at least one stage",
                      "spec.stages");
  }
  for (const auto& stage : policy.stages) {
    if (stage.bake_time && !core::parse_duration(*stage.bake_time)) {
      // No path is passed here, so the quoted value is what tells the reader which stage is meant.
      push_syntax_error(out, file, "spec.invalid_duration",
                        fmt::format("invalid bakeTime {}", q(*stage.bake_time)));
    }
  }
  const auto& guardrails = policy.guardrails;
  // Walks the three optional ratios by address, so one test serves them all. *ratio is the
  // optional itself and **ratio is the number inside it, read only once it is known to be set.
  for (const auto* ratio : {&guardrails.min_in_sync_ratio, &guardrails.max_health_regression,
                            &guardrails.max_not_reporting}) {
    // Both ends are allowed, so 0 and 1 pass. The range test is written as a negated "inside"
    // because a floating-point NaN fails both comparisons and is therefore rejected; "below 0 or
    // above 1" would let it through.
    if (*ratio && !(**ratio >= 0 && **ratio <= 1)) {
      push_syntax_error(out, file, "rollout.guardrail_range",
                        "guardrails are ratios between 0 and 1", "spec.guardrails");
    }
  }
}

}  // namespace td::spec
