#include "td-commands/cmds/preview.hpp"

#include <limits>

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

namespace {

ArgDecl message_option(std::string help, bool needed) {
  ArgDecl a = option("message", "MESSAGE", std::move(help));
  a.short_name = 'm';
  a.required = needed;
  return a;
}

ArgDecl ref_option() {
  ArgDecl a = option("external_ref", "REF", "External reference, such as a change ticket");
  a.long_name = "ref";
  return a;
}

ArgDecl optional_cs() { return positional("cs", "CS", "", false); }

}  // namespace

CommandDecl validate_decl() {
  return with_args(
      command("validate", "L0–L2 diagnostics of the base plus the overlay"),
      {positional_list("paths", "PATHS", "Only report diagnostics of these files", false)});
}

CommandDecl render_decl() {
  return with_args(command("render", "Render the config of a host's agent"),
                   {positional("host", "HOST", ""),
                    choice(option("kind", "KIND", "Agent kind (default: the host's only agent)"),
                           agent_kind_values()),
                    option("version", "VERSION", "Render for a hypothetical agent of this version"),
                    flag("base", "Preview the base alone, without the overlay")});
}

CommandDecl explain_decl() {
  return with_args(
      command("explain", "Provenance of an instance or option"),
      {positional("host", "HOST", ""),
       positional("key", "KEY",
                  "Instance key, optionally with an option path: inputs.cpu.options.percpu"),
       choice(option("kind", "KIND", ""), agent_kind_values()),
       flag("base", "Explain the base alone, without the overlay")});
}

CommandDecl impact_decl() {
  ArgDecl by = list_option("by", "by", "BY", "Group by these keys, e.g. owner,stage,version");
  by.delimiter = ',';
  return with_args(
      command("impact", "The impact set and the approval requirements that would apply"), {by});
}

CommandDecl changeset_decl() {
  ArgDecl acting_as = list_option("acting_as", "as", "ACTING_AS", "Teams the approval counts for");
  acting_as.max_values = std::numeric_limits<std::size_t>::max();
  return group(
      "changeset", "Change sets",
      {with_args(command("submit",
                         "Create or update the change set from the overlay, validate it and "
                         "submit it for review"),
                 {message_option("Title of the change set", true), ref_option()}),
       with_args(command("validate", "Validate the current digest without submitting"),
                 {optional_cs()}),
       with_args(command("revert", "Create a draft that undoes revision REV"),
                 {required(with_kind(positional("rev", "REV", ""), ValueKind::integer)),
                  message_option("Title of the draft", true), ref_option()}),
       with_args(command("list", "Change sets"),
                 {option("state", "STATE", ""), flag("mine", "Only mine"),
                  flag("needs_review", "Only those I can approve")}),
       with_args(command("show", "State, approval, validation, impact, requirements, reviews"),
                 {optional_cs()}),
       with_args(command("review", "Review the current digest"),
                 {positional("cs", "CS", ""),
                  choice(positional("decision", "DECISION", ""), review_decision_values()),
                  message_option("", false), acting_as}),
       with_args(
           command("merge",
                   "Merge; --rollout starts a rollout for each affected agent kind without an "
                   "active one"),
           {optional_cs(), flag("rollout", "")}),
       with_args(command("close", "Close without merging"), {optional_cs()})});
}

}  // namespace td::commands
