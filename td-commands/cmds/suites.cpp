#include "td-commands/cmds/suites.hpp"

#include "td-commands/cmds/shapes.hpp"

namespace td::commands {

CommandResult<> run_suite_command(const Matches& matches, CommandContext&) {
  return refuse_not_available("suite " + matches.path());
}

}  // namespace td::commands
