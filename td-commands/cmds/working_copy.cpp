/*
 * Declares the command-line grammar of the working-copy commands. Each function builds and returns
 * a fresh CommandDecl from the grammar helpers and runs nothing, so a change here alters which
 * lines parse and what the help says. The functions share no state and can be called in any order.
 */
#include "td-commands/cmds/working_copy.hpp"

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

CommandDecl spec_decl() {
  ArgDecl dir = path_positional("dir", "DIR", "Directory (default: the current directory)");
  // Cleared by hand on the built declaration, so that "spec pull" parses with no directory; the
  // fallback to the current directory is only help text here.
  dir.required = false;
  CommandDecl pull = with_args(
      command("pull",
              "Write the spec tree of a revision into a directory (default: latest revision)"),
      {dir, integer_option("revision", "REVISION", "Revision (default: the latest)")});
  return group("spec", "Spec trees", {pull});
}

CommandDecl status_decl() {
  return command("status", "Changed files against the base; the change set and its state");
}

CommandDecl diff_decl() {
  return with_args(
      command("diff", "Diff of the overlay"),
      {positional_list("paths", "PATHS", "Limit the diff to these files or directories", false),
       flag("stat", "Summary per file; repeated replacements are grouped")});
}

CommandDecl log_decl() {
  return with_args(
      command("log", "Revisions that changed a file, or the whole spec"),
      {positional("path", "PATH", "A file; without it, the revisions of the whole spec", false),
       with_default(integer_option("limit", "LIMIT", ""), "20")});
}

CommandDecl restore_decl() {
  return with_args(
      command("restore", "Write the files' content at revision N into the working copy"),
      {required(integer_option("revision", "REVISION", "Revision to take the content from")),
       positional_list("paths", "PATHS", "Files to restore", true)});
}

CommandDecl rebase_decl() {
  return command("rebase",
                 "Move the working copy to the latest revision, merging the overlay three-way");
}

}  // namespace td::commands
